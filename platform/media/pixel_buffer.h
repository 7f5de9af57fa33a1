#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace vorlane {

// The render server's expression-guard state for one frame, carried by decoded frames.
struct DemoGuardState {
  struct Trust {
    double upper = 0;
    double lower = 0;
    bool operator==(const Trust&) const = default;
  };
  bool hold = false;
  std::optional<Trust> trust;
  std::vector<std::string> why;
  bool operator==(const DemoGuardState&) const = default;
};

// A BGRA8 picture that owns its memory, with rows aligned to 64 bytes. Attachments are plain
// typed fields, set by the producer before the buffer is shared and read-only afterwards.
class PixelBuffer {
 public:
  static constexpr size_t kRowAlignment = 64;
  static constexpr int kBytesPerPixel = 4;

  // A buffer outside any pool (tests, one-off pictures). Width and height must be positive.
  static std::shared_ptr<PixelBuffer> create(int width, int height);

  ~PixelBuffer();
  PixelBuffer(const PixelBuffer&) = delete;
  PixelBuffer& operator=(const PixelBuffer&) = delete;

  int width() const { return width_; }
  int height() const { return height_; }
  // Bytes from one row to the next: width * 4 rounded up to kRowAlignment.
  size_t stride() const { return stride_; }
  size_t byteSize() const { return stride_ * static_cast<size_t>(height_); }
  uint8_t* data() { return data_; }
  const uint8_t* data() const { return data_; }
  uint8_t* row(int y) { return data_ + stride_ * static_cast<size_t>(y); }
  const uint8_t* row(int y) const { return data_ + stride_ * static_cast<size_t>(y); }

  // Uptime nanoseconds (CLOCK_MONOTONIC) when the frame reached the decoder ("VorlaneArrivalNs").
  std::optional<uint64_t> arrivalNs;
  // The frame's guard state ("VorlaneGuardState"), when the server sent one.
  std::shared_ptr<const DemoGuardState> guardState;
  // Presentation time of a captured frame, uptime nanoseconds.
  std::optional<uint64_t> presentationNs;

  static size_t strideFor(int width);

 private:
  friend class PixelBufferPool;
  PixelBuffer(int width, int height, uint8_t* data);
  void clearAttachments();

  int width_;
  int height_;
  size_t stride_;
  uint8_t* data_;
};

// Recycles buffers of one size so that steady-state frame work allocates nothing: neither pixels
// nor shared-pointer control blocks. The pool keeps up to `maxRetained` buffers and hands out
// copies of its own references; a buffer is free again once the pool holds the only reference.
// Buffers still in use when the pool goes away stay valid until their last user drops them.
// Thread-safe.
class PixelBufferPool : public std::enable_shared_from_this<PixelBufferPool> {
 public:
  // Beyond `maxRetained` buffers in use at once, extra buffers are made and freed per use.
  static std::shared_ptr<PixelBufferPool> create(int width, int height, size_t maxRetained = 8);

  // A buffer of the pool's size, recycled when possible; its attachments are cleared and its
  // pixels are whatever the last user left.
  std::shared_ptr<PixelBuffer> acquire();

  int width() const { return width_; }
  int height() const { return height_; }
  // Buffers made so far (for tests and benchmarks that check steady state).
  size_t allocationCount() const;

 private:
  PixelBufferPool(int width, int height, size_t maxRetained);

  int width_;
  int height_;
  size_t maxRetained_;
  mutable std::mutex mutex_;
  std::vector<std::shared_ptr<PixelBuffer>> retained_;
  size_t nextCandidate_ = 0;
  size_t allocations_ = 0;
};

}  // namespace vorlane
