// vorl/internal/utf8.h - decoding one UTF-8 sequence, for the library's text
// handling (format verbs, DOT labels).
//
// IWYU pragma: private

#ifndef VORL_INTERNAL_UTF8_H_
#define VORL_INTERNAL_UTF8_H_

#include <cstddef>
#include <string_view>

namespace vorl::internal {

// Returns the length of the well-formed UTF-8 sequence starting at `s[i]`
// (`i < s.size()`) and stores its code point, or returns 0 when the bytes
// there are not one: overlong forms, surrogates, code points above U+10FFFF
// and truncated sequences are not.
inline std::size_t DecodeUtf8(std::string_view s, std::size_t i,
                              char32_t& cp) noexcept {
  const auto byte = [&s](std::size_t k) {
    return static_cast<unsigned char>(s[k]);
  };
  const unsigned char lead = byte(i);
  std::size_t len = 0;
  unsigned char lo = 0x80;
  unsigned char hi = 0xBF;
  if (lead < 0x80) {
    cp = lead;
    return 1;
  } else if (lead >= 0xC2 && lead <= 0xDF) {
    len = 2;
    cp = lead & 0x1Fu;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    len = 3;
    cp = lead & 0x0Fu;
    if (lead == 0xE0) lo = 0xA0;  // overlong
    if (lead == 0xED) hi = 0x9F;  // surrogates
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    len = 4;
    cp = lead & 0x07u;
    if (lead == 0xF0) lo = 0x90;  // overlong
    if (lead == 0xF4) hi = 0x8F;  // beyond U+10FFFF
  } else {
    return 0;
  }
  if (s.size() - i < len) return 0;
  for (std::size_t k = 1; k < len; ++k) {
    const unsigned char c = byte(i + k);
    if (c < (k == 1 ? lo : 0x80) || c > (k == 1 ? hi : 0xBF)) return 0;
    cp = (cp << 6) | (c & 0x3Fu);
  }
  return len;
}

}  // namespace vorl::internal

#endif  // VORL_INTERNAL_UTF8_H_
