#pragma once

#include <cstdint>
#include <memory>
#include <string_view>
#include <vector>

namespace vorlane {

using Bytes = std::vector<uint8_t>;
// Payloads that cross queues are shared and immutable.
using SharedBytes = std::shared_ptr<const Bytes>;

inline Bytes bytesOf(std::string_view text) {
  return Bytes(text.begin(), text.end());
}

inline std::string_view textOf(const Bytes& bytes) {
  return std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

}  // namespace vorlane
