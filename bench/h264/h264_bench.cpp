// H.264 encode and decode of camera-sized frames, the per-frame cost on the Proxy path.
//
//   taskset -c 3 build/<dir>/bench/h264/vorlane_h264_bench
//       --benchmark_repetitions=5 --benchmark_report_aggregates_only=true
//
// "allocs_per_frame" counts heap allocations of every thread (codec libraries included) during
// the measured loop, divided by the frames; "large_allocs" counts those of 4 KiB or more in the
// whole loop (picture-sized buffers and payloads must come from pools).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <vector>

#include "app/capture/h264/h264_encoder.h"
#include "app/capture/h264/h264_frame_message.h"
#include "bench/h264/allocation_counter.h"
#include "platform/media/h264/h264_decoder_session.h"
#include "platform/media/h264/h264_encoder_session.h"
#include "platform/media/pixel_buffer.h"

namespace vorlane {
namespace {

// The generated pictures are reused in a cycle by index modulo 16, so frame 16 encodes the same
// picture as frame 0.
constexpr int kDistinctPictures = 16;

// Heights of 1080 or more get 4000 and anything lower gets 2500; for example, 720 gives 2500.
int bitrateFor(int height) {
  return height >= 1080 ? 4000 : 2500;
}

// Camera-like pictures: a gradient background, a moving bright block and per-frame sensor noise,
// so the encoder sees motion and fresh detail in every frame.
std::vector<std::shared_ptr<PixelBuffer>> cameraLikePictures(int width, int height) {
  std::vector<std::shared_ptr<PixelBuffer>> pictures;
  uint32_t noise = 12345;
  for (int f = 0; f < kDistinctPictures; ++f) {
    auto picture = PixelBuffer::create(width, height);
    const int block = height / 4;
    // The block moves a fixed step per picture and wraps so that it stays inside the frame. At
    // 1280x720 the block is 180 pixels, so picture 5 starts at x = 5*1280/24 = 266, and 266 % 1100
    // = 266. The width and height must be larger than the block, or the modulo divides by zero.
    const int blockX = (f * width / 24) % (width - block);
    const int blockY = (f * height / 40) % (height - block);
    for (int y = 0; y < height; ++y) {
      uint8_t* row = picture->row(y);
      for (int x = 0; x < width; ++x) {
        // This linear congruential step carries on from one picture to the next, so every picture
        // gets different noise. The top byte modulo 9, minus 4, gives a jitter from -4 to 4.
        noise = noise * 1664525u + 1013904223u;
        const int jitter = static_cast<int>((noise >> 24) % 9) - 4;
        const bool inBlock = x >= blockX && x < blockX + block && y >= blockY && y < blockY + block;
        const int b = inBlock ? 60 : (x * 200) / width + 20;
        const int g = inBlock ? 200 : (y * 180) / height + 30;
        const int r = inBlock ? 230 : ((x + y) * 150) / (width + height) + 60;
        // Each pixel is four bytes, stored in the order blue, green, red, alpha, starting at byte
        // x*4 of the row.
        row[x * 4 + 0] = static_cast<uint8_t>(std::clamp(b + jitter, 0, 255));
        row[x * 4 + 1] = static_cast<uint8_t>(std::clamp(g + jitter, 0, 255));
        row[x * 4 + 2] = static_cast<uint8_t>(std::clamp(r + jitter, 0, 255));
        row[x * 4 + 3] = 255;
      }
    }
    pictures.push_back(std::move(picture));
  }
  return pictures;
}

void BM_H264Encode(benchmark::State& state) {
  const int width = static_cast<int>(state.range(0));
  const int height = static_cast<int>(state.range(1));
  const auto pictures = cameraLikePictures(width, height);
  size_t bytes = 0;
  size_t keyFrames = 0;
  // The callback adds up the payload size and the key frames of every frame the encoder emits. The
  // encoder is declared after bytes and keyFrames, so it is destroyed first and these references
  // never dangle.
  auto encoder = H264FrameEncoder::create(width, height, bitrateFor(height),
                                          [&](const H264EncodedFrame& frame) {
                                            bytes += frame.accessUnit->size();
                                            keyFrames += frame.isKeyFrame ? 1 : 0;
                                          });
  if (!encoder) {
    state.SkipWithError("encoder could not be created");
    return;
  }
  // Settle the rate control and the payload pool before measuring.
  for (int i = 0; i < 30; ++i) {
    encoder->encode(*pictures[static_cast<size_t>(i % kDistinctPictures)], std::nullopt);
  }
  // Output produced during warm-up is discarded, so the counters below cover only the measured
  // loop.
  bytes = 0;
  keyFrames = 0;
  size_t frame = 0;
  // These snapshots come from process-wide counters, so the differences include allocations made
  // by encoder worker threads.
  const uint64_t allocationsBefore = bench::allocationCount();
  const uint64_t largeBefore = bench::largeAllocationCount();
  for (auto _ : state) {
    // The frame index restarts at 0 after warm-up, so the measured loop cycles through the same 16
    // pictures again from the first one.
    encoder->encode(*pictures[frame % kDistinctPictures], std::nullopt);
    ++frame;
  }
  const uint64_t allocations = bench::allocationCount() - allocationsBefore;
  const uint64_t large = bench::largeAllocationCount() - largeBefore;
  state.counters["allocs_per_frame"] =
      benchmark::Counter(static_cast<double>(allocations) / static_cast<double>(frame));
  // Unlike allocs_per_frame, this counter is a total for the whole loop, not a per-frame average.
  state.counters["large_allocs"] = benchmark::Counter(static_cast<double>(large));
  state.counters["bytes_per_frame"] =
      benchmark::Counter(static_cast<double>(bytes) / static_cast<double>(frame));
  state.counters["key_frames"] = benchmark::Counter(static_cast<double>(keyFrames));
}
BENCHMARK(BM_H264Encode)->Args({1280, 720})->Args({1920, 1080})->Unit(benchmark::kMillisecond);

void BM_H264Decode(benchmark::State& state) {
  const int width = static_cast<int>(state.range(0));
  const int height = static_cast<int>(state.range(1));
  // One 60-frame stream starting with a key frame, decoded over and over.
  std::vector<Bytes> accessUnits;
  {
    const auto pictures = cameraLikePictures(width, height);
    // The encoder and the source pictures live only inside this block, so they are freed before
    // any measuring starts. The callback copies each access unit into accessUnits.
    auto encoder = H264FrameEncoder::create(
        width, height, bitrateFor(height),
        [&](const H264EncodedFrame& f) { accessUnits.push_back(*f.accessUnit); });
    for (int i = 0; i < 60; ++i) {
      encoder->encode(*pictures[static_cast<size_t>(i % kDistinctPictures)], std::nullopt);
    }
  }
  // The session takes the parameter sets apart from the slices, as the frame decoder hands them.
  Bytes sps;
  Bytes pps;
  std::vector<Bytes> samples;
  for (const Bytes& accessUnit : accessUnits) {
    Bytes sample;
    // When an access unit contains several SPS or PPS units, the last one seen is kept. Every
    // other NAL unit is given a start code again and appended to that access unit's sample.
    for (const NalUnitView& unit : splitAnnexB(accessUnit)) {
      if (unit.type() == kH264NalSps) {
        sps.assign(unit.bytes.begin(), unit.bytes.end());
      } else if (unit.type() == kH264NalPps) {
        pps.assign(unit.bytes.begin(), unit.bytes.end());
      } else {
        sample.insert(sample.end(), annexBStartCode.begin(), annexBStartCode.end());
        sample.insert(sample.end(), unit.bytes.begin(), unit.bytes.end());
      }
    }
    samples.push_back(std::move(sample));
  }
  auto opened = H264DecoderSession::open(sps, pps);
  if (!opened) {
    state.SkipWithError("decoder could not be opened");
    return;
  }
  // The decoded-picture vector is reserved once and passed to every decode call, so filling it
  // does not grow it inside the loop.
  auto session = std::move(opened).value();
  std::vector<std::shared_ptr<PixelBuffer>> pictures;
  pictures.reserve(4);
  // One full pass over the samples warms up the session before counting begins; its results are
  // ignored.
  for (const Bytes& sample : samples) {
    session->decode(sample, pictures);
  }
  size_t frame = 0;
  size_t decoded = 0;
  const uint64_t allocationsBefore = bench::allocationCount();
  const uint64_t largeBefore = bench::largeAllocationCount();
  for (auto _ : state) {
    // Samples are decoded in a cycle modulo samples.size(), so after the last one the stream
    // starts again from the first sample.
    const auto result = session->decode(samples[frame % samples.size()], pictures);
    // Any result other than decoded ends the loop, so frame counts only successful decodes.
    if (result.kind != H264DecodeResult::Kind::decoded) {
      state.SkipWithError("decode failed");
      break;
    }
    decoded += pictures.size();
    ++frame;
  }
  const uint64_t allocations = bench::allocationCount() - allocationsBefore;
  const uint64_t large = bench::largeAllocationCount() - largeBefore;
  state.counters["allocs_per_frame"] = benchmark::Counter(
      static_cast<double>(allocations) / static_cast<double>(std::max<size_t>(frame, 1)));
  state.counters["large_allocs"] = benchmark::Counter(static_cast<double>(large));
  state.counters["pictures_per_frame"] = benchmark::Counter(
      static_cast<double>(decoded) / static_cast<double>(std::max<size_t>(frame, 1)));
}
BENCHMARK(BM_H264Decode)->Args({1280, 720})->Args({1920, 1080})->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace vorlane
