/*
 * Checks the project's own text and number helpers. It covers trimming and line-break detection
 * that know Unicode white space, UTF-8 validation, number parsing and formatting that ignore the C
 * locale, and ISO 8601 parsing and formatting. Each test runs a table of inputs through one helper
 * and prints the input on failure.
 */
#include <gtest/gtest.h>

#include <clocale>
#include <cmath>
#include <string>

#include "platform/base/numbers.h"
#include "platform/base/strings.h"
#include "platform/base/time_format.h"

namespace vorlane {
namespace {

TEST(StringsTest, TrimsAsciiAndUnicodeWhiteSpaceAndLineBreaks) {
  struct Case {
    std::string input, output;
  };
  // The space-like characters are trimmed along with ASCII white space. A stray invalid byte stays
  // whole.
  const Case cases[] = {
      {"  a b  ", "a b"},
      {"\t\r\n x \n", "x"},
      {"\u00a0\u2028value\u3000\u0085", "value"},
      {"\u2003", ""},
      {"", ""},
      {"é", "é"},
      // Invalid UTF-8 is kept, never cut in the middle.
      {" \xff ", "\xff"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(trimmed(c.input), c.output) << c.input;
  }
  // Text that trims to nothing and a missing value both give nullopt.
  EXPECT_EQ(nonEmptyTrimmed(std::string_view(" \n ")), std::nullopt);
  EXPECT_EQ(nonEmptyTrimmed(std::nullopt), std::nullopt);
  EXPECT_EQ(nonEmptyTrimmed(std::string_view(" v ")), "v");
}

TEST(StringsTest, FindsEveryKindOfLineBreak) {
  for (std::string text : {"a\nb", "a\rb", "a\u2028b", "a\u2029b", "a\u0085b"}) {
    EXPECT_TRUE(containsLineBreak(text)) << text;
  }
  // A tab and a no-break space are white space but not line breaks.
  for (std::string text : {"a b", "a\tb", "a\u00a0b", ""}) {
    EXPECT_FALSE(containsLineBreak(text)) << text;
  }
}

TEST(StringsTest, Utf8Validation) {
  EXPECT_TRUE(isValidUtf8("plain ascii"));
  EXPECT_TRUE(isValidUtf8("\u20ac \U0001F600"));
  EXPECT_FALSE(isValidUtf8("\xc3"));              // truncated
  EXPECT_FALSE(isValidUtf8("\xc0\xaf"));          // overlong
  EXPECT_FALSE(isValidUtf8("\xed\xa0\x80"));      // surrogate
  EXPECT_FALSE(isValidUtf8("\xf4\x90\x80\x80"));  // beyond U+10FFFF
}

TEST(NumbersTest, ParsesWholeTextsOnlyAndIgnoresTheProcessLocale) {
  // A decimal comma locale must not change what the project reads or writes.
  const std::string saved = std::setlocale(LC_NUMERIC, nullptr);
  // If the locale cannot be set, the test is skipped before anything changes. setlocale's returned
  // pointer may be overwritten by later calls, so the saved name is copied into a string.
  if (std::setlocale(LC_NUMERIC, "de_DE.UTF-8") == nullptr) {
    GTEST_SKIP() << "the de_DE.UTF-8 locale is not generated (script/setup makes it)";
  }
  struct Case {
    std::string text;
    std::optional<double> value;
  };
  // Only whole texts parse. Any surrounding space, a comma decimal, a lone sign or two signs give
  // nullopt, while an exponent is accepted.
  const Case cases[] = {
      {"12", 12.0},          {"-4.5", -4.5},        {"+5", 5.0},           {"1e3", 1000.0},
      {"0.25", 0.25},        {"", std::nullopt},    {"12 ", std::nullopt}, {" 12", std::nullopt},
      {"1,5", std::nullopt}, {"abc", std::nullopt}, {"+-1", std::nullopt}, {"+", std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(parseDouble(c.text), c.value) << c.text;
  }
  ASSERT_TRUE(parseDouble("nan").has_value());
  EXPECT_TRUE(std::isnan(*parseDouble("nan")));
  EXPECT_EQ(formatDouble(0.5), "0.5");
  EXPECT_EQ(formatFixed(2.345, 1), "2.3");
  EXPECT_EQ(formatFixed(1500.4, 0), "1500");
  // The largest int64 parses, and one more overflows to nullopt instead of wrapping.
  EXPECT_EQ(parseInt64("9223372036854775807"), INT64_MAX);
  EXPECT_EQ(parseInt64("9223372036854775808"), std::nullopt);
  EXPECT_EQ(parseInt64("-12"), -12);
  EXPECT_EQ(parseInt64("1.0"), std::nullopt);
  std::setlocale(LC_NUMERIC, saved.c_str());
}

TEST(NumbersTest, IntegersAndDoublesShareTheSignRules) {
  struct Case {
    std::string text;
    std::optional<int64_t> integer;
    std::optional<double> real;
  };
  // Both parsers allow exactly one leading sign that is directly followed by digits.
  const Case cases[] = {
      {"+5", 5, 5.0},
      {"-5", -5, -5.0},
      {"+-1", std::nullopt, std::nullopt},
      {"++1", std::nullopt, std::nullopt},
      {"-+1", std::nullopt, std::nullopt},
      {"+", std::nullopt, std::nullopt},
      {"-", std::nullopt, std::nullopt},
      {"+ 1", std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(parseInt64(c.text), c.integer) << c.text;
    EXPECT_EQ(parseDouble(c.text), c.real) << c.text;
  }
}

TEST(TimeFormatTest, FormatsAndParsesIso8601) {
  // 1,700,000,000,123 ms after the epoch; the last three digits become the ".123" part.
  const WallTime time{std::chrono::milliseconds(1'700'000'000'123)};
  EXPECT_EQ(formatIso8601Millis(time), "2023-11-14T22:13:20.123Z");
  EXPECT_EQ(parseIso8601("2023-11-14T22:13:20.123Z"), time);
  // The same instant written with a +01:00 offset parses to the same time.
  EXPECT_EQ(parseIso8601("2023-11-14T23:13:20.123+01:00"), time);
  EXPECT_EQ(parseIso8601("2023-11-14T22:13:20Z"), WallTime(std::chrono::seconds(1'700'000'000)));
  // An impossible day, a space instead of T, or a missing zone is rejected.
  EXPECT_EQ(parseIso8601("2023-02-30T00:00:00Z"), std::nullopt);
  EXPECT_EQ(parseIso8601("2023-11-14 22:13:20Z"), std::nullopt);
  EXPECT_EQ(parseIso8601("2023-11-14T22:13:20"), std::nullopt);
  EXPECT_EQ(formatCompactStamp(time), "20231114-221320");
  // Before 1970 the milliseconds stay positive.
  EXPECT_EQ(formatIso8601Millis(WallTime(std::chrono::milliseconds(-1))),
            "1969-12-31T23:59:59.999Z");
}

}  // namespace
}  // namespace vorlane
