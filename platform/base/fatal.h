#pragma once

#include <string_view>

namespace vorlane {

// Prints the message to stderr and aborts. For broken invariants only, never for outside input.
[[noreturn]] void fatal(std::string_view message);

[[noreturn]] void fatalCheck(const char* condition, std::string_view message, const char* file,
                             int line);

}  // namespace vorlane

// An always-on invariant check (kept in release builds and tests).
#define VORLANE_CHECK(condition, message)                               \
  do {                                                                  \
    if (!(condition)) {                                                 \
      ::vorlane::fatalCheck(#condition, (message), __FILE__, __LINE__); \
    }                                                                   \
  } while (false)
