/*
 * Decodes a render-server guard-state JSON block into a DemoGuardState, attaches it to or reads it
 * from a PixelBuffer's shared guardState pointer, and turns it into the amber badge text and
 * picture. Decoding refuses oversized or too deeply nested input before any parsing, parses
 * without exceptions, and then treats each key on its own terms, so a bad "trust" or "why" is
 * dropped while a bad "hold" fails the whole state. renderGuardLabel chains guardLabelTextStyle,
 * measureText and guardBadgeGeometry before drawing, so a badge whose pixel size comes out zero is
 * never drawn.
 */
#include "app/capture/frames/guard_state.h"

#include <cmath>
#include <nlohmann/json.hpp>
#include <string_view>

#include "platform/base/json_scan.h"

namespace vorlane {

namespace {

// Anything other than an object holding both numeric keys gives no trust rather than a failure;
// for example {"upper": 0.9} alone, or an "upper" given as a string, yields nullopt.
std::optional<DemoGuardState::Trust> decodeTrust(const nlohmann::json& value) {
  if (!value.is_object()) {
    return std::nullopt;
  }
  const auto upper = value.find("upper");
  const auto lower = value.find("lower");
  if (upper == value.end() || lower == value.end() || !upper->is_number() || !lower->is_number()) {
    return std::nullopt;
  }
  return DemoGuardState::Trust{upper->get<double>(), lower->get<double>()};
}

}  // namespace

std::optional<DemoGuardState> decodeDemoGuardState(const uint8_t* data, size_t size) {
  // The size and depth limits are checked on the raw bytes, so the parser never sees a block above
  // 65535 bytes or nested more than 16 levels.
  if (data == nullptr || size == 0 || size > kMaxGuardStateJsonSize ||
      !jsonNestingWithin(std::string_view(reinterpret_cast<const char*>(data), size),
                         kMaxGuardStateJsonDepth)) {
    return std::nullopt;
  }
  // With exceptions disabled, malformed JSON comes back as a discarded value instead of throwing,
  // and the next check turns it into a failure.
  const nlohmann::json document =
      nlohmann::json::parse(data, data + size, /*cb=*/nullptr, /*allow_exceptions=*/false);
  if (document.is_discarded() || !document.is_object()) {
    return std::nullopt;
  }
  DemoGuardState state;
  // A null "hold" is handled like an absent one and leaves state.hold at its default; only a
  // non-Boolean, non-null value fails.
  if (const auto hold = document.find("hold"); hold != document.end() && !hold->is_null()) {
    if (!hold->is_boolean()) {
      return std::nullopt;
    }
    state.hold = hold->get<bool>();
  }
  if (const auto trust = document.find("trust"); trust != document.end()) {
    state.trust = decodeTrust(*trust);
  }
  // A "why" that is not an array is skipped; one non-string element clears everything gathered so
  // far, so ["blink", 3] gives an empty list, not ["blink"].
  if (const auto why = document.find("why"); why != document.end() && why->is_array()) {
    std::vector<std::string> reasons;
    reasons.reserve(why->size());
    for (const auto& reason : *why) {
      if (!reason.is_string()) {
        reasons.clear();
        break;
      }
      reasons.push_back(reason.get<std::string>());
    }
    state.why = std::move(reasons);
  }
  return state;
}

void attachGuardState(const std::optional<DemoGuardState>& state, PixelBuffer& buffer) {
  if (state) {
    // Each attach makes a new shared copy, so the buffer never aliases the caller's optional.
    buffer.guardState = std::make_shared<const DemoGuardState>(*state);
  } else {
    buffer.guardState.reset();
  }
}

std::optional<DemoGuardState> attachedGuardState(const PixelBuffer& buffer) {
  if (buffer.guardState == nullptr) {
    return std::nullopt;
  }
  return *buffer.guardState;
}

// Exactly 0.8 is not weak; upper 0.5 and lower 0.6 with no reasons gives "HOLD глаза+рот ·
// возврат", and without trust the head is just "HOLD".
std::string guardLabel(const DemoGuardState& state) {
  std::string head = "HOLD";
  std::string reasons;
  if (state.trust) {
    if (state.trust->upper < 0.8) {
      reasons = "глаза";
    }
    if (state.trust->lower < 0.8) {
      reasons += reasons.empty() ? "рот" : "+рот";
    }
  }
  if (!reasons.empty()) {
    head += " " + reasons;
  }
  std::string tail;
  for (size_t i = 0; i < state.why.size(); ++i) {
    if (i > 0) {
      tail += ", ";
    }
    tail += state.why[i];
  }
  if (state.why.empty()) {
    tail = "возврат";
  }
  return head + " · " + tail;
}

TextColor guardOverlayColor() {
  return kGuardOverlayColor;
}

TextStyle guardLabelTextStyle() {
  TextStyle style;
  style.family = "DejaVu Sans";
  style.size = 11;
  style.weight = FontWeight::semibold;
  style.color = TextColor{0, 0, 0, 1};
  return style;
}

GuardBadgeGeometry guardBadgeGeometry(double textWidth, double textHeight, double scale) {
  GuardBadgeGeometry geometry;
  geometry.scale = scale >= 1 ? scale : 1;  // also catches NaN
  // Negative sizes clamp to 0, so a badge is at least 8 × 4 points; text of 40.3 × 13 points at
  // scale 2 gives 49 × 17 points and 98 × 34 pixels.
  geometry.pointWidth = std::ceil(std::max(textWidth, 0.0)) + 8;
  geometry.pointHeight = std::ceil(std::max(textHeight, 0.0)) + 4;
  const double pixelWidth = std::trunc(geometry.pointWidth * geometry.scale);
  const double pixelHeight = std::trunc(geometry.pointHeight * geometry.scale);
  // Out-of-range sizes give 0, which no picture can have.
  geometry.pixelWidth = pixelWidth <= 16384 ? static_cast<int>(pixelWidth) : 0;
  geometry.pixelHeight = pixelHeight <= 16384 ? static_cast<int>(pixelHeight) : 0;
  return geometry;
}

std::optional<GuardLabelImage> renderGuardLabel(std::string_view text, double scale) {
  const TextStyle style = guardLabelTextStyle();
  const TextMetrics metrics = measureText(text, style);
  const GuardBadgeGeometry geometry =
      guardBadgeGeometry(metrics.advanceWidth, metrics.lineHeight, scale);
  if (geometry.pixelWidth <= 0 || geometry.pixelHeight <= 0) {
    return std::nullopt;
  }
  auto pixels = PixelBuffer::create(geometry.pixelWidth, geometry.pixelHeight);
  TextDrawing drawing;
  drawing.background = kGuardOverlayColor;
  drawing.horizontal = HorizontalPlacement::atX;
  drawing.vertical = VerticalPlacement::topAtY;
  drawing.x = 4;
  // The text's box sits 2 points above the badge's bottom edge, like text drawn at (4, 2) in
  // bottom-up coordinates.
  drawing.y = geometry.pointHeight - 2 - metrics.lineHeight;
  drawing.scale = geometry.scale;
  // A failed drawing is reported the same way as a zero-sized badge, as no image.
  if (!drawText(*pixels, text, style, drawing)) {
    return std::nullopt;
  }
  return GuardLabelImage{std::move(pixels), geometry.pointWidth, geometry.pointHeight};
}

}  // namespace vorlane
