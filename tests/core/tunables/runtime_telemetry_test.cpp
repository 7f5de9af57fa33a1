/*
 * Tests RuntimeTelemetry::tunable, which tries each key in turn and, for each key, looks in the
 * environment, then info, then the user defaults, falling back to the built-in value. The result
 * is raised to the minimum and capped at kMaximumValue. FakeSources serves the three sources from
 * in-memory maps, so each case sees only what it sets. A parameterised table covers parsing and
 * clamping, and separate tests cover key order, independence from the process locale, and the
 * process-wide accessors that keep their first read.
 */
#include "app/core/tunables/runtime_telemetry.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <clocale>
#include <cmath>
#include <map>

#include "platform/defaults/user_defaults.h"

namespace vorlane {
namespace {

// Sources over plain maps. `defaults` mimics the user defaults: any stored value is read as a
// number with the defaults' own conversion.
struct FakeSources {
  // std::less<> is transparent, so find works with a string_view key without building a
  // std::string.
  std::map<std::string, std::string, std::less<>> environment;
  std::map<std::string, nlohmann::json, std::less<>> info;
  UserDefaults defaults{std::nullopt};

  // The lambdas capture this, so the returned Sources must not outlive the FakeSources. They read
  // the maps at lookup time, so entries added after this call are still seen.
  RuntimeTelemetry::Sources sources() {
    RuntimeTelemetry::Sources result;
    result.environment = [this](std::string_view key) -> std::optional<std::string> {
      auto found = environment.find(key);
      if (found == environment.end()) {
        return std::nullopt;
      }
      return found->second;
    };
    result.info = [this](std::string_view key) -> std::optional<nlohmann::json> {
      auto found = info.find(key);
      if (found == info.end()) {
        return std::nullopt;
      }
      return found->second;
    };
    // Returns none only when nothing is stored under the key. Otherwise doubleValue converts the
    // value, so a non-numeric string reads as 0.
    result.defaults = [this](std::string_view key) -> std::optional<double> {
      const std::string name(key);
      if (!defaults.object(name)) {
        return std::nullopt;
      }
      return defaults.doubleValue(name);
    };
    return result;
  }
};

// Short aliases for the table rows.
constexpr std::string_view kTimeout = RuntimeTelemetry::kWebSocketConnectTimeoutKey;
constexpr std::string_view kCooldown = RuntimeTelemetry::kContainerStickyCooldownKey;
constexpr std::string_view kBusy = RuntimeTelemetry::kBusySoftRetryIntervalKey;
constexpr double kCap = RuntimeTelemetry::kMaximumValue;

// name becomes the GoogleTest parameter name, so it must be unique and made only of letters,
// digits and underscores. An empty optional means that source does not hold the key.
struct LookupCase {
  const char* name;
  std::string_view key;
  double defaultValue;
  double minimum;
  std::optional<std::string> environment;
  std::optional<nlohmann::json> info;
  std::optional<nlohmann::json> userDefault;
  double expected;  // NaN never expected
};

class TunableLookupTest : public ::testing::TestWithParam<LookupCase> {};

// Each value is placed under the case's key only, so only the source that was set can answer.
TEST_P(TunableLookupTest, ResolvesLikeTheTable) {
  const LookupCase& c = GetParam();
  FakeSources fake;
  if (c.environment) {
    fake.environment.emplace(std::string(c.key), *c.environment);
  }
  if (c.info) {
    fake.info.emplace(std::string(c.key), *c.info);
  }
  if (c.userDefault) {
    fake.defaults.set(std::string(c.key), *c.userDefault);
  }
  EXPECT_EQ(RuntimeTelemetry::tunable({c.key}, c.defaultValue, c.minimum, fake.sources()),
            c.expected);
}

// A rejected value passes to the next source, not straight to the default: "abc" with info 40
// gives 40. Text must parse completely after trimming Unicode spaces, so "12s" and "12,5" are
// rejected. Info booleans count as 1 and 0, and other JSON types are skipped. A defaults value of
// 0 is ignored even when the minimum is 0, whereas an environment "0" is taken. NaN and -inf give
// the minimum, +inf and overflow give the cap, and underflow gives 0.
INSTANTIATE_TEST_SUITE_P(
    Cases, TunableLookupTest,
    ::testing::Values(
        LookupCase{"NothingSetGivesDefault", kTimeout, 300, 5, {}, {}, {}, 300},
        LookupCase{"EnvTrimmed", kTimeout, 300, 5, " \t12\n ", {}, {}, 12},
        LookupCase{"EnvUnicodeSpacesTrimmed", kTimeout, 300, 5, "\u00a012.5\u2028", {}, {}, 12.5},
        LookupCase{"EnvBelowMinimumRaised", kTimeout, 300, 5, "2", {}, {}, 5},
        LookupCase{"EnvLettersIgnoredInfoDecides", kTimeout, 300, 5, "abc", 40, 50, 40},
        LookupCase{"EnvLettersIgnoredDefaultsDecide", kTimeout, 300, 5, "abc", {}, 50, 50},
        LookupCase{"EnvLettersIgnoredBuiltInDecides", kTimeout, 300, 5, "abc", {}, {}, 300},
        LookupCase{"EnvTrailingJunkIgnored", kTimeout, 300, 5, "12s", {}, {}, 300},
        LookupCase{"EnvEmptyIgnored", kTimeout, 300, 5, "  ", {}, 50, 50},
        LookupCase{"EnvCommaDecimalIgnored", kTimeout, 300, 5, "12,5", {}, {}, 300},
        LookupCase{"EnvBeatsInfoAndDefaults", kTimeout, 300, 5, "7", 40, 50, 7},
        LookupCase{"InfoBeatsDefaults", kTimeout, 300, 5, {}, 40, 50, 40},
        LookupCase{"InfoStringTrimmedAndParsed", kTimeout, 300, 5, {}, " 41.5 ", 50, 41.5},
        LookupCase{"InfoUnparsableStringIgnored", kTimeout, 300, 5, {}, "soon", 50, 50},
        LookupCase{
            "InfoOtherTypeIgnored", kTimeout, 300, 5, {}, nlohmann::json::array({9}), 50, 50},
        LookupCase{"InfoTrueCountsAsOne", kBusy, 30, 1, {}, true, 50, 1},
        LookupCase{"InfoFalseCountsAsZeroRaised", kBusy, 30, 1, {}, false, 50, 1},
        LookupCase{"InfoBelowMinimumRaised", kTimeout, 300, 5, {}, 1, {}, 5},
        LookupCase{"DefaultsZeroIgnoredEvenAtMinimumZero", kCooldown, 60, 0, {}, {}, 0, 60},
        LookupCase{"EnvZeroTakenAtMinimumZero", kCooldown, 60, 0, "0", {}, {}, 0},
        LookupCase{"DefaultsNegativeRaised", kBusy, 30, 1, {}, {}, -4, 1},
        LookupCase{"DefaultsNumericStringRead", kBusy, 30, 1, {}, {}, "12", 12},
        LookupCase{"DefaultsNonNumericStringReadsAsZeroIgnored", kBusy, 30, 1, {}, {}, "later", 30},
        LookupCase{"DefaultsTrueReadsAsOne", kTimeout, 300, 5, {}, {}, true, 5},
        LookupCase{"EnvNanGivesMinimum", kBusy, 30, 1, "nan", {}, 50, 1},
        LookupCase{"InfoNanStringGivesMinimum", kBusy, 30, 1, {}, "NaN", 50, 1},
        LookupCase{"EnvExponentParsed", kTimeout, 300, 5, "1e2", {}, {}, 100},
        LookupCase{
            "EnvInfinityCapped", kTimeout, 300, 5, "inf", {}, {}, RuntimeTelemetry::kMaximumValue},
        LookupCase{
            "EnvHugeCapped", kTimeout, 300, 5, "1e300", {}, {}, RuntimeTelemetry::kMaximumValue},
        LookupCase{"EnvNegativeInfinityGivesMinimum", kTimeout, 300, 5, "-inf", {}, {}, 5},
        LookupCase{"EnvBeyondDoubleRangeCapped", kTimeout, 300, 5, "1e400", {}, {}, kCap},
        LookupCase{"EnvBelowDoubleRangeReadsAsZero", kCooldown, 60, 0, "1e-400", {}, 50, 0},
        LookupCase{"EnvHexadecimalParsed", kTimeout, 300, 5, "0x1p4", {}, {}, 16},
        LookupCase{"InfoBeyondDoubleRangeCapped", kTimeout, 300, 5, {}, "1e400", 50, kCap}),
    [](const ::testing::TestParamInfo<LookupCase>& info) { return std::string(info.param.name); });

// FIRST comes only from the defaults, yet it beats SECOND from the environment, so key order
// outranks source order. MISSING is absent everywhere, so the lookup moves on to SECOND and reads
// 4.
TEST(TunableLookup, KeysAreTriedInOrderEachThroughAllSources) {
  FakeSources fake;
  fake.defaults.set("FIRST", 9);
  fake.environment.emplace("SECOND", "4");
  EXPECT_EQ(RuntimeTelemetry::tunable({"FIRST", "SECOND"}, 30, 1, fake.sources()), 9);
  EXPECT_EQ(RuntimeTelemetry::tunable({"MISSING", "SECOND"}, 30, 1, fake.sources()), 4);
}

TEST(TunableLookup, ParsingIgnoresTheProcessNumericLocale) {
  // The UI toolkit switches LC_NUMERIC to the user's locale; "12.5" must still read as 12.5.
  const char* previous = std::setlocale(LC_NUMERIC, nullptr);
  const std::string saved = previous ? previous : "C";
  // Tries two locales that use a decimal comma, and skips the test when neither is installed.
  if (std::setlocale(LC_NUMERIC, "de_DE.UTF-8") == nullptr &&
      std::setlocale(LC_NUMERIC, "fr_FR.UTF-8") == nullptr) {
    GTEST_SKIP() << "no locale with a decimal comma is installed";
  }
  FakeSources fake;
  fake.environment.emplace(std::string(kTimeout), "12.5");
  fake.info.emplace(std::string(kBusy), "7.25");
  const double fromEnvironment = RuntimeTelemetry::tunable({kTimeout}, 300, 5, fake.sources());
  const double fromInfo = RuntimeTelemetry::tunable({kBusy}, 30, 1, fake.sources());
  // Restores the locale before checking, so later tests run with the original setting whatever the
  // outcome.
  std::setlocale(LC_NUMERIC, saved.c_str());
  EXPECT_EQ(fromEnvironment, 12.5);
  EXPECT_EQ(fromInfo, 7.25);
}

// The only test that reads the process-wide values: each is fixed at its first read.
TEST(RuntimeTelemetryValues, BuiltInDefaultsAndReadOnce) {
  // The expected numbers are the built-in defaults, so any key already set in the real environment
  // or the standard defaults makes them meaningless. The ping key is left out of the list because
  // the test sets it itself.
  for (std::string_view key :
       {RuntimeTelemetry::kWebSocketConnectTimeoutKey, RuntimeTelemetry::kReconnectMaxDelayKey,
        RuntimeTelemetry::kReconnectBackoffFactorKey, RuntimeTelemetry::kContainerStickyCooldownKey,
        RuntimeTelemetry::kBusySoftRetryIntervalKey}) {
    if (std::getenv(std::string(key).c_str()) != nullptr ||
        UserDefaults::standard().object(std::string(key))) {
      GTEST_SKIP() << key << " is set in this environment";
    }
  }
  // The third argument 1 overwrites any existing value. " 7 " is trimmed to 7 on the first read.
  ASSERT_EQ(setenv(std::string(RuntimeTelemetry::kWebSocketPingIntervalKey).c_str(), " 7 ", 1), 0);

  EXPECT_EQ(RuntimeTelemetry::webSocketConnectTimeout(), 300);
  EXPECT_EQ(RuntimeTelemetry::webSocketPingInterval(), 7);
  EXPECT_EQ(RuntimeTelemetry::reconnectMaxDelay(), 30);
  EXPECT_EQ(RuntimeTelemetry::reconnectBackoffFactor(), 2);
  EXPECT_EQ(RuntimeTelemetry::containerStickyCooldown(), 60);
  EXPECT_EQ(RuntimeTelemetry::busySoftRetryInterval(), 30);

  // New environment values after the first read change nothing, which shows each accessor keeps
  // the value it read first.
  ASSERT_EQ(setenv(std::string(RuntimeTelemetry::kWebSocketPingIntervalKey).c_str(), "9", 1), 0);
  ASSERT_EQ(setenv(std::string(RuntimeTelemetry::kWebSocketConnectTimeoutKey).c_str(), "9", 1), 0);
  EXPECT_EQ(RuntimeTelemetry::webSocketPingInterval(), 7);
  EXPECT_EQ(RuntimeTelemetry::webSocketConnectTimeout(), 300);
  // Removes the variables so they do not leak into other code in the process. The values already
  // read stay fixed.
  unsetenv(std::string(RuntimeTelemetry::kWebSocketPingIntervalKey).c_str());
  unsetenv(std::string(RuntimeTelemetry::kWebSocketConnectTimeoutKey).c_str());
}

}  // namespace
}  // namespace vorlane
