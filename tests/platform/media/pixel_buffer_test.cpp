/*
 * Tests PixelBuffer row layout and PixelBufferPool reuse. Rows are laid out at a stride rounded up
 * to a multiple of 64 bytes. The pool hands out shared pointers that return their buffer to it
 * when released, and it allocates only when no retained buffer is free. It must clear attachments
 * such as arrivalNs and guardState before a buffer is reused. The tests also check that a buffer
 * stays valid after its pool is gone, and that threads acquiring at the same time never receive
 * the same buffer.
 */
#include "platform/media/pixel_buffer.h"

#include <gtest/gtest.h>

#include <thread>

namespace vorlane {
namespace {

TEST(PixelBufferTest, RowsAreAlignedAndOwned) {
  auto buffer = PixelBuffer::create(1281, 3);
  EXPECT_EQ(buffer->stride(), 5184u);  // 1281 * 4 = 5124, rounded up to 64
  EXPECT_EQ(reinterpret_cast<uintptr_t>(buffer->data()) % PixelBuffer::kRowAlignment, 0u);
  // Rows are contiguous at stride spacing, so row 2 starts exactly 2 × 5184 bytes after data().
  EXPECT_EQ(buffer->row(2) - buffer->data(), static_cast<ptrdiff_t>(2 * buffer->stride()));
}

TEST(PixelBufferPoolTest, SteadyStateReusesBuffersAndClearsAttachments) {
  auto pool = PixelBufferPool::create(64, 32, 3);
  const PixelBuffer* first = nullptr;
  // Each frame's buffer is released at the end of the loop body, before the next acquire, so one
  // buffer can serve all 100 frames; the attachments set below must be gone each time it comes
  // back.
  for (int frame = 0; frame < 100; ++frame) {
    auto buffer = pool->acquire();
    EXPECT_FALSE(buffer->arrivalNs.has_value());
    EXPECT_EQ(buffer->guardState, nullptr);
    buffer->arrivalNs = 42;
    buffer->guardState = std::make_shared<DemoGuardState>();
    if (first == nullptr) {
      first = buffer.get();
    }
  }
  EXPECT_EQ(pool->allocationCount(), 1u);
}

TEST(PixelBufferPoolTest, BuffersInUseAreNeverHandedOutTwice) {
  auto pool = PixelBufferPool::create(16, 16, 2);
  auto a = pool->acquire();
  auto b = pool->acquire();
  auto c = pool->acquire();  // beyond what the pool retains: made for this use only
  EXPECT_NE(a.get(), b.get());
  EXPECT_NE(b.get(), c.get());
  // Two retained buffers plus one made on demand give three allocations.
  EXPECT_EQ(pool->allocationCount(), 3u);
  const PixelBuffer* released = a.get();
  a.reset();
  // Releasing a frees a retained slot, so this acquire must reuse that same buffer rather than
  // allocate a fourth.
  auto d = pool->acquire();
  EXPECT_EQ(d.get(), released);
  EXPECT_EQ(pool->allocationCount(), 3u);
}

TEST(PixelBufferPoolTest, BuffersOutliveTheirPool) {
  std::shared_ptr<PixelBuffer> survivor;
  {
    auto pool = PixelBufferPool::create(8, 8);
    survivor = pool->acquire();
  }
  // Offset 31 is the alpha byte of pixel 7 (7 × 4 + 3), the last byte of the last row of an 8 × 8
  // picture.
  survivor->row(7)[31] = 0xAB;  // still valid memory (ASan checks it)
  EXPECT_EQ(survivor->row(7)[31], 0xAB);
}

TEST(PixelBufferPoolTest, ManyThreadsShareAPoolWithoutSharingABuffer) {
  auto pool = PixelBufferPool::create(8, 8, 4);
  std::vector<std::thread> threads;
  std::atomic<int> clashes = 0;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 2000; ++i) {
        auto buffer = pool->acquire();
        // Each thread stamps its own number into byte 0, yields so others can run, then checks the
        // stamp; a changed stamp means another thread held the same buffer at the same time.
        buffer->data()[0] = static_cast<uint8_t>(t);
        std::this_thread::yield();
        if (buffer->data()[0] != static_cast<uint8_t>(t)) {
          ++clashes;
        }
      }
    });
  }
  for (auto& thread : threads) {
    thread.join();
  }
  EXPECT_EQ(clashes, 0);
  // Four threads hold at most one buffer each, so four retained buffers are always enough.
  EXPECT_LE(pool->allocationCount(), 4u);
}

}  // namespace
}  // namespace vorlane
