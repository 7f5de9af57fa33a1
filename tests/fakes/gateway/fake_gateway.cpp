/*
 * Serves scripted HTTP answers on a loopback port and records every request. The constructor
 * registers a catch-all handler per method on a cpp-httplib server with 16 workers, binds a free
 * port and waits for the listen loop. Each request is recorded with lowercased header names, then
 * answered by the route's handler, from its response list, or with a 404. A response may carry a
 * FakeLatch that holds its worker until released; the destructor releases every known latch before
 * stopping. One mutex guards routes, requests and latches, and the condition variable wakes
 * waiters as requests arrive.
 */
#include "tests/fakes/gateway/fake_gateway.h"

#include <httplib.h>

#include <algorithm>
#include <cctype>
#include <set>
#include <thread>

namespace vorlane::testing {

namespace {

std::string lowercased(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return text;
}

}  // namespace

// The flag is set under the lock and waiters recheck it, so notifying after unlocking loses no
// wake.
void FakeLatch::release() {
  {
    std::lock_guard lock(mutex_);
    released_ = true;
  }
  changed_.notify_all();
}

bool FakeLatch::isReleased() const {
  std::lock_guard lock(mutex_);
  return released_;
}

size_t FakeLatch::arrivals() const {
  std::lock_guard lock(mutex_);
  return arrivals_;
}

// Returns false if fewer than count arrivals came within limit.
bool FakeLatch::waitForArrivals(size_t count, std::chrono::milliseconds limit) {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, limit, [&] { return arrivals_ >= count; });
}

// Counts the arrival and wakes waitForArrivals before blocking until release; once released, every
// later arrival passes at once.
void FakeLatch::arriveAndWait() {
  std::unique_lock lock(mutex_);
  ++arrivals_;
  changed_.notify_all();
  changed_.wait(lock, [&] { return released_; });
}

// Lowercases the name as serve does when storing, so lookups ignore case; with repeated headers it
// returns one of the values.
std::optional<std::string> RecordedRequest::header(const std::string& name) const {
  auto it = headers.find(lowercased(name));
  if (it == headers.end()) {
    return std::nullopt;
  }
  return it->second;
}

size_t RecordedRequest::headerCount(const std::string& name) const {
  return headers.count(lowercased(name));
}

struct FakeGateway::Impl {
  // Answers either through handler or from responses; next counts how many scripted answers were
  // served.
  struct Route {
    std::vector<FakeResponse> responses;
    size_t next = 0;
    Handler handler;
  };

  httplib::Server server;
  std::thread thread;

  mutable std::mutex mutex;
  mutable std::condition_variable recorded;
  std::map<std::pair<std::string, std::string>, Route> routes;
  std::vector<RecordedRequest> requests;
  // Every latch handed out, kept so the destructor can release them all.
  std::vector<std::shared_ptr<FakeLatch>> latches;
  bool stopping = false;

  void remember(const FakeResponse& response) {
    if (response.latch) {
      latches.push_back(response.latch);
    }
  }

  // Runs on a pool thread. Recording and route choice happen under the lock, while the handler
  // call and latch wait happen outside it, so other requests, scripting and the destructor are not
  // blocked.
  void serve(const httplib::Request& request, httplib::Response& reply) {
    RecordedRequest record;
    record.method = request.method;
    record.path = request.path;
    for (const auto& [name, value] : request.headers) {
      record.headers.emplace(lowercased(name), value);
    }
    if (request.is_multipart_form_data()) {
      for (const auto& [name, part] : request.files) {
        record.formParts.push_back({part.name, part.filename, part.content_type, part.content});
      }
    } else {
      record.body = request.body;
    }

    // Stays default-constructed for a route that has neither a handler nor responses.
    FakeResponse response;
    Handler handler;
    {
      std::lock_guard lock(mutex);
      requests.push_back(record);
      auto it = routes.find({record.method, record.path});
      if (it == routes.end()) {
        response = FakeResponse::json(404, R"({"detail":"no script for this route"})");
      } else if (it->second.handler) {
        handler = it->second.handler;
      } else if (!it->second.responses.empty()) {
        Route& route = it->second;
        // Responses go out in order and the last repeats: with two scripted, calls 1, 2 and 3 get
        // the first, second and second.
        response = route.responses[std::min(route.next, route.responses.size() - 1)];
        ++route.next;
      }
    }
    recorded.notify_all();
    if (handler) {
      response = handler(record);
      std::lock_guard lock(mutex);
      remember(response);
      // A latch returned by a handler after the destructor's release pass would never be released,
      // so it is released here.
      if (stopping && response.latch) {
        response.latch->release();
      }
    }
    if (response.latch) {
      response.latch->arriveAndWait();
    }
    reply.status = response.status;
    for (const auto& [name, value] : response.headers) {
      reply.headers.emplace(name, value);
    }
    // An empty body with no content type leaves the reply without content.
    if (!response.body.empty() || !response.contentType.empty()) {
      reply.set_content(response.body, response.contentType);
    }
  }
};

FakeGateway::FakeGateway() : impl_(std::make_unique<Impl>()) {
  auto* impl = impl_.get();
  // The 16 pool threads cap how many requests, including those blocked on latches, are handled at
  // once.
  impl->server.new_task_queue = [] { return new httplib::ThreadPool(16); };
  auto handler = [impl](const httplib::Request& request, httplib::Response& reply) {
    impl->serve(request, reply);
  };
  impl->server.Get(".*", handler);
  impl->server.Post(".*", handler);
  impl->server.Put(".*", handler);
  impl->server.Patch(".*", handler);
  impl->server.Delete(".*", handler);
  // Picks a free loopback port; port_ is what baseURL reports.
  port_ = impl->server.bind_to_any_port("127.0.0.1");
  impl->thread = std::thread([impl] { impl->server.listen_after_bind(); });
  // The server's stop() does nothing until its loop runs, so a gateway destroyed right away
  // would never stop: wait (bounded) for the loop. Connections made meanwhile already queue on
  // the bound socket.
  const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!impl->server.is_running() && std::chrono::steady_clock::now() < giveUp) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

// Sets stopping and releases every latch under the lock, so blocked workers return and later
// handler latches are released at once. Only then does it stop the server and join the listen
// thread.
FakeGateway::~FakeGateway() {
  {
    std::lock_guard lock(impl_->mutex);
    impl_->stopping = true;
    for (const auto& latch : impl_->latches) {
      latch->release();
    }
  }
  impl_->server.stop();
  if (impl_->thread.joinable()) {
    impl_->thread.join();
  }
}

std::string FakeGateway::baseURL() const {
  return "http://127.0.0.1:" + std::to_string(port_);
}

// Replaces any earlier script or handler for the route and starts again at the first response.
void FakeGateway::script(const std::string& method, const std::string& path,
                         std::vector<FakeResponse> responses) {
  std::lock_guard lock(impl_->mutex);
  for (const auto& response : responses) {
    impl_->remember(response);
  }
  impl_->routes[{method, path}] = Impl::Route{std::move(responses), 0, nullptr};
}

void FakeGateway::handle(const std::string& method, const std::string& path, Handler handler) {
  std::lock_guard lock(impl_->mutex);
  impl_->routes[{method, path}] = Impl::Route{{}, 0, std::move(handler)};
}

std::vector<RecordedRequest> FakeGateway::requests() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->requests;
}

std::vector<RecordedRequest> FakeGateway::requests(const std::string& method,
                                                   const std::string& path) const {
  std::lock_guard lock(impl_->mutex);
  std::vector<RecordedRequest> result;
  for (const auto& request : impl_->requests) {
    if (request.method == method && request.path == path) {
      result.push_back(request);
    }
  }
  return result;
}

size_t FakeGateway::requestCount(const std::string& method, const std::string& path) const {
  return requests(method, path).size();
}

// Recounts matching requests on each wake; true once count is reached, false when limit passes
// first.
bool FakeGateway::waitForRequests(const std::string& method, const std::string& path, size_t count,
                                  std::chrono::milliseconds limit) const {
  std::unique_lock lock(impl_->mutex);
  return impl_->recorded.wait_for(lock, limit, [&] {
    return static_cast<size_t>(std::count_if(impl_->requests.begin(), impl_->requests.end(),
                                             [&](const RecordedRequest& r) {
                                               return r.method == method && r.path == path;
                                             })) >= count;
  });
}

// Later waits and counts see only requests recorded after this call.
void FakeGateway::clearRequests() {
  std::lock_guard lock(impl_->mutex);
  impl_->requests.clear();
}

}  // namespace vorlane::testing
