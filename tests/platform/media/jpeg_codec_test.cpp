/*
 * Tests the JPEG encoder and decoder against synthetic BGRA pictures: round trips compare pixels
 * by mean absolute difference, bad quality and bad input map to specific JpegError values, and
 * JpegLimits must refuse an oversized picture before any pixel buffer or caller allocator is used.
 * Helpers patch encoded files in place, rewriting the frame size, locating marker segments and
 * corrupting a Huffman table or a progressive scan, to show that broken input fails and leaves the
 * same decoder usable. Pool tests count PixelBufferPool allocations, and the last test decodes our
 * output with an external djpeg program and compares its colours.
 */
#include "platform/media/jpeg_codec.h"

#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <turbojpeg.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

// Declared for posix_spawn, which passes this process's environment on to the spawned program.
extern char** environ;

namespace vorlane {
namespace {

// A smooth picture with some detail: gradients in every channel plus a checkerboard block.
std::shared_ptr<PixelBuffer> testPicture(int width, int height) {
  // Each pixel is four bytes in blue, green, red, alpha order, as the channel comments below show.
  auto picture = PixelBuffer::create(width, height);
  for (int y = 0; y < height; ++y) {
    uint8_t* row = picture->row(y);
    for (int x = 0; x < width; ++x) {
      // Checker cells are 16 by 16 pixels and fill only the bottom-right quarter; for 320 by 240
      // that is x >= 160 and y >= 120 with x/16 + y/16 even.
      const bool checker = x >= width / 2 && y >= height / 2 && ((x / 16 + y / 16) % 2 == 0);
      // x * 255 / width runs from 0 to just under 255, e.g. x = 319 of 320 gives 254.
      row[x * 4 + 0] = static_cast<uint8_t>(x * 255 / width);              // blue
      row[x * 4 + 1] = static_cast<uint8_t>(y * 255 / height);             // green
      // 60 + x % 64 stays between 60 and 123, so the value always fits a byte.
      row[x * 4 + 2] = checker ? 240 : static_cast<uint8_t>(60 + x % 64);  // red
      row[x * 4 + 3] = 255;
    }
  }
  return picture;
}

// Both buffers must have the same size, since b is read with a's dimensions.
double meanAbsoluteDifference(const PixelBuffer& a, const PixelBuffer& b) {
  double total = 0;
  for (int y = 0; y < a.height(); ++y) {
    for (int x = 0; x < a.width() * 4; ++x) {
      // Alpha is skipped because JPEG carries no alpha channel to compare.
      if (x % 4 == 3) {
        continue;
      }
      total += std::abs(int{a.row(y)[x]} - int{b.row(y)[x]});
    }
  }
  // Averages over the three colour channels of every pixel, e.g. 320 by 240 gives 230400 samples.
  return total / (a.width() * a.height() * 3.0);
}

// The offset of the SOF0 segment's height field (SOF0 marker, length, precision, then height and
// width as big-endian 16-bit numbers).
size_t frameHeaderOffset(const Bytes& jpeg) {
  // The i + 9 bound keeps the height and width fields, at i + 5 to i + 8, inside the data.
  for (size_t i = 0; i + 9 < jpeg.size(); ++i) {
    if (jpeg[i] == 0xFF && jpeg[i + 1] == 0xC0) {
      // Skips the marker (two bytes), the length (two) and the precision (one).
      return i + 5;
    }
  }
  ADD_FAILURE() << "no SOF0 segment";
  return 0;
}

Bytes withDimensions(Bytes jpeg, int width, int height) {
  const size_t offset = frameHeaderOffset(jpeg);
  // Written big-endian: for 7681 the high byte is 30 and the low byte 1.
  jpeg[offset] = static_cast<uint8_t>(height >> 8);
  jpeg[offset + 1] = static_cast<uint8_t>(height);
  jpeg[offset + 2] = static_cast<uint8_t>(width >> 8);
  jpeg[offset + 3] = static_cast<uint8_t>(width);
  return jpeg;
}

TEST(JpegCodecTest, EncodedPictureDecodesBackCloseToTheOriginal) {
  auto picture = testPicture(320, 240);
  JpegEncoder encoder;
  // The first two bytes of any JPEG are the start-of-image marker FF D8.
  auto jpeg = encoder.encode(*picture, 90);
  ASSERT_TRUE(jpeg);
  ASSERT_GE(jpeg.value().size(), 2u);
  EXPECT_EQ(jpeg.value()[0], 0xFF);
  EXPECT_EQ(jpeg.value()[1], 0xD8);

  JpegDecoder decoder;
  auto info = decoder.readInfo(jpeg.value().data(), jpeg.value().size());
  ASSERT_TRUE(info);
  EXPECT_EQ(info.value(), (JpegInfo{320, 240}));
  auto decoded = decoder.decode(jpeg.value().data(), jpeg.value().size());
  ASSERT_TRUE(decoded);
  EXPECT_EQ(decoded.value()->width(), 320);
  EXPECT_EQ(decoded.value()->height(), 240);
  // A mean under 3 of 255 per channel allows the lossy error at quality 90 but catches swapped
  // channels or shifted rows.
  EXPECT_LT(meanAbsoluteDifference(*picture, *decoded.value()), 3.0);
  // Byte 3 of a row is the first pixel's alpha, which the decoder must set to 255.
  EXPECT_EQ(decoded.value()->row(10)[3], 255);
}

TEST(JpegCodecTest, HigherQualityGivesLargerAndCloserPictures) {
  auto picture = testPicture(256, 192);
  JpegEncoder encoder;
  JpegDecoder decoder;
  size_t previousSize = 0;
  // The starting values let the first quality pass both comparisons; each later quality must give
  // a larger file and a smaller error than the one before.
  double previousError = 1e9;
  for (int quality : {10, 50, 95}) {
    auto jpeg = encoder.encode(*picture, quality);
    ASSERT_TRUE(jpeg) << quality;
    auto decoded = decoder.decode(jpeg.value().data(), jpeg.value().size());
    ASSERT_TRUE(decoded) << quality;
    const double error = meanAbsoluteDifference(*picture, *decoded.value());
    EXPECT_GT(jpeg.value().size(), previousSize) << quality;
    EXPECT_LT(error, previousError) << quality;
    previousSize = jpeg.value().size();
    previousError = error;
  }
}

TEST(JpegCodecTest, QualityOutsideOneToHundredIsRefused) {
  auto picture = testPicture(32, 32);
  JpegEncoder encoder;
  struct Case {
    int quality;
    bool accepted;
  };
  for (const Case& c :
       {Case{0, false}, Case{1, true}, Case{100, true}, Case{101, false}, Case{-5, false}}) {
    auto jpeg = encoder.encode(*picture, c.quality);
    EXPECT_EQ(jpeg.ok(), c.accepted) << c.quality;
    if (!c.accepted) {
      EXPECT_EQ(jpeg.error(), JpegError::invalidQuality);
    }
  }
}

TEST(JpegCodecTest, EncodingIntoTheSameVectorReusesItsMemory) {
  auto picture = testPicture(640, 360);
  JpegEncoder encoder;
  Bytes out;
  // Encodes into the caller's vector; the second call with the same picture and quality must give
  // the same size without moving the storage.
  ASSERT_TRUE(encoder.encode(*picture, 80, out));
  const uint8_t* first = out.data();
  const size_t size = out.size();
  ASSERT_TRUE(encoder.encode(*picture, 80, out));
  EXPECT_EQ(out.data(), first);
  EXPECT_EQ(out.size(), size);
}

TEST(JpegCodecTest, DataThatIsNotAJpegIsRefused) {
  const Bytes empty;
  const Bytes text = bytesOf("definitely not a jpeg image");
  const Bytes onlyStart = {0xFF, 0xD8, 0xFF};
  auto valid = encodeJpeg(*testPicture(64, 64), 80).value();
  // Twenty bytes keep the start of a real file but cut it inside its headers.
  const Bytes headerCut(valid.begin(), valid.begin() + 20);
  JpegDecoder decoder;
  for (const Bytes* data : {&empty, &text, &onlyStart, &headerCut}) {
    auto decoded = decoder.decode(data->data(), data->size());
    ASSERT_FALSE(decoded) << data->size();
    EXPECT_EQ(decoded.error(), JpegError::notJpeg);
  }
  // A null pointer with zero length is refused.
  EXPECT_FALSE(decoder.readInfo(nullptr, 0));
}

TEST(JpegCodecTest, PicturesAboveTheSizeCapAreRefusedBeforeAnyPixelMemory) {
  const Bytes small = encodeJpeg(*testPicture(320, 240), 80).value();
  struct Case {
    int width;
    int height;
    JpegLimits limits;
    bool accepted;
  };
  // The default limits refuse a side of 7681, and the custom limits show that width, height and
  // pixel count are each checked: 320 by 240 is 76800 pixels, one more than the 76799 allowed.
  const Case cases[] = {
      // The header claims 65000 × 65000: allocating it would abort the process.
      {65000, 65000, JpegLimits{}, false},
      {7681, 100, JpegLimits{}, false},
      {100, 7681, JpegLimits{}, false},
      {320, 240, JpegLimits{319, 1000, 1'000'000}, false},
      {320, 240, JpegLimits{1000, 239, 1'000'000}, false},
      {320, 240, JpegLimits{1000, 1000, 320 * 240 - 1}, false},
      {320, 240, JpegLimits{320, 240, 320 * 240}, true},
  };
  for (const Case& c : cases) {
    // Only the header's size fields change; the scan data still holds a 320 by 240 picture.
    const Bytes jpeg = withDimensions(small, c.width, c.height);
    JpegDecoder decoder(c.limits);
    // The pool has the claimed size, so a decode that got as far as allocating would draw from it
    // and raise its count.
    auto pool = PixelBufferPool::create(c.width, c.height);
    auto info = decoder.readInfo(jpeg.data(), jpeg.size());
    auto decoded = decoder.decode(jpeg.data(), jpeg.size(), pool.get());
    EXPECT_EQ(info.ok(), c.accepted) << c.width << "x" << c.height;
    EXPECT_EQ(decoded.ok(), c.accepted) << c.width << "x" << c.height;
    if (!c.accepted) {
      EXPECT_EQ(info.error(), JpegError::tooLarge);
      EXPECT_EQ(decoded.error(), JpegError::tooLarge);
      EXPECT_EQ(pool->allocationCount(), 0u);
      bool allocatorCalled = false;
      // The allocator records any call; a refusal must come before the decoder asks it for memory.
      auto rgbx = decoder.decodeRgbx(jpeg.data(), jpeg.size(), [&](int, int) -> uint8_t* {
        allocatorCalled = true;
        return nullptr;
      });
      EXPECT_FALSE(rgbx);
      EXPECT_FALSE(allocatorCalled);
    }
  }
}

TEST(JpegCodecTest, DecodingFromAPoolRecyclesItsBuffers) {
  const Bytes jpeg = encodeJpeg(*testPicture(160, 120), 80).value();
  JpegDecoder decoder;
  auto pool = PixelBufferPool::create(160, 120);
  // decoded is released at the end of each round, and the count of 1 checked below shows the later
  // rounds reuse the first buffer.
  for (int i = 0; i < 5; ++i) {
    auto decoded = decoder.decode(jpeg.data(), jpeg.size(), pool.get());
    ASSERT_TRUE(decoded);
    EXPECT_EQ(decoded.value()->width(), 160);
  }
  EXPECT_EQ(pool->allocationCount(), 1u);

  // A picture of another size does not come from (or disturb) the pool.
  auto otherPool = PixelBufferPool::create(100, 100);
  auto decoded = decoder.decode(jpeg.data(), jpeg.size(), otherPool.get());
  ASSERT_TRUE(decoded);
  EXPECT_EQ(decoded.value()->width(), 160);
  EXPECT_EQ(otherPool->allocationCount(), 0u);
}

TEST(JpegCodecTest, DecodeIntoNeedsTheExactSize) {
  auto picture = testPicture(64, 48);
  const Bytes jpeg = encodeJpeg(*picture, 90).value();
  JpegDecoder decoder;
  // Width and height swapped give the same pixel count but still count as a mismatch.
  auto wrong = PixelBuffer::create(48, 64);
  auto status = decoder.decodeInto(jpeg.data(), jpeg.size(), *wrong);
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error(), JpegError::sizeMismatch);
  auto right = PixelBuffer::create(64, 48);
  ASSERT_TRUE(decoder.decodeInto(jpeg.data(), jpeg.size(), *right));
  EXPECT_LT(meanAbsoluteDifference(*picture, *right), 3.0);
}

TEST(JpegCodecTest, RgbxDecodingPutsRedFirst) {
  auto picture = PixelBuffer::create(64, 32);
  for (int y = 0; y < 32; ++y) {
    for (int x = 0; x < 64; ++x) {
      uint8_t* pixel = picture->row(y) + x * 4;
      pixel[0] = 20;   // blue
      pixel[1] = 120;  // green
      pixel[2] = 230;  // red
      pixel[3] = 255;
    }
  }
  const Bytes jpeg = encodeJpeg(*picture, 95).value();
  JpegDecoder decoder;
  std::vector<uint8_t> rgbx;
  auto info = decoder.decodeRgbx(jpeg.data(), jpeg.size(), [&](int width, int height) {
    // The allocator receives the decoded size and must return width * height * 4 bytes, here 64 *
    // 32 * 4 = 8192.
    rgbx.assign(static_cast<size_t>(width) * height * 4, 0);
    return rgbx.data();
  });
  ASSERT_TRUE(info);
  EXPECT_EQ(info.value(), (JpegInfo{64, 32}));
  // Byte offset of pixel (32, 16), the centre of the 64 by 32 picture.
  const size_t middle = (16 * 64 + 32) * 4;
  EXPECT_NEAR(rgbx[middle + 0], 230, 4);
  EXPECT_NEAR(rgbx[middle + 1], 120, 4);
  EXPECT_NEAR(rgbx[middle + 2], 20, 4);
}

TEST(JpegCodecTest, TruncatedScanStillGivesTheWholePicture) {
  // A picture cut short in its entropy-coded data decodes with the missing part filled, as other
  // image decoders show such frames.
  const Bytes jpeg = encodeJpeg(*testPicture(256, 256), 90).value();
  // Keeps the first two thirds of the file, e.g. 6000 of 9000 bytes, which ends inside the
  // entropy-coded data.
  const Bytes cut(jpeg.begin(), jpeg.begin() + static_cast<long>(jpeg.size() * 2 / 3));
  auto decoded = decodeJpeg(cut.data(), cut.size());
  ASSERT_TRUE(decoded);
  EXPECT_EQ(decoded.value()->width(), 256);
  EXPECT_EQ(decoded.value()->height(), 256);
}

// The marker segments of a JPEG: where each begins (its 0xFF) and, for a start of scan, where its
// entropy-coded data ends (at the next marker that is not a restart marker).
struct JpegSegment {
  size_t offset;
  uint8_t marker;
  // Left at 0 for every segment that is not a start of scan.
  size_t scanDataEnd;
};

std::vector<JpegSegment> segmentsOf(const Bytes& jpeg) {
  std::vector<JpegSegment> segments;
  size_t i = 2;  // behind SOI
  // Stops at end of image (FF D9), at a byte that does not begin a marker, or when fewer than four
  // bytes remain for a marker and its length.
  while (i + 4 <= jpeg.size() && jpeg[i] == 0xFF && jpeg[i + 1] != 0xD9) {
    JpegSegment segment{i, jpeg[i + 1], 0};
    // The length field counts itself but not the marker, so the segment ends 2 + length bytes
    // after its start.
    size_t next = i + 2 + (size_t{jpeg[i + 2]} << 8 | jpeg[i + 3]);
    if (segment.marker == 0xDA) {
      // Moves forward to the next FF followed by a byte that is neither 00, a stuffed FF inside
      // the data, nor a restart marker D0 to D7.
      while (next + 1 < jpeg.size() && !(jpeg[next] == 0xFF && jpeg[next + 1] != 0 &&
                                         (jpeg[next + 1] < 0xD0 || jpeg[next + 1] > 0xD7))) {
        ++next;
      }
      segment.scanDataEnd = next;
    }
    segments.push_back(segment);
    // For a scan, next is the marker after the entropy-coded data, so the walk continues behind
    // that data.
    i = next;
  }
  return segments;
}

Bytes progressiveJpeg(const PixelBuffer& picture) {
  // Calls TurboJPEG directly with TJFLAG_PROGRESSIVE to get a file with several scans; if
  // compression fails the returned vector stays empty.
  tjhandle compressor = tjInitCompress();
  unsigned char* data = nullptr;
  unsigned long size = 0;
  const int status =
      tjCompress2(compressor, picture.data(), picture.width(), static_cast<int>(picture.stride()),
                  picture.height(), TJPF_BGRA, &data, &size, TJSAMP_420, 85, TJFLAG_PROGRESSIVE);
  Bytes jpeg;
  if (status == 0) {
    jpeg.assign(data, data + size);
  }
  // tjFree runs whether or not compression succeeded, after the bytes have been copied out.
  tjFree(data);
  tjDestroy(compressor);
  return jpeg;
}

TEST(JpegCodecTest, ABrokenHeaderDoesNotSpoilTheDecoderForLaterPictures) {
  auto picture = testPicture(64, 48);
  const Bytes good = encodeJpeg(*picture, 85).value();
  // A Huffman table announcing more codes than it can hold: a fatal error inside the header.
  Bytes bogusTable = good;
  for (const JpegSegment& segment : segmentsOf(good)) {
    if (segment.marker == 0xC4) {
      // offset + 5 skips the marker, the length and the class-and-id byte, landing on the 16 code
      // counts; setting all of them to 255 claims far more codes than a table can hold.
      std::fill_n(bogusTable.begin() + static_cast<long>(segment.offset + 5), 16, 0xFF);
      break;
    }
  }
  ASSERT_NE(bogusTable, good);

  JpegDecoder decoder;
  auto pool = PixelBufferPool::create(64, 48);
  // Two rounds show that a refusal leaves the decoder able to handle both the next good file and
  // the next bad one.
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    auto refused = decoder.decode(bogusTable.data(), bogusTable.size(), pool.get());
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), JpegError::notJpeg);
    auto info = decoder.readInfo(good.data(), good.size());
    ASSERT_TRUE(info);
    EXPECT_EQ(info.value(), (JpegInfo{64, 48}));
    auto decoded = decoder.decode(good.data(), good.size(), pool.get());
    ASSERT_TRUE(decoded);
    EXPECT_LT(meanAbsoluteDifference(*picture, *decoded.value()), 3.0);
  }
  // The same for the per-thread decoder every caller of decodeJpeg() shares.
  EXPECT_FALSE(decodeJpeg(bogusTable.data(), bogusTable.size()));
  EXPECT_TRUE(decodeJpeg(good.data(), good.size()));
}

TEST(JpegCodecTest, FatalErrorAfterAWarningIsAFailure) {
  auto picture = testPicture(96, 64);
  const Bytes progressive = progressiveJpeg(*picture);
  ASSERT_FALSE(progressive.empty());
  std::vector<JpegSegment> scans;
  for (const JpegSegment& segment : segmentsOf(progressive)) {
    if (segment.marker == 0xDA) {
      scans.push_back(segment);
    }
  }
  ASSERT_GE(scans.size(), 3u);

  // A warning: stray bytes between the first scan's data and the next marker (inserted last, as
  // they move everything behind them).
  auto withStrayBytes = [&](Bytes jpeg) {
    jpeg.insert(jpeg.begin() + static_cast<long>(scans.front().scanDataEnd), 8, 0x11);
    return jpeg;
  };
  // A fatal error: the last scan ends its spectral band beyond coefficient 63. The progressive
  // decoder reads every scan before it writes the first row.
  auto withBadLastScan = [&](Bytes jpeg) {
    // The SOS header holds the marker (two bytes), length (two), component count (one), two bytes
    // per component, then the start and end of the spectral band; the byte written is that end,
    // and 198 lies far above 63.
    const size_t sos = scans.back().offset;
    const size_t components = jpeg[sos + 4];
    jpeg[sos + 5 + 2 * components + 1] = 198;
    return jpeg;
  };
  struct Case {
    const char* name;
    Bytes jpeg;
    bool decodes;
  };
  const Case cases[] = {
      {"untouched", progressive, true},
      {"a warning only", withStrayBytes(progressive), true},
      {"a fatal error only", withBadLastScan(progressive), false},
      {"a warning, then a fatal error", withStrayBytes(withBadLastScan(progressive)), false},
  };
  JpegDecoder decoder;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto decoded = decoder.decode(c.jpeg.data(), c.jpeg.size());
    // ASSERT stops a case whose result differs, so value() or error() below is read only when it
    // holds.
    ASSERT_EQ(decoded.ok(), c.decodes);
    if (c.decodes) {
      EXPECT_LT(meanAbsoluteDifference(*picture, *decoded.value()), 3.0);
    } else {
      EXPECT_EQ(decoded.error(), JpegError::decodeFailed);
    }
    std::vector<uint8_t> rgbx;
    auto rgbxInfo = decoder.decodeRgbx(c.jpeg.data(), c.jpeg.size(), [&](int width, int height) {
      rgbx.assign(static_cast<size_t>(width) * height * 4, 0xFF);
      return rgbx.data();
    });
    // decodeRgbx must succeed and fail on exactly the same inputs as decode.
    EXPECT_EQ(rgbxInfo.ok(), c.decodes);
  }
  // The decoder goes on working.
  EXPECT_TRUE(decoder.decode(progressive.data(), progressive.size()));
}

// Runs a program with a fixed argument vector (no shell) and returns its exit status.
int run(const std::vector<std::string>& arguments) {
  // posix_spawn takes non-const char pointers, so const is cast away; the list must end with a
  // null pointer.
  std::vector<char*> argv;
  for (const auto& argument : arguments) {
    argv.push_back(const_cast<char*>(argument.c_str()));
  }
  argv.push_back(nullptr);
  pid_t pid = 0;
  // argv[0] is used as the program path and no PATH search is made, so it must be a full path.
  if (posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) {
    return -1;
  }
  int status = 0;
  waitpid(pid, &status, 0);
  // A program killed by a signal also gives -1, the same as a failed spawn.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(JpegCodecTest, IndependentDecoderReadsOurJpegs) {
  // The process id in the folder name keeps test runs that happen at the same time apart.
  const auto folder =
      std::filesystem::temp_directory_path() / ("vorlane-jpeg-" + std::to_string(getpid()));
  std::filesystem::create_directories(folder);
  for (const auto& [width, height] :
       {std::pair{320, 240}, std::pair{1280, 720}, std::pair{33, 17}}) {
    auto picture = testPicture(width, height);
    const Bytes jpeg = encodeJpeg(*picture, 85).value();
    const auto jpegPath = folder / "picture.jpg";
    const auto ppmPath = folder / "picture.ppm";
    std::ofstream(jpegPath, std::ios::binary)
        .write(reinterpret_cast<const char*>(jpeg.data()),
               static_cast<std::streamsize>(jpeg.size()));
    // djpeg with -pnm writes the decoded picture as a PPM file.
    ASSERT_EQ(run({DJPEG_PATH, "-pnm", "-outfile", ppmPath.string(), jpegPath.string()}), 0);

    std::ifstream ppm(ppmPath, std::ios::binary);
    std::string magic;
    int ppmWidth = 0;
    int ppmHeight = 0;
    int maxValue = 0;
    ppm >> magic >> ppmWidth >> ppmHeight >> maxValue;
    // Skips the single whitespace byte after the maximum value, where the raw pixel data begins.
    ppm.get();
    ASSERT_EQ(magic, "P6");
    ASSERT_EQ(ppmWidth, width);
    ASSERT_EQ(ppmHeight, height);
    ASSERT_EQ(maxValue, 255);
    std::vector<uint8_t> rgb((std::istreambuf_iterator<char>(ppm)),
                             std::istreambuf_iterator<char>());
    ASSERT_EQ(rgb.size(), static_cast<size_t>(width) * height * 3);
    double total = 0;
    for (int y = 0; y < height; ++y) {
      for (int x = 0; x < width; ++x) {
        const uint8_t* source = picture->row(y) + x * 4;
        const uint8_t* decoded = rgb.data() + (static_cast<size_t>(y) * width + x) * 3;
        // PPM stores red, green, blue while the source holds blue, green, red, so the channels are
        // compared crosswise.
        total += std::abs(decoded[0] - source[2]) + std::abs(decoded[1] - source[1]) +
                 std::abs(decoded[2] - source[0]);
      }
    }
    // Allows a mean error of up to 4 per channel for the external decoder's output.
    EXPECT_LT(total / (width * height * 3.0), 4.0) << width << "x" << height;
  }
  std::filesystem::remove_all(folder);
}

}  // namespace
}  // namespace vorlane
