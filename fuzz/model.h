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

// Returns `format` formatted as the documented verbs say: %s, %d, %v and %%,
// "%!V(TYPE=VALUE)" for a verb that does not fit its argument,
// "%!V(MISSING)", "%!(NOVERB)" and "%!(EXTRA ...)".
std::string RefFormat(std::string_view format, const std::vector<ArgRef>& args);

// ---- Graphs --------------------------------------------------------------

// Returns the text tree of `graph` as the tree rules build it from the
// nodes' descriptions and inputs: parameter lines, then the output with each
// function node's inputs below it, two more spaces a level. Throws what the
// nodes' Spec() throws.
std::string RefTree(vorl::Vorl& graph);

// Checks that `dot` is one digraph whose quoted labels are closed, escaped
// and free of control characters, and whose braces balance outside them.
void CheckDot(const std::string& dot);

// ---- Registries and Op ---------------------------------------------------

// What the steps registered in one registry: name to catalog index. The
// default registry's model lies over the catalog's own registrations
// (RegisterCatalog); a private registry's starts empty.
class RegistryModel {
 public:
  // Starts over the catalog (`over_catalog`) or empty.
  explicit RegistryModel(bool over_catalog) : over_catalog_(over_catalog) {}

  // Records that `name` now holds catalog entry `index`.
  void Record(const std::string& name, std::size_t index);
  // Returns the entry `name` holds, nullptr when none.
  const Entry* Find(std::string_view name) const;

 private:
  bool over_catalog_;
  std::map<std::string, std::size_t, std::less<>> registered_;
};

// Says what one Op call must do.
struct OpExpectation {
  bool op = false;               // returns a node
  std::string error;             // the graph's Err afterwards; empty: none
  const Entry* entry = nullptr;  // the function whose node it makes, if any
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
