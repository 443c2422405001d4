// fuzz/format_checks.cc - the Format, FormatTo, Errorf and rendering checks.

#include "fuzz/format_checks.h"

#include <algorithm>
#include <memory>
#include <sstream>
#include <string_view>
#include <utility>

#include "fuzz/model.h"

namespace vorl_fuzz {
namespace {

// Expands two index packs into one call: the first Before values, then `typed` in its own C++
// type, then the next After values. The second pack is shifted by Before because `typed` is not an
// element of `v`: with Before 1 and After 2 the call is Format(format, v[0], typed, v[1], v[2]).
// `v` must hold at least Before + After values, since the indexing is unchecked.
template <std::size_t Before, std::size_t After, class T>
std::string FormatAround(std::string_view format,
                         const std::vector<vorl::Value>& v, const T& typed) {
  return [&]<std::size_t... I, std::size_t... J>(std::index_sequence<I...>,
                                                 std::index_sequence<J...>) {
    return vorl::Format(format, v[I]..., typed, v[Before + J]...);
  }
  (std::make_index_sequence<Before>{}, std::make_index_sequence<After>{});
}

// Formats with `typed` at position `before` among `v` (at most 2 values on
// either side).
template <class T>
std::string FormatWithTyped(std::string_view format,
                            const std::vector<vorl::Value>& v,
                            std::size_t before, const T& typed) {
  // Needs before <= v.size(); a larger `before` would wrap around, as both are unsigned.
  const std::size_t after = v.size() - before;
  // Reads the pair as a two-digit base-3 number, so before 1 and after 2 give case 5. This is
  // unambiguous only while both are at most 2: before 0 with after 3 would also give 3 and land on
  // the case for (1, 0). The counts are template arguments, so each pair needs its own
  // instantiation.
  switch (before * 3 + after) {
    case 0:
      return FormatAround<0, 0>(format, v, typed);
    case 1:
      return FormatAround<0, 1>(format, v, typed);
    case 2:
      return FormatAround<0, 2>(format, v, typed);
    case 3:
      return FormatAround<1, 0>(format, v, typed);
    case 4:
      return FormatAround<1, 1>(format, v, typed);
    case 5:
      return FormatAround<1, 2>(format, v, typed);
    case 6:
      return FormatAround<2, 0>(format, v, typed);
    case 7:
      return FormatAround<2, 1>(format, v, typed);
    default:
      return FormatAround<2, 2>(format, v, typed);
  }
}

// Turns the run-time size of `v` into a call with a fixed argument list. The last case passes
// exactly five values, which is kMaxFormatArgs; if that limit grows, a case must be added here, or
// the extra values would reach the model but not the library.
std::string FormatValues(std::string_view format,
                         const std::vector<vorl::Value>& v) {
  switch (v.size()) {
    case 0:
      return vorl::Format(format);
    case 1:
      return vorl::Format(format, v[0]);
    case 2:
      return vorl::Format(format, v[0], v[1]);
    case 3:
      return vorl::Format(format, v[0], v[1], v[2]);
    case 4:
      return vorl::Format(format, v[0], v[1], v[2], v[3]);
    default:
      return vorl::Format(format, v[0], v[1], v[2], v[3], v[4]);
  }
}

// Returns what the library makes of `format` and `v` in `mode`.
std::string Apply(const std::string& format, FormatMode mode,
                  const std::vector<vorl::Value>& v, const TypedArg* typed,
                  std::size_t before) {
  // `typed` is dereferenced only in kTyped mode, so callers may pass nullptr with the other modes.
  switch (mode) {
    case FormatMode::kValues:
      return FormatValues(format, v);
    case FormatMode::kTyped:
      return std::visit(
          [&](const auto& t) { return FormatWithTyped(format, v, before, t); },
          *typed);
    case FormatMode::kFormatTo: {
      // Starting from a non-empty string shows that FormatTo appends and leaves what was there
      // alone. The prefix is cut off again below, so the result compares with the model's text
      // just as in the other modes.
      const std::string prefix = "prefix:";
      std::string out = prefix;
      switch (v.size()) {
        case 0:
          vorl::FormatTo(out, format);
          break;
        case 1:
          vorl::FormatTo(out, format, v[0]);
          break;
        default:
          vorl::FormatTo(out, format, v[0], v[1]);
          break;
      }
      FUZZ_CHECK(out.starts_with(prefix), out);
      return out.substr(prefix.size());
    }
    // Leaves the switch for the Errorf calls below, which no other mode reaches.
    case FormatMode::kErrorf:
      break;
  }
  vorl::Error e;
  switch (v.size()) {
    case 0:
      e = vorl::Errorf(format);
      break;
    case 1:
      e = vorl::Errorf(format, v[0]);
      break;
    default:
      e = vorl::Errorf(format, v[0], v[1]);
      break;
  }
  // An error made by Errorf must test as true whatever its text, even when the format is empty.
  FUZZ_CHECK(static_cast<bool>(e), format);
  return std::string(e.Message());
}

}  // namespace

// The cases follow the order of TypedArg's alternatives, and the type of each returned expression
// selects the alternative held. The result may point into `storage`, so `storage` must outlive it
// and stay unchanged while it is in use.
TypedArg PickTyped(ValueSource& values, std::string& storage) {
  Input& in = values.in();
  switch (in.Pick(18)) {
    case 0:
      return in.Text(kMaxText);
    case 1:
      // The cast makes the variant hold a null `const char*`, so a null text pointer is among the
      // arguments tried.
      if (in.Bool()) return static_cast<const char*>(nullptr);
      // The text is stored before its pointer is taken. Read as a C string it ends at its first
      // zero byte, while the string_view case below keeps the full length.
      storage = in.Text(kMaxText);
      return storage.c_str();
    case 2:
      storage = in.Text(kMaxText);
      return std::string_view(storage);
    case 3:
      return in.Integer<std::int64_t>();
    case 4:
      return in.Integer<std::int32_t>();
    case 5:
      return in.Integer<std::int16_t>();
    case 6:
      return in.Integer<std::int8_t>();
    case 7:
      return in.Integer<std::uint8_t>();
    case 8:
      return in.Integer<std::uint32_t>();
    case 9:
      return in.Integer<std::uint64_t>();
    case 10:
      return in.Bool();
    case 11:
      return in.Integer<char>();
    case 12:
      return values.Float();
    case 13:
      return values.Double();
    case 14:
      return values.FloatVector();
    case 15:
      return in.Bool() ? vorl::Error() : vorl::Error(in.Text(kMaxText));
    case 16:
      return values.Desc();
    default: {
      std::vector<vorl::Value> list(in.Pick(kMaxListLength + 1));
      for (vorl::Value& e : list) e = values.Constant(1);
      return list;
    }
  }
}

// Builds the expected text from descriptions of the arguments and the actual text from the
// library, then compares the two.
void CheckFormat(const std::string& format, FormatMode mode,
                 const std::vector<vorl::Value>& args, const TypedArg* typed,
                 std::size_t before) {
  std::vector<ArgRef> refs;
  // Describing has its own Guard, apart from the library call, so the library still runs when a
  // description fails. A failure part way leaves `refs` too short, which is why `described` is
  // tested before `refs` is used.
  const bool described = Guard([&] {
    for (const vorl::Value& e : args) refs.push_back(Describe(e));
  });
  std::string got;
  const bool done =
      Guard([&] { got = Apply(format, mode, args, typed, before); });
  if (!done || !described) return;
  Trace("  -> %s\n", got.c_str());
  if (mode == FormatMode::kTyped) {
    std::visit(
        [&](const auto& t) {
          // Puts the typed argument's description where Apply passed the argument itself: for args
          // {a, b} and before 1 the order is a, typed, b. The cast is there because iterator
          // offsets are signed.
          refs.insert(refs.begin() + static_cast<std::ptrdiff_t>(before),
                      Describe(t));
        },
        *typed);
  }
  const std::string want = RefFormat(format, refs);
  FUZZ_CHECK(got == want,
             "format '" + format + "'\n got: " + got + "\nwant: " + want);
}

namespace {

// Verbs of every UTF-8 kind: ASCII, well formed of each length and at the
// edges of each range, cut short, overlong, surrogates, above U+10FFFF and
// bytes that begin no character.
constexpr std::string_view kVerbs[] = {"v",
                                       "s",
                                       "d",
                                       "%",
                                       "x",
                                       "!",
                                       "(",
                                       "\xC3\xA9",          // U+00E9
                                       "\xC2\x80",          // U+0080
                                       "\xDF\xBF",          // U+07FF
                                       "\xE0\xA0\x80",      // U+0800
                                       "\xE2\x82\xAC",      // U+20AC
                                       "\xE2\x80\xA8",      // U+2028
                                       "\xED\x9F\xBF",      // U+D7FF
                                       "\xEE\x80\x80",      // U+E000
                                       "\xEF\xBB\xBF",      // U+FEFF
                                       "\xEF\xBF\xBF",      // U+FFFF
                                       "\xF0\x90\x80\x80",  // U+10000
                                       "\xF0\x9F\x98\x80",  // U+1F600
                                       "\xF4\x8F\xBF\xBF",  // U+10FFFF
                                       "\xC3",
                                       "\xE2\x82",
                                       "\xE2",
                                       "\xF0\x9F\x98",
                                       "\xF0\x9F",  // cut short
                                       "\xC3(",
                                       "\xE2\x82v",
                                       "\xF0\x9F\x98%",  // and interrupted
                                       "\xC0\xAF",
                                       "\xC1\xBF",
                                       "\xE0\x80\xAF",
                                       "\xE0\x9F\xBF",  // overlong
                                       "\xF0\x80\x80\xAF",
                                       "\xF0\x8F\xBF\xBF",
                                       "\xED\xA0\x80",
                                       "\xED\xAF\xBF",
                                       "\xED\xB0\x80",
                                       "\xED\xBF\xBF",  // surrogates
                                       "\xF4\x90\x80\x80",
                                       "\xF5\x80\x80\x80",
                                       "\xF7\xBF\xBF\xBF",  // too high
                                       "\xF8\x88\x80\x80\x80",
                                       "\x80",
                                       "\xBF",
                                       "\xFE",
                                       "\xFF"};

}  // namespace

// Joins one to kMaxVerbPieces pieces with nothing between them, so a piece can change the meaning
// of its neighbour. For example, the table's lone byte C3 followed by a text starting with A9
// becomes the well-formed U+00E9, and a '%' with no text after it takes its verb from the next
// piece.
std::string VerbFormat(Input& in) {
  std::string format;
  const std::size_t pieces = 1 + in.Pick(kMaxVerbPieces);
  for (std::size_t k = 0; k < pieces; ++k) {
    switch (in.Pick(3)) {
      case 0:
        format += in.Text(kMaxName);
        break;
      case 1:
        format += '%';
        format += kVerbs[in.Pick(std::size(kVerbs))];
        break;
      default:
        format += '%';
        format += in.Text(4);
        break;
    }
  }
  return format;
}

// The format's text is read from the input before the mode and the arguments, and that order is
// part of the input encoding.
void FormatStep(ValueSource& values, const HolderSource& holder) {
  FormatWith(values, holder, values.in().Text(kMaxFormat));
}

void FormatWith(ValueSource& values, const HolderSource& holder,
                const std::string& format) {
  Input& in = values.in();
  // The number picked is cast straight to the enum, so the 4 must match the count of FormatMode's
  // enumerators.
  const auto mode = static_cast<FormatMode>(in.Pick(4));
  std::vector<vorl::Value> args(in.Pick(kMaxFormatArgs + 1));
  for (vorl::Value& e : args) {
    // Mostly constants; sometimes an operation, which renders itself.
    e = in.Pick(8) == 0 ? holder(1) : values.Constant(0);
  }
  // Declared beside `typed` so that it lives through the CheckFormat call, as `typed` may point
  // into it.
  std::string storage;
  TypedArg typed;
  std::size_t before = 0;
  if (mode == FormatMode::kTyped) {
    typed = PickTyped(values, storage);
    // Keeps at most two values on either side of the typed argument, as FormatWithTyped requires.
    // With five values and a pick of 4, `before` becomes 2 and the list is cut to four, leaving
    // two after. `before` never exceeds the list's size, and the inner min keeps resize from
    // adding empty values.
    before = std::min<std::size_t>(in.Pick(args.size() + 1), 2);
    args.resize(std::min(args.size(), before + 2));
  } else if (mode != FormatMode::kValues) {
    // Apply passes at most two values to FormatTo and Errorf; any more would be described to the
    // model without reaching the library.
    args.resize(std::min<std::size_t>(args.size(), 2));
  }
  Trace("format '%s' mode %zu with %zu values\n", format.c_str(),
        static_cast<std::size_t>(mode), args.size());
  CheckFormat(format, mode, args, &typed, before);
}

namespace {

// Checks that `v` does not claim to hold a `T`, which no value ever holds:
// Is says no, TryGet gives nullptr, and Get throws naming both types.
template <class T>
void CheckNeverHeld(const vorl::Value& v, const std::string& detail) {
  FUZZ_CHECK(!v.Is<T>() && v.TryGet<T>() == nullptr, detail);
  const std::string held = v.IsEmpty() ? "<nil>" : v.Type().Name();
  try {
    (void)v.Get<T>();
    // Reached only if Get returned instead of throwing.
    FUZZ_CHECK(false, detail);
  } catch (const vorl::TypeMismatchError& e) {
    // The position must be -1 because no call argument is involved. For an empty value the message
    // has to read "value holds <nil>, not " followed by the expected type's name.
    FUZZ_CHECK(e.position() == -1 && e.got() == held && e.expected() != held &&
                   std::string_view(e.what()) ==
                       "value holds " + held + ", not " + e.expected(),
               e.what());
  }
}

}  // namespace

void CheckTypeQueries(const vorl::Value& v) {
  const std::string detail = v.Type().Name();
  // Texts are held as std::string, never as a view or a pointer of text.
  CheckNeverHeld<std::string_view>(v, detail);
  CheckNeverHeld<const char*>(v, detail);
  CheckNeverHeld<char*>(v, detail);
  const bool text =
      v.Type() == vorl::TypeDesc::Of<std::string>() && !v.IsEmpty();
  // Asking for a const std::string must give the same answer as asking for a plain one.
  FUZZ_CHECK(v.Is<std::string>() == text && v.Is<const std::string>() == text &&
                 (v.TryGet<std::string>() != nullptr) == text,
             detail);
  if (text) {
    // Get and TryGet must refer to the same stored object, not merely to equal texts, and a text
    // must render as itself.
    FUZZ_CHECK(&v.Get<std::string>() == v.TryGet<std::string>() &&
                   v.Get<std::string>() == v.String(),
               detail);
  }
  // An operation answers for its own class, and for Operation.
  const vorl::Operation* op = v.AsOperation();
  FUZZ_CHECK(v.Is<std::shared_ptr<vorl::Operation>>() == (op != nullptr),
             detail);
  // The null test comes first because IsGraph takes a reference to the operation.
  FUZZ_CHECK(
      v.Is<std::shared_ptr<vorl::Vorl>>() == (op != nullptr && IsGraph(*op)),
      detail);
  FUZZ_CHECK(v.Is<std::shared_ptr<vorl::opHandler>>() ==
                 (AsFunctionNode(op) != nullptr),
             detail);
}

// Takes the String() text as the baseline, checks it against the model once, and then holds the
// other ways of rendering to that same text.
void CheckRendering(const vorl::Value& v) {
  const std::string s = v.String();
  Trace("  -> %s\n", s.c_str());
  FUZZ_CHECK(s == Ref(v), s + "\n----\n" + Ref(v));
  FUZZ_CHECK(vorl::Format("%v", v) == s, s);
  // A non-empty start shows that AppendTo adds to the string rather than replacing it.
  std::string appended = "<";
  v.AppendTo(appended);
  FUZZ_CHECK(appended == "<" + s, appended);
  std::ostringstream os;
  os << v;
  FUZZ_CHECK(os.str() == s, os.str());
  // TypeDesc and Error have stream operators of their own, so a held one is also streamed
  // directly.
  if (const auto* t = v.TryGet<vorl::TypeDesc>()) {
    std::ostringstream ts;
    ts << *t;
    FUZZ_CHECK(ts.str() == s, ts.str());
  }
  if (const auto* e = v.TryGet<vorl::Error>()) {
    std::ostringstream es;
    es << *e;
    FUZZ_CHECK(es.str() == s, es.str());
  }
  // The copy is compared first and then moved from; after the move only `moved` is read.
  vorl::Value copy = v;
  FUZZ_CHECK(copy.Type() == v.Type() && copy.String() == s, s);
  const vorl::Value moved = std::move(copy);
  FUZZ_CHECK(moved.Type() == v.Type() && moved.String() == s, s);
  // Both outcomes are checked against Is: a Get that returns needs it to be true, and one that
  // throws needs it to be false.
  try {
    (void)v.Get<std::int64_t>();
    FUZZ_CHECK(v.Is<std::int64_t>(), s);
  } catch (const vorl::TypeMismatchError& e) {
    FUZZ_CHECK(!v.Is<std::int64_t>() && e.position() == -1, e.what());
  }
  CheckTypeQueries(v);
}

void RenderStep(ValueSource& values) {
  const vorl::Value v = values.Constant(0);
  // The type's name goes through a std::string so that %s gets a zero-terminated text; the
  // temporary lives until the Trace call ends.
  Trace("render %s\n", std::string(v.Type().Name()).c_str());
  CheckRendering(v);
}

}  // namespace vorl_fuzz
