#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "platform/base/bytes.h"
#include "platform/media/pixel_buffer.h"

// The "JPG1" header of JPEG frames sent to and received from the render server, the arrival-time
// attachment of decoded frames, the latency summaries of the statistics logs and the "camera
// paused" placeholder picture.
namespace vorlane {

// "JPG1": magic (4 bytes), the sender's quality byte, then one complete JPEG.
inline constexpr std::array<uint8_t, 4> kJpegFrameMagic = {0x4A, 0x50, 0x47, 0x31};
inline constexpr size_t kJpegFrameHeaderSize = 5;

// The magic, the quality byte and the JPEG, in that order.
Bytes addFrameHeader(std::span<const uint8_t> jpeg, uint8_t quality);

// The JPEG inside a received message: when the data is longer than 5 bytes and begins with the
// magic, everything from offset 5 on (the quality byte is skipped); otherwise the data itself.
std::span<const uint8_t> stripFrameHeader(std::span<const uint8_t> data);
Bytes stripFrameHeader(const Bytes& data);

// The moment (uptime nanoseconds) the frame reached the decoder, when the decoder stamped it.
std::optional<uint64_t> frameArrivalNs(const PixelBuffer& buffer);
void setFrameArrivalNs(PixelBuffer& buffer, uint64_t uptimeNanos);

// "p50/p90/max" of millisecond values, each rounded to a whole number ("6/10/10"); "-" when empty.
std::string latencySummary(std::span<const double> milliseconds);

// The 1280 × 720 "Vorlane — camera paused" JPEG, drawn once on first use (thread-safe). Empty
// data when drawing failed; it then stays empty for the run.
SharedBytes pausedPlaceholderJpeg();

inline constexpr int kPausedPlaceholderWidth = 1280;
inline constexpr int kPausedPlaceholderHeight = 720;
inline constexpr const char* kPausedPlaceholderText = "Vorlane — camera paused";

}  // namespace vorlane
