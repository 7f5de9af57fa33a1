#include "platform/base/json_scan.h"

#include <gtest/gtest.h>

#include <string>

namespace vorlane {
namespace {

TEST(JsonScanTest, CountsNestingOutsideStringsOnly) {
  struct Case {
    std::string text;
    int limit;
    bool within;
  };
  const Case cases[] = {
      {"", 0, true},
      {"42", 0, true},
      {"{}", 0, false},
      {"{}", 1, true},
      {R"({"a":[1,{"b":[]}]})", 4, true},
      {R"({"a":[1,{"b":[]}]})", 3, false},
      // Siblings do not add up: depth falls again at each closing bracket.
      {"[[],[],[],[]]", 2, true},
      // Brackets inside strings, also after escaped quotes and backslashes, do not count.
      {R"(["[[[[", "{{{{"])", 1, true},
      {R"(["\"[[[[", "a\\"])", 1, true},
      {R"(["a\\", [[]]])", 2, false},
      {std::string(200, '[') + std::string(200, ']'), 199, false},
      {std::string(200, '[') + std::string(200, ']'), 200, true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(jsonNestingWithin(c.text, c.limit), c.within) << c.text << " limit " << c.limit;
  }
}

}  // namespace
}  // namespace vorlane
