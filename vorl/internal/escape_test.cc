/*
 * Runs the DOT and JSON escapers over tables of plain, special and malformed UTF-8 texts and
 * compares what they append with the expected bytes. A row's text goes through a small wrapper
 * that hands the escaper a string already in use, and both the result and the expectation are
 * turned into plain ASCII before they are compared. The length limit of DOT labels has a table of
 * its own, while the last test compares the two escapers with each other. The tests share no
 * state.
 */
#include "vorl/internal/escape.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <string>
#include <string_view>

namespace vorl::internal {
namespace {

using namespace std::string_literals;

// Returns `bytes` with every byte outside printable ASCII written as <XX>,
// so that what a failing check prints is plain text whatever it compares.
std::string Visible(std::string_view bytes) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (const char ch : bytes) {
    // Where char is signed, a byte such as 0xC3 is negative: it would shift to a negative index
    // into kHex. As unsigned char it gives 12 and 3, written <C3>.
    const auto c = static_cast<unsigned char>(ch);
    if (c >= 0x20 && c < 0x7F) {
      out += ch;
    } else {
      out += '<';
      out += kHex[c >> 4];
      out += kHex[c & 0x0F];
      out += '>';
    }
  }
  return out;
}

std::string Dot(std::string_view text, std::size_t max_chars = 1000) {
  // The leading "[" makes a helper that overwrites `out` instead of appending to it fail. The
  // default limit of 1000 is far above the length of the texts tested without a limit, so none of
  // them is cut.
  std::string out = "[";
  AppendDotEscaped(out, text, max_chars);
  return out;
}

std::string Json(std::string_view text) {
  std::string out = "[";
  AppendJsonEscaped(out, text);
  return out;
}

struct Case {
  const char* name;
  // A std::string keeps its length, so the "nul" row holds three bytes; through a const char* it
  // would end after the "a".
  std::string text;
  std::string written;  // after the "[" the helpers append to
};

TEST(DotEscape, WritesWhatALabelCannotShowAsVisibleBytes) {
  // Four backslashes in the source are two in the output, which a label shows as one: a tab
  // becomes two backslashes and x09. The "delete" literal is split because "\x7Fb" would read the
  // b as a third hexadecimal digit.
  const Case cases[] = {
      {"plain", "abc xyz", "abc xyz"},
      {"empty", "", ""},
      {"quote", "a\"b", "a\\\"b"},
      {"backslash", "a\\b", "a\\\\b"},
      {"newline", "a\nb", "a\\nb"},
      {"ampersand", "a&lt;b", "a&amp;lt;b"},
      {"tab", "a\tb", "a\\\\x09b"},
      {"carriage return", "a\rb", "a\\\\x0Db"},
      {"nul", "a\0b"s, "a\\\\x00b"},
      {"delete",
       "a\x7F"
       "b",
       "a\\\\x7Fb"},
      {"two-byte", "caf\xC3\xA9", "caf\xC3\xA9"},
      {"three-byte", "\xE2\x82\xAC", "\xE2\x82\xAC"},
      {"four-byte", "\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},
      {"C1 control", "a\xC2\x85", "a\\\\xC2\\\\x85"},
      {"first C1 control", "\xC2\x80", "\\\\xC2\\\\x80"},
      {"last C1 control", "\xC2\x9F", "\\\\xC2\\\\x9F"},
      {"no-break space after the C1 controls", "\xC2\xA0", "\xC2\xA0"},
      {"line separator", "\xE2\x80\xA8", "\\\\xE2\\\\x80\\\\xA8"},
      {"paragraph separator", "\xE2\x80\xA9", "\\\\xE2\\\\x80\\\\xA9"},
      {"byte order mark", "\xEF\xBB\xBF", "\\\\xEF\\\\xBB\\\\xBF"},
      {"lone continuation", "a\x80", "a\\\\x80"},
      {"truncated", "\xE2\x82", "\\\\xE2\\\\x82"},
      {"truncated then ASCII", "\xE2\x82z", "\\\\xE2\\\\x82z"},
      {"overlong", "\xC0\xAF", "\\\\xC0\\\\xAF"},
      {"surrogate", "\xED\xA0\x80", "\\\\xED\\\\xA0\\\\x80"},
      {"beyond U+10FFFF", "\xF4\x90\x80\x80", "\\\\xF4\\\\x90\\\\x80\\\\x80"},
      {"not a lead byte", "\xFF", "\\\\xFF"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Visible(Dot(c.text)), Visible("[" + c.written));
  }
}

TEST(DotEscape, CutsLongTextsByCharacterWithAnEllipsis) {
  const std::string ellipsis = "\xE2\x80\xA6";
  struct CutCase {
    const char* name;
    std::string text;
    std::size_t max_chars;
    std::string written;
  };
  // With a limit of 3, "abcd" counts past the limit, so 2 characters are kept and the ellipsis is
  // the third. A limit of 1 keeps 0 characters and leaves the ellipsis alone.
  const CutCase cases[] = {
      {"shorter", "ab", 3, "ab"},
      {"exactly as long", "abc", 3, "abc"},
      {"one longer", "abcd", 3, "ab" + ellipsis},
      {"much longer", "abcdefgh", 3, "ab" + ellipsis},
      {"a limit of one", "ab", 1, ellipsis},
      {"a character of two bytes counts once", "\xC3\xA9\xC3\xA9\xC3\xA9", 3,
       "\xC3\xA9\xC3\xA9\xC3\xA9"},
      {"cut between characters", "\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9", 3,
       "\xC3\xA9\xC3\xA9" + ellipsis},
      {"a byte that is not UTF-8 counts once", "\x80\x80\x80\x80", 3,
       "\\\\x80\\\\x80" + ellipsis},
      {"escapes count as the character", "\"\"\"", 3, "\\\"\\\"\\\""},
      {"an escape before the cut", "\"\"\"\"", 3, "\\\"\\\"" + ellipsis},
  };
  for (const CutCase& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Visible(Dot(c.text, c.max_chars)), Visible("[" + c.written));
  }
}

TEST(JsonEscape, WritesValidJsonWhateverTheBytes) {
  const std::string fffd = "\xEF\xBF\xBD";
  // The number of U+FFFD shows how far each bad start reaches. E2 82 could still begin a
  // well-formed character, so the pair gives one; A0 cannot follow ED, so ED A0 80 gives three.
  // Delete, C1 controls and the line separator stay as they are, unlike in DOT, because JSON only
  // requires escapes below 0x20.
  const Case cases[] = {
      {"plain", "abc xyz", "abc xyz"},
      {"empty", "", ""},
      {"quote", "a\"b", "a\\\"b"},
      {"backslash", "a\\b", "a\\\\b"},
      {"newline", "a\nb", "a\\nb"},
      {"tab", "a\tb", "a\\tb"},
      {"ampersand and slash", "a&b/c", "a&b/c"},
      {"carriage return", "a\rb", "a\\u000db"},
      {"nul", "a\0b"s, "a\\u0000b"},
      {"unit separator", "\x1F", "\\u001f"},
      {"delete", "\x7F", "\x7F"},
      {"two-byte", "caf\xC3\xA9", "caf\xC3\xA9"},
      {"three-byte", "\xE2\x82\xAC", "\xE2\x82\xAC"},
      {"four-byte", "\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},
      {"C1 control", "\xC2\x85", "\xC2\x85"},
      {"line separator", "\xE2\x80\xA8", "\xE2\x80\xA8"},
      {"lone continuation",
       "a\x80"
       "b",
       "a" + fffd + "b"},
      {"truncated at the end", "a\xE2\x82", "a" + fffd},
      {"truncated then ASCII", "\xE2\x82z", fffd + "z"},
      {"truncated four-byte", "\xF0\x9F\x98", fffd},
      {"overlong", "\xC0\xAF", fffd + fffd},
      {"surrogate", "\xED\xA0\x80", fffd + fffd + fffd},
      {"beyond U+10FFFF", "\xF4\x90\x80\x80", fffd + fffd + fffd + fffd},
      {"not a lead byte", "\xFF\xFE", fffd + fffd},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Visible(Json(c.text)), Visible("[" + c.written));
  }
}

TEST(Escape, DotAndJsonAgreeOnQuotesBackslashesAndNewlines) {
  // Tab and '&' are left out because the two formats write them differently. The last text mixes
  // the shared escapes with plain letters.
  for (const char* text : {"\"", "\\", "\n", "a\"\\\nb"}) {
    SCOPED_TRACE(Visible(text));
    EXPECT_EQ(Visible(Dot(text)), Visible(Json(text)));
  }
}

}  // namespace
}  // namespace vorl::internal
