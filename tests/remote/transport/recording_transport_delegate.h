/*
 * Turns each transport delegate callback into a TransportEvent value appended to a public list, so
 * tests can count events and compare them by kind and content.
 */
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "app/remote/transport/modal_websocket_transport.h"

namespace vorlane {

// One delegate call of a transport, as a value.
struct TransportEvent {
  // Only the fields for the event's kind are filled in: text for text, data for data, code and
  // reason for close, error for fail; the rest keep their defaults.
  enum class Kind { open, text, data, close, fail };
  explicit TransportEvent(Kind eventKind) : kind(eventKind) {}
  Kind kind;
  std::string text;
  Bytes data;
  int code = 0;
  std::optional<std::string> reason;
  std::optional<ModalTransportError> error;
};

class RecordingTransportDelegate final : public ModalWebSocketTransportDelegate {
 public:
  void transportDidOpen(ModalWebSocketTransporting&) override {
    add(TransportEvent(TransportEvent::Kind::open));
  }
  void transportDidReceiveText(ModalWebSocketTransporting&, const std::string& text) override {
    TransportEvent event{TransportEvent::Kind::text};
    event.text = text;
    add(std::move(event));
  }
  void transportDidReceiveData(ModalWebSocketTransporting&, const SharedBytes& data) override {
    TransportEvent event{TransportEvent::Kind::data};
    // The shared buffer is copied, so the record stays valid whatever the transport later does
    // with its buffer.
    event.data = *data;
    add(std::move(event));
  }
  void transportDidClose(ModalWebSocketTransporting&, int code,
                         const std::optional<std::string>& reason) override {
    TransportEvent event{TransportEvent::Kind::close};
    event.code = code;
    event.reason = reason;
    add(std::move(event));
  }
  void transportDidFail(ModalWebSocketTransporting&, const ModalTransportError& error) override {
    TransportEvent event{TransportEvent::Kind::fail};
    event.error = error;
    add(std::move(event));
  }

  // Public so tests can read the events and clear them between cases.
  std::vector<TransportEvent> events;
  // Counts close and fail events, so a test can check that pings or the owner's own close add
  // none.
  size_t terminalCount() const {
    size_t count = 0;
    for (const auto& event : events) {
      count += event.kind == TransportEvent::Kind::close || event.kind == TransportEvent::Kind::fail
                   ? 1
                   : 0;
    }
    return count;
  }

 private:
  void add(TransportEvent event) { events.push_back(std::move(event)); }
};

}  // namespace vorlane
