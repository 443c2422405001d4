// vorl/internal/utf8.h - decoding one UTF-8 sequence, for the library's text
// handling (format verbs, the DOT and JSON escapes).
//
// IWYU pragma: private

#ifndef VORL_INTERNAL_UTF8_H_
#define VORL_INTERNAL_UTF8_H_

#include <cstddef>
#include <string_view>

namespace vorl::internal {

// What the lead byte of a UTF-8 sequence says of it: its length (0 for a
// byte that starts none) and the range of its second byte (narrower than
// 0x80..0xBF where that rules out overlong forms, surrogates and code points
// above U+10FFFF).
struct Utf8Lead {
  std::size_t len = 0;
  unsigned char lo = 0x80;
  unsigned char hi = 0xBF;
};

inline Utf8Lead LeadOf(unsigned char lead) noexcept {
  Utf8Lead l;
  if (lead < 0x80) {
    l.len = 1;
  } else if (lead >= 0xC2 && lead <= 0xDF) {
    l.len = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    l.len = 3;
    if (lead == 0xE0) l.lo = 0xA0;  // overlong
    if (lead == 0xED) l.hi = 0x9F;  // surrogates
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    l.len = 4;
    if (lead == 0xF0) l.lo = 0x90;  // overlong
    if (lead == 0xF4) l.hi = 0x8F;  // beyond U+10FFFF
  }
  return l;
}

// Returns how many bytes from `s[i]` on (`i < s.size()`) start a sequence
// that could still have been well formed: the bytes that Unicode's
// recommended practice replaces with one U+FFFD where DecodeUtf8 finds no
// sequence (1 for a byte that starts none, up to 3).
inline std::size_t Utf8Prefix(std::string_view s, std::size_t i) noexcept {
  const Utf8Lead l = LeadOf(static_cast<unsigned char>(s[i]));
  std::size_t k = 1;
  while (k < l.len && i + k < s.size()) {
    const auto c = static_cast<unsigned char>(s[i + k]);
    if (c < (k == 1 ? l.lo : 0x80) || c > (k == 1 ? l.hi : 0xBF)) break;
    ++k;
  }
  return k;
}

// Returns the length of the well-formed UTF-8 sequence starting at `s[i]`
// (`i < s.size()`) and stores its code point, or returns 0 when the bytes
// there are not one: overlong forms, surrogates, code points above U+10FFFF
// and truncated sequences are not.
inline std::size_t DecodeUtf8(std::string_view s, std::size_t i,
                              char32_t& cp) noexcept {
  const auto lead = static_cast<unsigned char>(s[i]);
  const Utf8Lead l = LeadOf(lead);
  if (l.len == 0 || s.size() - i < l.len) return 0;
  if (l.len == 1) {
    cp = lead;
    return 1;
  }
  cp = lead & (0x7Fu >> l.len);
  for (std::size_t k = 1; k < l.len; ++k) {
    const auto c = static_cast<unsigned char>(s[i + k]);
    if (c < (k == 1 ? l.lo : 0x80) || c > (k == 1 ? l.hi : 0xBF)) return 0;
    cp = (cp << 6) | (c & 0x3Fu);
  }
  return l.len;
}

}  // namespace vorl::internal

#endif  // VORL_INTERNAL_UTF8_H_
