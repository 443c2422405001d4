// vorl/internal/escape.h - text written inside the quoted strings of DOT
// (vorl/dot.h) and JSON (the profile's trace).
//
// IWYU pragma: private
//
// The two languages agree on a backslash before a quote and before a
// backslash, and both helpers read the text as UTF-8 (vorl/internal/utf8.h);
// they part on everything else. DOT is read by people: what cannot be shown
// is written as visible "\xNN" text, byte by byte, and long texts are cut.
// JSON is read by programs: control characters get JSON's escapes, and
// bytes that are not UTF-8 become U+FFFD, so that the output is valid JSON.
// Library-private, not installed.

#ifndef VORL_INTERNAL_ESCAPE_H_
#define VORL_INTERNAL_ESCAPE_H_

#include <cstddef>
#include <string>
#include <string_view>

#include "vorl/export.h"

namespace vorl::internal {

// Appends `text` for use inside a double-quoted DOT label: quotes and
// backslashes escaped, '&' written as an entity (Graphviz would otherwise
// decode entities such as "&lt;"), newlines as label line breaks, and every
// byte that is not printable UTF-8 (a control character, C1 control, line or
// paragraph separator, byte order mark, or a byte of no well-formed
// sequence) as the visible text "\xNN". A text of more than `max_chars`
// characters (`max_chars` >= 1; a byte that is not UTF-8 counts as one) is
// cut to `max_chars - 1` of them followed by an ellipsis (U+2026).
VORL_EXPORT void AppendDotEscaped(std::string& out, std::string_view text,
                                  std::size_t max_chars);

// Appends `text` to `out` as the inside of a JSON string: quotes and
// backslashes escaped, control bytes below 0x20 written as "\n", "\t" or
// "\u00XX", and every byte sequence that is not UTF-8 replaced by U+FFFD
// (one for each longest start of a sequence that could have been well
// formed, as Unicode recommends), so that what is written is valid UTF-8
// and valid JSON whatever `text` holds; well-formed UTF-8 is kept as it is.
VORL_EXPORT void AppendJsonEscaped(std::string& out, std::string_view text);

}  // namespace vorl::internal

#endif  // VORL_INTERNAL_ESCAPE_H_
