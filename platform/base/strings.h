#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vorlane {

// True for the code points counted as white space or line breaks: ASCII space, tab, LF, VT, FF,
// CR, and the Unicode spaces and separators (U+0085, U+00A0, U+1680, U+2000-U+200A, U+2028,
// U+2029, U+202F, U+205F, U+3000).
bool isWhitespaceOrNewline(char32_t codePoint);

// Trims white space and line breaks (as above) from both ends of UTF-8 text.
std::string trimmed(std::string_view text);

// The trimmed text, or nothing when the input is absent or trims to empty.
std::optional<std::string> nonEmptyTrimmed(std::optional<std::string_view> text);

// True when the text contains a line break: CR, LF, U+0085, U+2028 or U+2029.
bool containsLineBreak(std::string_view text);

bool isValidUtf8(std::string_view text);

// ASCII-only case mapping; other bytes pass through unchanged.
std::string asciiLowercased(std::string_view text);
bool equalsIgnoringAsciiCase(std::string_view a, std::string_view b);
bool startsWith(std::string_view text, std::string_view prefix);
bool endsWith(std::string_view text, std::string_view suffix);

// Every occurrence of `from` replaced by `to`.
std::string replacingAll(std::string_view text, std::string_view from, std::string_view to);

// Splits at every separator; empty pieces are kept.
std::vector<std::string> split(std::string_view text, char separator);

// Decodes one UTF-8 code point at `offset`; returns the code point and its byte length, or a
// length of 0 for an invalid sequence.
struct DecodedCodePoint {
  char32_t codePoint = 0;
  size_t length = 0;
};
DecodedCodePoint decodeUtf8(std::string_view text, size_t offset);

}  // namespace vorlane
