#pragma once

#include <cstdint>
#include <string>

namespace vorlane {

// One uploaded proxy video as the render server lists it. The members carry the JSON keys' names.
struct ModalVideoSummary {
  int64_t id = 0;
  std::string original_file_name;
  std::string content_type;
  int64_t size_bytes = 0;
  // As the server formats it; kept as text.
  std::string uploaded_at;

  bool operator==(const ModalVideoSummary&) const = default;
};

}  // namespace vorlane
