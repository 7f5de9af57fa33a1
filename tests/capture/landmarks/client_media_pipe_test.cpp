/*
 * Tests ClientMediaPipe against a fake face landmarker library loaded by path. A script sets the
 * fake's behaviour, and a record counts its calls and keeps its last arguments. The tests cover
 * loading and its failure logs, the byte layout of the options record and of the 281-byte payload,
 * and how scores, matrix and mouth ratio reach the payload. They also cover the no-face and
 * failure answers, log thinning, reuse of work buffers, the blur applied before the landmarker and
 * serialisation across threads. Payloads are checked with unpack; ScriptBuilder fills a script
 * with one plausible face that single tests then change in one place.
 */
#include "app/capture/landmarks/client_media_pipe.h"

#include <dlfcn.h>
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <thread>

#include "tests/fakes/face_landmarker/fake_face_landmarker.h"
#include "tests/fakes/logging/capturing_log_sink.h"

namespace vorlane {
namespace {

using testing::ScopedLogCapture;

// --- An unpacking of the payload written apart from the packing code. ---

struct Unpacked {
  std::string magic;
  uint8_t face = 0;
  std::vector<float> scores;
  std::vector<float> matrix;
  float mouth = 0;
};

// Builds the float from four little-endian bytes, whatever the host byte order.
float floatAt(const Bytes& bytes, size_t offset) {
  uint32_t bits = 0;
  for (int i = 3; i >= 0; --i) {
    bits = (bits << 8) | bytes[offset + static_cast<size_t>(i)];
  }
  return std::bit_cast<float>(bits);
}

// Layout: 4 magic bytes, a face flag at 4, 52 scores from 5, a 4 x 4 matrix from 213 and the mouth
// ratio at 277, so 277 + 4 = 281 bytes.
Unpacked unpack(const Bytes& payload) {
  // A wrong size is reported, but unpacking still reads the fixed offsets, so callers need at
  // least 281 bytes.
  EXPECT_EQ(payload.size(), 281u);
  Unpacked result;
  result.magic.assign(payload.begin(), payload.begin() + 4);
  result.face = payload[4];
  for (size_t i = 0; i < 52; ++i) {
    result.scores.push_back(floatAt(payload, 5 + 4 * i));
  }
  for (size_t i = 0; i < 16; ++i) {
    result.matrix.push_back(floatAt(payload, 213 + 4 * i));
  }
  result.mouth = floatAt(payload, 277);
  return result;
}

// --- Test pictures and scripted results. ---

Bytes jpegOfSize(int width, int height, uint8_t seed = 0) {
  // Fills a picture with a pattern that depends on x, y and seed, then encodes it at quality 90. A
  // different seed gives a different JPEG of the same size.
  auto picture = PixelBuffer::create(width, height);
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      uint8_t* pixel = picture->row(y) + x * 4;
      pixel[0] = static_cast<uint8_t>(x * 3 + seed);
      pixel[1] = static_cast<uint8_t>(y * 5);
      pixel[2] = static_cast<uint8_t>((x ^ y) * 7);
      pixel[3] = 255;
    }
  }
  return encodeJpeg(*picture, 90).value();
}

// Every landmark sits at the picture centre. With more than 152 landmarks, indices 10 and 152 and
// the pair 13 and 14 get the forehead, chin and mouth positions that mouthOpenRatio measures.
std::vector<MpNormalizedLandmark> faceLandmarks(size_t count) {
  std::vector<MpNormalizedLandmark> landmarks(count);
  for (size_t i = 0; i < count; ++i) {
    landmarks[i] = MpNormalizedLandmark{0.5f, 0.5f, 0, false, 0, false, 0, nullptr};
  }
  // Index 152 must exist, so 153 landmarks is the fewest that get the face geometry.
  if (count > 152) {
    landmarks[10].x = 0.50f;
    landmarks[10].y = 0.20f;
    landmarks[152].x = 0.52f;
    landmarks[152].y = 0.80f;
    landmarks[13].x = 0.50f;
    landmarks[13].y = 0.60f;
    landmarks[14].x = 0.51f;
    landmarks[14].y = 0.66f;
  }
  return landmarks;
}

// Scores by name: every blendshape gets a distinct value, listed in reverse order, plus a
// category the payload does not carry.
std::vector<std::string> categoryNames() {
  std::vector<std::string> names;
  for (auto it = kBlendshapeNames.rbegin(); it != kBlendshapeNames.rend(); ++it) {
    names.emplace_back(*it);
  }
  names.emplace_back("tongueOut");
  return names;
}

// The score is 0.01 times the one-based position in kBlendshapeNames, so each payload slot has a
// known and distinct value. Names outside the list get 0.99.
float scoreFor(std::string_view name) {
  for (size_t i = 0; i < kBlendshapeNames.size(); ++i) {
    if (kBlendshapeNames[i] == name) {
      return 0.01f * static_cast<float>(i + 1);
    }
  }
  return 0.99f;
}

// apply takes the script's pointers from these vectors, so a builder must outlive the calls that
// use its script, and apply has to run again after a vector changes.
struct ScriptBuilder {
  std::vector<MpNormalizedLandmark> landmarks = faceLandmarks(478);
  std::vector<std::string> names = categoryNames();
  std::vector<MpCategory> categories;
  std::vector<float> matrix;
  FakeLandmarkerScript script{};

  ScriptBuilder() {
    for (int i = 0; i < 16; ++i) {
      // The values i + 0.25 all differ, so a transposed copy can be told from a straight one.
      matrix.push_back(static_cast<float>(i) + 0.25f);
    }
    script.faceCount = 1;
    script.blendshapeListCount = 1;
    script.matrixCount = 1;
    script.matrixRows = 4;
    script.matrixCols = 4;
  }

  // Rebuilds categories from names, each with its index, its score by name and a null name for an
  // empty string. It then points the script at the vectors and installs it.
  void apply() {
    categories.clear();
    for (size_t i = 0; i < names.size(); ++i) {
      categories.push_back(MpCategory{static_cast<int32_t>(i), scoreFor(names[i]),
                                      names[i].empty() ? nullptr : names[i].c_str(), nullptr});
    }
    script.landmarks = landmarks.data();
    script.landmarkCount = static_cast<uint32_t>(landmarks.size());
    script.categories = categories.data();
    script.categoryCount = static_cast<uint32_t>(categories.size());
    script.matrixData = matrix.empty() ? nullptr : matrix.data();
    FakeLandmarkerSetScript(&script);
  }
};

// A snapshot of the fake's call counters and last arguments.
FakeLandmarkerRecord record() {
  FakeLandmarkerRecord result;
  FakeLandmarkerGetRecord(&result);
  return result;
}

std::filesystem::path fakeLibrary() {
  return FAKE_FACE_LANDMARKER_PATH;
}

class ClientMediaPipeTest : public ::testing::Test {
 protected:
  // File and journal logging are off so only captured entries count, and the fake's script and
  // counters start clean for every test.
  void SetUp() override {
    LogCenter::shared().setFileLoggingEnabled(false);
    LogCenter::shared().setJournalWriter(nullptr);
    FakeLandmarkerReset();
    // The process id in the name keeps test processes that run in parallel from sharing one model
    // file.
    model_ = std::filesystem::temp_directory_path() /
             ("vorlane-face-model-" + std::to_string(::getpid()) + ".task");
    std::ofstream(model_) << "model";
  }
  void TearDown() override { std::filesystem::remove(model_); }

  // Reports a failed load but still returns the result, so each test asserts on it before use.
  std::unique_ptr<ClientMediaPipe> loadFake() {
    auto landmarks = ClientMediaPipe::load(fakeLibrary(), model_);
    EXPECT_NE(landmarks, nullptr);
    return landmarks;
  }

  std::filesystem::path model_;
};

TEST_F(ClientMediaPipeTest, CreatesTheLandmarkerWithTheExactOptionsRecord) {
  ScopedLogCapture logs;
  auto landmarks = loadFake();
  ASSERT_NE(landmarks, nullptr);
  const FakeLandmarkerRecord made = record();
  EXPECT_EQ(made.createCalls, 1);
  EXPECT_EQ(std::string(made.modelPath), model_.string());

  // Expected bytes, written field by field at their offsets.
  uint8_t expected[88] = {};
  auto putInt = [&](size_t offset, int32_t value) { std::memcpy(expected + offset, &value, 4); };
  auto putFloat = [&](size_t offset, float value) { std::memcpy(expected + offset, &value, 4); };
  putInt(32, 2);
  putInt(56, 1);
  putInt(60, 1);
  putFloat(64, 0.5f);
  putFloat(68, 0.5f);
  putFloat(72, 0.5f);
  expected[76] = 1;
  expected[77] = 1;
  uint64_t pathPointer = 0;
  // Offset 16 holds a path pointer whose value can't be predicted. It must be nonzero and is then
  // copied into the expected bytes, so the other 80 bytes are compared exactly.
  std::memcpy(&pathPointer, made.options + 16, 8);
  EXPECT_NE(pathPointer, 0u);
  std::memcpy(expected + 16, made.options + 16, 8);  // the pointer's value is the loader's
  for (size_t i = 0; i < 88; ++i) {
    EXPECT_EQ(made.options[i], expected[i]) << "byte " << i;
  }
  EXPECT_EQ(logs->count("client mediapipe ready"), 1u);
}

TEST_F(ClientMediaPipeTest, MissingLibraryOrModelMakesTheFeatureUnavailable) {
  struct Case {
    std::filesystem::path library;
    std::filesystem::path model;
    std::string loaderText;  // part of the loader's error text, when the loader was asked
  };
  // Only the first case puts the loader's error text in the message. A relative library path and a
  // missing or relative model leave the parentheses empty.
  const Case cases[] = {
      {"/nonexistent/libmediapipe.so", "", "/nonexistent/libmediapipe.so"},
      {"libmediapipe.so", "", ""},  // relative: never handed to the loader
      {fakeLibrary(), "/nonexistent/face_landmarker.task", ""},
      {fakeLibrary(), "relative.task", ""},
  };
  // Copied so an empty model can be replaced by the model file from SetUp.
  for (Case c : cases) {
    if (c.model.empty()) {
      c.model = model_;
    }
    ScopedLogCapture logs;
    EXPECT_EQ(ClientMediaPipe::load(c.library, c.model), nullptr) << c.library;
    const auto entries = logs->entries();
    ASSERT_EQ(entries.size(), 1u) << c.library;
    EXPECT_EQ(entries[0].level, LogLevel::warning);
    EXPECT_EQ(entries[0].category, LogCategory::proxy);
    EXPECT_FALSE(entries[0].userVisible);
    const std::string prefix = "client mediapipe: library or model missing, sending JPEG frames (";
    EXPECT_EQ(entries[0].message.rfind(prefix, 0), 0u) << entries[0].message;
    EXPECT_EQ(entries[0].message.back(), ')');
    if (!c.loaderText.empty()) {
      EXPECT_NE(entries[0].message.find(c.loaderText), std::string::npos) << entries[0].message;
    } else {
      EXPECT_EQ(entries[0].message, prefix + ")");
    }
  }
  // No case got as far as creating a landmarker.
  EXPECT_EQ(record().createCalls, 0);
}

TEST_F(ClientMediaPipeTest, LibraryWithoutTheFunctionsIsMissing) {
  // The C library is a real shared object that lacks every landmarker function.
  Dl_info info{};
  // dladdr on strlen gives the file of the loaded C library, and canonical resolves it to an
  // absolute path without links.
  ASSERT_NE(dladdr(reinterpret_cast<void*>(&std::strlen), &info), 0);
  const std::filesystem::path libc = std::filesystem::canonical(info.dli_fname);
  ScopedLogCapture logs;
  EXPECT_EQ(ClientMediaPipe::load(libc, model_), nullptr);
  ASSERT_EQ(logs->entries().size(), 1u);
  // The first function looked up is the one reported.
  EXPECT_NE(logs->entries()[0].message.find("undefined symbol: MpFaceLandmarkerCreate)"),
            std::string::npos)
      << logs->entries()[0].message;
}

TEST_F(ClientMediaPipeTest, RefusedCreationLogsStatusAndLibraryText) {
  FakeLandmarkerScript script{};
  script.failStage = kFakeStageCreate;
  script.failStatus = 7;
  script.failError = "model is not a face landmarker";
  FakeLandmarkerSetScript(&script);
  ScopedLogCapture logs;
  EXPECT_EQ(ClientMediaPipe::load(fakeLibrary(), model_), nullptr);
  EXPECT_EQ(logs->messages(),
            std::vector<std::string>{
                "client mediapipe: create failed (7): model is not a face landmarker"});
  const FakeLandmarkerRecord made = record();
  // The library's error text is released exactly once.
  EXPECT_EQ(made.errorsAllocated, 1);
  EXPECT_EQ(made.errorsFreed, 1);
}

TEST_F(ClientMediaPipeTest, SharedInstanceLooksBesideTheExecutableOnlyOnce) {
  // The test program's folder holds no landmarker library.
  ASSERT_FALSE(std::filesystem::exists(*ClientMediaPipe::defaultLibraryPath()));
  EXPECT_EQ(ClientMediaPipe::defaultLibraryPath()->filename(), "libmediapipe.so");
  EXPECT_TRUE(ClientMediaPipe::defaultLibraryPath()->is_absolute());
  EXPECT_EQ(ClientMediaPipe::defaultModelPath()->parent_path(),
            ClientMediaPipe::defaultLibraryPath()->parent_path());
  ScopedLogCapture logs;
  // A second call logs nothing more, so the failed lookup is remembered and not tried again.
  EXPECT_EQ(ClientMediaPipe::shared(), nullptr);
  EXPECT_EQ(ClientMediaPipe::shared(), nullptr);
  // The model is looked for before the library is opened, so the loader has nothing to say.
  EXPECT_EQ(logs->messages(),
            std::vector<std::string>{
                "client mediapipe: library or model missing, sending JPEG frames ()"});
}

TEST_F(ClientMediaPipeTest, MeasuredFacePacksScoresTransposedMatrixAndMouthRatio) {
  auto landmarks = loadFake();
  ASSERT_NE(landmarks, nullptr);
  ScriptBuilder builder;
  builder.apply();
  ScopedLogCapture logs;
  const Bytes jpeg = jpegOfSize(160, 120);
  auto payload = landmarks->landmarkPayload(jpeg);
  ASSERT_TRUE(payload);
  const Unpacked unpacked = unpack(*payload);
  EXPECT_EQ(unpacked.magic, "MPB1");
  EXPECT_EQ(unpacked.face, 1);
  for (size_t i = 0; i < 52; ++i) {
    EXPECT_EQ(unpacked.scores[i], 0.01f * static_cast<float>(i + 1)) << kBlendshapeNames[i];
  }
  for (int i = 0; i < 4; ++i) {
    for (int k = 0; k < 4; ++k) {
      // The payload holds the matrix transposed: payload element 4i + k is input element 4k + i.
      EXPECT_EQ(unpacked.matrix[4 * i + k], builder.matrix[4 * k + i]) << i << "," << k;
    }
  }
  // Gap (0.01 × 160, 0.06 × 120) over span (0.02 × 160, 0.6 × 120).
  const double gap = std::hypot(0.01 * 160, 0.06 * 120);
  const double span = std::hypot(0.02 * 160, 0.6 * 120);
  // A gap of about 7.376 pixels over a span of about 72.071 gives about 0.1023.
  EXPECT_NEAR(unpacked.mouth, gap / span, 1e-5);
  EXPECT_TRUE(logs->entries().empty());

  const FakeLandmarkerRecord made = record();
  // The landmarker gets format 1 with 3 bytes a pixel and no processing options, and each image
  // and result it hands out is released.
  EXPECT_EQ(made.lastFormat, 1);
  EXPECT_EQ(made.lastWidth, 160);
  EXPECT_EQ(made.lastHeight, 120);
  EXPECT_EQ(made.lastByteCount, 160 * 120 * 3);
  EXPECT_EQ(made.lastProcessingOptions, nullptr);
  EXPECT_EQ(made.imagesCreated, 1);
  EXPECT_EQ(made.imagesFreed, 1);
  EXPECT_EQ(made.resultsClosed, 1);
}

TEST_F(ClientMediaPipeTest, MissingAndRepeatedBlendshapeNames) {
  auto landmarks = loadFake();
  ASSERT_NE(landmarks, nullptr);
  ScriptBuilder builder;
  // "jawOpen" is listed twice (the later score wins); "eyeBlinkLeft" and "cheekPuff" are absent;
  // one category has no name.
  builder.names = {"jawOpen", "mouthClose", "", "jawOpen"};
  builder.apply();
  // Replaces the categories apply built with explicit scores. This vector must outlive the payload
  // call because the script holds its data pointer.
  std::vector<MpCategory> categories = {
      {0, 0.25f, "jawOpen", nullptr},
      {1, 0.5f, "mouthClose", nullptr},
      {2, 0.75f, nullptr, nullptr},
      {3, 0.875f, "jawOpen", nullptr},
  };
  builder.script.categories = categories.data();
  builder.script.categoryCount = 4;
  FakeLandmarkerSetScript(&builder.script);

  auto payload = landmarks->landmarkPayload(jpegOfSize(64, 64));
  ASSERT_TRUE(payload);
  ASSERT_EQ(payload->size(), 281u);
  const Unpacked unpacked = unpack(*payload);
  std::map<std::string_view, float> byName;
  for (size_t i = 0; i < 52; ++i) {
    byName[kBlendshapeNames[i]] = unpacked.scores[i];
  }
  // The later of the two jawOpen entries wins, names not given read as 0, and the unnamed category
  // changes nothing.
  EXPECT_EQ(byName["jawOpen"], 0.875f);
  EXPECT_EQ(byName["mouthClose"], 0.5f);
  EXPECT_EQ(byName["eyeBlinkLeft"], 0.0f);
  EXPECT_EQ(byName["_neutral"], 0.0f);
  EXPECT_EQ(unpacked.face, 1);
}

TEST_F(ClientMediaPipeTest, UnusableResultsGiveTheNoFacePayload) {
  auto landmarks = loadFake();
  ASSERT_NE(landmarks, nullptr);
  struct Case {
    const char* name;
    std::function<void(ScriptBuilder&)> change;
  };
  const Case cases[] = {
      {"no face lists", [](ScriptBuilder& b) { b.script.faceCount = 0; }},
      {"no blendshape lists", [](ScriptBuilder& b) { b.script.blendshapeListCount = 0; }},
      {"empty blendshape list", [](ScriptBuilder& b) { b.names.clear(); }},
      {"empty landmark list", [](ScriptBuilder& b) { b.landmarks.clear(); }},
      {"152 landmarks", [](ScriptBuilder& b) { b.landmarks = faceLandmarks(152); }},
  };
  Bytes expected = bytesOf("MPB1");
  // The no-face payload is the magic followed by 277 zero bytes, so its face flag is 0.
  expected.resize(281, 0);
  EXPECT_EQ(ClientMediaPipe::noFacePayload(), expected);
  ScopedLogCapture logs;
  for (const Case& c : cases) {
    // Reset per case so the close and free counters count only this case.
    FakeLandmarkerReset();
    ScriptBuilder builder;
    c.change(builder);
    builder.apply();
    auto payload = landmarks->landmarkPayload(jpegOfSize(48, 32));
    ASSERT_TRUE(payload) << c.name;
    EXPECT_EQ(*payload, expected) << c.name;
    EXPECT_EQ(record().resultsClosed, 1) << c.name;
    EXPECT_EQ(record().imagesFreed, 1) << c.name;
  }
  EXPECT_TRUE(logs->entries().empty());
  // An unusable result is not a failure, so nothing is logged or counted.
  EXPECT_EQ(landmarks->errorCount(), 0u);

  // 153 landmarks are enough.
  ScriptBuilder builder;
  // Index 152 exists once there are 153 landmarks, so the face flag becomes 1.
  builder.landmarks = faceLandmarks(153);
  builder.apply();
  auto payload = landmarks->landmarkPayload(jpegOfSize(48, 32));
  ASSERT_TRUE(payload);
  EXPECT_EQ((*payload)[4], 1);
}

TEST_F(ClientMediaPipeTest, MatrixOfAnotherShapeLeavesZeros) {
  auto landmarks = loadFake();
  ASSERT_NE(landmarks, nullptr);
  struct Case {
    uint32_t count, rows, cols;
    bool data;
  };
  // Only a single 4 x 4 matrix with data is used. The 3 x 4, 4 x 3, no-matrix, no-data and 16 x 1
  // cases all leave the 16 matrix floats at 0.
  for (const Case& c : {Case{1, 3, 4, true}, Case{1, 4, 3, true}, Case{0, 4, 4, true},
                        Case{1, 4, 4, false}, Case{1, 16, 1, true}}) {
    ScriptBuilder builder;
    builder.script.matrixCount = c.count;
    builder.script.matrixRows = c.rows;
    builder.script.matrixCols = c.cols;
    builder.matrix.resize(c.rows * c.cols, 1.5f);
    if (!c.data) {
      builder.matrix.clear();
    }
    builder.apply();
    auto payload = landmarks->landmarkPayload(jpegOfSize(40, 40));
    ASSERT_TRUE(payload);
    const Unpacked unpacked = unpack(*payload);
    EXPECT_EQ(unpacked.face, 1);
    EXPECT_EQ(unpacked.matrix, std::vector<float>(16, 0.0f))
        << c.count << " " << c.rows << "x" << c.cols << " data " << c.data;
    // Slot 25 gets 0.26 from scoreFor, so the scores were still packed.
    EXPECT_NE(unpacked.scores[25], 0.0f);  // the rest of the payload is filled
  }
}

TEST_F(ClientMediaPipeTest, FailedStagesAnswerNothingAndAreLoggedWithTheirDetails) {
  auto landmarks = loadFake();
  ASSERT_NE(landmarks, nullptr);
  struct Case {
    const char* name;
    Bytes jpeg;
    FakeLandmarkerScript script;
    std::string message;
  };
  FakeLandmarkerScript imageFails{};
  imageFails.failStage = kFakeStageImage;
  imageFails.failStatus = 3;
  imageFails.failError = "bad pixels";
  FakeLandmarkerScript imageMissing{};
  imageMissing.imageNullOnSuccess = true;
  FakeLandmarkerScript detectFails{};
  detectFails.failStage = kFakeStageDetect;
  detectFails.failStatus = 5;
  detectFails.failError = "graph stopped";
  FakeLandmarkerScript detectFailsSilently{};
  detectFailsSilently.failStage = kFakeStageDetect;
  detectFailsSilently.failStatus = -2;
  const Bytes good = jpegOfSize(32, 32);
  // Empty and corrupt JPEGs fail in decoding, before any landmarker call; the others fail at the
  // stage the script names. Only a nonempty library text adds the part after the colon.
  Case cases[] = {
      {"empty jpeg", Bytes{}, FakeLandmarkerScript{}, "client mediapipe decode failed x1"},
      {"corrupt jpeg", bytesOf("not a picture at all"), FakeLandmarkerScript{},
       "client mediapipe decode failed x1"},
      {"image refused", good, imageFails, "client mediapipe image failed (3) x1: bad pixels"},
      {"no image", good, imageMissing, "client mediapipe image failed (0) x1"},
      {"detect refused", good, detectFails, "client mediapipe detect failed (5) x1: graph stopped"},
      {"detect refused without text", good, detectFailsSilently,
       "client mediapipe detect failed (-2) x1"},
  };
  for (Case& c : cases) {
    // A fresh instance per case makes each failure count start at x1.
    auto fresh = ClientMediaPipe::load(fakeLibrary(), model_);
    ASSERT_NE(fresh, nullptr);
    FakeLandmarkerReset();
    FakeLandmarkerSetScript(&c.script);
    ScopedLogCapture logs;
    EXPECT_EQ(fresh->landmarkPayload(c.jpeg), std::nullopt) << c.name;
    const auto entries = logs->entries();
    ASSERT_EQ(entries.size(), 1u) << c.name;
    EXPECT_EQ(entries[0].message, c.message);
    EXPECT_EQ(entries[0].level, LogLevel::warning);
    EXPECT_EQ(entries[0].category, LogCategory::proxy);
    EXPECT_TRUE(entries[0].metadata.empty());
    const FakeLandmarkerRecord made = record();
    // Error texts and images are released on every failure path.
    EXPECT_EQ(made.errorsFreed, made.errorsAllocated) << c.name;
    EXPECT_EQ(made.imagesFreed, made.imagesCreated) << c.name;
    EXPECT_EQ(fresh->errorCount(), 1u);
  }
}

TEST_F(ClientMediaPipeTest, FailureLogsAreThinnedToTheFirstThreeAndEveryThreeHundredth) {
  auto landmarks = loadFake();
  ASSERT_NE(landmarks, nullptr);
  FakeLandmarkerScript script{};
  script.failStage = kFakeStageDetect;
  script.failStatus = 1;
  script.failError = "e";
  FakeLandmarkerSetScript(&script);
  ScopedLogCapture logs;
  const Bytes jpeg = jpegOfSize(16, 16);
  // 600 failures log only at counts 1, 2, 3, 300 and 600.
  for (int i = 0; i < 600; ++i) {
    ASSERT_EQ(landmarks->landmarkPayload(jpeg), std::nullopt);
  }
  EXPECT_EQ(
      logs->messages(),
      (std::vector<std::string>{
          "client mediapipe detect failed (1) x1: e", "client mediapipe detect failed (1) x2: e",
          "client mediapipe detect failed (1) x3: e", "client mediapipe detect failed (1) x300: e",
          "client mediapipe detect failed (1) x600: e"}));
  const FakeLandmarkerRecord made = record();
  EXPECT_EQ(made.errorsAllocated, 600);
  EXPECT_EQ(made.errorsFreed, 600);
  // The next good frame is measured normally.
  ScriptBuilder builder;
  builder.apply();
  EXPECT_TRUE(landmarks->landmarkPayload(jpeg));
  // A good frame does not reset the failure count.
  EXPECT_EQ(landmarks->errorCount(), 600u);
}

TEST_F(ClientMediaPipeTest, WorkBuffersFollowThePixelCount) {
  auto landmarks = loadFake();
  ASSERT_NE(landmarks, nullptr);
  ScriptBuilder builder;
  builder.apply();
  EXPECT_EQ(landmarks->workBufferAllocations(), 0u);
  // The first frame allocates, and a second of the same size reuses the buffers.
  ASSERT_TRUE(landmarks->landmarkPayload(jpegOfSize(64, 48)));
  ASSERT_TRUE(landmarks->landmarkPayload(jpegOfSize(64, 48, 9)));
  EXPECT_EQ(landmarks->workBufferAllocations(), 1u);
  ASSERT_TRUE(landmarks->landmarkPayload(jpegOfSize(48, 64)));  // same pixel count
  EXPECT_EQ(landmarks->workBufferAllocations(), 1u);
  EXPECT_EQ(record().lastWidth, 48);
  EXPECT_EQ(record().lastHeight, 64);
  // 1024 pixels differ from 3072, so the buffers are allocated again even though fewer pixels are
  // needed; the count follows the exact pixel count.
  ASSERT_TRUE(landmarks->landmarkPayload(jpegOfSize(32, 32)));
  EXPECT_EQ(landmarks->workBufferAllocations(), 2u);
}

// The blur the slow way: a 9 × 9 product kernel with clamped edges, in double precision.
std::vector<uint8_t> referenceBlur(const std::vector<uint8_t>& rgbx, int width, int height) {
  std::vector<uint8_t> out(rgbx.size());
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      for (int c = 0; c < 4; ++c) {
        double sum = 0;
        for (int j = -4; j <= 4; ++j) {
          for (int i = -4; i <= 4; ++i) {
            // Clamping repeats the edge pixel for taps that fall outside the picture.
            const int sx = std::clamp(x + i, 0, width - 1);
            const int sy = std::clamp(y + j, 0, height - 1);
            // Each weight is a horizontal tap times a vertical tap, each divided by 256, and all
            // four channels are blurred, the fourth included.
            sum += kLandmarkBlurTaps[static_cast<size_t>(i + 4)] / 256.0 *
                   kLandmarkBlurTaps[static_cast<size_t>(j + 4)] / 256.0 *
                   rgbx[(static_cast<size_t>(sy) * width + sx) * 4 + c];
          }
        }
        out[(static_cast<size_t>(y) * width + x) * 4 + c] = static_cast<uint8_t>(std::lround(sum));
      }
    }
  }
  return out;
}

TEST(LandmarkBlurTest, MatchesTheSeparableKernelWithExtendedEdges) {
  // A fixed seed keeps the random picture the same on every run, and odd, unequal sizes catch
  // mix-ups of width and height.
  std::mt19937 random(3);
  const int width = 23;
  const int height = 11;
  std::vector<uint8_t> source(static_cast<size_t>(width) * height * 4);
  for (auto& value : source) {
    value = static_cast<uint8_t>(random());
  }
  std::vector<uint8_t> blurred(source.size());
  std::vector<uint16_t> scratch;
  blurLandmarkPixels(source.data(), blurred.data(), width, height, scratch);
  const auto expected = referenceBlur(source, width, height);
  for (size_t i = 0; i < source.size(); ++i) {
    // Allows a difference of 1 for rounding against the double-precision reference.
    ASSERT_NEAR(blurred[i], expected[i], 1) << "value " << i;
  }
  // A flat picture stays exactly flat.
  std::vector<uint8_t> flat(source.size(), 200);
  // The scratch buffer from the first call is used again here.
  blurLandmarkPixels(flat.data(), blurred.data(), width, height, scratch);
  EXPECT_EQ(blurred, flat);
}

TEST_F(ClientMediaPipeTest, LandmarkerReceivesTheBlurredRgbPicture) {
  auto landmarks = loadFake();
  ASSERT_NE(landmarks, nullptr);
  ScriptBuilder builder;
  builder.apply();
  const Bytes jpeg = jpegOfSize(40, 30);
  ASSERT_TRUE(landmarks->landmarkPayload(jpeg));

  // Decode independently to RGBX, blur the slow way and drop every fourth byte.
  JpegDecoder decoder;
  std::vector<uint8_t> rgbx;
  // The callback sizes the buffer from the decoded dimensions and returns where to write.
  ASSERT_TRUE(decoder.decodeRgbx(jpeg.data(), jpeg.size(), [&](int w, int h) {
    rgbx.resize(static_cast<size_t>(w) * h * 4);
    return rgbx.data();
  }));
  const auto blurred = referenceBlur(rgbx, 40, 30);
  std::vector<uint8_t> given(40 * 30 * 3);
  ASSERT_EQ(FakeLandmarkerCopyLastPixels(given.data(), given.size()), given.size());
  for (size_t p = 0; p < 40 * 30; ++p) {
    for (size_t c = 0; c < 3; ++c) {
      // RGB byte c of the landmarker's input must match channel c of the blurred RGBX picture
      // within 1.
      ASSERT_NEAR(given[p * 3 + c], blurred[p * 4 + c], 1) << "pixel " << p << " channel " << c;
    }
  }
}

TEST(MouthOpenRatioTest, GapOverFaceHeightInPixels) {
  auto landmarks = faceLandmarks(478);
  // For 640 x 480 the gap is hypot(6.4, 28.8), about 29.50, over a span of hypot(12.8, 288), about
  // 288.28, which gives about 0.1023.
  EXPECT_NEAR(mouthOpenRatio(landmarks.data(), landmarks.size(), 640, 480),
              std::hypot(0.01 * 640, 0.06 * 480) / std::hypot(0.02 * 640, 0.6 * 480), 1e-5);
  // Coinciding forehead and chin: the height counts as 0.000001.
  landmarks[152] = landmarks[10];
  const double expected = std::hypot(0.01 * 640, 0.06 * 480) / 0.000001;
  EXPECT_NEAR(mouthOpenRatio(landmarks.data(), landmarks.size(), 640, 480), expected,
              expected * 1e-6);
  // With only 152 landmarks index 152 is out of range, so the ratio is 0.
  EXPECT_EQ(mouthOpenRatio(landmarks.data(), 152, 640, 480), 0.0f);
}

TEST_F(ClientMediaPipeTest, CallsFromSeveralThreadsAreSerialised) {
  auto landmarks = loadFake();
  ASSERT_NE(landmarks, nullptr);
  ScriptBuilder builder;
  builder.apply();
  const Bytes small = jpegOfSize(32, 24);
  const Bytes large = jpegOfSize(96, 64);
  std::vector<std::thread> threads;
  std::atomic<int> good{0};
  // Four threads of ten calls each alternate two picture sizes, so buffer reallocation interleaves
  // between callers; all 40 calls must return a face payload.
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 10; ++i) {
        auto payload = landmarks->landmarkPayload((t + i) % 2 == 0 ? small : large);
        if (payload && payload->size() == 281 && (*payload)[4] == 1) {
          ++good;
        }
      }
    });
  }
  for (auto& thread : threads) {
    thread.join();
  }
  EXPECT_EQ(good.load(), 40);
  EXPECT_EQ(record().imagesFreed, 40);
}

TEST(LandmarkQueueTest, QueueCarriesItsLabel) {
  auto queue = createLandmarkQueue();
  EXPECT_EQ(queue->label(), "com.vorlane.proxy.mediapipe");
}

}  // namespace
}  // namespace vorlane
