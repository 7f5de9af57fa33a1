#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

namespace vorlane {

// The SHA-256 digest of a server's leaf certificate (DER), which a connection must match.
using CertificatePin = std::array<uint8_t, 32>;

// Reads a pin written as 64 hexadecimal digits (either case), optionally separated by colons
// ("AB:cd:..."): every ":" is removed first, then exactly 64 digits must remain. None otherwise.
std::optional<CertificatePin> parseCertificatePin(std::string_view text);

}  // namespace vorlane
