/*
 * Tests the H.264 frame message format: a 4-byte "H264" magic, a flags byte, an optional guard
 * block and the access unit. In the flags byte, 0x01 marks a key frame, 0x02 announces the guard
 * block and other bits are ignored. The guard block is a 16-bit little-endian length followed by
 * JSON. parse() refuses messages that are truncated or have no access-unit byte, but keeps the
 * frame when only the guard JSON is unusable. The builders are checked against the parser, and a
 * second part tests splitAnnexB and the NAL type taken from the header byte.
 */
#include "app/capture/h264/h264_frame_message.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

namespace vorlane {
namespace {

Bytes concat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& part : parts) {
    out.insert(out.end(), part.begin(), part.end());
  }
  return out;
}

Bytes magic() {
  return Bytes(h264FrameMagic.begin(), h264FrameMagic.end());
}

// Writes the length low byte first; for example, a 300-byte JSON gives the length bytes 0x2C 0x01,
// followed by the JSON itself.
Bytes guardBlock(const std::string& json) {
  // Sized once and filled in place (GCC 12 misreads an insert after a two-byte vector at -O2).
  Bytes out(2 + json.size());
  out[0] = static_cast<uint8_t>(json.size() & 0xFF);
  out[1] = static_cast<uint8_t>(json.size() >> 8);
  std::copy(json.begin(), json.end(), out.begin() + 2);
  return out;
}

struct ParseCase {
  const char* name;
  Bytes message;
  std::optional<H264Frame> expected;
};

// The state the "valid guard state" JSON and the round-trip test must both parse to.
const DemoGuardState kHoldState{true, DemoGuardState::Trust{0.5, 0.9}, {"blink"}};

// The cases show: at least one access-unit byte is required, 0xFD decodes as a key frame with no
// guard (bit 0x02 clear), an empty or non-JSON guard only loses the guard state, and length bytes
// 0x01 0x01 mean 257.
std::vector<ParseCase> parseCases() {
  const Bytes au = {0, 0, 0, 1, 0x65, 0x88};
  return {
      {"empty", {}, std::nullopt},
      {"five bytes: magic and flags only", concat({magic(), {0x01}}), std::nullopt},
      {"six bytes: a one-byte access unit", concat({magic(), {0x00, 0x42}}),
       H264Frame{false, {0x42}, std::nullopt}},
      {"wrong magic", concat({bytesOf("H265"), {0x01}, au}), std::nullopt},
      {"lower-case magic", concat({bytesOf("h264"), {0x01}, au}), std::nullopt},
      {"key frame without guard", concat({magic(), {0x01}, au}), H264Frame{true, au, std::nullopt}},
      {"unknown flag bits are ignored", concat({magic(), {0xFD}, au}),
       H264Frame{true, au, std::nullopt}},
      {"unknown flag bits beside the guard bit", concat({magic(), {0x82}, guardBlock(""), au}),
       H264Frame{false, au, std::nullopt}},
      {"guard length 0 with one access-unit byte", concat({magic(), {0x03, 0x00, 0x00, 0x09}}),
       H264Frame{true, {0x09}, std::nullopt}},
      {"guard length 0 and nothing behind it", concat({magic(), {0x03, 0x00, 0x00}}), std::nullopt},
      {"guard flag with one length byte", concat({magic(), {0x02, 0x00}}), std::nullopt},
      {"guard length beyond the payload", concat({magic(), {0x02, 0x10, 0x00}, bytesOf("{}")}),
       std::nullopt},
      {"guard fills the payload exactly, no access unit",
       concat({magic(), {0x02}, guardBlock("{\"hold\":true}")}), std::nullopt},
      {"guard length read low byte first",
       concat({magic(), {0x02, 0x01, 0x01}, Bytes(257, ' '), au}),
       H264Frame{false, au, std::nullopt}},
      {"valid guard state",
       concat({magic(),
               {0x03},
               guardBlock(R"({"hold":true,"trust":{"upper":0.5,"lower":0.9},"why":["blink"]})"),
               au}),
       H264Frame{true, au, kHoldState}},
      {"guard that is not JSON only loses the guard state",
       concat({magic(), {0x02}, guardBlock("{not json"), au}), H264Frame{false, au, std::nullopt}},
      {"guard whose hold is not a Boolean is dropped",
       concat({magic(), {0x02}, guardBlock(R"({"hold":"yes"})"), au}),
       H264Frame{false, au, std::nullopt}},
  };
}

TEST(H264FrameMessageTest, ParsesServerMessages) {
  for (const auto& c : parseCases()) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(H264Frame::parse(c.message), c.expected);
  }
}

// Every prefix of a guarded message is parsed from a buffer of exactly its length.
TEST(H264FrameMessageTest, EveryTruncationOfAGuardedMessageStaysInBounds) {
  const Bytes au = {0, 0, 0, 1, 0x41, 0x9A, 0x00, 0x11};
  const Bytes full = *makeH264ServerFrameMessage(false, au, std::string(R"({"hold":false})"));
  // Cut-short copies in exactly sized buffers, so a read past the end shows under ASan.
  for (size_t length = 0; length < full.size(); ++length) {
    SCOPED_TRACE(length);
    const Bytes cut(full.begin(), full.begin() + static_cast<std::ptrdiff_t>(length));
    const auto frame = H264Frame::parse(cut);
    // Magic 4 + flags 1 + length 2 + the 14 bytes of {"hold":false} = 21. The 8-byte access unit
    // makes the full message 29, so lengths 22 to 28 parse with 1 to 7 access-unit bytes, and 21
    // or less fails.
    const size_t guardEnd = 4 + 1 + 2 + 14;
    if (length > guardEnd) {
      ASSERT_TRUE(frame.has_value());
      EXPECT_EQ(frame->accessUnit.size(), length - guardEnd);
    } else {
      EXPECT_FALSE(frame.has_value());
    }
  }
}

TEST(H264FrameMessageTest, ClientMessageIsMagicFlagsAndAccessUnit) {
  const Bytes au = {0, 0, 0, 1, 0x67, 0x42, 0, 0, 0, 1, 0x68, 0xCE};
  // A client message has no guard block: just the magic, 0x01 or 0x00, and the access unit.
  EXPECT_EQ(makeH264FrameMessage(true, au), concat({bytesOf("H264"), {0x01}, au}));
  EXPECT_EQ(makeH264FrameMessage(false, au), concat({bytesOf("H264"), {0x00}, au}));
}

TEST(H264FrameMessageTest, ServerMessagesRoundTripThroughTheParser) {
  const Bytes au = {0, 0, 1, 0x65, 0x10, 0x20};
  const std::string json = R"({"hold":true,"trust":{"upper":0.5,"lower":0.9},"why":["blink"]})";
  const auto guarded = makeH264ServerFrameMessage(true, au, json);
  ASSERT_TRUE(guarded.has_value());
  EXPECT_EQ(H264Frame::parse(*guarded), (H264Frame{true, au, kHoldState}));

  const auto plain = makeH264ServerFrameMessage(false, au, std::nullopt);
  ASSERT_TRUE(plain.has_value());
  // Without JSON, the server builder produces exactly the client message.
  EXPECT_EQ(*plain, makeH264FrameMessage(false, au));

  // A length field of 16 bits cannot announce more.
  EXPECT_FALSE(makeH264ServerFrameMessage(true, au, std::string(65536, ' ')).has_value());
  const auto largest = makeH264ServerFrameMessage(true, au, std::string(65535, ' '));
  ASSERT_TRUE(largest.has_value());
  const auto parsed = H264Frame::parse(*largest);
  ASSERT_TRUE(parsed.has_value());
  EXPECT_EQ(parsed->accessUnit, au);
}

struct SplitCase {
  const char* name;
  Bytes data;
  std::vector<Bytes> expected;
};

// Both 3- and 4-byte start codes split units. Bytes before the first start code are ignored,
// trailing zeros are trimmed, and units that are empty or only zeros are dropped.
TEST(AnnexBSplitTest, SplitsAtStartCodes) {
  const std::vector<SplitCase> cases = {
      {"empty", {}, {}},
      {"no start code", {0x65, 0x88, 0x00, 0x01}, {}},
      {"too short for a start code", {0x00, 0x01}, {}},
      {"start code alone", {0x00, 0x00, 0x01}, {}},
      {"four-byte start codes",
       {0, 0, 0, 1, 0x67, 0x42, 0, 0, 0, 1, 0x68, 0xCE},
       {{0x67, 0x42}, {0x68, 0xCE}}},
      {"three-byte start codes",
       {0, 0, 1, 0x67, 0x42, 0, 0, 1, 0x68, 0xCE},
       {{0x67, 0x42}, {0x68, 0xCE}}},
      {"mixed start codes",
       {0, 0, 0, 1, 0x06, 0x05, 0, 0, 1, 0x65, 0x88, 0x84},
       {{0x06, 0x05}, {0x65, 0x88, 0x84}}},
      {"bytes before the first start code are ignored",
       {0x12, 0x34, 0, 0, 1, 0x41, 0x9A},
       {{0x41, 0x9A}}},
      {"trailing zero bytes are removed",
       {0, 0, 0, 1, 0x41, 0x9A, 0x00, 0x00, 0x00},
       {{0x41, 0x9A}}},
      {"zero run inside a unit is kept",
       {0, 0, 1, 0x41, 0x00, 0x00, 0x03, 0x01},
       {{0x41, 0x00, 0x00, 0x03, 0x01}}},
      {"empty units between start codes are dropped",
       {0, 0, 1, 0, 0, 1, 0, 0, 0, 1, 0x09, 0xF0},
       {{0x09, 0xF0}}},
      {"unit that is only zeros is dropped", {0, 0, 1, 0x00, 0x00}, {}},
      {"start code at the very end", {0, 0, 1, 0x65, 0x11, 0, 0, 1}, {{0x65, 0x11}}},
      {"01 without two zeros before it is data",
       {0, 0, 1, 0x65, 0x00, 0x01, 0x02},
       {{0x65, 0x00, 0x01, 0x02}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<Bytes> units;
    for (const NalUnitView& unit : splitAnnexB(c.data)) {
      units.emplace_back(unit.bytes.begin(), unit.bytes.end());
    }
    EXPECT_EQ(units, c.expected);
  }
}

// In the first unit, 0x67 0x7F 0x7F plus the 0x55 filler gives 3 + filler bytes. The leading 00 of
// the following 4-byte start code does not count as part of the unit.
TEST(AnnexBSplitTest, FindsStartCodesAtEveryAlignment) {
  // Start codes at every offset behind a run of non-zero filler, so each branch of the scan
  // (skip by 3, skip by 1, match) meets them.
  for (size_t filler = 0; filler < 8; ++filler) {
    SCOPED_TRACE(filler);
    Bytes data(filler, 0x7F);
    data.insert(data.end(), {0, 0, 1, 0x67, 0x7F, 0x7F});
    data.insert(data.end(), filler, 0x55);
    data.insert(data.end(), {0, 0, 0, 1, 0x68, 0x11});
    const auto units = splitAnnexB(data);
    ASSERT_EQ(units.size(), 2u);
    EXPECT_EQ(units[0].type(), 7);
    EXPECT_EQ(units[0].bytes.size(), 3 + filler);
    EXPECT_EQ(units[1].type(), 8);
    EXPECT_EQ(units[1].bytes.size(), 2u);
  }
}

// 0x65 gives 5, 0x27 gives 7 and 0xE8 gives 8: the three high bits of the header byte are ignored.
TEST(AnnexBSplitTest, NalTypeIsTheLowFiveBits) {
  const Bytes data = {0, 0, 1, 0x65, 0x01, 0, 0, 1, 0x27, 0x02, 0, 0, 1, 0xE8, 0x03};
  std::vector<int> types;
  for (const auto& unit : splitAnnexB(data)) {
    types.push_back(unit.type());
  }
  EXPECT_THAT(types, ::testing::ElementsAre(5, 7, 8));
}

}  // namespace
}  // namespace vorlane
