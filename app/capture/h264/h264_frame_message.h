#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "platform/base/bytes.h"
#include "platform/media/pixel_buffer.h"

// The binary "H264" frame message exchanged with the render server, and the Annex B helpers
// shared by the encoder, the decoder and the test peers.
//
// Client form (application to server): "H264", one flags byte (0x01 key frame), the Annex B
// access unit.
// Server form (server to application): "H264", flags (bit 0 key frame, bit 1 a guard block
// follows), then only with bit 1 an unsigned 16-bit little-endian length L and L bytes of guard
// JSON, then the access unit (at least one byte).
namespace vorlane {

inline constexpr std::array<uint8_t, 4> h264FrameMagic = {'H', '2', '6', '4'};
inline constexpr std::array<uint8_t, 4> annexBStartCode = {0x00, 0x00, 0x00, 0x01};

inline constexpr uint8_t kH264FlagKeyFrame = 0x01;
inline constexpr uint8_t kH264FlagGuardBlock = 0x02;

// One parsed server "H264" message.
struct H264Frame {
  bool isKeyFrame = false;
  Bytes accessUnit;
  std::optional<DemoGuardState> guardState;

  bool operator==(const H264Frame&) const = default;

  // The frame of a binary message, or nothing when the message is not an "H264" frame or is cut
  // short: fewer than 6 bytes, another magic, a guard block running past the end, or no access
  // unit behind the guard block. A guard block that does not decode only loses the guard state.
  static std::optional<H264Frame> parse(std::span<const uint8_t> message);
};

// The client form: magic, flags (0x01 or 0x00) and the access unit.
Bytes makeH264FrameMessage(bool isKeyFrame, std::span<const uint8_t> accessUnit);

// The server form, as a render server writes it. With a guard block, `guardJson` is written
// as-is (it need not be valid JSON, so tests can send broken blocks); nothing when it is longer
// than 65535 bytes. Without one, the message equals the client form.
std::optional<Bytes> makeH264ServerFrameMessage(bool isKeyFrame,
                                                std::span<const uint8_t> accessUnit,
                                                std::optional<std::string_view> guardJson);

// One NAL unit of an Annex B access unit: a view into the access unit's bytes, without start
// code and without trailing zero bytes; never empty.
struct NalUnitView {
  std::span<const uint8_t> bytes;
  // The low five bits of the first byte (5 IDR slice, 7 SPS, 8 PPS, ...).
  int type() const { return bytes[0] & 0x1F; }
};

enum H264NalType : int {
  kH264NalSlice = 1,
  kH264NalIdrSlice = 5,
  kH264NalSei = 6,
  kH264NalSps = 7,
  kH264NalPps = 8,
  kH264NalAccessUnitDelimiter = 9,
  kH264NalEndOfSequence = 10,
  kH264NalEndOfStream = 11,
  kH264NalFillerData = 12,
};

// Splits an access unit at its 3- and 4-byte start codes. Bytes before the first start code are
// ignored, trailing zero bytes of each unit are removed and empty units dropped; no start code at
// all gives no units. The views point into `accessUnit`.
std::vector<NalUnitView> splitAnnexB(std::span<const uint8_t> accessUnit);

// Same, appending to `units` (cleared first) so a caller can keep its capacity across frames.
void splitAnnexB(std::span<const uint8_t> accessUnit, std::vector<NalUnitView>& units);

}  // namespace vorlane
