#pragma once

#include <array>
#include <cstddef>
#include <optional>

// Faces as the vision layer reports them, and the named regions of its 68 landmarks.
namespace vorlane {

// Pixels of the analysed picture, origin top left, y downwards.
struct FacePoint {
  double x = 0;
  double y = 0;
  bool operator==(const FacePoint&) const = default;
};

struct FaceBox {
  double x = 0;
  double y = 0;
  double width = 0;
  double height = 0;
  double area() const { return width * height; }
  bool operator==(const FaceBox&) const = default;
};

// The 68 points of the iBUG 300-W markup, in its order (0-16 jaw, 17-26 brows, 27-35 nose,
// 36-41 the eye on the picture's left, 42-47 the eye on the picture's right, 48-59 outer lips,
// 60-67 inner lips).
struct FaceLandmarks {
  static constexpr size_t kCount = 68;
  std::array<FacePoint, kCount> points{};
};

// The regions the readiness test measures, taken from the 68 points.
//
// Eyes (six points each, p0 and p3 the corners, p1 and p2 the upper lid, p4 and p5 the lower lid,
// so that p1/p5 and p2/p4 face each other across the eye):
//   eye on the picture's left  = 36, 37, 38, 39, 40, 41
//   eye on the picture's right = 42, 43, 44, 45, 46, 47
// Inner lips (six points: p0-p2 the upper lip's inner edge from the picture's left to right,
// p3-p5 the lower lip's inner edge from right to left, so p[i] faces p[5 - i]):
//   61, 62, 63, 65, 66, 67 (the inner corners 60 and 64 are not used)
// Mouth centre: the middle of inner-lip points 1 and 4 (62 and 66).
// Mouth corners: outer-lip points 48 (picture's left) and 54 (picture's right).
// Eye line: from the outer corner of the picture-left eye (36) to the outer corner of the
// picture-right eye (45).
struct FaceRegions {
  std::array<FacePoint, 6> leftEye{};
  std::array<FacePoint, 6> rightEye{};
  std::array<FacePoint, 6> innerLips{};
  FacePoint leftMouthCorner;
  FacePoint rightMouthCorner;
  // Outer corners of both eyes (36 and 45): the eye line, and the face's width.
  FacePoint leftEyeOuterCorner;
  FacePoint rightEyeOuterCorner;
};

FaceRegions faceRegions(const FaceLandmarks& landmarks);

// Degrees. Yaw turns the face to the picture's left or right, pitch tilts it down (positive) or
// up, roll tilts it clockwise (positive) or anticlockwise in the picture.
struct HeadPose {
  double yaw = 0;
  double pitch = 0;
  double roll = 0;
};

// The head's pose from six landmarks (nose tip, chin, outer eye corners, mouth corners) fitted to a
// generic 3-D face with OpenCV's solvePnP, for a camera with a focal length of the picture's
// width and its centre in the picture's centre. Nothing when the fit fails.
std::optional<HeadPose> estimateHeadPose(const FaceLandmarks& landmarks, int imageWidth,
                                         int imageHeight);

// The six landmarks of a generic face seen with the given pose (the inverse of estimateHeadPose,
// for tests and tools): fills points 30, 8, 36, 45, 48 and 54, leaves the others untouched.
void projectGenericFace(const HeadPose& pose, double faceScale, FacePoint centre, int imageWidth,
                        int imageHeight, FaceLandmarks& landmarks);

}  // namespace vorlane
