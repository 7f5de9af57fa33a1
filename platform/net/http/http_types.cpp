/*
 * Implements the method-name lookup and the header list, whose fields keep insertion order and are
 * matched by name ignoring ASCII case.
 */
#include "platform/net/http/http_types.h"

#include "platform/base/strings.h"

namespace vorlane::http {

std::string_view methodName(Method method) {
  switch (method) {
    case Method::get:
      return "GET";
    case Method::post:
      return "POST";
    case Method::put:
      return "PUT";
    case Method::patch:
      return "PATCH";
    case Method::del:
      return "DELETE";
    case Method::head:
      return "HEAD";
  }
  // Reached only for a value outside the enumerators; such a value is sent as GET.
  return "GET";
}

HeaderFields::HeaderFields(std::initializer_list<Field> fields) : fields_(fields) {}

void HeaderFields::set(std::string_view name, std::string value) {
  // Removing before appending moves the field to the end: setting B on [A, B, C] gives [A, C, B].
  remove(name);
  fields_.emplace_back(std::string(name), std::move(value));
}

void HeaderFields::add(std::string name, std::string value) {
  fields_.emplace_back(std::move(name), std::move(value));
}

void HeaderFields::remove(std::string_view name) {
  std::erase_if(fields_,
                [&](const Field& field) { return equalsIgnoringAsciiCase(field.first, name); });
}

std::optional<std::string> HeaderFields::value(std::string_view name) const {
  for (const auto& field : fields_) {
    if (equalsIgnoringAsciiCase(field.first, name)) {
      return field.second;
    }
  }
  return std::nullopt;
}

bool HeaderFields::contains(std::string_view name) const {
  // Builds a copy of the first matching value only to test that one exists.
  return value(name).has_value();
}

}  // namespace vorlane::http
