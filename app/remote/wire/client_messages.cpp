#include "app/remote/wire/client_messages.h"

#include <nlohmann/json.hpp>

#include "platform/base/numbers.h"

namespace vorlane {

namespace {

// "{"type":<type>" with the type passed through the JSON encoder, so any text stays well-formed.
// (Built by appending: GCC 12 misreads "literal" + string at -O3.)
std::string openObject(const std::string& type) {
  std::string text = "{\"type\":";
  text.append(nlohmann::json(type).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
  return text;
}

}  // namespace

std::string ModalInitRequest::encode() const {
  return openObject(type).append("}");
}

std::string ModalSelectVideoRequest::encode() const {
  return openObject(type).append(",\"video_id\":").append(formatInt(videoID)).append("}");
}

std::string ModalFrameMarkRequest::encode() const {
  return openObject(type).append(",\"id\":").append(formatUInt(id)).append("}");
}

}  // namespace vorlane
