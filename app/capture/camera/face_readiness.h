#pragma once

#include <array>
#include <optional>
#include <string_view>
#include <vector>

#include "platform/media/pixel_buffer.h"
#include "platform/vision/face_analyzer.h"
#include "platform/vision/face_landmarks.h"

// The face readiness test: is the largest face in a camera frame inside the guide oval, nearly
// frontal, with lips closed, eyes open, mouth corners level and no smile or blink?
namespace vorlane {

// A rectangle in units of a picture's width and height, origin top left, y downwards.
struct NormalizedRect {
  double x = 0;
  double y = 0;
  double width = 0;
  double height = 0;
  bool operator==(const NormalizedRect&) const = default;
};

// The face guide drawn over the preview, in units of the output frame. Its inscribed ellipse is
// the guide: centre (0.5, 0.435), semi-axes 0.14 and 0.295.
inline constexpr NormalizedRect kFaceGuideOvalRect{0.36, 0.14, 0.28, 0.59};

// Limits of the test.
inline constexpr double kMaxYawDegrees = 15;
inline constexpr double kMaxPitchDegrees = 20;
inline constexpr double kMaxRollDegrees = 15;
inline constexpr double kMaxInnerLipGap = 0.025;
inline constexpr double kMinEyeOpenness = 0.18;
inline constexpr double kMaxEyeOpenness = 0.36;
inline constexpr double kMaxMouthCornerOffset = 0.13;
inline constexpr double kMouthCornerPitchCorrection = 0.0035;
// A smile widens the mouth: mouth width over the distance between the outer eye corners. About
// 0.58 for a neutral adult face (average anthropometric mouth and outer-canthal widths of 50 and
// 87 mm); the limit lies about 15 % above that.
inline constexpr double kMaxMouthToEyeWidthRatio = 0.68;

// |yaw| ≤ 15°, |pitch| ≤ 20° and |roll| ≤ 15°.
bool withinPoseLimits(double yaw, double pitch, double roll);

// Whether a face box (normalised to the camera frame) lies inside the guide oval of the output,
// which is a centred crop of the camera frame: 16 points on the ellipse inscribed in the box must
// all lie inside the guide ellipse.
bool faceInsideGuideOval(const NormalizedRect& face, int cameraWidth, int cameraHeight,
                         int outputWidth, int outputHeight);

// The largest face (by area; the earlier one on equal areas), when it lies inside the guide;
// nothing otherwise (the other faces are not tried).
std::optional<FaceBox> largestFaceInsideGuide(const std::vector<FaceBox>& faces, int imageWidth,
                                              int imageHeight, int outputWidth, int outputHeight);

// The gap between the lips: six inner-lip points normalised to the face box with y upwards
// (p0-p2 upper lip, p3-p5 lower lip, p[i] facing p[5 - i]); the largest p[i].y − p[5 − i].y.
double innerLipGap(const std::array<FacePoint, 6>& normalizedInnerLips);

// How open an eye is: the mean distance between the lids across the corner line, relative to
// the eye's width. Nothing for a zero-width eye.
std::optional<double> eyeOpenness(const std::array<FacePoint, 6>& eye);
bool isEyeOpen(const std::array<FacePoint, 6>& eye);

// How far the mouth corners lie above (positive) or below the mouth centre, across the eye line,
// relative to the mouth's width, corrected for the pitch; the larger of the two in magnitude.
// Nothing for a zero-length eye line or mouth.
std::optional<double> mouthCornerOffset(const FaceRegions& regions, double pitchDegrees);

// The smile and blink veto. Linux has no smile or blink classifier, so both come from landmark
// ratios: a smile is a mouth wider than kMaxMouthToEyeWidthRatio times the outer-eye-corner
// distance; a blink is an eye less open than kMinEyeOpenness.
bool hasSmileOrBlink(const FaceRegions& regions);

// Why a frame is not ready (or that it is).
enum class FaceCheck {
  ready,
  noFace,
  outsideGuide,
  noLandmarks,
  noPose,
  turned,
  lipsApart,
  eyesNotOpen,
  mouthCornersNotLevel,
  smileOrBlink,
};
std::string_view name(FaceCheck check);

struct FaceReadiness {
  FaceCheck check = FaceCheck::noFace;
  double yaw = 0;
  double pitch = 0;
  double roll = 0;
  NormalizedRect box;  // the face, normalised to the camera frame
  double lipGap = 0;
  bool ready() const { return check == FaceCheck::ready; }
};

// The whole test on one camera frame for an output of the given size.
FaceReadiness evaluateFaceReadiness(const PixelBuffer& frame, int outputWidth, int outputHeight,
                                    FaceAnalyzer& analyzer);

// The test after detection, on a face's landmarks (for tests with synthetic faces).
FaceReadiness evaluateLandmarks(const FaceBox& face, const FaceLandmarks& landmarks, int imageWidth,
                                int imageHeight);

}  // namespace vorlane
