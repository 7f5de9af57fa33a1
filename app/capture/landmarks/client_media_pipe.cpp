/*
 * Turns camera JPEGs into fixed-size face payloads using a face-landmarker library loaded at run
 * time. load opens the library by absolute path, looks up its functions and creates one
 * landmarker; shared() does this once for the process. Each landmarkPayload call holds one mutex
 * for the whole pipeline because the decoder and the work buffers are members: the JPEG is decoded
 * into rgbx_, blurred into blurred_, packed into three-byte rgb_, handed to the library as an
 * image and detected, and the first face's result is written into the payload. Failures go through
 * reportFailure, which thins the log and frees the library's error text.
 */
#include "app/capture/landmarks/client_media_pipe.h"

#include <dlfcn.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <map>
#include <string>
#include <system_error>

#include "app/core/logging/log_center.h"
#include "platform/base/numbers.h"
#include "platform/bundle/bundle.h"

namespace vorlane {

// Score i is written at offset 5 + 4·i, so "jawOpen" at index 25 lands at byte 105 and the 52
// scores end at the matrix offset 213.
const std::array<std::string_view, 52> kBlendshapeNames = {
    "_neutral",         "browDownLeft",      "browDownRight",      "browInnerUp",
    "browOuterUpLeft",  "browOuterUpRight",  "cheekPuff",          "cheekSquintLeft",
    "cheekSquintRight", "eyeBlinkLeft",      "eyeBlinkRight",      "eyeLookDownLeft",
    "eyeLookDownRight", "eyeLookInLeft",     "eyeLookInRight",     "eyeLookOutLeft",
    "eyeLookOutRight",  "eyeLookUpLeft",     "eyeLookUpRight",     "eyeSquintLeft",
    "eyeSquintRight",   "eyeWideLeft",       "eyeWideRight",       "jawForward",
    "jawLeft",          "jawOpen",           "jawRight",           "mouthClose",
    "mouthDimpleLeft",  "mouthDimpleRight",  "mouthFrownLeft",     "mouthFrownRight",
    "mouthFunnel",      "mouthLeft",         "mouthLowerDownLeft", "mouthLowerDownRight",
    "mouthPressLeft",   "mouthPressRight",   "mouthPucker",        "mouthRight",
    "mouthRollLower",   "mouthRollUpper",    "mouthShrugLower",    "mouthShrugUpper",
    "mouthSmileLeft",   "mouthSmileRight",   "mouthStretchLeft",   "mouthStretchRight",
    "mouthUpperUpLeft", "mouthUpperUpRight", "noseSneerLeft",      "noseSneerRight",
};

std::shared_ptr<SerialQueue> createLandmarkQueue() {
  return SerialQueue::create(std::string(kLandmarkQueueLabel));
}

namespace {

// The highest index read is 152, so 153 landmarks are the least that keeps every read in range.
constexpr size_t kMinimumLandmarks = 153;  // landmarks 10, 13, 14 and 152 are read

void logWarning(std::string text) {
  log(LogLevel::warning, LogCategory::proxy, "client mediapipe: " + text);
}

// Writes the float's bit pattern byte by byte, least significant first, so the payload is
// little-endian on any host.
void putFloat(Bytes& out, size_t offset, float value) {
  const uint32_t bits = std::bit_cast<uint32_t>(value);
  out[offset] = static_cast<uint8_t>(bits);
  out[offset + 1] = static_cast<uint8_t>(bits >> 8);
  out[offset + 2] = static_cast<uint8_t>(bits >> 16);
  out[offset + 3] = static_cast<uint8_t>(bits >> 24);
}

std::string errorText(const char* error) {
  return error != nullptr ? std::string(error) : "";
}

}  // namespace

// Normalised coordinates are scaled by the picture size first so the ratio is measured in pixels;
// in a 640×480 picture a lip gap of 0.02 in y is 9.6 pixels and a face span of 0.6 in y is 288,
// giving about 0.033.
float mouthOpenRatio(const MpNormalizedLandmark* landmarks, size_t count, int width, int height) {
  if (landmarks == nullptr || count < kMinimumLandmarks) {
    return 0;
  }
  const float w = static_cast<float>(width);
  const float h = static_cast<float>(height);
  const float gap =
      std::hypot((landmarks[13].x - landmarks[14].x) * w, (landmarks[13].y - landmarks[14].y) * h);
  const float span = std::hypot((landmarks[10].x - landmarks[152].x) * w,
                                (landmarks[10].y - landmarks[152].y) * h);
  return gap / std::max(span, 0.000001f);
}

// All four bytes of each pixel are blurred, the fourth included. A flat value of 100 sums to 25600
// after the horizontal pass and 6553600 after the vertical one, which the final shift brings back
// to exactly 100.
void blurLandmarkPixels(const uint8_t* source, uint8_t* destination, int width, int height,
                        std::vector<uint16_t>& scratch) {
  constexpr int kRadius = 4;
  const size_t rowValues = static_cast<size_t>(width) * 4;
  scratch.resize(rowValues * static_cast<size_t>(height));
  // Horizontal pass: exact sums (at most 255 × 256) without rounding.
  for (int y = 0; y < height; ++y) {
    const uint8_t* in = source + rowValues * static_cast<size_t>(y);
    uint16_t* out = scratch.data() + rowValues * static_cast<size_t>(y);
    for (int x = 0; x < width; ++x) {
      uint32_t sum[4] = {0, 0, 0, 0};
      for (int k = -kRadius; k <= kRadius; ++k) {
        // Coordinates beyond the edge are clamped, so the border pixel is repeated for the missing
        // taps.
        const size_t sx = static_cast<size_t>(std::clamp(x + k, 0, width - 1)) * 4;
        const uint32_t tap = kLandmarkBlurTaps[static_cast<size_t>(k + kRadius)];
        for (int c = 0; c < 4; ++c) {
          sum[c] += tap * in[sx + c];
        }
      }
      for (int c = 0; c < 4; ++c) {
        // Fits uint16_t because the taps sum to 256 and each byte is at most 255.
        out[static_cast<size_t>(x) * 4 + c] = static_cast<uint16_t>(sum[c]);
      }
    }
  }
  // Vertical pass over the sums; one rounding at the end (the taps multiply to 65536).
  for (int y = 0; y < height; ++y) {
    const uint16_t* rows[9];
    for (int k = -kRadius; k <= kRadius; ++k) {
      rows[k + kRadius] =
          scratch.data() + rowValues * static_cast<size_t>(std::clamp(y + k, 0, height - 1));
    }
    uint8_t* out = destination + rowValues * static_cast<size_t>(y);
    for (size_t i = 0; i < rowValues; ++i) {
      uint32_t sum = 0;
      for (size_t k = 0; k < 9; ++k) {
        sum += kLandmarkBlurTaps[k] * rows[k][i];
      }
      // Adding half of 65536 before the shift rounds to nearest instead of truncating.
      out[i] = static_cast<uint8_t>((sum + 32768) >> 16);
    }
  }
}

const Bytes& ClientMediaPipe::noFacePayload() {
  // Built once in a function-local static; the face flag and every score, matrix value and ratio
  // stay zero.
  static const Bytes payload = [] {
    Bytes bytes(kLandmarkPayloadSize, 0);
    std::copy(kLandmarkPayloadMagic.begin(), kLandmarkPayloadMagic.end(), bytes.begin());
    return bytes;
  }();
  return payload;
}

std::optional<std::filesystem::path> ClientMediaPipe::defaultLibraryPath() {
  auto executable = bundle::executablePath();
  if (!executable) {
    return std::nullopt;
  }
  return executable->parent_path() / kFaceLandmarkerLibraryName;
}

std::optional<std::filesystem::path> ClientMediaPipe::defaultModelPath() {
  auto executable = bundle::executablePath();
  if (!executable) {
    return std::nullopt;
  }
  return executable->parent_path() / kFaceLandmarkerModelName;
}

ClientMediaPipe* ClientMediaPipe::shared() {
  // The result of the first call is kept even when null, so a missing library or model is reported
  // once and never retried.
  static const std::unique_ptr<ClientMediaPipe> instance =
      []() -> std::unique_ptr<ClientMediaPipe> {
    auto library = defaultLibraryPath();
    auto model = defaultModelPath();
    if (!library || !model) {
      logWarning("library or model missing, sending JPEG frames ()");
      return nullptr;
    }
    return load(*library, *model);
  }();
  return instance.get();
}

std::unique_ptr<ClientMediaPipe> ClientMediaPipe::load(const std::filesystem::path& library,
                                                       const std::filesystem::path& model) {
  auto missing = [](std::string loaderError) -> std::unique_ptr<ClientMediaPipe> {
    logWarning("library or model missing, sending JPEG frames (" + loaderError + ")");
    return nullptr;
  };
  // A path without a slash would make the loader search its directories; only absolute paths
  // are opened.
  if (!library.is_absolute() || !model.is_absolute()) {
    return missing("");
  }
  std::error_code error;
  // The error_code overload reports an unreadable path as false instead of throwing.
  if (!std::filesystem::is_regular_file(model, error)) {
    return missing("");
  }
  void* handle = dlopen(library.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    return missing(errorText(dlerror()));
  }
  // The library is never closed, even on failure: code it registered may still be referenced.
  // Functions are looked up in a fixed order; the first one missing ends the loading with the
  // loader's text about it.
  dlerror();
  bool found = true;
  // After the first failed lookup the rest are skipped and return null, so that failure's text is
  // not overwritten.
  auto symbol = [handle, &found](const char* name) -> void* {
    if (!found) {
      return nullptr;
    }
    void* address = dlsym(handle, name);
    found = address != nullptr;
    return address;
  };
  // Needed only to build the landmarker, so it is not kept in Functions.
  auto create = reinterpret_cast<MpFaceLandmarkerCreateFn>(symbol("MpFaceLandmarkerCreate"));
  Functions functions;
  functions.detect =
      reinterpret_cast<MpFaceLandmarkerDetectImageFn>(symbol("MpFaceLandmarkerDetectImage"));
  functions.closeResult =
      reinterpret_cast<MpFaceLandmarkerCloseResultFn>(symbol("MpFaceLandmarkerCloseResult"));
  functions.createImage =
      reinterpret_cast<MpImageCreateFromUint8DataFn>(symbol("MpImageCreateFromUint8Data"));
  functions.freeImage = reinterpret_cast<MpImageFreeFn>(symbol("MpImageFree"));
  functions.freeError = reinterpret_cast<MpErrorFreeFn>(symbol("MpErrorFree"));
  if (!found) {
    return missing(errorText(dlerror()));
  }

  // Held in a local string so the c_str pointer in options stays valid through the create call.
  const std::string modelPath = model.string();
  MpFaceLandmarkerOptions options;
  // Zeroes every option not set below.
  std::memset(&options, 0, sizeof(options));
  options.model_asset_path = modelPath.c_str();
  options.base_options_mode = 2;
  options.running_mode = 1;
  options.num_faces = 1;
  options.min_face_detection_confidence = 0.5f;
  options.min_face_presence_confidence = 0.5f;
  options.min_tracking_confidence = 0.5f;
  options.output_face_blendshapes = 1;
  options.output_facial_transformation_matrixes = 1;
  options.result_callback = nullptr;

  void* landmarker = nullptr;
  char* createError = nullptr;
  const int32_t status = create(&options, &landmarker, &createError);
  if (status != 0 || landmarker == nullptr) {
    logWarning("create failed (" + formatInt(status) + "): " + errorText(createError));
    if (createError != nullptr) {
      functions.freeError(createError);
    }
    return nullptr;
  }
  // An error text returned alongside success is freed as well, through the library's own function.
  if (createError != nullptr) {
    functions.freeError(createError);
  }
  log(LogLevel::notice, LogCategory::proxy, "client mediapipe ready");
  // The constructor is private, so make_unique cannot be used here.
  return std::unique_ptr<ClientMediaPipe>(new ClientMediaPipe(functions, landmarker));
}

ClientMediaPipe::ClientMediaPipe(const Functions& functions, void* landmarker)
    : functions_(functions), handle_(landmarker) {}

uint64_t ClientMediaPipe::errorCount() const {
  std::lock_guard guard(lock_);
  return failures_.count();
}

uint64_t ClientMediaPipe::workBufferAllocations() const {
  std::lock_guard guard(lock_);
  return workBufferAllocations_;
}

std::optional<Bytes> ClientMediaPipe::landmarkPayload(std::span<const uint8_t> jpeg) {
  // The lock spans the whole pipeline, making calls from different threads run one after another
  // over the shared buffers.
  std::lock_guard guard(lock_);
  return landmarkPayloadLocked(jpeg);
}

// Reallocates only when the pixel count changes, so 640×480 followed by 480×640 reuses the
// buffers; 640×480 gives 1228800-byte RGBX and blurred buffers and a 921600-byte RGB buffer. The
// returned RGBX buffer is where the decoder writes.
uint8_t* ClientMediaPipe::prepareWorkBuffers(int width, int height) {
  const size_t pixels = static_cast<size_t>(width) * static_cast<size_t>(height);
  if (rgb_.size() != pixels * 3) {
    rgbx_.assign(pixels * 4, 0);
    blurred_.assign(pixels * 4, 0);
    rgb_.assign(pixels * 3, 0);
    ++workBufferAllocations_;
  }
  return rgbx_.data();
}

std::optional<Bytes> ClientMediaPipe::landmarkPayloadLocked(std::span<const uint8_t> jpeg) {
  // Camera JPEGs are decoded straight into RGBX, the layout the landmarker's input is made from.
  auto decoded = decoder_.decodeRgbx(jpeg.data(), jpeg.size(), [this](int width, int height) {
    return prepareWorkBuffers(width, height);
  });
  if (!decoded) {
    return reportFailure("decode", std::nullopt, nullptr);
  }
  const int width = decoded.value().width;
  const int height = decoded.value().height;
  const size_t pixels = static_cast<size_t>(width) * static_cast<size_t>(height);

  blurLandmarkPixels(rgbx_.data(), blurred_.data(), width, height, blurScratch_);
  // Drops the fourth byte of each blurred pixel to give the tightly packed three-byte layout the
  // image is made from.
  for (size_t i = 0; i < pixels; ++i) {
    std::memcpy(&rgb_[i * 3], &blurred_[i * 4], 3);
  }

  void* image = nullptr;
  char* error = nullptr;
  const int32_t imageStatus =
      functions_.createImage(kMpImageFormatSrgb, width, height, rgb_.data(),
                             static_cast<int32_t>(rgb_.size()), &image, &error);
  // A partly created image is freed before failing; the error text is freed inside reportFailure.
  if (imageStatus != 0 || image == nullptr) {
    if (image != nullptr) {
      functions_.freeImage(image);
    }
    return reportFailure("image", imageStatus, error);
  }
  if (error != nullptr) {
    functions_.freeError(error);
    error = nullptr;
  }

  MpFaceLandmarkerResult result;
  // Zeroed before the call so its pointers and counts start null and zero.
  std::memset(&result, 0, sizeof(result));
  const int32_t detectStatus = functions_.detect(handle_, image, nullptr, &result, &error);
  if (detectStatus != 0) {
    functions_.freeImage(image);
    return reportFailure("detect", detectStatus, error);
  }
  if (error != nullptr) {
    functions_.freeError(error);
  }
  // The payload is copied out before closeResult, since the result's arrays are released by that
  // call.
  Bytes payload = payloadFromResult(result, width, height);
  functions_.closeResult(&result);
  functions_.freeImage(image);
  return payload;
}

Bytes ClientMediaPipe::payloadFromResult(const MpFaceLandmarkerResult& result, int width,
                                         int height) const {
  // Counts are only trusted together with their pointers.
  if (result.face_blendshapes == nullptr || result.face_landmarks == nullptr ||
      result.face_blendshapes_count == 0 || result.face_landmarks_count == 0) {
    return noFacePayload();
  }
  const MpCategories& blendshapes = result.face_blendshapes[0];
  const MpNormalizedLandmarks& landmarks = result.face_landmarks[0];
  if (blendshapes.categories == nullptr || blendshapes.categories_count == 0 ||
      landmarks.landmarks == nullptr || landmarks.landmarks_count < kMinimumLandmarks) {
    return noFacePayload();
  }

  // Scores are looked up by name, so the library's category order does not matter; with a
  // duplicate name the last one wins, and names not returned are written as 0.
  std::map<std::string_view, float> scores;
  for (uint32_t i = 0; i < blendshapes.categories_count; ++i) {
    const MpCategory& category = blendshapes.categories[i];
    if (category.category_name != nullptr) {
      scores.insert_or_assign(std::string_view(category.category_name), category.score);
    }
  }

  Bytes payload(kLandmarkPayloadSize, 0);
  std::copy(kLandmarkPayloadMagic.begin(), kLandmarkPayloadMagic.end(), payload.begin());
  payload[kLandmarkFaceFlagOffset] = 1;
  for (size_t i = 0; i < kBlendshapeNames.size(); ++i) {
    const auto found = scores.find(kBlendshapeNames[i]);
    putFloat(payload, kLandmarkScoresOffset + i * 4, found != scores.end() ? found->second : 0.0f);
  }
  if (result.facial_transformation_matrixes != nullptr &&
      result.facial_transformation_matrixes_count > 0) {
    const MpMatrix& matrix = result.facial_transformation_matrixes[0];
    if (matrix.rows == 4 && matrix.cols == 4 && matrix.data != nullptr) {
      for (size_t i = 0; i < 4; ++i) {
        for (size_t k = 0; k < 4; ++k) {
          // Payload value 4·i+k takes source value 4·k+i, so the 16 values are written transposed:
          // payload slot 1 takes data[4].
          putFloat(payload, kLandmarkMatrixOffset + (4 * i + k) * 4, matrix.data[4 * k + i]);
        }
      }
    }
  }
  putFloat(payload, kLandmarkMouthRatioOffset,
           mouthOpenRatio(landmarks.landmarks, landmarks.landmarks_count, width, height));
  return payload;
}

std::nullopt_t ClientMediaPipe::reportFailure(std::string_view stage, std::optional<int32_t> code,
                                              char* libraryError) {
  // record() decides whether this failure is logged; the count in the message includes the
  // failures whose logging was skipped.
  if (failures_.record()) {
    std::string message = "client mediapipe " + std::string(stage) + " failed";
    if (code) {
      message += " (" + formatInt(*code) + ")";
    }
    message += " x" + formatUInt(failures_.count());
    if (libraryError != nullptr) {
      message += ": " + std::string(libraryError);
    }
    log(LogLevel::warning, LogCategory::proxy, std::move(message));
  }
  // The library's error text is freed even when nothing was logged, and the nullopt return lets
  // callers end with return reportFailure(...).
  if (libraryError != nullptr) {
    functions_.freeError(libraryError);
  }
  return std::nullopt;
}

}  // namespace vorlane
