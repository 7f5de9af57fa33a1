#include <cmath>
#include <opencv2/calib3d.hpp>
#include <opencv2/core.hpp>

#include "platform/vision/face_landmarks.h"

namespace vorlane {

namespace {

// A generic face in its own units, seen from the front: x to the picture's right, y down, z away
// from the camera, the nose tip at the origin. The proportions are the usual average-face ones.
struct ModelPoint {
  size_t landmark;
  cv::Point3d position;
};

const std::array<ModelPoint, 6>& genericFace() {
  static const std::array<ModelPoint, 6> points = {{
      {30, {0.0, 0.0, 0.0}},          // nose tip
      {8, {0.0, 330.0, 65.0}},        // chin
      {36, {-225.0, -170.0, 135.0}},  // outer corner of the eye on the picture's left
      {45, {225.0, -170.0, 135.0}},   // outer corner of the eye on the picture's right
      {48, {-150.0, 150.0, 125.0}},   // mouth corner, picture's left
      {54, {150.0, 150.0, 125.0}},    // mouth corner, picture's right
  }};
  return points;
}

constexpr double kDegrees = 180.0 / M_PI;

cv::Matx33d cameraMatrix(int width, int height) {
  const double focal = width;
  return cv::Matx33d(focal, 0, width / 2.0, 0, focal, height / 2.0, 0, 0, 1);
}

// R = Ry(yaw) · Rx(pitch) · Rz(roll).
cv::Matx33d rotation(const HeadPose& pose) {
  const double y = pose.yaw / kDegrees;
  const double p = pose.pitch / kDegrees;
  const double r = pose.roll / kDegrees;
  const cv::Matx33d ry(std::cos(y), 0, std::sin(y), 0, 1, 0, -std::sin(y), 0, std::cos(y));
  const cv::Matx33d rx(1, 0, 0, 0, std::cos(p), -std::sin(p), 0, std::sin(p), std::cos(p));
  const cv::Matx33d rz(std::cos(r), -std::sin(r), 0, std::sin(r), std::cos(r), 0, 0, 0, 1);
  return ry * rx * rz;
}

}  // namespace

std::optional<HeadPose> estimateHeadPose(const FaceLandmarks& landmarks, int imageWidth,
                                         int imageHeight) {
  if (imageWidth <= 0 || imageHeight <= 0) {
    return std::nullopt;
  }
  std::vector<cv::Point3d> model;
  std::vector<cv::Point2d> image;
  for (const ModelPoint& point : genericFace()) {
    model.push_back(point.position);
    const FacePoint& seen = landmarks.points[point.landmark];
    if (!std::isfinite(seen.x) || !std::isfinite(seen.y)) {
      return std::nullopt;
    }
    image.emplace_back(seen.x, seen.y);
  }
  cv::Mat rvec;
  cv::Mat tvec;
  bool solved = false;
  try {
    solved = cv::solvePnP(model, image, cameraMatrix(imageWidth, imageHeight), cv::noArray(), rvec,
                          tvec, false, cv::SOLVEPNP_ITERATIVE);
  } catch (const cv::Exception&) {
    return std::nullopt;
  }
  if (!solved || tvec.at<double>(2) <= 0) {
    return std::nullopt;  // a face behind the camera is no fit
  }
  cv::Matx33d r;
  cv::Rodrigues(rvec, r);
  HeadPose pose;
  pose.pitch = std::asin(std::clamp(-r(1, 2), -1.0, 1.0)) * kDegrees;
  pose.roll = std::atan2(r(1, 0), r(1, 1)) * kDegrees;
  pose.yaw = std::atan2(r(0, 2), r(2, 2)) * kDegrees;
  if (!std::isfinite(pose.yaw) || !std::isfinite(pose.pitch) || !std::isfinite(pose.roll)) {
    return std::nullopt;
  }
  return pose;
}

void projectGenericFace(const HeadPose& pose, double faceScale, FacePoint centre, int imageWidth,
                        int imageHeight, FaceLandmarks& landmarks) {
  const cv::Matx33d k = cameraMatrix(imageWidth, imageHeight);
  const double depth = k(0, 0) / faceScale;
  const cv::Vec3d translation((centre.x - k(0, 2)) * depth / k(0, 0),
                              (centre.y - k(1, 2)) * depth / k(1, 1), depth);
  const cv::Matx33d r = rotation(pose);
  for (const ModelPoint& point : genericFace()) {
    const cv::Vec3d p =
        r * cv::Vec3d(point.position.x, point.position.y, point.position.z) + translation;
    landmarks.points[point.landmark] = {k(0, 0) * p[0] / p[2] + k(0, 2),
                                        k(1, 1) * p[1] / p[2] + k(1, 2)};
  }
}

FaceRegions faceRegions(const FaceLandmarks& landmarks) {
  const auto& p = landmarks.points;
  FaceRegions regions;
  regions.leftEye = {p[36], p[37], p[38], p[39], p[40], p[41]};
  regions.rightEye = {p[42], p[43], p[44], p[45], p[46], p[47]};
  regions.innerLips = {p[61], p[62], p[63], p[65], p[66], p[67]};
  regions.leftMouthCorner = p[48];
  regions.rightMouthCorner = p[54];
  regions.leftEyeOuterCorner = p[36];
  regions.rightEyeOuterCorner = p[45];
  return regions;
}

}  // namespace vorlane
