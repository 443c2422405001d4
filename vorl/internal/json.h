// vorl/internal/json.h - text written inside JSON strings, for the profile's
// trace.
//
// IWYU pragma: private

#ifndef VORL_INTERNAL_JSON_H_
#define VORL_INTERNAL_JSON_H_

#include <string>
#include <string_view>

#include "vorl/internal/utf8.h"

namespace vorl::internal {

// Appends `text` to `out` as the inside of a JSON string: quotes and
// backslashes escaped, control bytes below 0x20 written as "\n", "\t" or
// "\u00XX", and every byte sequence that is not UTF-8 replaced by U+FFFD
// (one for each longest start of a sequence that could have been well
// formed, as Unicode recommends), so that what is written is valid UTF-8
// and valid JSON whatever `text` holds; well-formed UTF-8 is kept as it is.
inline void AppendJsonString(std::string& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  for (std::size_t i = 0; i < text.size();) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c >= 0x80) {
      char32_t cp = 0;
      const std::size_t len = DecodeUtf8(text, i, cp);
      if (len == 0) {
        out += "\xEF\xBF\xBD";  // U+FFFD
        i += Utf8Prefix(text, i);
      } else {
        out.append(text.substr(i, len));
        i += len;
      }
      continue;
    }
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        if (c < 0x20) {
          out += "\\u00";
          out += kHex[c >> 4];
          out += kHex[c & 0x0F];
        } else {
          out += static_cast<char>(c);
        }
    }
    ++i;
  }
}

}  // namespace vorl::internal

#endif  // VORL_INTERNAL_JSON_H_
