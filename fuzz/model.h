// fuzz/model.h - the reference model the fuzz targets hold the library to,
// built from the written rules and not from the library's code.
//
// It says how a value must render (and checks floats against their rule),
// what Format must produce for a format and its arguments, what a graph's
// text tree must read, what shape DOT text must have, and what Op must do
// given what the steps registered:
//
//   const vorl::Value v = std::vector<float>{1, 0.5f};
//   FUZZ_CHECK(v.String() == Ref(v), Ref(v));   // "[1 0.5]"

#ifndef VORL_FUZZ_MODEL_H_
#define VORL_FUZZ_MODEL_H_

#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "fuzz/catalog.h"
#include "vorl/vorl.h"

namespace vorl_fuzz {

// ---- Renderings ----------------------------------------------------------

// Checks `s`, the rendering of `v`, against the float rule: the fewest
// significant digits that read back as `v`, in plain form for decimal
// exponents -4..5 and in d[.ddd]e±XX form otherwise, without a leading "+";
// "NaN", "+Inf", "-Inf", "0" and "-0" for the special values. Defined for
// float, double and long double.
template <class F>
void CheckFloatText(const std::string& s, F v);

// Returns whether `v` holds an integer of any width (not bool or char).
bool IsIntegerValue(const vorl::Value& v);

// Returns how `v` must render, built from the rendering rules. Floats are
// checked with CheckFloatText and come back as the library renders them;
// values holding operations or functions render as the library says.
std::string Ref(const vorl::Value& v);

// ---- Format --------------------------------------------------------------

// Says how one Format argument must come out under each verb.
struct ArgRef {
  bool nil = false;      // an empty value: "<nil>" under every verb
  bool text = false;     // accepted by %s
  bool integer = false;  // accepted by %d
  std::string type;      // the type name in "%!VERB(TYPE=VALUE)"
  std::string rendered;  // the %v rendering
};

// Returns how `v` must come out as a Format argument.
ArgRef Describe(const vorl::Value& v);

// Returns how `t`, passed to Format as itself rather than as a Value, must
// come out: texts (a null `const char*` is the empty text) are strings,
// anything else is as its Value.
template <class T>
ArgRef Describe(const T& t) {
  if constexpr (std::is_same_v<T, const char*>) {
    return {false, true, false, "string", t != nullptr ? t : ""};
  } else if constexpr (std::is_convertible_v<const T&, std::string_view>) {
    return {false, true, false, "string", std::string(std::string_view(t))};
  } else {
    return Describe(vorl::Value(t));
  }
}

// Returns "TYPE=VALUE", or "<nil>" for an empty argument.
std::string Typed(const ArgRef& a);

// Returns the length of the well-formed UTF-8 character at `s[i]` (`i <
// s.size()`), or 0 when the bytes there are none: a stray or invalid byte,
// a sequence cut short, an overlong form, a surrogate, or a code point above
// U+10FFFF.
// Stores the character's code point in `*code` unless `code` is nullptr.
std::size_t Utf8Length(std::string_view s, std::size_t i,
                       char32_t* code = nullptr);

// Returns `format` formatted as the documented verbs say: %s, %d, %v and %%,
// "%!V(TYPE=VALUE)" for a verb that does not fit its argument,
// "%!V(MISSING)", "%!(NOVERB)" and "%!(EXTRA ...)". The verb V is the whole
// UTF-8 character after '%' (Utf8Length), else the one byte there.
std::string RefFormat(std::string_view format, const std::vector<ArgRef>& args);

// ---- Graphs --------------------------------------------------------------

// Returns the text tree of `graph` as the tree rules build it from the
// nodes' descriptions and inputs: parameter lines, then the output with each
// function node's inputs below it, two more spaces a level. Throws what the
// nodes' Spec() throws.
std::string RefTree(vorl::Vorl& graph);

// Returns `text` as a DOT label must hold it inside its quotes: '"' and '\\'
// escaped, '&' as "&amp;", a newline as "\\n", and each byte of a character
// that is not printable (C0 and C1 controls, DEL, U+2028, U+2029, U+FEFF,
// bytes that are not well-formed UTF-8) as the visible text "\\xNN". With
// `max_chars` > 0, a text of more characters keeps `max_chars` - 1 of them
// and ends in an ellipsis.
std::string RefDotLabel(std::string_view text, std::size_t max_chars = 0);

// The most characters of a constant's label in DOT.
inline constexpr std::size_t kDotValueChars = 40;

// Checks that `dot` is one digraph whose quoted labels are closed, escaped
// and free of control characters, and whose braces balance outside them.
void CheckDot(const std::string& dot);

// ---- Registries and Op ---------------------------------------------------

// What the steps registered in one registry: name to catalog index. The
// default registry's model lies over the catalog's own registrations
// (RegisterCatalog); a private registry's starts empty.
// A factory that, each time it runs, registers catalog entry `then` under
// its own name and entry `other_then` under `other` in its own registry
// (and records both in the registry's model), then returns a "const" node
// (MakeConst) yielding `token`, a text it holds.
struct Reregistering {
  std::size_t then = 0;
  std::string other;
  std::size_t other_then = 0;
  std::string token;
};

class RegistryModel {
 public:
  // Starts over the catalog (`over_catalog`) or empty.
  explicit RegistryModel(bool over_catalog) : over_catalog_(over_catalog) {}

  // Records that `name` now holds catalog entry `index`.
  void Record(const std::string& name, std::size_t index);
  // Records that `name` now holds the re-registering factory `factory`.
  void Record(const std::string& name, Reregistering factory);
  // Returns the entry `name` holds, nullptr when none or when it holds a
  // re-registering factory.
  const Entry* Find(std::string_view name) const;
  // Returns the re-registering factory `name` holds, nullptr when none.
  const Reregistering* FindReregistering(std::string_view name) const;

 private:
  bool over_catalog_;
  std::map<std::string, std::size_t, std::less<>> registered_;
  std::map<std::string, Reregistering, std::less<>> reregistering_;
};

// Says what one Op call must do.
struct OpExpectation {
  bool op = false;               // returns a node
  std::string error;             // the graph's Err afterwards; empty: none
  const Entry* entry = nullptr;  // the function whose node it makes, if any
  // The text of the "const" node a re-registering factory makes, if one
  // makes the node.
  std::optional<std::string> token = std::nullopt;
};

// Returns what `graph`.Op(`name`, `inputs` inputs) must do when the graph
// takes its nodes from the registry `registry` models and its Err is clear:
// the "Creating: NAME - REASON" messages, and the catalog factories' table.
OpExpectation ExpectOp(const RegistryModel& registry, const vorl::Vorl& graph,
                       std::string_view name, std::size_t inputs);

// ---- Self-test -----------------------------------------------------------

// Checks the renderings the model builds on against known texts: the float
// rule on fixed cases, a vector type's name, a list of nil.
void SelfTestModel();

}  // namespace vorl_fuzz

#endif  // VORL_FUZZ_MODEL_H_
