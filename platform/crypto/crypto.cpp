/*
 * Supplies secure random bytes from OpenSSL, builds version 4 UUIDs from them, hashes with
 * SHA-256, and encodes bytes as hex or Base64. randomUuid depends on secureRandomBytes and
 * hexEncoded, and both Base64 forms share one encoder that takes the alphabet and padding choice
 * as arguments.
 */
#include "platform/crypto/crypto.h"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include "platform/base/fatal.h"

namespace vorlane::crypto {

Bytes secureRandomBytes(size_t count) {
  Bytes bytes(count);
  // A zero count returns an empty vector without calling the generator.
  if (count > 0 && RAND_bytes(bytes.data(), static_cast<int>(count)) != 1) {
    fatal("the secure random generator failed");
  }
  return bytes;
}

std::string randomUuid() {
  Bytes bytes = secureRandomBytes(16);
  // Keeps the low nibble and sets the high nibble to 4 (the version), e.g. 0xA7 becomes 0x47.
  bytes[6] = static_cast<uint8_t>((bytes[6] & 0x0F) | 0x40);
  // Sets the top two bits to 10 (the variant), e.g. 0xFF becomes 0xBF.
  bytes[8] = static_cast<uint8_t>((bytes[8] & 0x3F) | 0x80);
  // The 32 upper-case hex digits are then cut 8-4-4-4-12 and joined with dashes.
  const std::string hex = hexEncoded(bytes.data(), bytes.size(), /*uppercase=*/true);
  return hex.substr(0, 8) + "-" + hex.substr(8, 4) + "-" + hex.substr(12, 4) + "-" +
         hex.substr(16, 4) + "-" + hex.substr(20);
}

std::array<uint8_t, 32> sha256(std::string_view data) {
  std::array<uint8_t, 32> digest{};
  unsigned int length = 0;
  // The length written back is not used, since a SHA-256 digest is always 32 bytes.
  EVP_Digest(data.data(), data.size(), digest.data(), &length, EVP_sha256(), nullptr);
  return digest;
}

std::string hexEncoded(const uint8_t* data, size_t size, bool uppercase) {
  const char* digits = uppercase ? "0123456789ABCDEF" : "0123456789abcdef";
  std::string text;
  text.reserve(size * 2);
  for (size_t i = 0; i < size; ++i) {
    // High nibble first, so 0x3C gives "3c".
    text.push_back(digits[data[i] >> 4]);
    text.push_back(digits[data[i] & 0x0F]);
  }
  return text;
}

namespace {

std::string base64WithAlphabet(const uint8_t* data, size_t size, const char* alphabet, bool pad) {
  std::string text;
  // Exact size when padding, e.g. 4 bytes reserve 8 characters; the unpadded form uses at most
  // that.
  text.reserve((size + 2) / 3 * 4);
  size_t i = 0;
  // Handles whole 3-byte groups; each becomes a 24-bit chunk read as four 6-bit alphabet indices.
  for (; i + 2 < size; i += 3) {
    const uint32_t chunk = (data[i] << 16) | (data[i + 1] << 8) | data[i + 2];
    text.push_back(alphabet[(chunk >> 18) & 63]);
    text.push_back(alphabet[(chunk >> 12) & 63]);
    text.push_back(alphabet[(chunk >> 6) & 63]);
    text.push_back(alphabet[chunk & 63]);
  }
  // One or two bytes remain. One byte "M" (0x4D) gives indices 19 and 16, "TQ", plus "==" when
  // padded; two bytes give three characters plus one "=".
  if (i < size) {
    uint32_t chunk = data[i] << 16;
    if (i + 1 < size) {
      chunk |= data[i + 1] << 8;
    }
    text.push_back(alphabet[(chunk >> 18) & 63]);
    text.push_back(alphabet[(chunk >> 12) & 63]);
    if (i + 1 < size) {
      text.push_back(alphabet[(chunk >> 6) & 63]);
    } else if (pad) {
      text.push_back('=');
    }
    if (pad) {
      text.push_back('=');
    }
  }
  return text;
}

}  // namespace

std::string base64UrlEncoded(const uint8_t* data, size_t size) {
  return base64WithAlphabet(
      data, size, "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_", false);
}

std::string base64Encoded(const uint8_t* data, size_t size) {
  return base64WithAlphabet(
      data, size, "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/", true);
}

}  // namespace vorlane::crypto
