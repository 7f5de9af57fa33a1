/*
 * Installs canned server behaviours on a FakeRenderServer by setting its open and message
 * handlers. Each install copies the script into a shared const object that the handlers capture.
 * It also creates a small map keyed by connection index, so several connections keep separate
 * state. The proxy script answers JSON requests by their "type" and turns each client binary frame
 * into an optional echo and an optional rendered frame. The loop script waits for the first binary
 * message and then plays out one whole loop.
 */
#include "tests/fakes/render_server/render_server_scripts.h"

#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>

#include "tests/fakes/render_server/render_server_messages.h"

namespace vorlane::testing {

namespace {

// Binary messages, text that fails to parse and JSON that is not an object all give nullopt, and
// the caller then ignores the message.
std::optional<nlohmann::json> parseObject(const RecordedMessage& message) {
  if (message.binary) {
    return std::nullopt;
  }
  // With allow_exceptions false, bad text yields a discarded value instead of throwing on the
  // server thread.
  auto json = nlohmann::json::parse(message.text(), nullptr, false);
  if (json.is_discarded() || !json.is_object()) {
    return std::nullopt;
  }
  return json;
}

std::string typeOf(const nlohmann::json& json) {
  const auto type = json.find("type");
  // A missing or non-string "type" gives an empty string, which matches none of the handled types.
  return type != json.end() && type->is_string() ? type->get<std::string>() : std::string();
}

void schedulePings(ServerConnection& connection, Duration interval) {
  // Each firing sends one ping and schedules the next, so pings repeat at the interval for as long
  // as the connection lasts.
  connection.after(interval, [interval](ServerConnection& again) {
    again.sendText(render_server::serverPing());
    schedulePings(again, interval);
  });
}

}  // namespace

void installProxyServerScript(FakeRenderServer& server, ProxyServerScript script) {
  auto shared = std::make_shared<const ProxyServerScript>(std::move(script));
  // Per connection: the mark waiting for the next binary frame. Handlers all run on the
  // server's thread; the lock only keeps the map sound if that ever changes.
  auto marks = std::make_shared<std::pair<std::mutex, std::map<size_t, uint64_t>>>();

  server.setOpenHandler([shared](ServerConnection& connection) {
    if (shared->serverPingInterval) {
      schedulePings(connection, *shared->serverPingInterval);
    }
  });
  server.setMessageHandler(
      [shared, marks](ServerConnection& connection, const RecordedMessage& message) {
        if (message.binary) {
          std::optional<uint64_t> mark;
          {
            std::lock_guard lock(marks->first);
            // The first binary frame after a mark consumes it; erasing the mark means one
            // "frame_echo" per "frame_mark".
            if (auto found = marks->second.find(connection.index()); found != marks->second.end()) {
              mark = found->second;
              marks->second.erase(found);
            }
          }
          // The echo goes out before the rendered frame, and only when frameEchoServerMs is set;
          // without it the mark is still consumed.
          if (mark && shared->frameEchoServerMs) {
            connection.sendText(render_server::frameEcho(*mark, *shared->frameEchoServerMs));
          }
          if (shared->renderFrame) {
            if (auto frame = shared->renderFrame(message)) {
              connection.sendBinary(std::move(*frame));
            }
          }
          return;
        }
        const auto json = parseObject(message);
        if (!json) {
          return;
        }
        const std::string type = typeOf(*json);
        if (type == "init") {
          connection.sendText(render_server::initOk(shared->userID, shared->videos,
                                                    shared->clientMediaPipe, shared->frameEcho,
                                                    shared->h264));
        } else if (type == "select_video") {
          const auto idValue = json->find("video_id");
          // A missing or non-integer video_id falls back to 0.
          const int64_t id =
              idValue != json->end() && idValue->is_number_integer() ? idValue->get<int64_t>() : 0;
          ModalVideoSummary video = render_server::sampleVideo(id);
          // A listed video with the same id replaces the sample entry; when ids repeat, the last
          // match wins.
          for (const auto& listed : shared->videos) {
            if (listed.id == id) {
              video = listed;
            }
          }
          if (shared->sendsVideoLoading) {
            connection.sendText(render_server::videoLoading(id));
          }
          connection.sendText(render_server::selectVideoOk(video));
          if (shared->sendsPipelineReady) {
            connection.sendText(render_server::pipelineReady());
          }
        } else if (type == "frame_mark") {
          const auto idValue = json->find("id");
          if (idValue != json->end() && idValue->is_number_unsigned()) {
            std::lock_guard lock(marks->first);
            // A newer mark overwrites one that no binary frame has used yet.
            marks->second[connection.index()] = idValue->get<uint64_t>();
          }
        }
      });
}

void installLoopServerScript(FakeRenderServer& server, LoopServerScript script) {
  auto shared = std::make_shared<const LoopServerScript>(std::move(script));
  auto started = std::make_shared<std::pair<std::mutex, std::map<size_t, bool>>>();
  // Replaces any earlier open handler, such as the proxy script's ping scheduling.
  server.setOpenHandler([](ServerConnection&) {});
  server.setMessageHandler(
      [shared, started](ServerConnection& connection, const RecordedMessage& message) {
        if (!message.binary) {
          return;
        }
        {
          std::lock_guard lock(started->first);
          // Only the first binary message on each connection starts the loop; later ones are
          // ignored.
          if (started->second[connection.index()]) {
            return;
          }
          started->second[connection.index()] = true;
        }
        if (shared->sendsSourceReady) {
          connection.sendText(render_server::sourceReady(shared->sourceReadyDetail));
        }
        connection.sendText(render_server::loopStarted(shared->totalFrames, shared->fps));
        // A totalFrames of zero or less sends no frames, but both text messages still go out.
        for (int64_t frame = 0; frame < shared->totalFrames; ++frame) {
          connection.sendBinary(render_server::jpegFrame(shared->frameJPEG, shared->frameQuality));
        }
        connection.sendText(render_server::loopComplete(shared->totalFrames));
        if (shared->closeAfterCompleteCode) {
          // The close carries an empty reason.
          connection.close(*shared->closeAfterCompleteCode);
        }
      });
}

}  // namespace vorlane::testing
