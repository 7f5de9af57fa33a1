#include "platform/media/pixel_buffer.h"

#include <atomic>
#include <cstdlib>

#include "platform/base/fatal.h"

namespace vorlane {

size_t PixelBuffer::strideFor(int width) {
  const size_t raw = static_cast<size_t>(width) * kBytesPerPixel;
  return (raw + kRowAlignment - 1) / kRowAlignment * kRowAlignment;
}

PixelBuffer::PixelBuffer(int width, int height, uint8_t* data)
    : width_(width), height_(height), stride_(strideFor(width)), data_(data) {}

PixelBuffer::~PixelBuffer() {
  std::free(data_);
}

void PixelBuffer::clearAttachments() {
  arrivalNs.reset();
  guardState.reset();
  presentationNs.reset();
}

namespace {

uint8_t* allocatePixels(int width, int height) {
  VORLANE_CHECK(width > 0 && height > 0 && width <= 16384 && height <= 16384,
                "pixel buffer size out of range");
  const size_t size = PixelBuffer::strideFor(width) * static_cast<size_t>(height);
  void* memory = std::aligned_alloc(PixelBuffer::kRowAlignment, size);
  VORLANE_CHECK(memory != nullptr, "out of memory for a pixel buffer");
  return static_cast<uint8_t*>(memory);
}

}  // namespace

std::shared_ptr<PixelBuffer> PixelBuffer::create(int width, int height) {
  return std::shared_ptr<PixelBuffer>(
      new PixelBuffer(width, height, allocatePixels(width, height)));
}

std::shared_ptr<PixelBufferPool> PixelBufferPool::create(int width, int height,
                                                         size_t maxRetained) {
  return std::shared_ptr<PixelBufferPool>(new PixelBufferPool(width, height, maxRetained));
}

PixelBufferPool::PixelBufferPool(int width, int height, size_t maxRetained)
    : width_(width), height_(height), maxRetained_(maxRetained) {
  retained_.reserve(maxRetained_);
}

std::shared_ptr<PixelBuffer> PixelBufferPool::acquire() {
  std::lock_guard lock(mutex_);
  // Only the pool hands out copies, and only under this lock, so a use count of 1 read here
  // means no one else holds the buffer and no one can take it before we return it. Start the
  // scan after the last buffer handed out so buffers are used round-robin.
  for (size_t i = 0; i < retained_.size(); ++i) {
    auto& candidate = retained_[(nextCandidate_ + i) % retained_.size()];
    if (candidate.use_count() == 1) {
      // Pairs with the release of the last user's reference on another thread, so its writes to
      // the pixels happen before ours.
      std::atomic_thread_fence(std::memory_order_acquire);
      nextCandidate_ = (nextCandidate_ + i + 1) % retained_.size();
      candidate->clearAttachments();
      return candidate;
    }
  }
  ++allocations_;
  auto buffer = std::shared_ptr<PixelBuffer>(
      new PixelBuffer(width_, height_, allocatePixels(width_, height_)));
  if (retained_.size() < maxRetained_) {
    retained_.push_back(buffer);
  }
  return buffer;
}

size_t PixelBufferPool::allocationCount() const {
  std::lock_guard lock(mutex_);
  return allocations_;
}

}  // namespace vorlane
