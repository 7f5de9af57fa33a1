/*
 * Frames JPEG data with a magic prefix and a quality byte and strips that frame again; also reads
 * and sets a buffer's arrival time and summarises latency samples as p50/p90/max. A
 * paused-placeholder picture is drawn with text, encoded as JPEG at quality 80, and cached for the
 * life of the process.
 */
#include "app/capture/frames/frame_headers.h"

#include <algorithm>
#include <cmath>
#include <vector>

#include "platform/base/numbers.h"
#include "platform/media/jpeg_codec.h"
#include "platform/media/text_picture.h"

namespace vorlane {

Bytes addFrameHeader(std::span<const uint8_t> jpeg, uint8_t quality) {
  // Sized once and filled in place (GCC 12 misreads the equivalent chain of inserts at -O2).
  Bytes framed(kJpegFrameHeaderSize + jpeg.size());
  // Layout: the magic bytes, then the quality byte right after them, then the JPEG from
  // kJpegFrameHeaderSize on.
  std::copy(kJpegFrameMagic.begin(), kJpegFrameMagic.end(), framed.begin());
  framed[kJpegFrameMagic.size()] = quality;
  std::copy(jpeg.begin(), jpeg.end(), framed.begin() + kJpegFrameHeaderSize);
  return framed;
}

std::span<const uint8_t> stripFrameHeader(std::span<const uint8_t> data) {
  // Data without the magic, or no longer than the header, is returned unchanged, so a bare JPEG
  // passes through.
  if (data.size() > kJpegFrameHeaderSize &&
      std::equal(kJpegFrameMagic.begin(), kJpegFrameMagic.end(), data.begin())) {
    return data.subspan(kJpegFrameHeaderSize);
  }
  return data;
}

Bytes stripFrameHeader(const Bytes& data) {
  const auto jpeg = stripFrameHeader(std::span<const uint8_t>(data));
  return Bytes(jpeg.begin(), jpeg.end());
}

std::optional<uint64_t> frameArrivalNs(const PixelBuffer& buffer) {
  return buffer.arrivalNs;
}

void setFrameArrivalNs(PixelBuffer& buffer, uint64_t uptimeNanos) {
  buffer.arrivalNs = uptimeNanos;
}

std::string latencySummary(std::span<const double> milliseconds) {
  if (milliseconds.empty()) {
    return "-";
  }
  std::vector<double> sorted(milliseconds.begin(), milliseconds.end());
  // NaN sorts last, so a stray NaN cannot break the ordering the percentiles rely on.
  std::sort(sorted.begin(), sorted.end(), [](double a, double b) {
    if (std::isnan(a)) {
      return false;
    }
    return std::isnan(b) || a < b;
  });
  const size_t n = sorted.size();
  // Values are picked by index in the sorted copy. For example, with 10 samples p50 is index 5 and
  // p90 is index 9, the maximum; with one sample all three are equal.
  const double p50 = sorted[n / 2];
  const double p90 = sorted[std::min(n * 9 / 10, n - 1)];
  const double max = sorted[n - 1];
  return formatFixed(p50, 0) + "/" + formatFixed(p90, 0) + "/" + formatFixed(max, 0);
}

namespace {

Bytes drawPausedPlaceholder() {
  auto picture = PixelBuffer::create(kPausedPlaceholderWidth, kPausedPlaceholderHeight);
  TextStyle style;
  style.family = "DejaVu Sans";
  style.weight = FontWeight::bold;
  style.size = kPausedPlaceholderHeight / 22.0;
  style.color = TextColor{0.9, 0.9, 0.92, 1};
  TextDrawing drawing;
  drawing.background = TextColor{0.08, 0.08, 0.09, 1};
  drawing.horizontal = HorizontalPlacement::centredByInk;
  drawing.vertical = VerticalPlacement::centredByInk;
  if (!drawText(*picture, kPausedPlaceholderText, style, drawing)) {
    // A drawing or encoding failure yields empty bytes.
    return {};
  }
  JpegEncoder encoder;
  auto jpeg = encoder.encode(*picture, 80);
  if (!jpeg) {
    return {};
  }
  return std::move(jpeg).value();
}

}  // namespace

SharedBytes pausedPlaceholderJpeg() {
  // The function-local static is initialised once even when first calls race, so every caller
  // shares the same buffer.
  static const SharedBytes placeholder = std::make_shared<const Bytes>(drawPausedPlaceholder());
  return placeholder;
}

}  // namespace vorlane
