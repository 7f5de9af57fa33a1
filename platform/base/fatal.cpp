/*
 * Both functions print one line starting "vorlane fatal:" to stderr and flush it, so the line is
 * out before abort ends the process; fatalCheck adds the file, line and condition text.
 */
#include "platform/base/fatal.h"

#include <cstdio>
#include <cstdlib>

namespace vorlane {

void fatal(std::string_view message) {
  std::fprintf(stderr, "vorlane fatal: %.*s\n", static_cast<int>(message.size()), message.data());
  std::fflush(stderr);
  std::abort();
}

void fatalCheck(const char* condition, std::string_view message, const char* file, int line) {
  std::fprintf(stderr, "vorlane fatal: %s:%d: check failed: %s: %.*s\n", file, line, condition,
               static_cast<int>(message.size()), message.data());
  std::fflush(stderr);
  std::abort();
}

}  // namespace vorlane
