/*
 * Converts ModalServiceName to and from its exact lowercase wire text. The parse is case-sensitive
 * and gives none for any other text.
 */
#include "app/remote/wire/modal_service_name.h"

namespace vorlane {

std::string_view rawValue(ModalServiceName service) {
  switch (service) {
    case ModalServiceName::proxy:
      return "proxy";
    case ModalServiceName::tarvel:
      return "tarvel";
  }
  // Reached only for a value outside the enumerators, which falls back to "proxy".
  return "proxy";
}

std::optional<ModalServiceName> modalServiceNameFromRawValue(std::string_view raw) {
  if (raw == "proxy") {
    return ModalServiceName::proxy;
  }
  if (raw == "tarvel") {
    return ModalServiceName::tarvel;
  }
  return std::nullopt;
}

}  // namespace vorlane
