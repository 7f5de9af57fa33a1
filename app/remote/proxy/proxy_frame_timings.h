#pragma once

#include <optional>

namespace vorlane {

// The latency figures of the current Proxy session, in milliseconds; each absent until measured.
struct ProxyFrameTimings {
  // From sending a marked frame to receiving the first rendered frame after its echo.
  std::optional<double> roundTripMs;
  // The server's own processing time, as its echo reports it.
  std::optional<double> serverMs;
  // Client-side face-landmark extraction, smoothed.
  std::optional<double> clientMediaPipeMs;

  bool operator==(const ProxyFrameTimings&) const = default;
};

}  // namespace vorlane
