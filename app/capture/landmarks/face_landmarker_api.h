#pragma once

// The C interface of the face-landmarker library that Vorlane loads at run time, as this
// application declares it. The test double in tests/fakes/face_landmarker implements the same
// functions against these declarations.

#include <cstddef>
#include <cstdint>

extern "C" {

struct MpNormalizedLandmark {
  float x;
  float y;
  float z;
  bool has_visibility;
  float visibility;
  bool has_presence;
  float presence;
  const char* name;
};

struct MpNormalizedLandmarks {
  MpNormalizedLandmark* landmarks;
  uint32_t landmarks_count;
};

struct MpCategory {
  int32_t index;
  float score;
  const char* category_name;
  const char* display_name;
};

struct MpCategories {
  MpCategory* categories;
  uint32_t categories_count;
};

struct MpMatrix {
  uint32_t rows;
  uint32_t cols;
  float* data;
};

// Filled by MpFaceLandmarkerDetectImage into the caller's record; MpFaceLandmarkerCloseResult
// releases what the library put into it.
struct MpFaceLandmarkerResult {
  MpNormalizedLandmarks* face_landmarks;
  uint32_t face_landmarks_count;
  MpCategories* face_blendshapes;
  uint32_t face_blendshapes_count;
  MpMatrix* facial_transformation_matrixes;
  uint32_t facial_transformation_matrixes_count;
};

// The landmarker's creation options: 88 bytes in the library's layout. Only the fields the
// application sets are named; the reserved bytes stay zero.
struct MpFaceLandmarkerOptions {
  const void* model_asset_buffer;                 // 0: none (the model is read from its path)
  uint32_t model_asset_buffer_count;              // 8
  uint32_t reserved_12;                           // 12
  const char* model_asset_path;                   // 16: NUL-terminated UTF-8 path of the model file
  uint8_t reserved_24[8];                         // 24
  int32_t base_options_mode;                      // 32: the library's layout wants 2 here
  uint8_t reserved_36[20];                        // 36
  int32_t running_mode;                           // 56: 1, single images
  int32_t num_faces;                              // 60
  float min_face_detection_confidence;            // 64
  float min_face_presence_confidence;             // 68
  float min_tracking_confidence;                  // 72
  uint8_t output_face_blendshapes;                // 76
  uint8_t output_facial_transformation_matrixes;  // 77
  uint8_t reserved_78[2];                         // 78
  void* result_callback;                          // 80: none
};

static_assert(sizeof(void*) == 8, "the options layout is that of 64-bit builds");
static_assert(sizeof(MpFaceLandmarkerOptions) == 88);
static_assert(offsetof(MpFaceLandmarkerOptions, model_asset_path) == 16);
static_assert(offsetof(MpFaceLandmarkerOptions, base_options_mode) == 32);
static_assert(offsetof(MpFaceLandmarkerOptions, running_mode) == 56);
static_assert(offsetof(MpFaceLandmarkerOptions, num_faces) == 60);
static_assert(offsetof(MpFaceLandmarkerOptions, min_face_detection_confidence) == 64);
static_assert(offsetof(MpFaceLandmarkerOptions, min_face_presence_confidence) == 68);
static_assert(offsetof(MpFaceLandmarkerOptions, min_tracking_confidence) == 72);
static_assert(offsetof(MpFaceLandmarkerOptions, output_face_blendshapes) == 76);
static_assert(offsetof(MpFaceLandmarkerOptions, output_facial_transformation_matrixes) == 77);
static_assert(offsetof(MpFaceLandmarkerOptions, result_callback) == 80);

// Three 8-bit channels: red, green, blue.
inline constexpr int32_t kMpImageFormatSrgb = 1;

typedef int32_t (*MpFaceLandmarkerCreateFn)(MpFaceLandmarkerOptions* options, void** landmarker,
                                            char** error);
typedef int32_t (*MpImageCreateFromUint8DataFn)(int32_t format, int32_t width, int32_t height,
                                                const uint8_t* pixels, int32_t byteCount,
                                                void** image, char** error);
typedef int32_t (*MpFaceLandmarkerDetectImageFn)(void* landmarker, void* image,
                                                 const void* processingOptions,
                                                 MpFaceLandmarkerResult* result, char** error);
typedef void (*MpFaceLandmarkerCloseResultFn)(MpFaceLandmarkerResult* result);
typedef void (*MpImageFreeFn)(void* image);
typedef void (*MpErrorFreeFn)(char* error);

}  // extern "C"
