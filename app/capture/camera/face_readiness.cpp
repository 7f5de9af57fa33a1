/*
 * Runs the face readiness test on one camera frame. evaluateFaceReadiness asks the FaceAnalyzer
 * for faces, keeps only the largest, and requires it to sit inside the guide oval after allowing
 * for the output's centred crop. It then fetches that face's landmarks and hands them to
 * evaluateLandmarks. That function applies head pose, lip gap, eye openness, mouth corner level
 * and the smile or blink veto in a fixed order and returns at the first failure. So the FaceCheck
 * names the earliest reason, and the measured fields are filled only as far as the test got.
 */
#include "app/capture/camera/face_readiness.h"

#include <algorithm>
#include <cmath>

namespace vorlane {

namespace {

double length(FacePoint a, FacePoint b) {
  return std::hypot(a.x - b.x, a.y - b.y);
}

constexpr double kOvalCentreX = kFaceGuideOvalRect.x + kFaceGuideOvalRect.width / 2;
constexpr double kOvalCentreY = kFaceGuideOvalRect.y + kFaceGuideOvalRect.height / 2;
constexpr double kOvalRadiusX = kFaceGuideOvalRect.width / 2;
constexpr double kOvalRadiusY = kFaceGuideOvalRect.height / 2;

}  // namespace

bool withinPoseLimits(double yaw, double pitch, double roll) {
  return std::abs(yaw) <= kMaxYawDegrees && std::abs(pitch) <= kMaxPitchDegrees &&
         std::abs(roll) <= kMaxRollDegrees;
}

bool faceInsideGuideOval(const NormalizedRect& face, int cameraWidth, int cameraHeight,
                         int outputWidth, int outputHeight) {
  if (cameraWidth <= 0 || cameraHeight <= 0 || outputWidth <= 0 || outputHeight <= 0) {
    return false;
  }
  const double wc = cameraWidth;
  const double hc = cameraHeight;
  const double wo = outputWidth;
  const double ho = outputHeight;
  double fx = 1;
  double fy = 1;
  // A camera wider than the output keeps its full height and loses its sides, so fx is the visible
  // fraction of the width; otherwise fy is the visible fraction of the height. For example, 1920 ×
  // 1080 into 1080 × 1080 gives fx = 1080/1920 = 0.5625 and fy = 1.
  if (wc * ho > hc * wo) {
    fx = (hc * wo) / (wc * ho);
  } else {
    fy = (wc * ho) / (hc * wo);
  }
  // Removes the crop margin (1 − f)/2 and rescales to output units; with fx 0.5625 the margin is
  // 0.21875, so a face at x 0.4 lands at 0.18125/0.5625 ≈ 0.322.
  const double x = (face.x - (1 - fx) / 2) / fx;
  const double y = (face.y - (1 - fy) / 2) / fy;
  const double w = face.width / fx;
  const double h = face.height / fy;
  // The 16 points are 22.5° apart; a point whose normalised squared distance from the guide centre
  // exceeds 1 fails the whole face.
  for (int i = 0; i < 16; ++i) {
    const double theta = i * M_PI / 8;
    const double px = x + w / 2 + std::cos(theta) * w / 2;
    const double py = y + h / 2 + std::sin(theta) * h / 2;
    const double dx = (px - kOvalCentreX) / kOvalRadiusX;
    const double dy = (py - kOvalCentreY) / kOvalRadiusY;
    if (dx * dx + dy * dy > 1) {
      return false;
    }
  }
  return true;
}

std::optional<FaceBox> largestFaceInsideGuide(const std::vector<FaceBox>& faces, int imageWidth,
                                              int imageHeight, int outputWidth, int outputHeight) {
  // Image sizes are checked before they are divided by below.
  if (faces.empty() || imageWidth <= 0 || imageHeight <= 0) {
    return std::nullopt;
  }
  const FaceBox* largest = &faces.front();
  for (const FaceBox& face : faces) {
    // Strict comparison keeps the earlier face when areas are equal.
    if (face.area() > largest->area()) {
      largest = &face;
    }
  }
  // Only this face is placed against the oval, so a smaller face inside the guide never makes the
  // frame pass.
  const NormalizedRect box{largest->x / imageWidth, largest->y / imageHeight,
                           largest->width / imageWidth, largest->height / imageHeight};
  if (!faceInsideGuideOval(box, imageWidth, imageHeight, outputWidth, outputHeight)) {
    return std::nullopt;
  }
  return *largest;
}

// Pairs p0–p5, p1–p4 and p2–p3 are compared and the largest difference is kept. With y upwards, an
// upper point at 0.40 over a lower one at 0.38 gives 0.02, which is under the 0.025 limit.
double innerLipGap(const std::array<FacePoint, 6>& p) {
  double gap = p[0].y - p[5].y;
  for (int i = 1; i < 3; ++i) {
    gap = std::max(gap, p[i].y - p[5 - i].y);
  }
  return gap;
}

std::optional<double> eyeOpenness(const std::array<FacePoint, 6>& p) {
  const double width = length(p[0], p[3]);
  // Written as a negated comparison so that a NaN width is also rejected.
  if (!(width > 0)) {
    return std::nullopt;
  }
  // Unit normal of the corner line; distances across it do not depend on which way y points.
  const double nx = (p[0].y - p[3].y) / width;
  const double ny = (p[3].x - p[0].x) / width;
  // Each lid-to-lid vector is projected on the normal, so a tilted eye measures the same. For
  // example, width 30 with lids 6 and 5 apart gives 11/60 ≈ 0.183, just above the 0.18 minimum.
  const double across1 = std::abs((p[1].x - p[5].x) * nx + (p[1].y - p[5].y) * ny);
  const double across2 = std::abs((p[2].x - p[4].x) * nx + (p[2].y - p[4].y) * ny);
  return (across1 + across2) / (2 * width);
}

bool isEyeOpen(const std::array<FacePoint, 6>& eye) {
  const auto openness = eyeOpenness(eye);
  // An eye wider open than 0.36 also counts as not open.
  return openness && *openness >= kMinEyeOpenness && *openness <= kMaxEyeOpenness;
}

std::optional<double> mouthCornerOffset(const FaceRegions& r, double pitchDegrees) {
  const double mouth = length(r.leftMouthCorner, r.rightMouthCorner);
  const FacePoint left = r.leftEyeOuterCorner;
  const FacePoint right = r.rightEyeOuterCorner;
  const double eyes = length(left, right);
  if (!(mouth > 0) || !(eyes > 0)) {
    return std::nullopt;
  }
  // Unit normal of the eye line pointing to the top of the head (y grows downwards here).
  const double nx = (right.y - left.y) / eyes;
  const double ny = (left.x - right.x) / eyes;
  const FacePoint centre{(r.innerLips[1].x + r.innerLips[4].x) / 2,
                         (r.innerLips[1].y + r.innerLips[4].y) / 2};
  double worst = 0;
  for (const FacePoint& corner : {r.leftMouthCorner, r.rightMouthCorner}) {
    // The corner's signed height above the centre along the head-up normal, over the mouth width,
    // is reduced by 0.0035 per degree of pitch. For example, 3 units up on a 40-unit mouth is
    // 0.075; at 10° pitch it becomes 0.075 − 0.035 = 0.04.
    const double above = ((corner.x - centre.x) * nx + (corner.y - centre.y) * ny) / mouth;
    // Looking down lifts the corners (they lie behind the lips' centre); take that out.
    const double offset = above - kMouthCornerPitchCorrection * pitchDegrees;
    // The signed value is kept so the caller compares its magnitude; on equal magnitudes the left
    // corner wins.
    if (std::abs(offset) > std::abs(worst)) {
      worst = offset;
    }
  }
  return worst;
}

bool hasSmileOrBlink(const FaceRegions& r) {
  const double eyes = length(r.leftEyeOuterCorner, r.rightEyeOuterCorner);
  // For example, an eye distance of 87 with a mouth of 62 gives 0.713, above 0.68, which counts as
  // a smile. With a zero eye distance this test is skipped.
  if (eyes > 0 && length(r.leftMouthCorner, r.rightMouthCorner) / eyes > kMaxMouthToEyeWidthRatio) {
    return true;
  }
  for (const auto* eye : {&r.leftEye, &r.rightEye}) {
    const auto openness = eyeOpenness(*eye);
    // A zero-width eye yields no openness and is not counted as a blink here.
    if (openness && *openness < kMinEyeOpenness) {
      return true;
    }
  }
  return false;
}

std::string_view name(FaceCheck check) {
  switch (check) {
    case FaceCheck::ready:
      return "ready";
    case FaceCheck::noFace:
      return "no face";
    case FaceCheck::outsideGuide:
      return "outside the guide";
    case FaceCheck::noLandmarks:
      return "no landmarks";
    case FaceCheck::noPose:
      return "no pose";
    case FaceCheck::turned:
      return "turned";
    case FaceCheck::lipsApart:
      return "lips apart";
    case FaceCheck::eyesNotOpen:
      return "eyes not open";
    case FaceCheck::mouthCornersNotLevel:
      return "mouth corners not level";
    case FaceCheck::smileOrBlink:
      return "smile or blink";
  }
  // Reached only for a value outside the enum cases.
  return "?";
}

FaceReadiness evaluateLandmarks(const FaceBox& face, const FaceLandmarks& landmarks, int imageWidth,
                                int imageHeight) {
  FaceReadiness result;
  // The box is set first, so even a noPose or turned result carries where the face was.
  result.box = NormalizedRect{face.x / imageWidth, face.y / imageHeight, face.width / imageWidth,
                              face.height / imageHeight};
  const auto pose = estimateHeadPose(landmarks, imageWidth, imageHeight);
  if (!pose) {
    result.check = FaceCheck::noPose;
    return result;
  }
  result.yaw = pose->yaw;
  result.pitch = pose->pitch;
  result.roll = pose->roll;
  if (!withinPoseLimits(pose->yaw, pose->pitch, pose->roll)) {
    result.check = FaceCheck::turned;
    return result;
  }
  const FaceRegions regions = faceRegions(landmarks);
  // A zero or NaN box size would divide the lip points below, so it is reported as noLandmarks.
  if (!(face.width > 0) || !(face.height > 0)) {
    result.check = FaceCheck::noLandmarks;
    return result;
  }
  std::array<FacePoint, 6> lips;
  for (size_t i = 0; i < lips.size(); ++i) {
    // The lip points are rescaled to the face box with y flipped, so that upwards is positive as
    // innerLipGap expects.
    lips[i] = {(regions.innerLips[i].x - face.x) / face.width,
               1 - (regions.innerLips[i].y - face.y) / face.height};
  }
  result.lipGap = innerLipGap(lips);
  if (result.lipGap > kMaxInnerLipGap) {
    result.check = FaceCheck::lipsApart;
    return result;
  }
  if (!isEyeOpen(regions.leftEye) || !isEyeOpen(regions.rightEye)) {
    result.check = FaceCheck::eyesNotOpen;
    return result;
  }
  // A mouth or eye line of zero length yields nothing, and that fails the check too.
  const auto corners = mouthCornerOffset(regions, pose->pitch);
  if (!corners || std::abs(*corners) > kMaxMouthCornerOffset) {
    result.check = FaceCheck::mouthCornersNotLevel;
    return result;
  }
  if (hasSmileOrBlink(regions)) {
    result.check = FaceCheck::smileOrBlink;
    return result;
  }
  result.check = FaceCheck::ready;
  return result;
}

FaceReadiness evaluateFaceReadiness(const PixelBuffer& frame, int outputWidth, int outputHeight,
                                    FaceAnalyzer& analyzer) {
  FaceReadiness result;
  const std::vector<FaceBox> faces = analyzer.detectFaces(frame);
  // An empty detection is reported as noFace, apart from outsideGuide when faces were found but
  // the largest misses the oval.
  if (faces.empty()) {
    result.check = FaceCheck::noFace;
    return result;
  }
  const auto face =
      largestFaceInsideGuide(faces, frame.width(), frame.height(), outputWidth, outputHeight);
  if (!face) {
    result.check = FaceCheck::outsideGuide;
    return result;
  }
  const auto landmarks = analyzer.landmarks(*face);
  if (!landmarks) {
    result.check = FaceCheck::noLandmarks;
    return result;
  }
  return evaluateLandmarks(*face, *landmarks, frame.width(), frame.height());
}

}  // namespace vorlane
