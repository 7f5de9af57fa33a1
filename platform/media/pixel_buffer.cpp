#include "platform/media/pixel_buffer.h"

#include <cstdlib>

#include "platform/base/fatal.h"

namespace vorlane {

size_t PixelBuffer::strideFor(int width) {
  const size_t raw = static_cast<size_t>(width) * kBytesPerPixel;
  return (raw + kRowAlignment - 1) / kRowAlignment * kRowAlignment;
}

PixelBuffer::PixelBuffer(int width, int height, uint8_t* data)
    : width_(width), height_(height), stride_(strideFor(width)), data_(data) {}

PixelBuffer::~PixelBuffer() { std::free(data_); }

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
  return std::shared_ptr<PixelBuffer>(new PixelBuffer(width, height, allocatePixels(width, height)));
}

std::shared_ptr<PixelBufferPool> PixelBufferPool::create(int width, int height, size_t maxIdle) {
  return std::shared_ptr<PixelBufferPool>(new PixelBufferPool(width, height, maxIdle));
}

PixelBufferPool::PixelBufferPool(int width, int height, size_t maxIdle)
    : width_(width), height_(height), maxIdle_(maxIdle) {}

PixelBufferPool::~PixelBufferPool() {
  for (PixelBuffer* buffer : idle_) {
    delete buffer;
  }
}

std::shared_ptr<PixelBuffer> PixelBufferPool::acquire() {
  PixelBuffer* buffer = nullptr;
  {
    std::lock_guard lock(mutex_);
    if (!idle_.empty()) {
      buffer = idle_.back();
      idle_.pop_back();
    } else {
      ++allocations_;
    }
  }
  if (buffer == nullptr) {
    buffer = new PixelBuffer(width_, height_, allocatePixels(width_, height_));
  }
  buffer->clearAttachments();
  std::weak_ptr<PixelBufferPool> weakPool = weak_from_this();
  return std::shared_ptr<PixelBuffer>(buffer, [weakPool](PixelBuffer* returned) {
    if (auto pool = weakPool.lock()) {
      pool->recycle(returned);
    } else {
      delete returned;
    }
  });
}

void PixelBufferPool::recycle(PixelBuffer* buffer) {
  buffer->clearAttachments();
  {
    std::lock_guard lock(mutex_);
    if (idle_.size() < maxIdle_) {
      idle_.push_back(buffer);
      return;
    }
  }
  delete buffer;
}

size_t PixelBufferPool::allocationCount() const {
  std::lock_guard lock(mutex_);
  return allocations_;
}

}  // namespace vorlane
