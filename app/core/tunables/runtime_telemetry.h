#pragma once

#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vorlane {

// The numbers that tune the render-server connections. Each is looked up the first time any
// thread reads it (environment, then the bundle's Info values, then the user defaults, else the
// built-in default) and stays fixed for the life of the process.
class RuntimeTelemetry {
 public:
  RuntimeTelemetry() = delete;

  static constexpr std::string_view kWebSocketConnectTimeoutKey =
      "VORLANE_WS_CONNECT_TIMEOUT_SECONDS";
  static constexpr std::string_view kWebSocketPingIntervalKey = "VORLANE_WS_PING_INTERVAL_SECONDS";
  static constexpr std::string_view kReconnectMaxDelayKey =
      "VORLANE_WS_RECONNECT_MAX_DELAY_SECONDS";
  static constexpr std::string_view kReconnectBackoffFactorKey =
      "VORLANE_WS_RECONNECT_BACKOFF_FACTOR";
  static constexpr std::string_view kContainerStickyCooldownKey =
      "VORLANE_CONTAINER_STICKY_COOLDOWN_SECONDS";
  static constexpr std::string_view kBusySoftRetryIntervalKey = "VORLANE_BUSY_SOFT_RETRY_SECONDS";

  // Seconds (default 300, minimum 5).
  static double webSocketConnectTimeout();
  // Seconds (default 30, minimum 1).
  static double webSocketPingInterval();
  // Seconds (default 30, minimum 3).
  static double reconnectMaxDelay();
  // A factor (default 2, minimum 1).
  static double reconnectBackoffFactor();
  // Seconds (default 60, minimum 0).
  static double containerStickyCooldown();
  // Seconds (default 30, minimum 1).
  static double busySoftRetryInterval();

  // The largest value a tunable takes; larger values (and +infinity) are lowered to it so that
  // every value converts safely to a timer duration.
  static constexpr double kMaximumValue = 1'000'000;

  // Where a lookup reads. Each function answers for one key.
  struct Sources {
    // The environment variable's value, when set.
    std::function<std::optional<std::string>(std::string_view key)> environment;
    // The bundle's Info value, when present.
    std::function<std::optional<nlohmann::json>(std::string_view key)> info;
    // The user default read as a number, when any value is stored under the key.
    std::function<std::optional<double>(std::string_view key)> defaults;
  };

  // The process environment, the application bundle and the standard user defaults.
  static Sources liveSources();

  // Tries each key in order against environment, Info values, then user defaults; the first
  // value found is raised to `minimum` (not-a-number gives the minimum); without one, the default.
  static double tunable(const std::vector<std::string_view>& keys, double defaultValue,
                        double minimum, const Sources& sources);
  static double tunable(const std::vector<std::string_view>& keys, double defaultValue,
                        double minimum);
};

}  // namespace vorlane
