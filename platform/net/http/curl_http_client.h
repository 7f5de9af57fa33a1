#pragma once

#include <memory>
#include <string>

#include "platform/net/http/http_client.h"

namespace vorlane::http {

// HTTP over libcurl. Each request runs blocking on one of a few worker threads (more are started
// while all are busy, up to `maxWorkers`; further requests wait their turn), and its result is
// posted to the caller's executor.
//
// Rules every request follows: only http and https; plain http only to this computer (the host
// name must name it and the address connected to must be a loopback address, and no proxy is
// used); TLS peer and host name always verified; redirects never followed (a 3xx is returned as
// it came); no cookies, no cache, no credentials kept between requests. Nothing is logged.
class CurlHttpClient final : public HttpClient {
 public:
  struct Options {
    size_t maxWorkers = 8;
    // Sent as "User-Agent" when not empty and the request sets none.
    std::string userAgent;
  };

  CurlHttpClient();
  explicit CurlHttpClient(Options options);
  // Cancels every request (queued ones complete at once with a cancelled error) and waits for
  // the workers. Must not run on a worker; completions run on their executors, never on one.
  ~CurlHttpClient() override;

  CurlHttpClient(const CurlHttpClient&) = delete;
  CurlHttpClient& operator=(const CurlHttpClient&) = delete;

  RequestHandle send(Request request, std::shared_ptr<Executor> replyOn,
                     Completion completion) override;

  struct Shared;

 private:
  std::shared_ptr<Shared> shared_;
};

}  // namespace vorlane::http
