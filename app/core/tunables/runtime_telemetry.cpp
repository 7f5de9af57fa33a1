/*
 * Resolves the connection tunables from up to three sources and holds each between a floor and a
 * fixed ceiling. tunable() walks the keys in order and, for each key, asks the environment, then
 * the bundle's Info value, then the user defaults; the first source that yields a number wins and
 * goes through bounded(). liveSources() wires those lookups to the running process, while tests
 * can pass their own Sources. Each named accessor keeps its result in a function-local static, so
 * later changes to any source are not seen.
 */
#include "app/core/tunables/runtime_telemetry.h"

#include <locale.h>
#include <stdlib.h>

#include <cstdlib>

#include "platform/base/strings.h"
#include "platform/bundle/bundle.h"
#include "platform/defaults/user_defaults.h"

namespace vorlane {

namespace {

// Trimmed, then parsed whole with the C library's conversion in the C locale (the UI toolkit may
// have changed LC_NUMERIC). Unlike std::from_chars it takes hexadecimal forms and gives +-infinity
// or 0 for magnitudes out of range instead of refusing them.
std::optional<double> parsedText(std::string_view text) {
  // Created on the first call and kept for the process; if newlocale fails the handle stays zero
  // and every text lookup then reads as absent.
  static const locale_t cLocale = newlocale(LC_ALL_MASK, "C", locale_t(0));
  const std::string value = trimmed(text);
  // c_str() ends at the first NUL, so text holding one would be parsed only in part; it is refused
  // instead.
  if (value.empty() || value.find('\0') != std::string::npos || cLocale == locale_t(0)) {
    return std::nullopt;
  }
  char* end = nullptr;
  const double number = strtod_l(value.c_str(), &end, cLocale);
  // The whole trimmed text must be consumed: "2.5" gives 2.5, while "2.5s" stops at the "s" and
  // gives none.
  if (end != value.c_str() + value.size()) {
    return std::nullopt;
  }
  return number;
}

std::optional<double> fromEnvironment(const RuntimeTelemetry::Sources& sources,
                                      std::string_view key) {
  if (!sources.environment) {
    return std::nullopt;
  }
  auto text = sources.environment(key);
  return text ? parsedText(*text) : std::nullopt;
}

std::optional<double> fromInfo(const RuntimeTelemetry::Sources& sources, std::string_view key) {
  if (!sources.info) {
    return std::nullopt;
  }
  auto value = sources.info(key);
  if (!value) {
    return std::nullopt;
  }
  // A boolean counts as 1 or 0; arrays, objects and null give none, so the lookup moves on to the
  // user defaults.
  if (value->is_boolean()) {
    return value->get<bool>() ? 1.0 : 0.0;
  }
  if (value->is_number()) {
    return value->get<double>();
  }
  if (value->is_string()) {
    return parsedText(value->get<std::string>());
  }
  return std::nullopt;
}

std::optional<double> fromDefaults(const RuntimeTelemetry::Sources& sources, std::string_view key) {
  if (!sources.defaults) {
    return std::nullopt;
  }
  auto value = sources.defaults(key);
  // A stored 0 counts as absent (it is also what an unreadable value reads as).
  if (!value || *value == 0) {
    return std::nullopt;
  }
  return value;
}

// Examples with minimum 1: 0.5 gives 1, 2e6 gives 1,000,000, +infinity gives 1,000,000 and
// -infinity gives 1.
double bounded(double value, double minimum) {
  // Written so that not-a-number gives the minimum.
  double result = minimum <= value ? value : minimum;
  if (result > RuntimeTelemetry::kMaximumValue) {
    result = RuntimeTelemetry::kMaximumValue;
  }
  return result;
}

}  // namespace

RuntimeTelemetry::Sources RuntimeTelemetry::liveSources() {
  Sources sources;
  sources.environment = [](std::string_view key) -> std::optional<std::string> {
    const char* value = std::getenv(std::string(key).c_str());
    if (value == nullptr) {
      return std::nullopt;
    }
    return std::string(value);
  };
  sources.info = [](std::string_view key) { return bundle::infoValue(key); };
  sources.defaults = [](std::string_view key) -> std::optional<double> {
    UserDefaults& defaults = UserDefaults::standard();
    const std::string name(key);
    // Checking for a stored object first keeps an absent key apart from a stored number.
    if (!defaults.object(name)) {
      return std::nullopt;
    }
    return defaults.doubleValue(name);
  };
  return sources;
}

double RuntimeTelemetry::tunable(const std::vector<std::string_view>& keys, double defaultValue,
                                 double minimum, const Sources& sources) {
  // Every source of one key is tried before the next key. A found value is bounded, but the
  // default is returned as given: with a floor of 1, an environment value "0.2" gives 1, and no
  // value anywhere gives the default.
  for (std::string_view key : keys) {
    if (auto value = fromEnvironment(sources, key)) {
      return bounded(*value, minimum);
    }
    if (auto value = fromInfo(sources, key)) {
      return bounded(*value, minimum);
    }
    if (auto value = fromDefaults(sources, key)) {
      return bounded(*value, minimum);
    }
  }
  return defaultValue;
}

double RuntimeTelemetry::tunable(const std::vector<std::string_view>& keys, double defaultValue,
                                 double minimum) {
  return tunable(keys, defaultValue, minimum, liveSources());
}

double RuntimeTelemetry::webSocketConnectTimeout() {
  static const double value = tunable({kWebSocketConnectTimeoutKey}, 300, 5);
  return value;
}

double RuntimeTelemetry::webSocketPingInterval() {
  static const double value = tunable({kWebSocketPingIntervalKey}, 30, 1);
  return value;
}

double RuntimeTelemetry::reconnectMaxDelay() {
  static const double value = tunable({kReconnectMaxDelayKey}, 30, 3);
  return value;
}

double RuntimeTelemetry::reconnectBackoffFactor() {
  static const double value = tunable({kReconnectBackoffFactorKey}, 2, 1);
  return value;
}

double RuntimeTelemetry::containerStickyCooldown() {
  // With a floor of 0, any negative value found becomes 0.
  static const double value = tunable({kContainerStickyCooldownKey}, 60, 0);
  return value;
}

double RuntimeTelemetry::busySoftRetryInterval() {
  static const double value = tunable({kBusySoftRetryIntervalKey}, 30, 1);
  return value;
}

}  // namespace vorlane
