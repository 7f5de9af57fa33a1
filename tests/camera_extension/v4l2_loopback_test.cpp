/*
 * Tests V4l2LoopbackOutput against an ordinary temporary file in place of a device: SetUp opens
 * the file and hands the descriptor and path to the output, TearDown destroys the output before
 * removing the file, and written() reads back the raw bytes. Frames are 1920 × 1080 BGRA
 * PixelBuffers, and the checks expect packed YUYV at two bytes per pixel.
 */
#include "camera-extension/v4l2_loopback.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <iterator>

namespace vorlane::extension {
namespace {

class LoopbackTest : public ::testing::Test {
 protected:
  void SetUp() override {
    path = std::filesystem::temp_directory_path() /
           ("vorlane-loopback-" + std::to_string(getpid()) + ".yuyv");
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    output = std::make_unique<V4l2LoopbackOutput>(fd, path);
  }
  void TearDown() override {
    output.reset();
    std::filesystem::remove(path);
  }
  std::vector<uint8_t> written() const {
    std::ifstream file(path, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(file), {});
  }

  std::filesystem::path path;
  std::unique_ptr<V4l2LoopbackOutput> output;
};

TEST_F(LoopbackTest, WritesEachFrameAsOnePackedYuyvFrame) {
  // Black on the left half, white on the right, a red pair of pixels at the top left.
  auto frame = PixelBuffer::create(vcam::kFrameWidth, vcam::kFrameHeight);
  for (int y = 0; y < frame->height(); ++y) {
    auto* row = reinterpret_cast<uint32_t*>(frame->row(y));
    std::fill(row, row + 960, 0xFF000000u);
    std::fill(row + 960, row + 1920, 0xFFFFFFFFu);
  }
  reinterpret_cast<uint32_t*>(frame->row(0))[0] = 0xFFFF0000u;
  reinterpret_cast<uint32_t*>(frame->row(0))[1] = 0xFFFF0000u;

  ASSERT_TRUE(output->write(vcam::frameViewOf(*frame)));
  ASSERT_TRUE(output->write(vcam::frameViewOf(*frame)));
  auto bytes = written();
  const size_t frameBytes = 1920u * 1080u * 2u;
  // Two writes append two whole frames of 1920 × 1080 × 2 = 4,147,200 bytes each, with no header
  // or padding between them.
  ASSERT_EQ(bytes.size(), 2 * frameBytes);

  // Byte address of pixel (x, y) in the first frame: a row is 1920 × 2 = 3840 bytes and a pixel 2
  // bytes, so (100, 500) starts at 500 × 3840 + 200 = 1,920,200; every x used is even, so the
  // pointer lands on the start of a Y0 U Y1 V group.
  auto at = [&](int x, int y) { return &bytes[static_cast<size_t>(y) * 3840 + x * 2]; };
  // Y0 U Y1 V, BT.601 limited range: black 16, white 235, no colour 128.
  const uint8_t* black = at(100, 500);
  EXPECT_EQ(black[0], 16);
  // Both luma bytes of the pair are black, since the pair lies wholly in the left half.
  EXPECT_EQ(black[2], 16);
  EXPECT_NEAR(black[1], 128, 1);
  EXPECT_NEAR(black[3], 128, 1);
  const uint8_t* white = at(1500, 500);
  EXPECT_EQ(white[0], 235);
  EXPECT_NEAR(white[1], 128, 1);
  // Red: Y 81, U 90, V 240.
  const uint8_t* red = at(0, 0);
  EXPECT_NEAR(red[0], 81, 2);
  EXPECT_NEAR(red[1], 90, 2);
  EXPECT_NEAR(red[3], 240, 2);
}

TEST_F(LoopbackTest, FrameOfAnotherSizeIsNotWritten) {
  auto small = PixelBuffer::create(1280, 720);
  // A 1280 × 720 frame is refused, and nothing at all reaches the file.
  EXPECT_FALSE(output->write(vcam::frameViewOf(*small)));
  EXPECT_TRUE(written().empty());
}

TEST(LoopbackDiscoveryTest, NoDeviceWithTheLabelMeansNoOutput) {
  // No device carries this label, so discovery returns null and opens nothing.
  EXPECT_EQ(V4l2LoopbackOutput::openWithCardLabel("no such vorlane label"), nullptr);
}

}  // namespace
}  // namespace vorlane::extension
