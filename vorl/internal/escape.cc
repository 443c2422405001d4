// vorl/internal/escape.cc - the DOT and JSON escapes.

#include "vorl/internal/escape.h"

#include "vorl/internal/utf8.h"

namespace vorl::internal {
namespace {

constexpr std::string_view kEllipsis = "\xE2\x80\xA6";     // U+2026
constexpr std::string_view kReplacement = "\xEF\xBF\xBD";  // U+FFFD

// Appends the escape both languages write for `cp` and returns true, or
// returns false when they do not agree on one: a quote and a backslash each
// follow a backslash, and a newline is a backslash and 'n' (in a DOT label,
// a line break).
bool AppendShared(std::string& out, char32_t cp) {
  switch (cp) {
    case '"':
      out += "\\\"";
      return true;
    case '\\':
      out += "\\\\";
      return true;
    case '\n':
      out += "\\n";
      return true;
    default:
      return false;
  }
}

// Appends the two hexadecimal digits of `byte`, from `digits` ("0123...").
void AppendHexDigits(std::string& out, unsigned char byte, const char* digits) {
  out += digits[byte >> 4];
  out += digits[byte & 0x0F];
}

// Returns whether a decoded code point is shown as it is in a DOT label.
bool DotPrintable(char32_t cp) {
  if (cp < 0x20 || cp == 0x7F) return false;
  if (cp >= 0x80 && cp <= 0x9F) return false;  // C1 controls
  // Line and paragraph separators, and the byte order mark.
  return cp != 0x2028 && cp != 0x2029 && cp != 0xFEFF;
}

// Returns the characters of `text` a DOT label shows before its ellipsis:
// all of them (as the largest size_t) when there are at most `max_chars`.
std::size_t DotCharsKept(std::string_view text, std::size_t max_chars) {
  std::size_t chars = 0;
  for (std::size_t i = 0; i < text.size() && chars <= max_chars; ++chars) {
    char32_t cp = 0;
    const std::size_t len = DecodeUtf8(text, i, cp);
    i += len == 0 ? 1 : len;
  }
  return chars > max_chars ? max_chars - 1 : static_cast<std::size_t>(-1);
}

}  // namespace

void AppendDotEscaped(std::string& out, std::string_view text,
                      std::size_t max_chars) {
  const std::size_t keep = DotCharsKept(text, max_chars);
  std::size_t chars = 0;
  for (std::size_t i = 0; i < text.size() && chars < keep; ++chars) {
    char32_t cp = 0;
    const std::size_t len = DecodeUtf8(text, i, cp);
    if (len == 0 || !DotPrintable(cp)) {
      if (len == 0 || !AppendShared(out, cp)) {
        // "\\" is a literal backslash inside a DOT label.
        for (std::size_t k = 0; k < (len == 0 ? 1 : len); ++k) {
          out += "\\\\x";
          AppendHexDigits(out, static_cast<unsigned char>(text[i + k]),
                          "0123456789ABCDEF");
        }
      }
    } else if (cp == '&') {
      out += "&amp;";
    } else if (!AppendShared(out, cp)) {
      out.append(text.substr(i, len));
    }
    i += len == 0 ? 1 : len;
  }
  if (keep != static_cast<std::size_t>(-1)) out += kEllipsis;
}

void AppendJsonEscaped(std::string& out, std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    char32_t cp = 0;
    const std::size_t len = DecodeUtf8(text, i, cp);
    if (len == 0) {
      out += kReplacement;
      i += Utf8Prefix(text, i);
      continue;
    }
    if (!AppendShared(out, cp)) {
      if (cp == '\t') {
        out += "\\t";
      } else if (cp < 0x20) {
        out += "\\u00";
        AppendHexDigits(out, static_cast<unsigned char>(cp),
                        "0123456789abcdef");
      } else {
        out.append(text.substr(i, len));
      }
    }
    i += len;
  }
}

}  // namespace vorl::internal
