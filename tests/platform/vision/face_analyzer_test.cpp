#include "platform/vision/face_analyzer.h"

#include <gtest/gtest.h>

#include "tests/fakes/camera/face_fixtures.h"

namespace vorlane {
namespace {

using testing::FaceFixture;

FaceAnalyzer& analyzer() {
  static auto created = FaceAnalyzer::create();
  if (!created.ok()) {
    ADD_FAILURE() << created.error();
    std::abort();
  }
  return *created.value();
}

TEST(FaceAnalyzerTest, FindsTheFaceAndItsLandmarksInAPortrait) {
  auto picture = testing::loadFaceFixture(FaceFixture::graceHopper);
  auto faces = analyzer().detectFaces(*picture);
  ASSERT_EQ(faces.size(), 1u);
  const FaceBox face = faces[0];
  // The face fills the middle of the crop.
  EXPECT_NEAR(face.x + face.width / 2, 150, 25);
  EXPECT_NEAR(face.y + face.height / 2, 198, 25);
  EXPECT_GT(face.width, 150);

  auto landmarks = analyzer().landmarks(face);
  ASSERT_TRUE(landmarks);
  const auto& p = landmarks->points;
  // Anatomy: eyes above the nose tip above the mouth above the chin; the picture-left eye left
  // of the picture-right eye.
  EXPECT_LT(p[36].y, p[30].y);
  EXPECT_LT(p[30].y, p[62].y);
  EXPECT_LT(p[66].y, p[8].y);
  EXPECT_LT(p[39].x, p[42].x);
  EXPECT_LT(p[48].x, p[54].x);
  for (const FacePoint& point : p) {
    EXPECT_GT(point.x, face.x - face.width * 0.2);
    EXPECT_LT(point.x, face.x + face.width * 1.2);
  }
}

TEST(FaceAnalyzerTest, ReportsFacesOfWideFramesInTheFramesPixels) {
  // A 1280-wide frame is analysed at 640 pixels; boxes and points come back in frame pixels.
  auto picture = testing::loadFaceFixture(FaceFixture::graceHopper);
  auto frame = testing::blankFrame(1280, 720);
  testing::placePicture(*picture, *frame, 900, 400);
  auto faces = analyzer().detectFaces(*frame);
  ASSERT_EQ(faces.size(), 1u);
  // In the crop the face centre lies at (150, 198), the crop's centre at (160, 200).
  EXPECT_NEAR(faces[0].x + faces[0].width / 2, 900 - 10, 30);
  EXPECT_NEAR(faces[0].y + faces[0].height / 2, 400 - 2, 30);
  auto landmarks = analyzer().landmarks(faces[0]);
  ASSERT_TRUE(landmarks);
  EXPECT_NEAR(landmarks->points[30].x, 900, 60);
}

TEST(FaceAnalyzerTest, FindsNothingInABlankFrame) {
  EXPECT_TRUE(analyzer().detectFaces(*testing::blankFrame(1280, 720)).empty());
}

TEST(FaceAnalyzerTest, AMissingModelIsReportedNotFatal) {
  auto created = FaceAnalyzer::create("/nonexistent/shape_predictor.dat");
  ASSERT_FALSE(created.ok());
  EXPECT_NE(created.error().find("/nonexistent/shape_predictor.dat"), std::string::npos);
}

TEST(HeadPoseTest, RecoversThePoseOfAProjectedGenericFace) {
  const HeadPose poses[] = {{0, 0, 0},  {14, 0, 0},  {-14, 0, 0},  {0, 19, 0}, {0, -19, 0},
                            {0, 0, 14}, {0, 0, -25}, {10, 12, -8}, {30, 0, 0}, {-8, -15, 20}};
  for (const HeadPose& pose : poses) {
    FaceLandmarks landmarks;
    projectGenericFace(pose, 0.5, {700, 330}, 1280, 720, landmarks);
    auto estimated = estimateHeadPose(landmarks, 1280, 720);
    ASSERT_TRUE(estimated);
    EXPECT_NEAR(estimated->yaw, pose.yaw, 0.5) << pose.yaw << "/" << pose.pitch << "/" << pose.roll;
    EXPECT_NEAR(estimated->pitch, pose.pitch, 0.5)
        << pose.yaw << "/" << pose.pitch << "/" << pose.roll;
    EXPECT_NEAR(estimated->roll, pose.roll, 0.5)
        << pose.yaw << "/" << pose.pitch << "/" << pose.roll;
  }
}

TEST(HeadPoseTest, SignsFollowThePicture) {
  // Roll: the picture-right eye lower than the left one is a clockwise tilt.
  FaceLandmarks tilted;
  projectGenericFace({0, 0, 10}, 0.5, {640, 360}, 1280, 720, tilted);
  EXPECT_GT(tilted.points[45].y, tilted.points[36].y);
  // Pitch: looking down brings the chin closer to the nose in the picture.
  FaceLandmarks level;
  FaceLandmarks down;
  projectGenericFace({0, 0, 0}, 0.5, {640, 360}, 1280, 720, level);
  projectGenericFace({0, 15, 0}, 0.5, {640, 360}, 1280, 720, down);
  EXPECT_LT(down.points[8].y - down.points[30].y, level.points[8].y - level.points[30].y);
}

TEST(FaceRegionsTest, MapsTheSixtyEightPointsOntoTheMeasuredRegions) {
  FaceLandmarks landmarks;
  for (size_t i = 0; i < FaceLandmarks::kCount; ++i) {
    landmarks.points[i] = {static_cast<double>(i), 0};
  }
  const FaceRegions r = faceRegions(landmarks);
  auto xs = [](const std::array<FacePoint, 6>& points) {
    std::array<int, 6> out{};
    for (size_t i = 0; i < 6; ++i) {
      out[i] = static_cast<int>(points[i].x);
    }
    return out;
  };
  EXPECT_EQ(xs(r.leftEye), (std::array<int, 6>{36, 37, 38, 39, 40, 41}));
  EXPECT_EQ(xs(r.rightEye), (std::array<int, 6>{42, 43, 44, 45, 46, 47}));
  EXPECT_EQ(xs(r.innerLips), (std::array<int, 6>{61, 62, 63, 65, 66, 67}));
  EXPECT_EQ(r.leftMouthCorner.x, 48);
  EXPECT_EQ(r.rightMouthCorner.x, 54);
  EXPECT_EQ(r.leftEyeOuterCorner.x, 36);
  EXPECT_EQ(r.rightEyeOuterCorner.x, 45);
}

}  // namespace
}  // namespace vorlane
