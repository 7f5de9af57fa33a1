/*
 * Stands in for the WebSocket transport: it records each connect, each close code and each send,
 * while the test drives the server side by calling the delegate directly. hasTask_ acts as the
 * connection flag. connect and open set it, and close, serverClose and failWith clear it. While it
 * is clear, sends are dropped without being recorded. Completions of binary sends wait in `sent`
 * until the test calls completeNextSend. The delegate is held weakly, so events aimed at a
 * delegate that is gone are dropped.
 */
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/remote/transport/modal_websocket_transport.h"
#include "platform/base/bytes.h"

namespace vorlane::testing {

// A transport that records what a session sends and lets the test play the server's side. The
// test calls it on the session's queue (the ManualExecutor's thread), as the real transport
// delivers its events there.
class FakeModalTransport final : public ModalWebSocketTransporting {
 public:
  // One message the session sent, in sending order.
  struct Outgoing {
    // Marks which of `text` or `data` the message carries.
    bool binary = false;
    std::string text;
    SharedBytes data;
    // The completion is kept here and runs only from completeNextSend. Text sends carry none.
    ModalSendCompletion completion;
    bool completed = false;
  };

  void setDelegate(std::weak_ptr<ModalWebSocketTransportDelegate> delegate) override {
    // Held weakly, so the fake never keeps a session alive.
    delegate_ = std::move(delegate);
  }
  void connect() override {
    // connect only marks a task. transportDidOpen comes later, when the test calls open().
    ++connectCount;
    hasTask_ = true;
  }
  void close(int code) override {
    // Close codes are recorded in call order, and the delegate is not notified. The tests expect
    // exactly one 1001 after stop.
    closeCodes.push_back(code);
    hasTask_ = false;
  }
  void sendPing(ModalPingCompletion completion) override {
    // Every ping completes at once with a notConnected transport error.
    completion(
        fail(ModalTransportError::transport(ModalWebSocketTransportErrorCode::notConnected)));
  }
  void send(SharedBytes data, ModalSendCompletion completion) override {
    // With no task, the send is neither recorded nor completed.
    if (!hasTask_) {
      return;
    }
    sent.push_back({true, {}, std::move(data), std::move(completion), false});
  }
  void send(std::string text) override {
    if (!hasTask_) {
      return;
    }
    sent.push_back({false, std::move(text), nullptr, nullptr, false});
  }
  bool hasTask() const override { return hasTask_; }

  // The server's side.
  void open() {
    // open also sets the task, so it works even without a prior connect.
    hasTask_ = true;
    if (auto d = delegate_.lock())
      d->transportDidOpen(*this);
  }
  void receiveText(const std::string& text) {
    if (auto d = delegate_.lock())
      d->transportDidReceiveText(*this, text);
  }
  void receiveData(Bytes data) {
    // Wraps the bytes once so the delegate receives shared data, as it would from the real
    // transport.
    const SharedBytes shared = std::make_shared<const Bytes>(std::move(data));
    if (auto d = delegate_.lock())
      d->transportDidReceiveData(*this, shared);
  }
  void serverClose(int code, std::optional<std::string> reason = std::nullopt) {
    // The task is cleared before the delegate hears of the close, so any send it attempts in the
    // callback is dropped.
    hasTask_ = false;
    if (auto d = delegate_.lock())
      d->transportDidClose(*this, code, reason);
  }
  void failWith(const ModalTransportError& error) {
    hasTask_ = false;
    if (auto d = delegate_.lock())
      d->transportDidFail(*this, error);
  }
  // Completes the oldest binary send that has not completed yet. False when there is none.
  bool completeNextSend(std::optional<ModalTransportError> error = std::nullopt) {
    // Scans `sent` in order, so the oldest incomplete binary send is completed first. A nullopt
    // error stands for success.
    for (auto& message : sent) {
      if (message.binary && !message.completed) {
        message.completed = true;
        if (message.completion)
          message.completion(error);
        return true;
      }
    }
    return false;
  }
  size_t completeAllSends() {
    size_t count = 0;
    // Completes sends one at a time until none is left, and returns how many it completed.
    while (completeNextSend())
      ++count;
    return count;
  }

  std::vector<std::string> texts() const {
    std::vector<std::string> result;
    for (const auto& message : sent) {
      if (!message.binary)
        result.push_back(message.text);
    }
    return result;
  }
  std::vector<SharedBytes> binaries() const {
    std::vector<SharedBytes> result;
    for (const auto& message : sent) {
      if (message.binary)
        result.push_back(message.data);
    }
    return result;
  }
  // Counts binary sends whose completions have not run yet.
  size_t pendingSends() const {
    size_t count = 0;
    for (const auto& message : sent)
      count += message.binary && !message.completed ? 1 : 0;
    return count;
  }

  int connectCount = 0;
  std::vector<int> closeCodes;
  std::vector<Outgoing> sent;

 private:
  std::weak_ptr<ModalWebSocketTransportDelegate> delegate_;
  bool hasTask_ = false;
};

}  // namespace vorlane::testing
