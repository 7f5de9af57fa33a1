#pragma once

// Control functions of the fake face-landmarker library. The library exports the same C
// functions as the real one (app/capture/landmarks/face_landmarker_api.h); tests script what they
// answer and read back what they were given.

#include <cstddef>
#include <cstdint>

#include "app/capture/landmarks/face_landmarker_api.h"

extern "C" {

enum FakeLandmarkerStage : int32_t {
  kFakeStageNone = 0,
  kFakeStageCreate = 1,
  kFakeStageImage = 2,
  kFakeStageDetect = 3,
};

// What the next calls answer. Arrays are copied by FakeLandmarkerSetScript.
struct FakeLandmarkerScript {
  int32_t failStage;        // a FakeLandmarkerStage
  int32_t failStatus;       // returned by the failing stage
  const char* failError;    // error text handed out by the failing stage, or none
  bool imageNullOnSuccess;  // the image stage answers 0 without an image

  uint32_t faceCount;  // landmark lists (each a copy of `landmarks`)
  const MpNormalizedLandmark* landmarks;
  uint32_t landmarkCount;
  uint32_t blendshapeListCount;  // blendshape lists (each a copy of `categories`)
  const MpCategory* categories;  // names are copied; a null name stays null
  uint32_t categoryCount;
  uint32_t matrixCount;  // matrices (each a copy of `matrixData`)
  uint32_t matrixRows;
  uint32_t matrixCols;
  const float* matrixData;  // rows × cols values, or none
};

struct FakeLandmarkerRecord {
  uint8_t options[sizeof(MpFaceLandmarkerOptions)];
  char modelPath[4096];
  int32_t createCalls;
  int32_t imagesCreated;
  int32_t imagesFreed;
  int32_t detectCalls;
  int32_t resultsClosed;
  int32_t errorsAllocated;
  int32_t errorsFreed;
  int32_t lastFormat;
  int32_t lastWidth;
  int32_t lastHeight;
  int32_t lastByteCount;
  const void* lastProcessingOptions;
};

void FakeLandmarkerSetScript(const FakeLandmarkerScript* script);
// Clears the script (a face-less success) and the record.
void FakeLandmarkerReset();
void FakeLandmarkerGetRecord(FakeLandmarkerRecord* record);
// Copies the pixel bytes of the last image made; returns their count (copies at most `capacity`).
size_t FakeLandmarkerCopyLastPixels(uint8_t* destination, size_t capacity);

}  // extern "C"
