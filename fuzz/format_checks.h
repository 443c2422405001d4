// fuzz/format_checks.h - the Format, FormatTo, Errorf and rendering checks,
// shared by the format fuzzer and by the graph fuzzer's format step.
//
// A check calls the library and compares what it produced with the
// reference model (fuzz/model.h); the steps decode what to check from the
// input first:
//
//   CheckRendering(vorl::Value(std::vector<float>{1e6f}));   // "[1e+06]"
//   CheckFormat("%d/%s", FormatMode::kValues, {std::int64_t{1}}, nullptr, 0);

#ifndef VORL_FUZZ_FORMAT_CHECKS_H_
#define VORL_FUZZ_FORMAT_CHECKS_H_

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "fuzz/fuzzer_common.h"
#include "vorl/vorl.h"

namespace vorl_fuzz {

inline constexpr std::size_t kMaxFormat = 48;
inline constexpr std::size_t kMaxFormatArgs = 5;

// One argument passed to Format as itself rather than as a Value.
using TypedArg =
    std::variant<std::string, const char*, std::string_view, std::int64_t,
                 std::int32_t, std::int16_t, std::int8_t, std::uint8_t,
                 std::uint32_t, std::uint64_t, bool, char, float, double,
                 std::vector<float>, vorl::Error, vorl::TypeDesc,
                 std::vector<vorl::Value>>;

// How a format is applied to its arguments (the input's numbering).
enum class FormatMode : std::size_t {
  kValues,    // Format with up to kMaxFormatArgs Values
  kTyped,     // Format with one TypedArg among up to four Values
  kFormatTo,  // FormatTo after a prefix, up to two Values
  kErrorf,    // Errorf, up to two Values
};

// Returns a TypedArg drawn from `values`; a text that a `const char*` or a
// `std::string_view` points to is kept in `storage`.
TypedArg PickTyped(ValueSource& values, std::string& storage);

// Calls the library with `format` and `args` as `mode` says (`typed` goes
// before args[`before`] in kTyped mode; `before` <= 2 and at most two args
// on either side of it), and checks the text against RefFormat. Exceptions
// the arguments' renderings throw are absorbed as Guard does.
void CheckFormat(const std::string& format, FormatMode mode,
                 const std::vector<vorl::Value>& args, const TypedArg* typed,
                 std::size_t before);

// Returns a value for a Format argument that may hold operations; the
// argument is the list depth to start at.
using HolderSource = std::function<vorl::Value(int)>;

// Decodes a format, a mode and arguments (mostly constants from `values`,
// one in eight from `holder`), then runs CheckFormat.
void FormatStep(ValueSource& values, const HolderSource& holder);

// Like FormatStep with `format` given: decodes the mode and arguments.
void FormatWith(ValueSource& values, const HolderSource& holder,
                const std::string& format);

inline constexpr std::size_t kMaxVerbPieces = 6;

// Returns a format of up to kMaxVerbPieces pieces, each a short text, a '%'
// and a verb from a table of every kind of UTF-8 character and malformed
// sequence, or a '%' and up to four bytes of any kind.
std::string VerbFormat(Input& in);

// Checks the type queries that answer for the exact type held: no value
// holds a std::string_view, const char* or char* (Is false, TryGet nullptr,
// Get throws "value holds HELD, not ASKED"), a text is a std::string, and
// an operation is a shared Operation, a shared Vorl exactly when it is a
// graph and a shared opHandler exactly when it is a function node.
void CheckTypeQueries(const vorl::Value& v);

// Checks that `v` renders as Ref says, alike through String, "%v",
// AppendTo and operator<< (of the Value, and of the TypeDesc or Error it
// holds), after a copy and after a move; that Get<int64_t> succeeds
// exactly on an int64_t, its TypeMismatchError carrying no position; and
// CheckTypeQueries.
void CheckRendering(const vorl::Value& v);

// Decodes a constant from `values` and runs CheckRendering on it.
void RenderStep(ValueSource& values);

}  // namespace vorl_fuzz

#endif  // VORL_FUZZ_FORMAT_CHECKS_H_
