#pragma once

#include <cstdint>
#include <string>

namespace vorlane {

// The JSON text messages the client sends. encode() gives compact JSON with "type" first and
// exactly the listed keys.

// {"type":"init"}: sent once when the Proxy socket opens.
struct ModalInitRequest {
  std::string type = "init";

  std::string encode() const;
  bool operator==(const ModalInitRequest&) const = default;
};

// {"type":"select_video","video_id":<Int>}: chooses the proxy video.
struct ModalSelectVideoRequest {
  std::string type = "select_video";
  int64_t videoID = 0;

  std::string encode() const;
  bool operator==(const ModalSelectVideoRequest&) const = default;
};

// {"type":"frame_mark","id":<UInt64>}: goes ahead of a binary frame whose echo the client times.
struct ModalFrameMarkRequest {
  std::string type = "frame_mark";
  uint64_t id = 0;

  std::string encode() const;
  bool operator==(const ModalFrameMarkRequest&) const = default;
};

}  // namespace vorlane
