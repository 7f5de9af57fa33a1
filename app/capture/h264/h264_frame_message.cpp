/*
 * Builds and parses the H.264 frame messages: the magic, a flags byte, an optional guard block
 * with a 16-bit little-endian length, then the Annex B access unit. parse() reads exactly the
 * layout that makeH264FrameMessage and makeH264ServerFrameMessage write, and splitAnnexB cuts an
 * access unit into NAL views without copying.
 */
#include "app/capture/h264/h264_frame_message.h"

#include <algorithm>

#include "app/capture/frames/guard_state.h"

namespace vorlane {

namespace {

constexpr size_t kMagicSize = h264FrameMagic.size();
constexpr size_t kHeaderSize = kMagicSize + 1;
constexpr size_t kMaxGuardLength = 0xFFFF;

void appendHeader(Bytes& out, uint8_t flags) {
  out.insert(out.end(), h264FrameMagic.begin(), h264FrameMagic.end());
  out.push_back(flags);
}

}  // namespace

std::optional<H264Frame> H264Frame::parse(std::span<const uint8_t> message) {
  // At least one byte must follow the magic and flags, so a message without the guard flag always
  // carries a non-empty access unit.
  if (message.size() < kHeaderSize + 1 ||
      !std::equal(h264FrameMagic.begin(), h264FrameMagic.end(), message.begin())) {
    return std::nullopt;
  }
  const uint8_t flags = message[kMagicSize];
  std::span<const uint8_t> payload = message.subspan(kHeaderSize);

  H264Frame frame;
  frame.isKeyFrame = (flags & kH264FlagKeyFrame) != 0;
  if ((flags & kH264FlagGuardBlock) == 0) {
    frame.accessUnit.assign(payload.begin(), payload.end());
    return frame;
  }

  if (payload.size() < 2) {
    return std::nullopt;
  }
  // Little-endian: the bytes 0x10 0x01 give 0x0110, a length of 272.
  const size_t guardLength =
      static_cast<size_t>(payload[0]) | (static_cast<size_t>(payload[1]) << 8);
  // The subtraction cannot underflow because the payload was just checked to hold at least two
  // bytes.
  if (payload.size() - 2 < guardLength) {
    return std::nullopt;
  }
  std::span<const uint8_t> guard = payload.subspan(2, guardLength);
  std::span<const uint8_t> accessUnit = payload.subspan(2 + guardLength);
  if (accessUnit.empty()) {
    return std::nullopt;
  }
  // A guard block that does not decode leaves guardState empty, but the frame is still returned.
  frame.guardState = decodeDemoGuardState(guard.data(), guard.size());
  frame.accessUnit.assign(accessUnit.begin(), accessUnit.end());
  return frame;
}

Bytes makeH264FrameMessage(bool isKeyFrame, std::span<const uint8_t> accessUnit) {
  Bytes out;
  out.reserve(kHeaderSize + accessUnit.size());
  appendHeader(out, isKeyFrame ? kH264FlagKeyFrame : 0x00);
  out.insert(out.end(), accessUnit.begin(), accessUnit.end());
  return out;
}

std::optional<Bytes> makeH264ServerFrameMessage(bool isKeyFrame,
                                                std::span<const uint8_t> accessUnit,
                                                std::optional<std::string_view> guardJson) {
  if (!guardJson) {
    return makeH264FrameMessage(isKeyFrame, accessUnit);
  }
  // Longer JSON cannot be announced by the two length bytes, so the message is refused rather than
  // truncated.
  if (guardJson->size() > kMaxGuardLength) {
    return std::nullopt;
  }
  Bytes out;
  out.reserve(kHeaderSize + 2 + guardJson->size() + accessUnit.size());
  appendHeader(out,
               static_cast<uint8_t>((isKeyFrame ? kH264FlagKeyFrame : 0x00) | kH264FlagGuardBlock));
  out.push_back(static_cast<uint8_t>(guardJson->size() & 0xFF));
  out.push_back(static_cast<uint8_t>(guardJson->size() >> 8));
  out.insert(out.end(), guardJson->begin(), guardJson->end());
  out.insert(out.end(), accessUnit.begin(), accessUnit.end());
  return out;
}

void splitAnnexB(std::span<const uint8_t> data, std::vector<NalUnitView>& units) {
  units.clear();
  const size_t size = data.size();
  // Start of the unit being collected (just behind its start code), or npos before the first.
  size_t unitStart = SIZE_MAX;
  auto closeUnit = [&](size_t end) {
    if (unitStart == SIZE_MAX) {
      return;
    }
    // Trailing zeros are trimmed, so the leading zero of a 4-byte start code (00 00 00 01) never
    // stays on the end of the unit before it.
    while (end > unitStart && data[end - 1] == 0x00) {
      --end;
    }
    if (end > unitStart) {
      units.push_back(NalUnitView{data.subspan(unitStart, end - unitStart)});
    }
  };

  size_t i = 0;
  while (size - i >= 3) {
    const uint8_t third = data[i + 2];
    // A third byte above 1 rules out start codes at i, i+1 and i+2, since each of those windows
    // would need that byte to be 0 or 1, so three bytes are skipped.
    if (third > 1) {
      i += 3;
    } else if (third == 0) {
      i += 1;
    } else if (data[i] == 0 && data[i + 1] == 0) {
      closeUnit(i);
      i += 3;
      unitStart = i;
    } else {
      i += 1;
    }
  }
  // The last unit runs to the end of the data, minus any trailing zeros.
  closeUnit(size);
}

std::vector<NalUnitView> splitAnnexB(std::span<const uint8_t> accessUnit) {
  std::vector<NalUnitView> units;
  splitAnnexB(accessUnit, units);
  return units;
}

}  // namespace vorlane
