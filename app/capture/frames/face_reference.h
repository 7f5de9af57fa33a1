#pragma once

#include <utility>

#include "platform/base/bytes.h"

namespace vorlane {

// The face photo: a JPEG of the output size, or one H.264 key frame (an Annex B access unit with
// its parameter sets). Taken by the capture service, sent first by a Proxy session.
struct FaceReference {
  enum class Kind { jpeg, h264 };
  Kind kind = Kind::jpeg;
  SharedBytes data;

  static FaceReference jpeg(SharedBytes data) { return {Kind::jpeg, std::move(data)}; }
  static FaceReference h264(SharedBytes data) { return {Kind::h264, std::move(data)}; }
};

}  // namespace vorlane
