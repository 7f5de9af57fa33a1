/*
 * Text helpers over UTF-8 held in byte strings. decodeUtf8 reads one code point or reports a
 * length of 0. The validity check, both trim scans and the line-break search walk the text through
 * it, each handling an invalid sequence in its own way. The case, prefix, replace and split
 * helpers work on raw bytes.
 */
#include "platform/base/strings.h"

#include <algorithm>

namespace vorlane {

bool isWhitespaceOrNewline(char32_t c) {
  if (c == U' ' || (c >= U'\t' && c <= U'\r')) {
    return true;
  }
  switch (c) {
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200A;
  }
}

DecodedCodePoint decodeUtf8(std::string_view text, size_t offset) {
  if (offset >= text.size()) {
    return {};
  }
  const auto byte = [&](size_t i) { return static_cast<unsigned char>(text[offset + i]); };
  const unsigned char lead = byte(0);
  if (lead < 0x80) {
    return {lead, 1};
  }
  size_t length = 0;
  char32_t value = 0;
  char32_t minimum = 0;
  // The lead byte's high bits give the sequence length, and its low bits are the first payload
  // bits; minimum is the smallest value that this length may encode.
  if ((lead & 0xE0) == 0xC0) {
    length = 2;
    value = lead & 0x1F;
    minimum = 0x80;
  } else if ((lead & 0xF0) == 0xE0) {
    length = 3;
    value = lead & 0x0F;
    minimum = 0x800;
  } else if ((lead & 0xF8) == 0xF0) {
    length = 4;
    value = lead & 0x07;
    minimum = 0x10000;
  } else {
    return {};
  }
  if (offset + length > text.size()) {
    return {};
  }
  for (size_t i = 1; i < length; ++i) {
    if ((byte(i) & 0xC0) != 0x80) {
      return {};
    }
    value = (value << 6) | (byte(i) & 0x3F);
  }
  // Rejects overlong forms, values beyond U+10FFFF and UTF-16 surrogates; for example, C0 80
  // decodes to 0, which is below the two-byte minimum 0x80.
  if (value < minimum || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) {
    return {};
  }
  return {value, length};
}

bool isValidUtf8(std::string_view text) {
  for (size_t offset = 0; offset < text.size();) {
    const DecodedCodePoint decoded = decodeUtf8(text, offset);
    if (decoded.length == 0) {
      return false;
    }
    offset += decoded.length;
  }
  return true;
}

namespace {

// Byte offset just past the leading white space.
size_t leadingWhitespaceEnd(std::string_view text) {
  size_t offset = 0;
  while (offset < text.size()) {
    const DecodedCodePoint decoded = decodeUtf8(text, offset);
    // The scan also stops at an invalid sequence, so a bad byte is kept as content instead of
    // being trimmed.
    if (decoded.length == 0 || !isWhitespaceOrNewline(decoded.codePoint)) {
      break;
    }
    offset += decoded.length;
  }
  return offset;
}

// Byte offset where the trailing white space starts, scanning whole code points from `begin`.
size_t trailingWhitespaceStart(std::string_view text, size_t begin) {
  size_t end = begin;
  for (size_t offset = begin; offset < text.size();) {
    const DecodedCodePoint decoded = decodeUtf8(text, offset);
    // An invalid byte advances by one and counts as content; end lands just past the last
    // non-space code point, so "ab  " from begin 0 gives 2.
    const size_t length = decoded.length == 0 ? 1 : decoded.length;
    offset += length;
    if (decoded.length == 0 || !isWhitespaceOrNewline(decoded.codePoint)) {
      end = offset;
    }
  }
  return end;
}

}  // namespace

std::string trimmed(std::string_view text) {
  const size_t begin = leadingWhitespaceEnd(text);
  const size_t end = trailingWhitespaceStart(text, begin);
  // For all-white-space text, begin equals the size and end equals begin, which gives an empty
  // string.
  return std::string(text.substr(begin, end - begin));
}

std::optional<std::string> nonEmptyTrimmed(std::optional<std::string_view> text) {
  if (!text) {
    return std::nullopt;
  }
  std::string result = trimmed(*text);
  if (result.empty()) {
    return std::nullopt;
  }
  return result;
}

bool containsLineBreak(std::string_view text) {
  for (size_t offset = 0; offset < text.size();) {
    const DecodedCodePoint decoded = decodeUtf8(text, offset);
    if (decoded.length == 0) {
      // A byte that does not decode is skipped on its own, so the search continues past it.
      ++offset;
      continue;
    }
    switch (decoded.codePoint) {
      case U'\r':
      case U'\n':
      case 0x85:
      case 0x2028:
      case 0x2029:
        return true;
      default:
        break;
    }
    offset += decoded.length;
  }
  return false;
}

std::string asciiLowercased(std::string_view text) {
  std::string result(text);
  std::transform(result.begin(), result.end(), result.begin(), [](char c) {
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
  });
  return result;
}

bool equalsIgnoringAsciiCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && asciiLowercased(a) == asciiLowercased(b);
}

bool startsWith(std::string_view text, std::string_view prefix) {
  // substr clamps to the text's length, so a prefix longer than the text compares unequal instead
  // of throwing.
  return text.substr(0, prefix.size()) == prefix;
}

bool endsWith(std::string_view text, std::string_view suffix) {
  return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

std::string replacingAll(std::string_view text, std::string_view from, std::string_view to) {
  // An empty pattern would match at every position without advancing, so the text is returned
  // unchanged.
  if (from.empty()) {
    return std::string(text);
  }
  std::string result;
  result.reserve(text.size());
  size_t position = 0;
  while (true) {
    const size_t found = text.find(from, position);
    if (found == std::string_view::npos) {
      result.append(text.substr(position));
      return result;
    }
    result.append(text.substr(position, found - position));
    result.append(to);
    // The search resumes after the match, so inserted text is never rescanned: replacing "a" by
    // "aa" in "aa" gives "aaaa".
    position = found + from.size();
  }
}

std::vector<std::string> split(std::string_view text, char separator) {
  std::vector<std::string> pieces;
  size_t position = 0;
  while (true) {
    const size_t found = text.find(separator, position);
    if (found == std::string_view::npos) {
      pieces.emplace_back(text.substr(position));
      return pieces;
    }
    pieces.emplace_back(text.substr(position, found - position));
    // Consecutive separators give empty pieces: "a,,b" gives "a", "", "b", and an empty text gives
    // one empty piece.
    position = found + 1;
  }
}

}  // namespace vorlane
