// A Proxy session's heartbeat watchdog, its 5-second stream statistics, and the failures it
// derives from the transport's close and failure events.

#include <algorithm>
#include <cmath>

#include "app/core/logging/log_center.h"
#include "app/remote/proxy/proxy_remote_session.h"
#include "platform/base/numbers.h"

namespace vorlane {

namespace {

std::string formatTiming(const std::optional<double>& ms) {
  return ms ? formatFixed(*ms, 1) : "n/a";
}

// The element at min(n − 1, ⌊n × p⌋) of the sorted gaps, without decimals; "-" without gaps.
std::string percentile(const std::vector<double>& sorted, double p) {
  if (sorted.empty()) {
    return "-";
  }
  const size_t n = sorted.size();
  const auto index = std::min(n - 1, static_cast<size_t>(std::floor(static_cast<double>(n) * p)));
  return formatFixed(sorted[index], 0);
}

double secondsBetween(MonotonicTime from, MonotonicTime to) {
  return std::chrono::duration<double>(to - from).count();
}

}  // namespace

// Only received messages count as activity (pongs do not): a server that answers pings but has
// stopped talking is dead for the stream.
void ProxyRemoteSession::heartbeatTick() {
  // The connect phase is bounded by the transport's own connect timeout.
  if (wasStopped_ || state_ == State::connecting) {
    return;
  }
  const double silence = secondsBetween(lastServerActivityAt_, now());
  double threshold = 2 * pingInterval_;
  if (state_ == State::selectingVideo) {
    // Loading a proxy video can take the server as long as a connection may take.
    threshold = std::max(threshold, connectTimeout_);
  }
  if (!(silence > threshold)) {
    return;
  }
  LogMetadata metadata = hostMetadata();
  metadata["stale_seconds"] = formatFixed(silence, 1);
  metadata["threshold_seconds"] = formatFixed(threshold, 1);
  log(LogLevel::warning, LogCategory::proxy,
      "server heartbeat stale; surfacing failure to reconnect", true, std::move(metadata));
  // One stale report per session; the owner tears the session down.
  heartbeatWatchdogTimer_.stop();
  fail("Proxy server unresponsive (no heartbeat)", ProxyFailureClass::retryable);
}

void ProxyRemoteSession::statsTick() {
  if (state_ != State::streaming) {
    return;
  }
  const uint64_t sent = counters_.sentFrameCount - lastStats_.sentFrameCount;
  const uint64_t completed = counters_.completedSendCount - lastStats_.completedSendCount;
  const uint64_t failed = counters_.failedSendCount - lastStats_.failedSendCount;
  const uint64_t received = counters_.receivedFrameCount - lastStats_.receivedFrameCount;
  const double completionMs = counters_.sendCompletionTotalMs - lastStats_.sendCompletionTotalMs;
  lastStats_ = counters_;

  // An idle window is not logged; the guard counters and the gaps carry over.
  if (sent == 0 && received == 0 && counters_.inFlightSendCount == 0) {
    return;
  }
  const double averageCompletionMs =
      completed > 0 ? completionMs / static_cast<double>(completed) : 0;
  sortedGapsMs_.assign(arrivalGapsMs_.begin(), arrivalGapsMs_.end());
  std::sort(sortedGapsMs_.begin(), sortedGapsMs_.end());
  arrivalGapsMs_.clear();

  const auto countGaps = [this](auto predicate) {
    return formatUInt(static_cast<uint64_t>(
        std::count_if(sortedGapsMs_.begin(), sortedGapsMs_.end(), predicate)));
  };
  LogMetadata metadata;
  metadata["round_trip_ms"] = formatTiming(frameTimings_.roundTripMs);
  metadata["server_ms"] = formatTiming(frameTimings_.serverMs);
  metadata["client_mediapipe_ms"] = formatTiming(frameTimings_.clientMediaPipeMs);
  metadata["sent_per_5s"] = formatUInt(sent);
  metadata["send_completed_per_5s"] = formatUInt(completed);
  metadata["send_failed_per_5s"] = formatUInt(failed);
  metadata["send_inflight"] = formatUInt(counters_.inFlightSendCount);
  metadata["avg_send_completion_ms"] = formatFixed(averageCompletionMs, 1);
  metadata["max_send_completion_ms"] = formatFixed(counters_.sendCompletionMaxMs, 1);
  metadata["received_per_5s"] = formatUInt(received);
  metadata["sent_total"] = formatUInt(counters_.sentFrameCount);
  metadata["send_completed_total"] = formatUInt(counters_.completedSendCount);
  metadata["send_failed_total"] = formatUInt(counters_.failedSendCount);
  metadata["received_total"] = formatUInt(counters_.receivedFrameCount);
  metadata["gap_ms_p50"] = percentile(sortedGapsMs_, 0.5);
  metadata["gap_ms_p90"] = percentile(sortedGapsMs_, 0.9);
  metadata["gap_ms_max"] = percentile(sortedGapsMs_, 1.0);
  metadata["gaps_over_50ms"] = countGaps([](double gap) { return gap > 50; });
  metadata["gaps_over_100ms"] = countGaps([](double gap) { return gap > 100; });
  metadata["gaps_under_10ms"] = countGaps([](double gap) { return gap < 10; });
  if (guardInfoFrames_ > 0) {
    metadata["guard_hold_per_5s"] = formatInt(guardHoldFrames_) + "/" + formatInt(guardInfoFrames_);
  }
  log(LogLevel::info, LogCategory::proxy, "stream stats", false, std::move(metadata));
  guardInfoFrames_ = 0;
  guardHoldFrames_ = 0;

  // Frames go up and nothing comes back: warn in the second such window, once until frames
  // arrive again. A stall alone never fails the session.
  if (sent > 0 && received == 0) {
    oneWayStallTicks_ += 1;
    if (oneWayStallTicks_ >= 2 && !oneWayStallWarned_) {
      oneWayStallWarned_ = true;
      LogMetadata stall = hostMetadata();
      stall["stall_windows"] = formatInt(oneWayStallTicks_);
      stall["stale_seconds"] =
          formatInt(static_cast<int64_t>(secondsBetween(lastServerActivityAt_, now())));
      stall["sent_since_open"] = formatUInt(counters_.sentFrameCount);
      stall["received_since_open"] = formatUInt(counters_.receivedFrameCount);
      log(LogLevel::warning, LogCategory::proxy,
          "one-way stall: client→server OK, server→client silent", false, std::move(stall));
    }
  } else if (received > 0) {
    if (oneWayStallWarned_) {
      LogMetadata cleared = hostMetadata();
      cleared["received_per_5s"] = formatUInt(received);
      log(LogLevel::notice, LogCategory::proxy, "one-way stall cleared", false, std::move(cleared));
    }
    oneWayStallTicks_ = 0;
    oneWayStallWarned_ = false;
  }
}

void ProxyRemoteSession::handleClose(int code, const std::optional<std::string>& reason) {
  // Logged even after stop().
  LogMetadata metadata = hostMetadata();
  metadata["code"] = formatInt(code);
  metadata["reason"] = reason ? *reason : "-";
  metadata["frames_sent"] = formatUInt(counters_.sentFrameCount);
  metadata["send_completed"] = formatUInt(counters_.completedSendCount);
  metadata["send_failed"] = formatUInt(counters_.failedSendCount);
  metadata["send_inflight"] = formatUInt(counters_.inFlightSendCount);
  metadata["frames_received"] = formatUInt(counters_.receivedFrameCount);
  log(LogLevel::notice, LogCategory::proxy, "websocket closed", false, std::move(metadata));
  if (wasStopped_) {
    return;
  }
  const ProxyCloseFailure failure = proxyCloseFailure(code, reason);
  fail(failure.message, failure.failureClass);
}

void ProxyRemoteSession::handleTransportFailure(const ModalTransportError& error) {
  if (wasStopped_) {
    return;
  }
  // The old engine's endpoint answers 404 or 410 once it has been retired.
  if (const auto refused = error.handshakeRefused();
      isOldProxy_ && refused && (refused->statusCode == 404 || refused->statusCode == 410)) {
    fail("Old proxy gone. Settings → Advanced → Proxy engine: H.264 + TCP",
         ProxyFailureClass::fatal);
    return;
  }
  const std::string description = error.description();
  LogMetadata metadata = hostMetadata();
  metadata["error"] = description;
  log(LogLevel::error, LogCategory::proxy, "transport failed", false, std::move(metadata));
  fail("Proxy transport failed: " + description, ProxyFailureClass::retryable);
}

}  // namespace vorlane
