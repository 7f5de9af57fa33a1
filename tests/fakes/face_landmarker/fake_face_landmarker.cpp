/*
 * Implements the face-landmarker C functions as a scriptable fake, plus the control functions
 * tests use. All state is process-global and guarded by one mutex. The script says which stage
 * fails, with what status and error text, and what a detection returns. The record counts calls,
 * allocations and frees and keeps the last inputs. Results, images and error strings are allocated
 * here and released by the matching close and free functions, each counted, so the record shows
 * anything left unreleased.
 */
#include "tests/fakes/face_landmarker/fake_face_landmarker.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

// Gives the functions C names and default visibility so they can be looked up by name like the
// real library's.
#define FAKE_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

// Owned copy of a scripted category; hasName keeps a null name apart from an empty one.
struct Category {
  int32_t index;
  float score;
  bool hasName;
  std::string name;
};

// Owned copy of FakeLandmarkerScript; the defaults describe a success with no faces, blendshapes
// or matrices.
struct Script {
  int32_t failStage = kFakeStageNone;
  int32_t failStatus = 0;
  bool hasError = false;
  std::string error;
  bool imageNullOnSuccess = false;
  uint32_t faceCount = 0;
  std::vector<MpNormalizedLandmark> landmarks;
  uint32_t blendshapeListCount = 0;
  std::vector<Category> categories;
  uint32_t matrixCount = 0;
  uint32_t matrixRows = 0;
  uint32_t matrixCols = 0;
  bool hasMatrixData = false;
  std::vector<float> matrixData;
};

struct Image {
  std::vector<uint8_t> pixels;
};

struct Landmarker {
  int unused = 0;
};
// Like a real landmarker, it is never closed; one object serves every creation.
Landmarker theLandmarker;

std::mutex mutex;
Script script;
FakeLandmarkerRecord record;
std::vector<uint8_t> lastPixels;

// Hands out a fresh strdup copy per failure, counted so it can be matched against MpErrorFree
// calls; null when no error text was scripted. Callers hold mutex.
char* makeError() {
  if (!script.hasError) {
    return nullptr;
  }
  ++record.errorsAllocated;
  return strdup(script.error.c_str());
}

}  // namespace

// Records the options bytes and the model path, truncated to 4095 characters and always
// terminated, before choosing the outcome, so a failing create is recorded too. Every success
// hands out the same object.
FAKE_EXPORT int32_t MpFaceLandmarkerCreate(MpFaceLandmarkerOptions* options, void** landmarker,
                                           char** error) {
  std::lock_guard lock(mutex);
  ++record.createCalls;
  std::memcpy(record.options, options, sizeof(MpFaceLandmarkerOptions));
  std::memset(record.modelPath, 0, sizeof(record.modelPath));
  if (options->model_asset_path != nullptr) {
    std::strncpy(record.modelPath, options->model_asset_path, sizeof(record.modelPath) - 1);
  }
  if (script.failStage == kFakeStageCreate) {
    *error = makeError();
    return script.failStatus;
  }
  *landmarker = &theLandmarker;
  return 0;
}

FAKE_EXPORT int32_t MpImageCreateFromUint8Data(int32_t format, int32_t width, int32_t height,
                                               const uint8_t* pixels, int32_t byteCount,
                                               void** image, char** error) {
  std::lock_guard lock(mutex);
  record.lastFormat = format;
  record.lastWidth = width;
  record.lastHeight = height;
  record.lastByteCount = byteCount;
  // Pixels are copied before the failure check, so FakeLandmarkerCopyLastPixels sees them even
  // when this stage fails.
  lastPixels.assign(pixels, pixels + byteCount);
  if (script.failStage == kFakeStageImage) {
    *error = makeError();
    return script.failStatus;
  }
  // Reports success with a null image and creates nothing, so imagesCreated stays unchanged.
  if (script.imageNullOnSuccess) {
    *image = nullptr;
    return 0;
  }
  auto* made = new Image();
  made->pixels = lastPixels;
  ++record.imagesCreated;
  *image = made;
  return 0;
}

FAKE_EXPORT int32_t MpFaceLandmarkerDetectImage(void* /*landmarker*/, void* /*image*/,
                                                const void* processingOptions,
                                                MpFaceLandmarkerResult* result, char** error) {
  std::lock_guard lock(mutex);
  ++record.detectCalls;
  record.lastProcessingOptions = processingOptions;
  if (script.failStage == kFakeStageDetect) {
    *error = makeError();
    return script.failStatus;
  }
  // Zeroing first makes every unscripted part read as count zero and null. Each face, blendshape
  // list and matrix gets its own copies, with category names strdup'd, so CloseResult can free
  // each one separately.
  std::memset(result, 0, sizeof(*result));
  if (script.faceCount > 0) {
    result->face_landmarks_count = script.faceCount;
    result->face_landmarks = new MpNormalizedLandmarks[script.faceCount];
    for (uint32_t f = 0; f < script.faceCount; ++f) {
      auto& list = result->face_landmarks[f];
      list.landmarks_count = static_cast<uint32_t>(script.landmarks.size());
      list.landmarks =
          script.landmarks.empty() ? nullptr : new MpNormalizedLandmark[script.landmarks.size()];
      // With no landmarks, the copy is an empty range and writes nothing through the null pointer.
      std::copy(script.landmarks.begin(), script.landmarks.end(), list.landmarks);
    }
  }
  if (script.blendshapeListCount > 0) {
    result->face_blendshapes_count = script.blendshapeListCount;
    result->face_blendshapes = new MpCategories[script.blendshapeListCount];
    for (uint32_t b = 0; b < script.blendshapeListCount; ++b) {
      auto& list = result->face_blendshapes[b];
      list.categories_count = static_cast<uint32_t>(script.categories.size());
      list.categories =
          script.categories.empty() ? nullptr : new MpCategory[script.categories.size()];
      for (size_t i = 0; i < script.categories.size(); ++i) {
        const Category& source = script.categories[i];
        list.categories[i].index = source.index;
        list.categories[i].score = source.score;
        list.categories[i].category_name = source.hasName ? strdup(source.name.c_str()) : nullptr;
        list.categories[i].display_name = nullptr;
      }
    }
  }
  if (script.matrixCount > 0) {
    result->facial_transformation_matrixes_count = script.matrixCount;
    result->facial_transformation_matrixes = new MpMatrix[script.matrixCount];
    for (uint32_t m = 0; m < script.matrixCount; ++m) {
      auto& matrix = result->facial_transformation_matrixes[m];
      matrix.rows = script.matrixRows;
      matrix.cols = script.matrixCols;
      // Without scripted data, a matrix keeps its rows and cols but has a null data pointer.
      matrix.data = nullptr;
      if (script.hasMatrixData) {
        matrix.data = new float[script.matrixData.size()];
        std::copy(script.matrixData.begin(), script.matrixData.end(), matrix.data);
      }
    }
  }
  return 0;
}

// Frees in the shape Detect built: names with free because strdup made them, arrays with delete[].
// The closing memset zeroes every count, so a second close frees nothing and only bumps the
// counter.
FAKE_EXPORT void MpFaceLandmarkerCloseResult(MpFaceLandmarkerResult* result) {
  std::lock_guard lock(mutex);
  ++record.resultsClosed;
  for (uint32_t f = 0; f < result->face_landmarks_count; ++f) {
    delete[] result->face_landmarks[f].landmarks;
  }
  delete[] result->face_landmarks;
  for (uint32_t b = 0; b < result->face_blendshapes_count; ++b) {
    auto& list = result->face_blendshapes[b];
    for (uint32_t i = 0; i < list.categories_count; ++i) {
      std::free(const_cast<char*>(list.categories[i].category_name));
    }
    delete[] list.categories;
  }
  delete[] result->face_blendshapes;
  for (uint32_t m = 0; m < result->facial_transformation_matrixes_count; ++m) {
    delete[] result->facial_transformation_matrixes[m].data;
  }
  delete[] result->facial_transformation_matrixes;
  std::memset(result, 0, sizeof(*result));
}

FAKE_EXPORT void MpImageFree(void* image) {
  std::lock_guard lock(mutex);
  ++record.imagesFreed;
  delete static_cast<Image*>(image);
}

FAKE_EXPORT void MpErrorFree(char* error) {
  std::lock_guard lock(mutex);
  ++record.errorsFreed;
  std::free(error);
}

// Replaces the whole script, so fields left unset return to their defaults. Landmarks and
// categories are copied only when their pointer is set. Matrix data takes rows × cols floats, so a
// 4 × 4 matrix copies 16 values.
FAKE_EXPORT void FakeLandmarkerSetScript(const FakeLandmarkerScript* source) {
  std::lock_guard lock(mutex);
  script = Script{};
  script.failStage = source->failStage;
  script.failStatus = source->failStatus;
  script.hasError = source->failError != nullptr;
  script.error = source->failError != nullptr ? source->failError : "";
  script.imageNullOnSuccess = source->imageNullOnSuccess;
  script.faceCount = source->faceCount;
  if (source->landmarks != nullptr) {
    script.landmarks.assign(source->landmarks, source->landmarks + source->landmarkCount);
  }
  script.blendshapeListCount = source->blendshapeListCount;
  for (uint32_t i = 0; source->categories != nullptr && i < source->categoryCount; ++i) {
    const MpCategory& category = source->categories[i];
    script.categories.push_back(Category{category.index, category.score,
                                         category.category_name != nullptr,
                                         category.category_name ? category.category_name : ""});
  }
  script.matrixCount = source->matrixCount;
  script.matrixRows = source->matrixRows;
  script.matrixCols = source->matrixCols;
  script.hasMatrixData = source->matrixData != nullptr;
  if (source->matrixData != nullptr) {
    script.matrixData.assign(source->matrixData,
                             source->matrixData + source->matrixRows * source->matrixCols);
  }
}

FAKE_EXPORT void FakeLandmarkerReset() {
  std::lock_guard lock(mutex);
  script = Script{};
  record = FakeLandmarkerRecord{};
  lastPixels.clear();
}

FAKE_EXPORT void FakeLandmarkerGetRecord(FakeLandmarkerRecord* destination) {
  std::lock_guard lock(mutex);
  *destination = record;
}

// Copies at most capacity bytes but returns the full count, so a caller can learn the size it
// needs.
FAKE_EXPORT size_t FakeLandmarkerCopyLastPixels(uint8_t* destination, size_t capacity) {
  std::lock_guard lock(mutex);
  std::memcpy(destination, lastPixels.data(), std::min(capacity, lastPixels.size()));
  return lastPixels.size();
}
