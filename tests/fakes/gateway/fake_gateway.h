#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace vorlane::testing {

// Holds scripted responses until the test lets them go. Every request that reaches a latched
// response waits in the server until release() (or the gateway's destruction).
class FakeLatch {
 public:
  // Lets every waiting and every later request through.
  void release();
  bool isReleased() const;

  // How many requests have reached the latch so far (waiting or let through).
  size_t arrivals() const;
  // Waits (real time, bounded) until at least `count` requests have reached the latch.
  bool waitForArrivals(size_t count, std::chrono::milliseconds limit = std::chrono::seconds(10));

  // Called by the server thread that serves a latched response.
  void arriveAndWait();

 private:
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  size_t arrivals_ = 0;
  bool released_ = false;
};

// One form part of a multipart request, as the server parsed it.
struct RecordedFormPart {
  std::string name;
  std::string fileName;
  std::string contentType;
  std::string content;
};

// One request as the fake gateway received it.
struct RecordedRequest {
  std::string method;
  std::string path;
  // Header names lower-cased; repeated fields keep every value in order.
  std::multimap<std::string, std::string> headers;
  std::string body;  // empty for multipart requests, whose parts are in `formParts`
  std::vector<RecordedFormPart> formParts;

  // The first value of the header (name matched ignoring case), or none.
  std::optional<std::string> header(const std::string& name) const;
  size_t headerCount(const std::string& name) const;
};

struct FakeResponse {
  int status = 200;
  // Sent as given, in order.
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  std::string contentType = "application/json";
  // When set, the response waits at the latch before it is sent.
  std::shared_ptr<FakeLatch> latch;

  static FakeResponse json(int status, std::string body) {
    FakeResponse response;
    response.status = status;
    response.body = std::move(body);
    return response;
  }
  static FakeResponse empty(int status) {
    FakeResponse response;
    response.status = status;
    response.contentType.clear();
    return response;
  }
  FakeResponse& withHeader(std::string name, std::string value) {
    headers.emplace_back(std::move(name), std::move(value));
    return *this;
  }
  FakeResponse& heldBy(std::shared_ptr<FakeLatch> holder) {
    latch = std::move(holder);
    return *this;
  }
};

// A scripted account gateway for tests: plain HTTP on 127.0.0.1 at an ephemeral port, served
// on the server's own threads. Each route (method and path) has one script, a list of responses
// used in order whose last entry repeats, or a handler that makes each response. A request to a
// route without a script gets 404 {"detail":"no script for this route"}. Every request is
// recorded before its response is chosen.
class FakeGateway {
 public:
  using Handler = std::function<FakeResponse(const RecordedRequest&)>;

  FakeGateway();
  // Releases every latch and stops the server.
  ~FakeGateway();
  FakeGateway(const FakeGateway&) = delete;
  FakeGateway& operator=(const FakeGateway&) = delete;

  // "http://127.0.0.1:<port>".
  std::string baseURL() const;
  int port() const { return port_; }

  // Replaces the route's script.
  void script(const std::string& method, const std::string& path,
              std::vector<FakeResponse> responses);
  void respond(const std::string& method, const std::string& path, FakeResponse response) {
    script(method, path, {std::move(response)});
  }
  void handle(const std::string& method, const std::string& path, Handler handler);

  std::vector<RecordedRequest> requests() const;
  std::vector<RecordedRequest> requests(const std::string& method, const std::string& path) const;
  size_t requestCount(const std::string& method, const std::string& path) const;
  // Waits (real time, bounded) until the route has received at least `count` requests.
  bool waitForRequests(const std::string& method, const std::string& path, size_t count,
                       std::chrono::milliseconds limit = std::chrono::seconds(10)) const;
  void clearRequests();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
  int port_ = 0;
};

}  // namespace vorlane::testing
