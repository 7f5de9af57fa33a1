#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/base/bytes.h"

namespace vorlane::crypto {

// Bytes from the system's secure random generator (OpenSSL RAND_bytes). Aborts when the
// generator fails, since no caller can go on safely without randomness.
Bytes secureRandomBytes(size_t count);

// A random (version 4) UUID in upper-case canonical form, "E621E1F8-C36C-495A-93FC-0C247A3E6E5F".
std::string randomUuid();

std::array<uint8_t, 32> sha256(std::string_view data);
std::string hexEncoded(const uint8_t* data, size_t size, bool uppercase = false);
// Base64 with the URL-safe alphabet and no padding (RFC 4648 section 5).
std::string base64UrlEncoded(const uint8_t* data, size_t size);
std::string base64Encoded(const uint8_t* data, size_t size);

}  // namespace vorlane::crypto
