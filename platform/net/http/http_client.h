#pragma once

#include <functional>
#include <memory>

#include "platform/base/result.h"
#include "platform/dispatch/executor.h"
#include "platform/net/http/http_types.h"

namespace vorlane::http {

using HttpResult = Result<Response, TransportError>;
using Completion = std::function<void(HttpResult)>;

// Cancels one request from any thread. The request's completion still runs once, with a
// cancelled error unless the response had already been received. Copies share the request.
class RequestHandle {
 public:
  class Target {
   public:
    virtual ~Target() = default;
    virtual void cancel() = 0;
  };

  RequestHandle() = default;
  explicit RequestHandle(std::shared_ptr<Target> target) : target_(std::move(target)) {}

  void cancel() const {
    if (target_) {
      target_->cancel();
    }
  }
  bool isValid() const { return target_ != nullptr; }

 private:
  std::shared_ptr<Target> target_;
};

// Sends HTTP requests. Implementations run the exchange off the caller's thread and hand the
// result to the given executor; the completion runs exactly once there.
class HttpClient {
 public:
  virtual ~HttpClient() = default;

  virtual RequestHandle send(Request request, std::shared_ptr<Executor> replyOn,
                             Completion completion) = 0;
};

}  // namespace vorlane::http
