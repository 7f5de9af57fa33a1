#pragma once

#include <cstdint>

#include "platform/base/bytes.h"

namespace vorlane {

// The remote mode a session (and a mode toggle) belongs to.
enum class RemoteMode {
  pro,
  loop,
};

// How the runtime engine holds its current remote session. Every operation returns at once; the
// work runs on the session's callback queue (the engine's queue).
class RemoteSession {
 public:
  virtual ~RemoteSession() = default;

  virtual RemoteMode mode() const = 0;
  virtual void start() = 0;
  // Ends the session for good.
  virtual void stop() = 0;
  // The newest camera JPEG (without frame header).
  virtual void sendJPEG(SharedBytes jpeg) = 0;
  // The quality byte of later "JPG1" headers.
  virtual void setFrameQuality(uint8_t quality) = 0;
};

}  // namespace vorlane
