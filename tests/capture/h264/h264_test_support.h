#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "platform/base/bytes.h"
#include "platform/media/pixel_buffer.h"

namespace vorlane::testing {

// Writes an RBSP bit by bit, then wraps it as a NAL unit with emulation prevention.
class BitWriter {
 public:
  BitWriter& u(int bits, uint64_t value) {
    for (int i = bits - 1; i >= 0; --i) {
      bit(static_cast<int>((value >> i) & 1u));
    }
    return *this;
  }
  BitWriter& ue(uint64_t value) {
    const uint64_t code = value + 1;
    int length = 0;
    while ((code >> length) > 1) {
      ++length;
    }
    u(length, 0);
    return u(length + 1, code);
  }
  BitWriter& se(int64_t value) {
    return ue(value > 0 ? static_cast<uint64_t>(2 * value - 1) : static_cast<uint64_t>(-2 * value));
  }
  // A run of zero bits longer than any legal Exp-Golomb prefix.
  BitWriter& zeros(int count) { return u(count, 0); }

  Bytes nal(uint8_t header = 0x67) const {
    BitWriter copy = *this;
    copy.bit(1);  // rbsp_stop_one_bit
    while (copy.count_ % 8 != 0) {
      copy.bit(0);
    }
    Bytes out = {header};
    int zerosInRow = 0;
    for (uint8_t byte : copy.bytes_) {
      if (zerosInRow >= 2 && byte <= 3) {
        out.push_back(0x03);
        zerosInRow = 0;
      }
      out.push_back(byte);
      zerosInRow = byte == 0 ? zerosInRow + 1 : 0;
    }
    return out;
  }

 private:
  void bit(int value) {
    if (count_ % 8 == 0) {
      bytes_.push_back(0);
    }
    if (value) {
      bytes_.back() |= static_cast<uint8_t>(0x80 >> (count_ % 8));
    }
    ++count_;
  }
  Bytes bytes_;
  size_t count_ = 0;
};

struct ProcessResult {
  bool started = false;
  bool timedOut = false;
  int exitCode = -1;
  std::string standardOutput;
  std::string standardError;
};

// Runs a program by absolute path with a fixed argument vector (no shell), stdin from /dev/null,
// both pipes drained, killed when the time-out passes.
ProcessResult runProcess(const std::vector<std::string>& argv,
                         std::chrono::seconds timeout = std::chrono::seconds(60));

// A private temporary folder, removed with everything in it when the object goes.
class TemporaryFolder {
 public:
  TemporaryFolder();
  ~TemporaryFolder();
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

Bytes readFixture(const std::string& name);
void writeFile(const std::filesystem::path& path, const Bytes& bytes);

// Cuts an Annex B elementary stream into access units: a new one starts at a parameter set, SEI
// or delimiter that follows a slice, or at a slice whose first_mb_in_slice is 0 after a slice.
// Each unit is rewritten with 4-byte start codes.
std::vector<Bytes> splitStreamIntoAccessUnits(const Bytes& stream);

// The NAL unit types of an access unit, in order.
std::vector<int> nalTypes(const Bytes& accessUnit);

// A picture with a diagonal gradient and a bright square that moves with `frameIndex`, so
// consecutive frames differ the way camera frames do.
std::shared_ptr<PixelBuffer> makeMovingPicture(int width, int height, int frameIndex);

// Mean and largest absolute difference over the B, G and R channels of two equally sized
// pictures; `otherBgra` is tightly packed (width * 4 bytes a row).
struct PictureDifference {
  double mean = 0;
  int max = 0;
};
PictureDifference compareBgr(const PixelBuffer& picture, const uint8_t* otherBgra);
PictureDifference compareBgr(const PixelBuffer& a, const PixelBuffer& b);

}  // namespace vorlane::testing
