#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/base/bytes.h"
#include "platform/dispatch/clock.h"

namespace vorlane::http {

enum class Method { get, post, put, patch, del, head };

// "GET", "POST", ...
std::string_view methodName(Method method);

// An ordered list of header fields. Names are kept as written and matched ignoring ASCII case.
class HeaderFields {
 public:
  using Field = std::pair<std::string, std::string>;

  HeaderFields() = default;
  HeaderFields(std::initializer_list<Field> fields);

  // Replaces every field of that name with one field.
  void set(std::string_view name, std::string value);
  // Appends a field, keeping any earlier one of the same name.
  void add(std::string name, std::string value);
  void remove(std::string_view name);

  // The first field of that name.
  std::optional<std::string> value(std::string_view name) const;
  bool contains(std::string_view name) const;

  const std::vector<Field>& fields() const { return fields_; }
  bool empty() const { return fields_.empty(); }

 private:
  std::vector<Field> fields_;
};

struct Request {
  Method method = Method::get;
  // An http or https URL; plain http is refused unless the host is this computer.
  std::string url;
  HeaderFields headers;
  // Sent as is; none sends no body (a POST then has an empty body).
  SharedBytes body;
  // The request fails with timedOut when no bytes move for this long: connecting, sending,
  // waiting for the answer or reading it.
  Duration timeout = std::chrono::seconds(60);
  // Larger response bodies fail with responseTooLarge before more is buffered.
  size_t maxResponseBytes = 64u * 1024u * 1024u;
};

struct Response {
  int status = 0;
  HeaderFields headers;
  Bytes body;
};

enum class TransportErrorKind {
  // Cancelled through the request's handle or because the client shut down.
  cancelled,
  timedOut,
  // Plain http to a host that is not this computer.
  insecureURL,
  // Not an http or https URL with a host.
  invalidURL,
  // A header field that could not be sent as given (a line break or a bad name).
  invalidRequest,
  responseTooLarge,
  // Any other failure to connect, send or receive (see `code`).
  failed,
};

// Why no response arrived. The message never contains the URL or a header value.
struct TransportError {
  TransportErrorKind kind = TransportErrorKind::failed;
  // A stable numeric code for messages: the transport library's error number, 0 when none.
  int code = 0;
  std::string message;
};

}  // namespace vorlane::http
