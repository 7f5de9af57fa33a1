#pragma once

#include <string_view>

namespace vorlane {

// Whether the JSON text nests arrays and objects no deeper than `limit`, counting brackets
// outside strings only. A cheap pre-scan so that a parser never recurses on hostile input; it
// does not validate the text, and stops at the first bracket past the limit.
bool jsonNestingWithin(std::string_view text, int limit);

}  // namespace vorlane
