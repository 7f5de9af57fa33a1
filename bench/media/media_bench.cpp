// Per-frame media work at 720p and 1080p: JPEG encode and decode, aspect-fill scaling and the
// BGRA → I420 conversion. Every benchmark also counts C++ heap allocations per iteration after
// warm-up: "allocs_per_frame" counts all of them (a pooled buffer's shared_ptr control block is
// one small allocation), "pixel_allocs_per_frame" those of 64 KiB or more, which must be none.

#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <new>
#include <random>

#include "platform/media/jpeg_codec.h"
#include "platform/media/scaler.h"

namespace {
std::atomic<uint64_t> allocations{0};
std::atomic<uint64_t> largeAllocations{0};
constexpr size_t kLargeAllocation = 64 * 1024;
}  // namespace

// The replaced operators pair malloc with free; GCC cannot see that through inlining.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

void* operator new(size_t size) {
  allocations.fetch_add(1, std::memory_order_relaxed);
  if (size >= kLargeAllocation) {
    largeAllocations.fetch_add(1, std::memory_order_relaxed);
  }
  if (void* memory = std::malloc(size == 0 ? 1 : size)) {
    return memory;
  }
  throw std::bad_alloc();
}
void operator delete(void* memory) noexcept {
  std::free(memory);
}
void operator delete(void* memory, size_t) noexcept {
  std::free(memory);
}

namespace vorlane {
namespace {

// A camera-like frame: a photograph when one is installed (scaled to fill), otherwise smooth
// gradients; plus mild sensor-like noise either way.
std::shared_ptr<PixelBuffer> cameraFrame(int width, int height) {
  auto frame = PixelBuffer::create(width, height);
  bool filled = false;
#ifdef VORLANE_BENCH_PHOTO
  std::ifstream file(VORLANE_BENCH_PHOTO, std::ios::binary);
  const Bytes jpeg((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  if (auto photo = decodeJpeg(jpeg.data(), jpeg.size())) {
    filled = scaleAspectFill(*photo.value(), *frame);
  }
#endif
  if (!filled) {
    for (int y = 0; y < height; ++y) {
      for (int x = 0; x < width; ++x) {
        uint8_t* pixel = frame->row(y) + x * 4;
        pixel[0] = static_cast<uint8_t>(x * 255 / width);
        pixel[1] = static_cast<uint8_t>(y * 255 / height);
        pixel[2] = static_cast<uint8_t>(128 + (x - y) % 64);
      }
    }
  }
  std::mt19937 random(1);
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      uint8_t* pixel = frame->row(y) + x * 4;
      for (int c = 0; c < 3; ++c) {
        const int noisy = pixel[c] + static_cast<int>(random() % 7) - 3;
        pixel[c] = static_cast<uint8_t>(std::clamp(noisy, 0, 255));
      }
      pixel[3] = 255;
    }
  }
  return frame;
}

// Runs the loop, counting heap allocations after the first (warm-up) iteration.
template <class Body>
void measure(benchmark::State& state, Body&& body) {
  body();
  const uint64_t before = allocations.load();
  const uint64_t largeBefore = largeAllocations.load();
  for (auto _ : state) {
    body();
  }
  const double iterations = static_cast<double>(state.iterations());
  const uint64_t large = largeAllocations.load() - largeBefore;
  state.counters["allocs_per_frame"] =
      static_cast<double>(allocations.load() - before) / iterations;
  state.counters["pixel_allocs_per_frame"] = static_cast<double>(large) / iterations;
  if (large != 0) {
    state.SkipWithError("steady-state frames allocate pixel memory");
  }
}

void jpegEncode(benchmark::State& state) {
  const int width = static_cast<int>(state.range(0));
  const int height = static_cast<int>(state.range(1));
  auto frame = cameraFrame(width, height);
  JpegEncoder encoder;
  Bytes out;
  out.reserve(4 << 20);
  measure(state, [&] {
    if (!encoder.encode(*frame, 80, out)) {
      state.SkipWithError("encode failed");
    }
    benchmark::DoNotOptimize(out.data());
  });
  state.counters["jpeg_bytes"] = static_cast<double>(out.size());
}
BENCHMARK(jpegEncode)->Args({1280, 720})->Args({1920, 1080})->Unit(benchmark::kMillisecond);

void jpegDecode(benchmark::State& state) {
  const int width = static_cast<int>(state.range(0));
  const int height = static_cast<int>(state.range(1));
  const Bytes jpeg = encodeJpeg(*cameraFrame(width, height), 80).value();
  JpegDecoder decoder;
  auto pool = PixelBufferPool::create(width, height);
  measure(state, [&] {
    auto frame = pool->acquire();
    if (!decoder.decodeInto(jpeg.data(), jpeg.size(), *frame)) {
      state.SkipWithError("decode failed");
    }
    benchmark::DoNotOptimize(frame->data());
  });
}
BENCHMARK(jpegDecode)->Args({1280, 720})->Args({1920, 1080})->Unit(benchmark::kMillisecond);

// Camera frame to the Proxy input size, and decoded frame to the virtual camera's size.
void aspectFillScale(benchmark::State& state) {
  auto source = cameraFrame(static_cast<int>(state.range(0)), static_cast<int>(state.range(1)));
  auto pool =
      PixelBufferPool::create(static_cast<int>(state.range(2)), static_cast<int>(state.range(3)));
  measure(state, [&] {
    auto destination = pool->acquire();
    if (!scaleAspectFill(*source, *destination)) {
      state.SkipWithError("scale failed");
    }
    benchmark::DoNotOptimize(destination->data());
  });
}
BENCHMARK(aspectFillScale)
    ->Args({1920, 1080, 1280, 720})
    ->Args({1280, 720, 1920, 1080})
    ->Args({1280, 960, 1280, 720})
    ->Unit(benchmark::kMillisecond);

void bgraToI420(benchmark::State& state) {
  const int width = static_cast<int>(state.range(0));
  const int height = static_cast<int>(state.range(1));
  auto frame = cameraFrame(width, height);
  I420Buffer yuv(width, height);
  measure(state, [&] {
    if (!bgraToI420(*frame, yuv.view())) {
      state.SkipWithError("conversion failed");
    }
    benchmark::DoNotOptimize(yuv.view().y);
  });
}
BENCHMARK(bgraToI420)->Args({1280, 720})->Args({1920, 1080})->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace vorlane
