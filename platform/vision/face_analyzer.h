#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/base/result.h"
#include "platform/media/pixel_buffer.h"
#include "platform/vision/face_landmarks.h"

namespace vorlane {

// Where Debian's libdlib-data installs the 68-point landmark model (uncompressed).
inline constexpr const char* kShapePredictorPath =
    "/usr/share/dlib/shape_predictor_68_face_landmarks.dat";

// Finds faces and their landmarks: dlib's HOG frontal-face detector on a grey copy of the picture
// at most 640 pixels wide, then dlib's 68-point shape predictor. Results are in pixels of the
// picture given. One analyzer per queue (it keeps its working images); the landmark model is
// loaded once per process and shared.
class FaceAnalyzer {
 public:
  static constexpr int kMaxAnalysisWidth = 640;

  // Loads (or reuses) the landmark model; fails with a description when it cannot be read.
  static Result<std::unique_ptr<FaceAnalyzer>, std::string> create(
      const std::string& modelPath = kShapePredictorPath);

  ~FaceAnalyzer();
  FaceAnalyzer(const FaceAnalyzer&) = delete;
  FaceAnalyzer& operator=(const FaceAnalyzer&) = delete;

  // The frontal faces in the picture, in the detector's order (most confident first).
  std::vector<FaceBox> detectFaces(const PixelBuffer& picture);

  // The landmarks of one face found by the latest detectFaces() call, on that same picture.
  std::optional<FaceLandmarks> landmarks(const FaceBox& face);

  struct Impl;

 private:
  explicit FaceAnalyzer(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace vorlane
