/*
 * Parses a colon-tolerant hexadecimal pin into its 32 bytes, pairing digits two at a time after
 * stripping every colon.
 */
#include "app/core/config/certificate_pin.h"

#include <string>

namespace vorlane {

namespace {

// Maps one hexadecimal digit of either case to 0..15; any other character, colon included, gives
// none.
std::optional<uint8_t> hexValue(char c) {
  if (c >= '0' && c <= '9') {
    return static_cast<uint8_t>(c - '0');
  }
  if (c >= 'a' && c <= 'f') {
    return static_cast<uint8_t>(c - 'a' + 10);
  }
  if (c >= 'A' && c <= 'F') {
    return static_cast<uint8_t>(c - 'A' + 10);
  }
  return std::nullopt;
}

}  // namespace

std::optional<CertificatePin> parseCertificatePin(std::string_view text) {
  std::string digits;
  digits.reserve(text.size());
  for (const char c : text) {
    if (c != ':') {
      digits.push_back(c);
    }
  }
  CertificatePin pin{};
  // Colons may stand anywhere and in any number, since all were dropped above; 63 or 65 digits
  // give none.
  if (digits.size() != pin.size() * 2) {
    return std::nullopt;
  }
  for (size_t i = 0; i < pin.size(); ++i) {
    const auto high = hexValue(digits[2 * i]);
    const auto low = hexValue(digits[2 * i + 1]);
    if (!high || !low) {
      return std::nullopt;
    }
    // The first digit of a pair is the high nibble: "aB" gives 0xAB, 171.
    pin[i] = static_cast<uint8_t>((*high << 4) | *low);
  }
  return pin;
}

}  // namespace vorlane
