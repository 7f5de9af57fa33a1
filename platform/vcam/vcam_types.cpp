/*
 * Turns a VcamError into a number for logs and an English sentence. Both switch on the kind. A
 * kind with no case falls through: status() then returns systemCode, and description() gives only
 * the detail.
 */
#include "platform/vcam/vcam_types.h"

#include <cstring>

namespace vorlane::vcam {

// Each non-system kind maps to a fixed code from -1001 to -1007. `system` passes the stored
// negative error number through unchanged.
int32_t VcamError::status() const {
  // Project codes sit far below the error numbers (-1 … -133) so the two never meet in a log.
  switch (kind) {
    case VcamErrorKind::queueFull:
      return -1001;
    case VcamErrorKind::notStreaming:
      return -1002;
    case VcamErrorKind::noSuchObject:
      return -1003;
    case VcamErrorKind::timedOut:
      return -1004;
    case VcamErrorKind::refused:
      return -1005;
    case VcamErrorKind::invalidFrame:
      return -1006;
    case VcamErrorKind::disconnected:
      return -1007;
    case VcamErrorKind::system:
      return systemCode;
  }
  // Reached only for a kind value outside the enumerators, such as one cast from an integer.
  // Errors built with of() carry a systemCode of 0.
  return systemCode;
}

std::string VcamError::description() const {
  std::string text;
  switch (kind) {
    case VcamErrorKind::queueFull:
      text = "The stream's queue is full.";
      break;
    case VcamErrorKind::notStreaming:
      text = "The stream is not running.";
      break;
    case VcamErrorKind::noSuchObject:
      text = "The virtual camera's device or stream is not there.";
      break;
    case VcamErrorKind::timedOut:
      text = "The media server did not answer in time.";
      break;
    case VcamErrorKind::refused:
      text = "The media server refused the stream.";
      break;
    case VcamErrorKind::invalidFrame:
      text = "The frame does not match the stream's format.";
      break;
    case VcamErrorKind::disconnected:
      text = "The media server (PipeWire) is not reachable.";
      break;
    case VcamErrorKind::system:
      // systemCode holds a negative error number, so it is negated for strerror: a code of -N is
      // looked up as N.
      text = "The media server reported an error (" + std::to_string(systemCode) + ": " +
             std::string(std::strerror(-systemCode)) + ").";
      break;
  }
  // A detail follows the sentence after one space; an empty detail adds nothing.
  if (!detail.empty()) {
    text += " " + detail;
  }
  return text;
}

}  // namespace vorlane::vcam
