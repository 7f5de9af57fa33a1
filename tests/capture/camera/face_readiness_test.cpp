/*
 * Tests the face readiness check in two layers. The fixture tests place real face pictures into
 * 1280 × 720 frames and run the full evaluation through one `FaceAnalyzer`, which every test
 * shares. The remaining tests feed hand-built boxes, poses, eye and mouth landmarks straight into
 * the geometry and landmark rules. Their cases sit right at each threshold, so a moved limit fails
 * a named case.
 */
#include "app/capture/camera/face_readiness.h"

#include <gtest/gtest.h>

#include <cmath>

#include "tests/fakes/camera/face_fixtures.h"

namespace vorlane {
namespace {

using testing::FaceFixture;

FaceAnalyzer& analyzer() {
  // The function-local static creates the analyzer once, on first use, and later tests reuse it.
  static auto created = FaceAnalyzer::create();
  if (!created.ok()) {
    // If creation fails, the failure is recorded and the process aborts, because every caller
    // would otherwise dereference an analyzer that does not exist.
    ADD_FAILURE() << created.error();
    std::abort();
  }
  return *created.value();
}

FaceReadiness check(const PixelBuffer& frame) {
  // The output size equals the fixtures' frame size, so the guide oval is tested with no crop
  // between camera and output.
  return evaluateFaceReadiness(frame, 1280, 720, analyzer());
}

std::string describe(const FaceReadiness& r) {
  return std::string(name(r.check)) + " yaw " + std::to_string(r.yaw) + " pitch " +
         std::to_string(r.pitch) + " roll " + std::to_string(r.roll) + " lip gap " +
         std::to_string(r.lipGap);
}

// --- the fixtures ---------------------------------------------------------------------------

TEST(FaceReadinessFixtureTest, ANeutralFrontalFaceInTheOvalIsReady) {
  const FaceReadiness r = check(*testing::faceInGuide(FaceFixture::graceHopper));
  EXPECT_TRUE(r.ready()) << describe(r);
  EXPECT_LE(r.lipGap, kMaxInnerLipGap);
  // The box is reported normalised to the camera frame, around the oval's centre.
  EXPECT_NEAR(r.box.x + r.box.width / 2, 0.5, 0.03);
  // These centres follow from `kFaceGuideOvalRect` {0.36, 0.14, 0.28, 0.59}: 0.36 + 0.28 / 2 = 0.5
  // across and 0.14 + 0.59 / 2 = 0.435 down.
  EXPECT_NEAR(r.box.y + r.box.height / 2, 0.435, 0.04);
}

TEST(FaceReadinessFixtureTest, TheSameFaceMirroredIsStillReady) {
  const FaceReadiness r = check(*testing::faceInGuide(FaceFixture::graceHopper, 0, true));
  EXPECT_TRUE(r.ready()) << describe(r);
}

TEST(FaceReadinessFixtureTest, TheSameFaceOutsideTheOvalIsNotReady) {
  auto picture = testing::loadFaceFixture(FaceFixture::graceHopper);
  for (const auto& [x, y] :
       {std::pair{300.0, 360.0}, std::pair{990.0, 360.0}, std::pair{640.0, 520.0}}) {
    auto frame = testing::blankFrame(1280, 720);
    testing::placePicture(*picture, *frame, x, y);
    const FaceReadiness r = check(*frame);
    EXPECT_FALSE(r.ready()) << x << "," << y << ": " << describe(r);
    EXPECT_EQ(r.check, FaceCheck::outsideGuide) << x << "," << y << ": " << describe(r);
  }
}

TEST(FaceReadinessFixtureTest, TheSameFaceTurnedPastTheLimitsIsNotReady) {
  // Mirrored and rolled by 25° (the limit is 15°), both ways.
  for (double degrees : {25.0, -25.0}) {
    // The second argument is the roll in degrees and the third mirrors the picture.
    const FaceReadiness r = check(*testing::faceInGuide(FaceFixture::graceHopper, degrees, true));
    EXPECT_FALSE(r.ready()) << degrees << ": " << describe(r);
  }
}

TEST(FaceReadinessFixtureTest, ABlankFrameIsNotReady) {
  const FaceReadiness r = check(*testing::blankFrame(1280, 720));
  EXPECT_EQ(r.check, FaceCheck::noFace);
}

TEST(FaceReadinessFixtureTest, ABroadSmileIsAFaceButNotReady) {
  auto frame = testing::faceInGuide(FaceFixture::astronaut);
  // The analyzer still finds exactly one face, so the refusal must come from a later rule, not
  // from detection or placement.
  EXPECT_EQ(analyzer().detectFaces(*frame).size(), 1u);
  const FaceReadiness r = check(*frame);
  EXPECT_FALSE(r.ready()) << describe(r);
  EXPECT_NE(r.check, FaceCheck::noFace);
  EXPECT_NE(r.check, FaceCheck::outsideGuide);
}

}  // namespace
}  // namespace vorlane

namespace vorlane {
namespace {

// --- the rules, on geometry -------------------------------------------------------------------

TEST(FaceGuideOvalTest, WorkedCases) {
  struct Case {
    const char* name;
    NormalizedRect face;
    int cameraWidth, cameraHeight, outputWidth, outputHeight;
    bool inside;
  };
  // In the square-output cases the 1920-wide camera is cropped to its centred 1080 columns,
  // starting at column 420. Face x 0.33125 is column 636 and maps to (636 − 420) / 1080 = 0.2, and
  // 0.66875 maps to 0.8, which is wider than the oval's 0.36–0.64. In the taller-camera case only
  // 405 of the 1280 rows are kept, so face y 0.4–0.5 maps to about 0.18–0.5, inside the oval's
  // 0.14–0.73. A zero camera width gives false.
  const Case cases[] = {
      {"a small face at the centre, nothing cropped",
       {0.45, 0.35, 0.1, 0.17},
       1920,
       1080,
       1280,
       720,
       true},
      {"the same face far left", {0.1, 0.35, 0.1, 0.17}, 1920, 1080, 1280, 720, false},
      {"the same face too low", {0.45, 0.7, 0.1, 0.17}, 1920, 1080, 1280, 720, false},
      {"x 0.33125-0.66875 spans 0.2-0.8 of a square output: too wide",
       {0.33125, 0.3, 0.3375, 0.25},
       1920,
       1080,
       640,
       640,
       false},
      {"a narrow face fits the square output's oval",
       {0.47, 0.3, 0.06, 0.25},
       1920,
       1080,
       640,
       640,
       true},
      {"a face wider than the oval", {0.35, 0.3, 0.3, 0.2}, 1280, 720, 1280, 720, false},
      {"a taller camera: the crop cuts top and bottom",
       {0.45, 0.4, 0.1, 0.1},
       720,
       1280,
       1280,
       720,
       true},
      {"empty sizes", {0.45, 0.35, 0.1, 0.17}, 0, 1080, 1280, 720, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(
        faceInsideGuideOval(c.face, c.cameraWidth, c.cameraHeight, c.outputWidth, c.outputHeight),
        c.inside)
        << c.name;
  }
  // This pins the oval constant that the fixture centres above rely on.
  EXPECT_EQ(kFaceGuideOvalRect, (NormalizedRect{0.36, 0.14, 0.28, 0.59}));
}

TEST(FaceGuideOvalTest, OnlyTheLargestFaceIsTried) {
  const FaceBox inside{600, 260, 80, 80};     // small, in the oval of a 1280 × 720 frame
  const FaceBox outside{100, 100, 200, 200};  // large, far left
  // The 200 × 200 face is the larger one, so only it is tried, and its position fails even though
  // the smaller face lies inside.
  EXPECT_FALSE(largestFaceInsideGuide({inside, outside}, 1280, 720, 1280, 720));
  EXPECT_EQ(largestFaceInsideGuide({inside}, 1280, 720, 1280, 720), inside);
  // On equal areas the earlier face wins.
  const FaceBox twin{100, 100, 80, 80};
  // Both boxes are 80 × 80, so list order alone decides which one is tried.
  EXPECT_EQ(largestFaceInsideGuide({inside, twin}, 1280, 720, 1280, 720), inside);
  EXPECT_FALSE(largestFaceInsideGuide({twin, inside}, 1280, 720, 1280, 720));
  // An empty list gives no face.
  EXPECT_FALSE(largestFaceInsideGuide({}, 1280, 720, 1280, 720));
}

TEST(FaceRulesTest, PoseLimits) {
  struct Case {
    double yaw, pitch, roll;
    bool ok;
  };
  // Yaw and roll are allowed up to 15° either way and pitch up to 20°, with each limit itself
  // included.
  const Case cases[] = {{15.0, 0, 0, true}, {15.1, 0, 0, false},  {-15.1, 0, 0, false},
                        {0, 20.0, 0, true}, {0, -20.0, 0, true},  {0, 20.1, 0, false},
                        {0, 0, 15.0, true}, {0, 0, -15.1, false}, {14, 19, -14, true}};
  for (const Case& c : cases) {
    EXPECT_EQ(withinPoseLimits(c.yaw, c.pitch, c.roll), c.ok)
        << c.yaw << "/" << c.pitch << "/" << c.roll;
  }
}

// The points are paired p1–p4, p2–p3 and p0–p5, each as upper y minus lower y. In the first call
// these give 0.03, 0.01 and 0, and the largest is returned. In the second call every pair gives
// −0.01.
TEST(FaceRulesTest, InnerLipGapIsTheWidestPair) {
  // y upwards: p0-p2 the upper lip, p3-p5 the lower lip.
  EXPECT_NEAR(
      innerLipGap({{{0.4, 0.30}, {0.5, 0.31}, {0.6, 0.30}, {0.6, 0.29}, {0.5, 0.28}, {0.4, 0.30}}}),
      0.03, 1e-12);
  // Lips pressed together (the lower edge drawn above the upper) give no gap.
  EXPECT_LT(
      innerLipGap({{{0.4, 0.30}, {0.5, 0.30}, {0.6, 0.30}, {0.6, 0.31}, {0.5, 0.31}, {0.4, 0.31}}}),
      0);
}

// The corners sit at x 0 and x 40 and the lids 2 × h apart, so the lid gap over the corner width
// equals the openness passed in.
std::array<FacePoint, 6> eye(double openness, double degrees = 0) {
  // Width 40, lids at ±openness × 20, rotated about the first corner.
  const double r = degrees * M_PI / 180;
  auto at = [&](double x, double y) {
    return FacePoint{100 + x * std::cos(r) - y * std::sin(r),
                     50 + x * std::sin(r) + y * std::cos(r)};
  };
  const double h = openness * 20;
  return {at(0, 0), at(13, -h), at(27, -h), at(40, 0), at(27, h), at(13, h)};
}

TEST(FaceRulesTest, EyeOpenness) {
  // Eyes count as open only between 0.18 and 0.36, so eyes opened too wide fail as well. Each case
  // is repeated tilted by 30° to show that the measure does not depend on rotation.
  const std::pair<double, bool> cases[] = {
      {0.179, false}, {0.181, true}, {0.30, true}, {0.359, true}, {0.361, false}};
  for (const auto& [openness, open] : cases) {
    EXPECT_EQ(isEyeOpen(eye(openness)), open) << openness;
    EXPECT_EQ(isEyeOpen(eye(openness, 30)), open) << openness << " tilted";
  }
  // All six points at the origin give zero width, and the openness then has no value instead of
  // coming from a division by zero.
  std::array<FacePoint, 6> collapsed{};
  EXPECT_FALSE(eyeOpenness(collapsed));
  EXPECT_FALSE(isEyeOpen(collapsed));
}

// The eye line runs from (0, 0) to (100, 0) and the inner lips are centred at y 81, so
// `cornerLift` moves both mouth corners above that centre. A `mouthWidth` of 0 puts both corners
// on the same point.
FaceRegions mouth(double cornerLift, double mouthWidth = 60, double eyeOpenness = 0.3) {
  FaceRegions r;
  r.leftEyeOuterCorner = {0, 0};
  r.rightEyeOuterCorner = {100, 0};
  r.leftEye = eye(eyeOpenness);
  r.rightEye = eye(eyeOpenness);
  r.leftMouthCorner = {50 - mouthWidth / 2, 81 - cornerLift};
  r.rightMouthCorner = {50 + mouthWidth / 2, 81 - cornerLift};
  r.innerLips = {{{40, 80}, {50, 80}, {60, 80}, {60, 82}, {50, 82}, {40, 82}}};
  return r;
}

TEST(FaceRulesTest, MouthCornersMustBeLevel) {
  struct Case {
    double lift;   // pixels the corners sit above the mouth centre
    double pitch;  // degrees, positive looking down
    double offset;
  };
  // The offset is the lift over the mouth width: 6 / 60 = 0.1 and 9 / 60 = 0.15. A downward pitch
  // of 20° shrinks the same lift of 9 to 0.08.
  const Case cases[] = {{0, 0, 0}, {6, 0, 0.1}, {-6, 0, -0.1}, {9, 0, 0.15}, {9, 20, 0.08}};
  for (const Case& c : cases) {
    auto offset = mouthCornerOffset(mouth(c.lift), c.pitch);
    ASSERT_TRUE(offset);
    EXPECT_NEAR(*offset, c.offset, 1e-9) << c.lift << " at pitch " << c.pitch;
  }
  // The eye line decides what "up" is: a tilted head with level corners is still level.
  FaceRegions tilted = mouth(0);
  // Lowering one eye corner by 10 tilts the eye line, so mouth corners that are level in the image
  // read as more than 0.04 off against it.
  tilted.rightEyeOuterCorner = {100, 10};
  EXPECT_GT(std::abs(*mouthCornerOffset(tilted, 0)), 0.04);
  FaceRegions noMouth = mouth(0, 0);
  // A zero-width mouth gives no offset at all.
  EXPECT_FALSE(mouthCornerOffset(noMouth, 0));
}

TEST(FaceRulesTest, SmileAndBlinkVeto) {
  EXPECT_FALSE(hasSmileOrBlink(mouth(0, 60)));
  // Against the 100-wide eye line a mouth 68 wide is still accepted and one 69 wide is vetoed.
  EXPECT_FALSE(hasSmileOrBlink(mouth(0, 68)));
  EXPECT_TRUE(hasSmileOrBlink(mouth(0, 69))) << "a mouth wider than 0.68 of the eye line";
  // An openness of 0.1 is below the 0.18 open limit, which counts as a blink.
  EXPECT_TRUE(hasSmileOrBlink(mouth(0, 60, 0.1))) << "closed eyes";
}

}  // namespace
}  // namespace vorlane
