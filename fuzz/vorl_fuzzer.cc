// fuzz/vorl_fuzzer.cc - libFuzzer target that drives the whole vorl API from
// arbitrary bytes.
//
// Every input is decoded by FuzzedDataProvider into a bounded sequence of
// steps on a small pool of graphs, nodes and registries: registering
// functions, factories and non-functions, creating nodes with right and wrong
// input counts, wiring graphs into each other (cycles included), parameters,
// outputs, runs, descriptions and text trees, plus formatting and rendering
// of random values. Alongside the sanitizers, the steps check what the
// library promises (error messages, run numbers, renderings) and abort on
// any difference. At the end of every input the cycles the steps made are
// broken, so that a leak reported by LeakSanitizer is a real one.
//
// Build with clang and -DVORL_BUILD_FUZZERS=ON; define VORL_FUZZ_TRACE to
// print the decoded steps of an input to stderr.

#include <fuzzer/FuzzedDataProvider.h>

#include <bit>
#include <cmath>
#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <set>
#include <span>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <variant>
#include <vector>

#include "vorl/vorl.h"

namespace {

// ---- Bounds on the work of one input -------------------------------------

constexpr std::size_t kMaxSteps = 64;
// The constructor of Session adds one graph and DoDrop refuses to remove the last, so a session
// holds 1 to 4 graphs. At the limit DoNew first removes a picked one.
constexpr std::size_t kMaxGraphs = 4;
// Once the pool is full, AddNode overwrites a picked slot instead of growing it.
constexpr std::size_t kMaxNodes = 32;
// DoOp has a case for each count up to 3 and sends 4 inputs through OpWithInputs. Factory and
// Expect also branch on the count, so a change here has to be followed through them.
constexpr std::size_t kMaxInputs = 4;
constexpr std::size_t kMaxText = 64;
constexpr std::size_t kMaxName = 8;
constexpr std::size_t kMaxVector = 128;
constexpr std::size_t kMaxListLength = 4;
// Counts enclosing lists: Constant and Holder build lists at depths 0 and 1 and fall back to an
// integer at depth 2. The largest constant is thus 4 lists of 4 scalars.
constexpr int kMaxListDepth = 2;
constexpr std::size_t kMaxFormat = 48;
// FormatValues reads v[4] in its last case, so a larger limit needs further cases there, or the
// extra values would be left out of the call.
constexpr std::size_t kMaxFormatArgs = 5;
// Limits names made from free text. The four fixed names are accepted even beyond it, so a graph
// may end up with a few more than this.
constexpr std::size_t kMaxParams = 6;
constexpr std::size_t kMaxChain = 200;
// A text tree expands shared nodes once per use, so every node carries an
// estimate of its tree's size and no node may exceed this many bytes.
constexpr std::size_t kMaxTreeBytes = 64 * 1024;
// A graph held inside a constant or a parameter renders as its whole tree
// wherever that value is rendered; such embeddings are few and weigh much.
constexpr std::size_t kMaxEmbeds = 2;
// Charged for an embedded graph instead of measuring it, since a later step may still make that
// graph's tree grow.
constexpr std::size_t kEmbedBytes = 16 * 1024;
// The charge for one operation line, before the length of a name taken from the input is added.
constexpr std::size_t kNodeBytes = 64;

// The name no registry ever holds: Op with it clears a graph's last node.
constexpr std::string_view kUnregistered = "\x01unregistered";
// DoParam picks from this array with a literal 4, while ParamName uses its size and falls back to
// the first element. Keep the length and that literal in step.
constexpr const char* kParamNames[] = {"x", "y", "z", "w"};

// ---- Failure reporting ---------------------------------------------------

[[noreturn]] void Fail(const char* file, int line, const char* check,
                       const std::string& detail) {
  std::fprintf(stderr, "%s:%d: check failed: %s\n%s\n", file, line, check,
               detail.c_str());
  // Aborting rather than throwing means that no catch clause, Guard's included, can absorb a
  // failed check. libFuzzer treats the abort as a crash and keeps the input.
  std::abort();
}

// The condition is evaluated on each use and may have side effects (CheckDot decrements its depth
// inside one), so the macro must not be compiled out. `detail` is evaluated just on failure, so
// building a long string there costs nothing otherwise. The do/while makes it one statement,
// usable after an `if` without braces.
#define FUZZ_CHECK(cond, detail)                          \
  do {                                                    \
    if (!(cond)) Fail(__FILE__, __LINE__, #cond, detail); \
  } while (false)

#ifdef VORL_FUZZ_TRACE
__attribute__((format(printf, 1, 2))) void Trace(const char* format, ...) {
  va_list args;
  va_start(args, format);
  std::vfprintf(stderr, format, args);
  va_end(args);
}
#else
// Keeps the format attribute, so the compiler checks trace calls against their format strings in
// builds that print nothing as well.
__attribute__((format(printf, 1, 2))) void Trace(const char*, ...) {}
#endif

// What every registered function that fails on purpose throws.
class FuzzFault : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The messages of the UsageErrors the library may throw at this harness.
bool KnownUsageMessage(std::string_view message) {
  // Compared as prefixes because several of these messages go on with a name or numbers that
  // depend on the input.
  for (std::string_view prefix :
       {"Cycle detected at operation ", "Parameter node ",
        "Invalid number of params expected: ",
        "Cannot set registry after operation added",
        "Invoke of an empty Callable"}) {
    if (message.starts_with(prefix)) return true;
  }
  return false;
}

// Runs `f`, absorbing the exceptions the library documents and those of the
// registered functions. Returns whether `f` completed. Anything else escapes
// and is a finding.
template <class F>
bool Guard(F&& f) {
  // When `f` throws halfway, what it captured by reference may be partly filled, so callers that
  // use such results test the return value first. Checks placed inside `f` after the throwing call
  // are skipped.
  try {
    f();
    return true;
  } catch (const vorl::UsageError& e) {
    // A UsageError with a text not listed above is not absorbed: it aborts here with its message.
    FUZZ_CHECK(KnownUsageMessage(e.what()), e.what());
  } catch (const vorl::TypeMismatchError&) {
  } catch (const FuzzFault&) {
  }
  return false;
}

// ---- Registered functions ------------------------------------------------

std::int64_t Wrap(std::uint64_t v) { return static_cast<std::int64_t>(v); }
// The integer functions compute in unsigned arithmetic, which wraps modulo 2^64, and convert back
// with Wrap. Done on signed values, an overflow would be undefined behaviour and the sanitizer
// would report the harness. Example: negating -2^63 gives 0 - 2^63 = 2^63 modulo 2^64, which
// converts back to -2^63.
std::uint64_t Bits(std::int64_t v) { return static_cast<std::uint64_t>(v); }

// Without the cut, a "cat" node fed the same node twice would double the text at each level: 64 +
// 64 = 128 bytes is brought back to 64 here. The cut is by bytes and may split a multi-byte
// character.
std::string Clip(std::string s) {
  if (s.size() > kMaxText) s.resize(kMaxText);
  return s;
}

// Counts the calls of the registered functions, so that a step can tell
// whether evaluating a node called any. Only ever compared before and after
// one library call; it never steers what an input does.
std::uint64_t& Calls() {
  static std::uint64_t calls = 0;
  return calls;
}

// Looks through nested lists and stops at the first operation found. An empty list, or an empty
// value, holds none.
bool HoldsOperation(const vorl::Value& v) {
  if (v.AsOperation() != nullptr) return true;
  if (const auto* list = v.TryGet<std::vector<vorl::Value>>()) {
    for (const vorl::Value& e : *list) {
      if (HoldsOperation(e)) return true;
    }
  }
  return false;
}

// Returns `v` unless it holds an operation: a node's cache holding an
// operation could close a cycle of nodes that no graph clean-up breaks. Never
// returns an empty value, which would make its node recompute on every use
// (exponential on shared nodes).
vorl::Value Tame(const vorl::Value& v) {
  // Counted before the early returns, so a call shows in Calls() whichever value comes back.
  ++Calls();
  if (HoldsOperation(v)) return std::string(v.Type().Name());
  // Concerns the value itself, not its elements: a list holding one empty value is not empty and
  // is returned as it is.
  if (v.IsEmpty()) return std::string("<nil>");
  return v;
}

// Registered through its address, so that the catalog has a plain function pointer besides lambdas
// and std::function. 2^62 doubled wraps to -2^63.
std::int64_t Twice(std::int64_t x) {
  ++Calls();
  return Wrap(Bits(x) * 2);
}

// A node that yields a constant; made by the factories below.
class ConstOp final : public vorl::Operation {
 public:
  // Derives from Operation directly and not from opHandler, so it has no inputs(), cache() or
  // runID(). The steps recognise that by dynamic_cast or typeid and skip their handler checks for
  // it.
  explicit ConstOp(vorl::Value value) : value_(std::move(value)) {}
  vorl::Value Process() override { return value_; }
  vorl::OpSpec Spec() override { return {{}, "const", value_.Type()}; }

 private:
  vorl::Value value_;
};

std::shared_ptr<vorl::Operation> MakeHandler(vorl::Vorl& graph,
                                             std::vector<vorl::Value> inputs,
                                             bool described) {
  // Stays null when `described` is false, which gives the steps handlers without a description
  // function as well.
  std::shared_ptr<const vorl::opHandler::SpecFunc> description;
  if (described) {
    description = std::make_shared<const vorl::opHandler::SpecFunc>([] {
      return vorl::OpSpec{{vorl::TypeDesc::Of<vorl::Value>()},
                          "made",
                          vorl::TypeDesc::Of<vorl::Value>()};
    });
  }
  // One parameter whatever the input count: a node given two inputs fails
  // when it is processed.
  return std::make_shared<vorl::opHandler>(
      graph.Clock(), std::move(description), std::move(inputs),
      vorl::Callable([](const vorl::Value& v) { return Tame(v); }));
}

// Returns an operation, an error, both or neither, by input count.
vorl::FactoryResult Factory(vorl::Vorl& graph,
                            std::vector<vorl::Value> inputs) {
  // Expect repeats these cases and their texts word for word. An outcome changed here has to be
  // changed there too, or DoOp aborts on a mismatch.
  switch (inputs.size()) {
    case 0:
      return {nullptr, vorl::Error("factory refused")};
    case 1:
      return {MakeHandler(graph, std::move(inputs), true),
              vorl::Errorf("factory warned %s", graph.Name())};
    case 2:
      return {MakeHandler(graph, std::move(inputs), false), vorl::Error()};
    case 3:
      // Takes the middle input when the node is made. If that input is an operation, Tame turns it
      // into its type's name, so the node never evaluates it.
      return {std::make_shared<ConstOp>(Tame(inputs[1])),
              vorl::Error("custom node with a warning")};
    // Reached with four inputs, giving neither an operation nor an error. DoOp then expects a null
    // result and an empty Err.
    default:
      return {nullptr, vorl::Error()};
  }
}

vorl::FactoryResult CustomFactory(vorl::Vorl&,
                                  std::vector<vorl::Value> inputs) {
  // The inputs are counted and dropped: three inputs give a node that yields 3. It accepts any
  // count, which is why Expect handles it before looking at the number of inputs.
  return {std::make_shared<ConstOp>(static_cast<std::int64_t>(inputs.size())),
          vorl::Error()};
}

// Decides what the steps expect. A function has a fixed arity and result count that Expect
// enforces, a factory chooses its outcome itself, and a plain value must be refused by
// registration with ErrNotFunc.
enum class Kind { kFunction, kFactory, kPlain };

// One value the steps register, invoke or pass around. Functions and
// factories carry the name the default registry holds them under.
struct Entry {
  // Views a string literal, so it needs no storage of its own. Plain values have an empty name and
  // are never looked up by it.
  std::string_view name;
  vorl::Value value;
  Kind kind;
  // Filled in for functions. Factories leave it and `results` at zero, and the code that compares
  // them checks the kind first.
  std::size_t arity = 0;
  std::size_t results = 0;
};

// The order is part of the input encoding, because steps pick entries by index: inserting or
// removing one changes what existing inputs decode to. The first entry must stay a function, since
// Function() substitutes it for a picked plain value.
std::vector<Entry> MakeCatalog() {
  using vorl::Value;
  using I = std::int64_t;
  std::vector<Entry> c;
  // Arity and result count are written by hand instead of being read from the value's type, which
  // gives SelfTest something independent to compare that type with.
  auto fn = [&c](std::string_view name, std::size_t arity, std::size_t results,
                 Value v) {
    c.push_back({name, std::move(v), Kind::kFunction, arity, results});
  };
  fn("answer", 0, 1, [] {
    ++Calls();
    return I{42};
  });
  fn("neg", 1, 1, [](I x) {
    ++Calls();
    return Wrap(0 - Bits(x));
  });
  fn("twice", 1, 1, &Twice);
  fn("add", 2, 1, [](I a, I b) {
    ++Calls();
    return Wrap(Bits(a) + Bits(b));
  });
  fn("mad", 3, 1, [](I a, I b, I d) {
    ++Calls();
    return Wrap(Bits(a) * Bits(b) + Bits(d));
  });
  fn("half", 1, 1, [](float x) {
    ++Calls();
    return x * 0.5f;
  });
  fn("fmul", 2, 1, std::function<float(float, float)>([](float a, float b) {
       ++Calls();
       return a * b;
     }));
  fn("vmul", 2, 1,
     [](const std::vector<float>& a, const std::vector<float>& b) {
       ++Calls();
       // Takes the shorter length, so vectors of 3 and 5 elements multiply to 3 and neither is
       // read past its end.
       std::vector<float> r(std::min(a.size(), b.size()));
       for (std::size_t i = 0; i < r.size(); ++i) r[i] = a[i] * b[i];
       return r;
     });
  fn("vsum", 1, 1, [](std::vector<float> a) {
    ++Calls();
    float s = 0;
    for (float x : a) s += x;
    return s;
  });
  fn("vfill", 2, 1, [](I n, float x) {
    ++Calls();
    // Clamped while still signed: -7 becomes 0 and 1000 becomes 128. Converted to size_t first, a
    // negative count would turn into a huge length.
    const I len = std::clamp<I>(n, 0, static_cast<I>(kMaxVector));
    return std::vector<float>(static_cast<std::size_t>(len), x);
  });
  fn("cat", 2, 1, [](const std::string& a, std::string&& b) {
    ++Calls();
    return Clip(a + b);
  });
  fn("len", 1, 1, [](std::string_view s) {
    ++Calls();
    return static_cast<I>(s.size());
  });
  fn("clen", 1, 1, [](const char* s) {
    ++Calls();
    // Stops at the first zero byte, whereas "len" counts the whole text. For the three bytes a,
    // NUL, b the two return 1 and 3.
    return static_cast<I>(std::strlen(s));
  });
  fn("echo", 1, 1, [](const Value& v) { return Tame(v); });
  // Has no count of its own, as Tame adds one for each argument.
  fn("pair", 2, 1, [](Value a, Value b) {
    return std::vector<Value>{Tame(a), Tame(b)};
  });
  fn("mix", 3, 1, [](I n, const std::string& s, const std::vector<float>& v) {
    ++Calls();
    return Clip(vorl::Format("%d %s %v", n, s, v));
  });
  // Two results: DoOp expects a node made from it to describe the first, Out(0), while DoInvoke
  // checks both.
  fn("multi", 1, 2, [](I x) {
    ++Calls();
    return std::tuple<I, std::string>(x, "second");
  });
  // An empty tuple counts as zero results, as does the void return of "sink". Expect wants both
  // refused as nodes, but DoInvoke can still call them.
  fn("nothing", 1, 0, [](I) {
    ++Calls();
    return std::tuple<>();
  });
  fn("sink", 1, 0, [](I) { ++Calls(); });
  fn("sink0", 0, 0, [] { ++Calls(); });
  // The explicit return type is needed because the body just throws: deduced, it would be void,
  // and the function would have no result instead of one.
  fn("boom", 1, 1, [](I) -> I {
    ++Calls();
    throw FuzzFault("boom");
  });
  fn("fickle", 1, 1, [](I x) -> I {
    ++Calls();
    // Depends on the argument alone, so a repeated evaluation behaves alike: 6 and 0 throw, 7 is
    // returned.
    if (x % 3 == 0) throw FuzzFault("fickle");
    return x;
  });
  fn("apply", 2, 1, [](std::function<I(I)> f, I x) {
    ++Calls();
    return f(x);
  });
  fn("describe", 1, 1, [](std::shared_ptr<vorl::Operation> op) {
    ++Calls();
    return Clip(op->Spec().Name);
  });
  fn("opref", 1, 1, [](vorl::Operation& op) {
    ++Calls();
    return Clip(op.String());
  });
  // Has the signature of a factory but is not wrapped in opFactory, so it is registered as an
  // ordinary function of two parameters and Expect treats it as one.
  fn("rawfactory", 2, 1,
     [](vorl::Vorl& g, std::vector<Value> in) -> vorl::FactoryResult {
       ++Calls();
       return {nullptr, vorl::Errorf("raw %s %d", g.Name(), in.size())};
     });
  c.push_back({"factory", Value(vorl::opFactory(&Factory)), Kind::kFactory});
  c.push_back(
      {"custom", Value(vorl::opFactory(&CustomFactory)), Kind::kFactory});
  auto plain = [&c](Value v) { c.push_back({"", std::move(v), Kind::kPlain}); };
  plain(I{5});
  plain("text");
  plain(std::vector<float>{1, 2});
  plain(Value());
  plain(vorl::Error("not a function"));
  plain(vorl::TypeDesc::Of<I>());
  // The empty std::function, the null function pointer and the empty Callable below have function
  // types but nothing to call. SelfTest requires that their values do not count as functions.
  plain(std::function<I(I)>());
  plain(static_cast<I (*)(I)>(nullptr));
  plain(vorl::Callable());
  plain(std::vector<Value>{I{1}, "two"});
  return c;
}

const std::vector<Entry>& Catalog() {
  // Built once and never changed, so references and pointers to its entries, such as
  // Expectation::entry, stay valid for the whole process.
  static const std::vector<Entry> catalog = MakeCatalog();
  return catalog;
}

// ---- Reference renderings ------------------------------------------------

// Checks `s`, the rendering of `v`, against the float rule: the fewest
// significant digits that read back as `v`, in plain form for decimal
// exponents -4..5 and in d[.ddd]e±XX form otherwise, without a leading "+".
template <class F>
void CheckFloatText(const std::string& s, F v) {
  const std::string detail = s;
  // Handled first because NaN is unequal to itself, so the read-back comparison below could never
  // succeed for it.
  if (std::isnan(v)) {
    FUZZ_CHECK(s == "NaN", detail);
    return;
  }
  if (std::isinf(v)) {
    FUZZ_CHECK(s == (v < 0 ? "-Inf" : "+Inf"), detail);
    return;
  }
  if (v == 0) {
    // -0.0 == 0 holds, so the two zeros can be told apart just by the sign bit. Zero also has no
    // leading non-zero digit, which the digit rules below rely on.
    FUZZ_CHECK(s == (std::signbit(v) ? "-0" : "0"), detail);
    return;
  }
  // Parses straight to the type being checked. Reading a float by way of double would round twice
  // and could land on a neighbouring value.
  auto parse = [](const char* text, char** end) -> F {
    if constexpr (std::is_same_v<F, float>) {
      return std::strtof(text, end);
    } else if constexpr (std::is_same_v<F, double>) {
      return std::strtod(text, end);
    } else {
      return std::strtold(text, end);
    }
  };
  char* end = nullptr;
  const F back = parse(s.c_str(), &end);
  // The parser must have used the whole text. This catches trailing characters, and a zero byte in
  // the middle, at which it would stop.
  FUZZ_CHECK(end == s.c_str() + s.size(), detail);
  FUZZ_CHECK(back == v, detail);

  std::string_view rest(s);
  FUZZ_CHECK(rest.starts_with('-') == std::signbit(v), detail);
  if (rest.starts_with('-')) rest.remove_prefix(1);
  auto is_digit = [](char c) { return c >= '0' && c <= '9'; };
  std::string digits;  // significant digits
  int exponent = 0;    // decimal exponent of the first of them
  if (const std::size_t e = rest.find('e'); e != std::string_view::npos) {
    const std::string_view mantissa = rest.substr(0, e);
    const std::string_view exp = rest.substr(e + 1);
    FUZZ_CHECK(!mantissa.empty() && mantissa[0] >= '1' && mantissa[0] <= '9',
               detail);
    digits += mantissa[0];
    if (mantissa.size() > 1) {
      // A point must be followed by at least one digit: "1e+06" and "1.5e+06" pass, "1.e+06" does
      // not.
      FUZZ_CHECK(mantissa[1] == '.' && mantissa.size() > 2, detail);
      for (char c : mantissa.substr(2)) {
        FUZZ_CHECK(is_digit(c), detail);
        digits += c;
      }
      FUZZ_CHECK(digits.back() != '0', detail);
    }
    FUZZ_CHECK(exp.size() >= 3 && (exp[0] == '+' || exp[0] == '-'), detail);
    for (char c : exp.substr(1)) {
      FUZZ_CHECK(is_digit(c), detail);
      exponent = exponent * 10 + (c - '0');
    }
    // The exponent has at least two digits and is padded no further: "+06" has size 3 and passes,
    // "+100" is longer but does not start with 0, and "+006" fails.
    FUZZ_CHECK(exp.size() == 3 || exp[1] != '0', detail);
    if (exp[0] == '-') exponent = -exponent;
    // Exponents -4 to 5 belong to the plain form, so 1e6 may appear here but 999999 may not.
    FUZZ_CHECK(exponent < -4 || exponent >= 6, detail);
  } else {
    const std::size_t dot = rest.find('.');
    const std::string_view whole = rest.substr(0, dot);
    const std::string_view frac =
        dot == std::string_view::npos ? "" : rest.substr(dot + 1);
    FUZZ_CHECK(!whole.empty(), detail);
    FUZZ_CHECK(dot == std::string_view::npos || !frac.empty(), detail);
    FUZZ_CHECK(frac.empty() || frac.back() != '0', detail);
    for (char c : whole) FUZZ_CHECK(is_digit(c), detail);
    for (char c : frac) FUZZ_CHECK(is_digit(c), detail);
    if (whole == "0") {
      FUZZ_CHECK(!frac.empty(), detail);
      // Always finds a digit, because `frac` is not empty and does not end in 0. For 0.0001 the
      // fraction is "0001", `first` is 3, the exponent is -3 - 1 = -4 and the digits are "1".
      const std::size_t first = frac.find_first_not_of('0');
      exponent = -static_cast<int>(first) - 1;
      digits = frac.substr(first);
    } else {
      FUZZ_CHECK(whole[0] != '0', detail);
      // 123456 has six digits and so exponent 5, the largest that the plain form allows.
      exponent = static_cast<int>(whole.size()) - 1;
      // Joined and stripped of trailing zeros, which mark magnitude here and not precision: 12.5
      // gives "125" and 100000 gives "1".
      digits = std::string(whole) + std::string(frac);
      while (digits.size() > 1 && digits.back() == '0') digits.pop_back();
    }
    FUZZ_CHECK(exponent >= -4 && exponent < 6, detail);
  }
  // No correctly rounded shorter form may read back as the same value.
  const int max_digits = std::is_same_v<F, float>    ? 9
                         : std::is_same_v<F, double> ? 17
                                                     : 21;
  int shortest = max_digits;
  // Tries ever more digits until the value reads back. For the float 1.0f / 3, 0.3333333 is still
  // a different float and 0.33333334 is the same one, so `shortest` becomes 8. If nothing below
  // `max_digits` works, that maximum stands.
  for (int n = 1; n < max_digits; ++n) {
    char buf[80];
    // Widening to long double is exact, so one format serves the three types. The precision counts
    // digits after the point, hence n - 1 for n significant digits.
    std::snprintf(buf, sizeof buf, "%.*Le", n - 1, static_cast<long double>(v));
    if (parse(buf, nullptr) == v) {
      shortest = n;
      break;
    }
  }
  // Fewer digits than `shortest` are accepted, since the text has already been shown to read back
  // as `v`. More digits would be a needlessly long form.
  FUZZ_CHECK(static_cast<int>(digits.size()) <= shortest,
             detail + " (a form with " + std::to_string(shortest) +
                 " digits reads back)");
}

// Leaves out bool and char, which render as a word and a character, so RefFormat expects %d to
// reject them. Both long and long long are listed because std::int64_t is one or the other
// depending on the platform.
bool IsIntegerValue(const vorl::Value& v) {
  return v.Is<signed char>() || v.Is<unsigned char>() || v.Is<short>() ||
         v.Is<unsigned short>() || v.Is<int>() || v.Is<unsigned>() ||
         v.Is<long>() || v.Is<unsigned long>() || v.Is<long long>() ||
         v.Is<unsigned long long>();
}

template <class T>
bool RefInteger(const vorl::Value& v, std::string& out) {
  // Leaves `out` untouched and returns false for another type, so Ref can join the calls with ||
  // and stop at the first match.
  if (const T* x = v.TryGet<T>()) {
    if constexpr (sizeof(T) < sizeof(int)) {
      out = std::to_string(static_cast<int>(*x));
    } else {
      out = std::to_string(*x);
    }
    return true;
  }
  return false;
}

// Returns how `v` must render, built from the rendering rules, not from the
// library's renderer (floats are checked against their rule instead). Values
// holding operations or functions render as the library says.
std::string Ref(const vorl::Value& v) {
  std::string out;
  // Comes first because an empty value holds no type for the tests below to match.
  if (v.IsEmpty()) return "<nil>";
  if (const auto* s = v.TryGet<std::string>()) return *s;
  if (RefInteger<signed char>(v, out) || RefInteger<unsigned char>(v, out) ||
      RefInteger<short>(v, out) || RefInteger<unsigned short>(v, out) ||
      RefInteger<int>(v, out) || RefInteger<unsigned>(v, out) ||
      RefInteger<long>(v, out) || RefInteger<unsigned long>(v, out) ||
      RefInteger<long long>(v, out) || RefInteger<unsigned long long>(v, out)) {
    return out;
  }
  if (const bool* b = v.TryGet<bool>()) return *b ? "true" : "false";
  // A char renders as the character and a signed char as a number: the value 65 gives "A" here and
  // "65" in the integer branch above.
  if (const char* c = v.TryGet<char>()) return std::string(1, *c);
  if (const float* f = v.TryGet<float>()) {
    // There is no second float renderer to compare with, so the library's text is taken and held
    // against the rule. CheckFloatText aborts if it breaks it.
    out = v.String();
    CheckFloatText(out, *f);
    return out;
  }
  if (const double* d = v.TryGet<double>()) {
    out = v.String();
    CheckFloatText(out, *d);
    return out;
  }
  if (const long double* d = v.TryGet<long double>()) {
    out = v.String();
    CheckFloatText(out, *d);
    return out;
  }
  // Elements go back through Ref, so nested lists and the float checks work at each level. Two
  // elements 1 and 2 give "[1 2]", no elements give "[]".
  auto list = [&out](const auto& elements) {
    out = "[";
    bool first = true;
    for (const auto& e : elements) {
      if (!first) out += ' ';
      first = false;
      out += Ref(vorl::Value(e));
    }
    out += ']';
    return out;
  };
  if (const auto* fv = v.TryGet<std::vector<float>>()) return list(*fv);
  if (const auto* lv = v.TryGet<std::vector<vorl::Value>>()) return list(*lv);
  if (const auto* e = v.TryGet<vorl::Error>()) {
    return *e ? std::string(e->Message()) : "<nil>";
  }
  if (const auto* t = v.TryGet<vorl::TypeDesc>()) {
    return t->IsNone() ? "<nil>" : t->Name();
  }
  // Among others, functions and operations end up here. Rendering an operation may throw, so
  // callers whose values can hold one run this inside Guard.
  return v.String();
}

// How one Format argument must come out.
struct ArgRef {
  // No value at all. It prints as "<nil>" without a type, also where a typed form is called for.
  bool nil = false;
  // Whether %s accepts the argument. `integer` is the same for %d, while %v takes anything.
  bool text = false;
  bool integer = false;
  std::string type;
  std::string rendered;
};

ArgRef Describe(const vorl::Value& v) {
  ArgRef r;
  r.nil = v.IsEmpty();
  r.type = v.Type().Name();
  r.rendered = Ref(v);
  r.text = v.Is<std::string>() || v.Is<vorl::Error>() || v.Is<vorl::TypeDesc>();
  r.integer = IsIntegerValue(v);
  return r;
}

template <class T>
ArgRef Describe(const T& t) {
  // Tested before the string_view branch, which a const char* would also match, because a null
  // pointer must not be made into a string_view. It is described as an empty string.
  if constexpr (std::is_same_v<T, const char*>) {
    return {false, true, false, "string", t != nullptr ? t : ""};
  } else if constexpr (std::is_convertible_v<const T&, std::string_view>) {
    return {false, true, false, "string", std::string(std::string_view(t))};
  } else {
    // Wrapped in a Value, the argument selects the non-template overload above, so this does not
    // call itself.
    return Describe(vorl::Value(t));
  }
}

std::string Typed(const ArgRef& a) {
  return a.nil ? "<nil>" : a.type + "=" + a.rendered;
}

// Formats `format` as the documented verbs say.
std::string RefFormat(std::string_view format,
                      const std::vector<ArgRef>& args) {
  // `next` is the argument the following verb will take. It moves on even when the verb does not
  // fit, so one mismatch does not shift the later arguments.
  std::string out;
  std::size_t next = 0;
  for (std::size_t i = 0; i < format.size();) {
    if (format[i] != '%') {
      out += format[i++];
      continue;
    }
    if (i + 1 == format.size()) {
      out += "%!(NOVERB)";
      break;
    }
    // A verb is a single byte, with no flags or widths. In "%5d" the verb is '5', which takes an
    // argument and is reported as unknown, and the 'd' is copied as ordinary text.
    const char verb = format[i + 1];
    i += 2;
    // Takes no argument, so "%%" works with an empty argument list as well.
    if (verb == '%') {
      out += '%';
    } else if (next == args.size()) {
      out += std::string("%!") + verb + "(MISSING)";
    } else {
      const ArgRef& a = args[next++];
      // An empty value fits %v alone: "%s" with one gives "%!s(<nil>)".
      if (verb == 'v' || (verb == 's' && a.text) ||
          (verb == 'd' && a.integer)) {
        out += a.nil ? "<nil>" : a.rendered;
      } else {
        out += std::string("%!") + verb + "(" + Typed(a) + ")";
      }
    }
  }
  // Arguments left over are listed with their types: "%v" with the strings a, b and c gives
  // "a%!(EXTRA string=b, string=c)".
  if (next < args.size()) {
    out += "%!(EXTRA ";
    for (std::size_t k = next; k < args.size(); ++k) {
      if (k > next) out += ", ";
      out += Typed(args[k]);
    }
    out += ')';
  }
  return out;
}

// Returns the text tree of `graph` as the tree rules build it from the
// nodes' descriptions and inputs: parameter lines, then the output with each
// function node's inputs below it, two more spaces a level.
std::string RefTree(vorl::Vorl& graph) {
  std::string out;
  for (const auto& [name, value] : graph.Params()) {
    out += "Param[" + name + "] - " + Ref(value) + "\n";
  }
  // A std::function instead of a plain lambda, because the body has to call itself by name.
  std::function<void(const vorl::Value&, const std::string&)> step =
      [&](const vorl::Value& v, const std::string& prefix) {
        vorl::Operation* op = v.AsOperation();
        if (op == nullptr) {
          out += prefix + " <- Val: " + Ref(v) + "\n";
          return;
        }
        const vorl::OpSpec description = op->Spec();
        out +=
            prefix + " <- Name: " + description.Name + " (output: " +
            (description.OutputType.IsNone() ? std::string("<nil>")
                                             : description.OutputType.Name()) +
            ")\n";
        // The exact type matters. Parameter nodes, constants and graphs get one line and end the
        // branch. A graph's output can be set later to lead back to this node, so descending into
        // it might never end.
        if (typeid(*op) != typeid(vorl::opHandler)) return;
        for (const vorl::Value& input :
             static_cast<const vorl::opHandler&>(*op).inputs()) {
          step(input, prefix + "  ");
        }
      };
  step(graph.Output(), "");
  return out;
}

// One argument passed to Format as itself rather than as a Value.
using TypedArg =
    std::variant<std::string, const char*, std::string_view, std::int64_t,
                 std::int32_t, std::int16_t, std::int8_t, std::uint8_t,
                 std::uint32_t, std::uint64_t, bool, char, float, double,
                 std::vector<float>, vorl::Error, vorl::TypeDesc,
                 std::vector<vorl::Value>>;

// Turns run-time positions into one call with a fixed argument list. With Before = 1 and After = 2
// the arguments are v[0], typed, v[1], v[2].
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
  const std::size_t after = v.size() - before;
  // Encodes the pair in base 3, which is unique while both counts are at most 2: before = 1 and
  // after = 2 give 5. DoFormat trims its values to keep that bound.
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

std::string FormatValues(std::string_view format,
                         const std::vector<vorl::Value>& v) {
  // The number of arguments of Format is fixed at compile time, so each length needs its own call.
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

// Checks that `dot` is one digraph whose quoted labels are closed, escaped
// and free of control characters, and whose braces balance outside them.
void CheckDot(const std::string& dot) {
  FUZZ_CHECK(dot.starts_with("digraph"), dot);
  int depth = 0;
  bool quoted = false;
  for (std::size_t i = 0; i < dot.size(); ++i) {
    // Unsigned, so that bytes from 0x80 up compare as large numbers. They are allowed inside
    // labels, where UTF-8 text may appear, and refused outside them.
    const auto c = static_cast<unsigned char>(dot[i]);
    if (quoted) {
      FUZZ_CHECK(c >= 0x20 && c != 0x7F, dot);
      if (c == '\\') {
        FUZZ_CHECK(i + 1 < dot.size(), dot);
        ++i;
      } else if (c == '"') {
        quoted = false;
      }
      continue;
    }
    FUZZ_CHECK(c == '\n' || (c >= 0x20 && c < 0x7F), dot);
    if (c == '"') quoted = true;
    if (c == '{') ++depth;
    // Tested at each closing brace and not just at the end, so "}{" fails although its counts
    // match.
    if (c == '}') FUZZ_CHECK(--depth >= 0, dot);
  }
  FUZZ_CHECK(!quoted && depth == 0, dot);
}

// ---- Decoding ------------------------------------------------------------

// The decoder's vocabulary over FuzzedDataProvider. fuzz/make_corpus.py
// encodes seeds with the same calls, so keep the two in step.
class Input {
 public:
  // Keeps a view of the caller's bytes, so `data` must outlive this object, which it does for the
  // length of one input.
  Input(const std::uint8_t* data, std::size_t size) : fdp_(data, size) {}

  bool Empty() { return fdp_.remaining_bytes() == 0; }
  // Returns 0..n-1 (n > 0).
  std::size_t Pick(std::size_t n) {
    // n must be positive: for 0 the upper bound would wrap to the largest size_t, which is why
    // callers test nodes_.empty() first. When the bytes have run out the result is 0, so case 0 of
    // a switch is also what an exhausted input chooses.
    return fdp_.ConsumeIntegralInRange<std::size_t>(0, n - 1);
  }
  bool Bool() { return fdp_.ConsumeBool(); }
  template <class T>
  T Integer() {
    return fdp_.ConsumeIntegral<T>();
  }
  std::string Text(std::size_t max) {
    // The text may be empty and may contain any byte, including zero, so it can be shorter when
    // seen through c_str().
    return fdp_.ConsumeRandomLengthString(max);
  }

 private:
  FuzzedDataProvider fdp_;
};

// Has pairs on both sides of the points where rendering changes form: 999999 and 1e6 at the upper
// end, 0.0001 and 0.00001 at the lower. The limits, both zeros, NaN and the infinities take the
// special paths.
constexpr float kFloats[] = {0.0f,
                             -0.0f,
                             1.0f,
                             -1.0f,
                             0.5f,
                             4.0f,
                             100000.0f,
                             123456.0f,
                             999999.0f,
                             1e6f,
                             1234567.0f,
                             0.0001f,
                             0.00001f,
                             0.1f,
                             1.0f / 3,
                             std::numeric_limits<float>::quiet_NaN(),
                             std::numeric_limits<float>::infinity(),
                             -std::numeric_limits<float>::infinity(),
                             std::numeric_limits<float>::denorm_min(),
                             std::numeric_limits<float>::min(),
                             std::numeric_limits<float>::max(),
                             std::numeric_limits<float>::lowest(),
                             std::numeric_limits<float>::epsilon()};
constexpr double kDoubles[] = {0.0,
                               -0.0,
                               1.0,
                               0.5,
                               1e6,
                               1e-5,
                               123456.0,
                               0.1,
                               1.0 / 3,
                               1e21,
                               5e-324,
                               std::numeric_limits<double>::quiet_NaN(),
                               std::numeric_limits<double>::infinity(),
                               -std::numeric_limits<double>::infinity(),
                               std::numeric_limits<double>::min(),
                               std::numeric_limits<double>::max(),
                               std::numeric_limits<double>::lowest()};
constexpr float kScales[] = {1.0f, 0.5f, 0.001f, 1000.0f, 1e-7f, 1e7f};

// What an input adds to the text tree of the node that takes it.
struct Weight {
  // Estimated size of the rendered text. Estimates are compared with kMaxTreeBytes before a node
  // is made, because a shared node counts again for each use.
  std::size_t bytes = 0;
  // Kept beside the bytes because moving a subtree one level down indents each of its lines by two
  // more spaces, which adds 2 * lines bytes.
  std::size_t lines = 1;
};

struct Operand {
  vorl::Value value;
  Weight weight;
};

struct NodeSlot {
  std::shared_ptr<vorl::Operation> op;
  Weight weight;
  // Weak, so that a node in the pool does not keep a dropped graph alive. DoRun locks it to tell
  // whether a node belongs to the graph being run.
  std::weak_ptr<vorl::Vorl> graph;  // the graph that made it
};

struct GraphSlot {
  std::shared_ptr<vorl::Vorl> graph;
  std::string name;
  // Expect reads this to choose the model to look names up in. It is updated just when SetRegistry
  // succeeds.
  int registry = 0;  // 0: none set, 1: the private one, 2: the default one
  // Names given to SetParam, which Cleanup sets to empty values. DoClear does not shorten the set,
  // so it may hold names the graph has already lost.
  std::set<std::string> params;
  // Weak, so that the list does not prolong the nodes' lives. Cleanup needs to reach those still
  // alive, because their caches may hold references back into the graphs.
  std::vector<std::weak_ptr<vorl::Operation>> param_nodes;
};

// Registry contents as the steps made them: name to catalog index.
using Model = std::map<std::string, std::size_t, std::less<>>;

// The values are the input encoding: inserting or reordering steps changes what existing inputs
// mean. The enumerator at the end counts the steps for Pick, and the one before it is what DoStep
// handles as its default.
enum Step : std::size_t {
  kNew,
  kRegister,
  kOp,
  kParam,
  kSetParam,
  kSetOutput,
  kSetRegistry,
  kRun,
  kProcess,
  kSpec,
  kString,
  kErr,
  kFormat,
  kRender,
  kInvoke,
  kChain,
  kNode,
  kDrop,
  kDot,
  kClear,
  kNumSteps
};

// One input's world: a private registry, graphs, nodes, and what the steps
// expect of them.
class Session {
 public:
  // Starts from the default registry as RegisterDefaults left it.
  explicit Session(Input& in) : in_(in) { AddGraph("g"); }

  // Breaks the cycles the steps made and puts back the default registry
  // entries they replaced, so that every input starts alike.
  ~Session() {
    // Runs before the members are destroyed, while the registry and all the graphs still exist.
    // Destroying the vectors alone would not free graphs and nodes that own each other.
    for (GraphSlot& g : graphs_) Cleanup(g);
    for (const std::string& name : replaced_) {
      for (const Entry& e : Catalog()) {
        // DoRegister takes names for the default registry from the catalog alone, so each replaced
        // name is found here and gets its original value back.
        if (e.name == name) vorl::Register(name, e.value);
      }
    }
  }

  // Registers every function and factory of the catalog under its name in
  // the default registry.
  static void RegisterDefaults() {
    for (const Entry& e : Catalog()) {
      if (e.kind == Kind::kPlain) continue;
      // Register returns an Error that tests false on success. Plain values are passed over above,
      // since registering them is meant to fail.
      FUZZ_CHECK(!vorl::Register(std::string(e.name), e.value),
                 std::string(e.name));
    }
  }

  // Returns the default registry's contents as RegisterDefaults made them.
  static const Model& Defaults() {
    static const Model defaults = [] {
      Model m;
      const std::vector<Entry>& catalog = Catalog();
      for (std::size_t i = 0; i < catalog.size(); ++i) {
        if (catalog[i].kind != Kind::kPlain) {
          // Stores the index and not the entry, so that this model and those of a session have the
          // same form.
          m.emplace(std::string(catalog[i].name), i);
        }
      }
      return m;
    }();
    return defaults;
  }

  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  void Run() {
    // The second condition is tested between steps. A step that runs out of bytes halfway still
    // completes, with zeros and empty texts for the rest.
    for (std::size_t step = 0; step < kMaxSteps && !in_.Empty(); ++step) {
      DoStep(in_.Pick(kNumSteps));
    }
  }

 private:
  // ---- Values ----

  float Float() {
    switch (in_.Pick(3)) {
      case 0:
        return kFloats[in_.Pick(std::size(kFloats))];
      case 1:
        // Reaches any bit pattern, including subnormals and NaNs that arithmetic on small integers
        // would hardly produce.
        return std::bit_cast<float>(in_.Integer<std::uint32_t>());
      default:
        return static_cast<float>(in_.Integer<std::int16_t>()) *
               kScales[in_.Pick(std::size(kScales))];
    }
  }

  double Double() {
    switch (in_.Pick(3)) {
      case 0:
        return kDoubles[in_.Pick(std::size(kDoubles))];
      case 1:
        return std::bit_cast<double>(in_.Integer<std::uint64_t>());
      default:
        // The scale is a float widened to double, so 0.001f brings in its rounding error (about
        // 0.00100000004749745) and most products need many digits to print.
        return static_cast<double>(in_.Integer<std::int32_t>()) *
               static_cast<double>(kScales[in_.Pick(std::size(kScales))]);
    }
  }

  std::vector<float> FloatVector() {
    std::vector<float> v(in_.Pick(kMaxVector + 1));
    // Either each element is decoded on its own, or two floats describe the whole vector: start 1
    // and step 0.5 give 1, 1.5, 2 and so on. The second form makes long vectors cheap in input
    // bytes.
    if (in_.Bool()) {
      for (float& x : v) x = Float();
    } else {
      const float start = Float();
      const float step = Float();
      for (std::size_t i = 0; i < v.size(); ++i) {
        v[i] = start + step * static_cast<float>(i);
      }
    }
    return v;
  }

  vorl::TypeDesc Desc() {
    switch (in_.Pick(7)) {
      case 0:
        return vorl::TypeDesc();
      case 1:
        return vorl::TypeDesc::Of<std::int64_t>();
      case 2:
        return vorl::TypeDesc::Of<std::vector<float>>();
      case 3:
        return vorl::TypeDesc::Of<std::vector<vorl::Value>>();
      case 4:
        return vorl::TypeDesc::Of<std::string>();
      case 5:
        return vorl::TypeDesc::Of<float>();
      default:
        // Gives function types and, for the empty entry of the catalog, a description of no type.
        return Catalog()[in_.Pick(Catalog().size())].value.Type();
    }
  }

  const Entry& Function() {
    const std::vector<Entry>& catalog = Catalog();
    const Entry* e = &catalog[in_.Pick(catalog.size())];
    // A picked plain value is replaced by the first entry, "answer", so callers get something
    // callable with a usable name.
    return e->kind == Kind::kPlain ? catalog[0] : *e;
  }

  // A value holding no operation.
  vorl::Value Constant(int depth) {
    switch (in_.Pick(19)) {
      case 0:
        return vorl::Value();
      case 1:
        return in_.Integer<std::int64_t>();
      case 2:
        return in_.Integer<std::int32_t>();
      case 3:
        return in_.Integer<std::int16_t>();
      case 4:
        return in_.Integer<std::int8_t>();
      case 5:
        return in_.Integer<std::uint8_t>();
      case 6:
        return in_.Integer<std::uint32_t>();
      case 7:
        return in_.Integer<std::uint64_t>();
      case 8:
        return in_.Bool();
      case 9:
        return in_.Integer<char>();
      case 10:
        return Float();
      case 11:
        return Double();
      case 12:
        return in_.Text(kMaxText);
      case 13:
        return FloatVector();
      case 14:
        return in_.Bool() ? vorl::Error() : vorl::Error(in_.Text(kMaxText));
      case 15:
        return Desc();
      case 16: {
        // Ends the recursion. The outermost call passes 0, or 1 where the value is already treated
        // as nested.
        if (depth >= kMaxListDepth) return std::int64_t{0};
        std::vector<vorl::Value> list(in_.Pick(kMaxListLength + 1));
        for (vorl::Value& e : list) e = Constant(depth + 1);
        return list;
      }
      case 17:
        return Function().value;
      default:
        // More digits than a double has.
        return static_cast<long double>(Double()) /
               static_cast<long double>(1 + in_.Pick(7));
    }
  }

  // A graph to place inside a value, while the budget lasts.
  bool TakeEmbed() {
    // Counts over the whole session and is not given back when a value is dropped, so the limit
    // also covers graphs embedded by earlier steps.
    if (embeds_ == kMaxEmbeds) return false;
    ++embeds_;
    return true;
  }

  // A value that may hold nodes and graphs, and what it adds to a tree line.
  Operand Holder(int depth) {
    switch (in_.Pick(4)) {
      case 0: {
        vorl::Value v = Constant(depth);
        // Measured by rendering the value, plus 16 for the fixed part of its line: " <- Val: " and
        // the newline take 10 of them.
        const std::size_t bytes = v.String().size();
        return {std::move(v), {bytes + 16}};
      }
      case 1:
        if (!nodes_.empty()) {
          return {nodes_[in_.Pick(nodes_.size())].op, {kNodeBytes}};
        }
        return {vorl::Value(), {16}};
      case 2: {
        const GraphSlot& g = graphs_[in_.Pick(graphs_.size())];
        if (TakeEmbed()) return {g.graph, {kEmbedBytes}};
        // With the budget used up the graph's name stands in as a string, so the step still has a
        // value to work with.
        return {std::string(g.name), {16 + g.name.size()}};
      }
      default: {
        if (depth >= kMaxListDepth) return {std::int64_t{1}, {17}};
        std::vector<vorl::Value> list(in_.Pick(kMaxListLength + 1));
        // Two bytes for the brackets; each element then adds its own weight and one for the
        // separating space. Two elements of 17 bytes come to 2 + 18 + 18 = 38.
        Weight w{2};
        for (vorl::Value& e : list) {
          Operand o = Holder(depth + 1);
          e = std::move(o.value);
          w.bytes += o.weight.bytes + 1;
        }
        return {std::move(list), w};
      }
    }
  }

  std::string ParamName(const GraphSlot& g) {
    const std::size_t k = in_.Pick(std::size(kParamNames) + 1);
    if (k < std::size(kParamNames)) return kParamNames[k];
    std::string name = in_.Text(kMaxName);
    // A name the graph already has is accepted at the limit too, as it adds no entry. The text is
    // read before this decision, so the rest of the input decodes alike either way.
    return g.params.size() < kMaxParams || g.params.contains(name)
               ? name
               : std::string(kParamNames[0]);
  }

  std::string OpName() {
    // Free text mostly names nothing that is registered, which exercises the refusal path. It can
    // also hit a name that DoRegister put in the private registry.
    if (in_.Bool()) return in_.Text(kMaxName);
    return std::string(Function().name);
  }

  std::shared_ptr<vorl::Operation> NewParam(GraphSlot& g,
                                            const std::string& name) {
    std::shared_ptr<vorl::Operation> p = g.graph->Param(name);
    // Parameter nodes have to be made through this method: one missing from the list would keep
    // its cached value after Cleanup, and with it perhaps a cycle.
    g.param_nodes.push_back(p);
    return p;
  }

  Operand NodeInput(GraphSlot& owner) {
    switch (in_.Pick(6)) {
      case 0: {
        vorl::Value v = Constant(0);
        const std::size_t bytes = v.String().size();
        return {std::move(v), {bytes + 16}};
      }
      case 1:
        if (!nodes_.empty()) {
          const NodeSlot& n = nodes_[in_.Pick(nodes_.size())];
          // The node's whole weight is passed on, because the tree repeats everything below it for
          // each use.
          return {n.op, n.weight};
        }
        return {vorl::Value(), {16}};
      case 2: {
        const bool self = in_.Bool();
        // Choosing the owner lets a node take as input the very graph it is added to, which closes
        // a cycle as soon as it becomes the graph's last node.
        const GraphSlot& g = self ? owner : graphs_[in_.Pick(graphs_.size())];
        return {g.graph, {kNodeBytes}};
      }
      case 3: {
        GraphSlot& g = graphs_[in_.Pick(graphs_.size())];
        const std::string name = ParamName(g);
        return {NewParam(g, name), {kNodeBytes + name.size()}};
      }
      case 4:
        return Holder(1);
      default:
        return {vorl::Value(), {16}};
    }
  }

  std::shared_ptr<vorl::Operation> RunOperand() {
    switch (in_.Pick(3)) {
      case 0:
        // Null is a valid operand: DoRun expects an empty result for it and DoSetOutput uses it to
        // unset the output.
        return nullptr;
      case 1:
        if (!nodes_.empty()) return nodes_[in_.Pick(nodes_.size())].op;
        return nullptr;
      default:
        return graphs_[in_.Pick(graphs_.size())].graph;
    }
  }

  GraphSlot& PickGraph() { return graphs_[in_.Pick(graphs_.size())]; }

  void AddNode(std::shared_ptr<vorl::Operation> op, Weight w,
               const GraphSlot& g) {
    NodeSlot slot{std::move(op), w, g.graph};
    if (nodes_.size() < kMaxNodes) {
      nodes_.push_back(std::move(slot));
    } else {
      // The old slot gives up just its own reference. Other nodes or graphs that use the replaced
      // node keep it alive.
      nodes_[in_.Pick(nodes_.size())] = std::move(slot);
    }
  }

  // Returns null for a node that has left the pool. The pointer is into the vector, so it must not
  // be kept across AddNode or an erase.
  const NodeSlot* FindNode(const vorl::Operation* op) const {
    for (const NodeSlot& n : nodes_) {
      if (n.op.get() == op) return &n;
    }
    return nullptr;
  }

  void AddGraph(std::string name) {
    GraphSlot g;
    // The name is passed on before it is moved into the slot. Swapped, the graph would be named
    // from a moved-from string.
    g.graph = vorl::New(name);
    g.name = std::move(name);
    vorl::Vorl& v = *g.graph;
    FUZZ_CHECK(v.Name() == g.name + "_vorl", v.Name());
    FUZZ_CHECK(v.RunID() == 0 && !v.Err && !v.Output() && !v.LastOp() &&
                   v.Params().empty(),
               g.name);
    FUZZ_CHECK(v.String() == " <- Val: <nil>\n", v.String());
    graphs_.push_back(std::move(g));
  }

  // Breaks every reference the steps gave the graph: output, last node and
  // parameters, and what its parameter nodes cached.
  void Cleanup(GraphSlot& g) {
    vorl::Vorl& v = *g.graph;
    v.SetOutput(nullptr);
    // Must come before the call of Op: with an error pending Op does nothing and the last node
    // would stay, as DoOp checks.
    v.Err = vorl::Error();
    // Relies on a failed Op resetting LastOp to null. The name cannot collide with a registered
    // one: it has 13 bytes, while free-text names stop at 8 and the catalog does not contain it.
    FUZZ_CHECK(v.Op(kUnregistered) == nullptr && !v.LastOp(),
               std::string(v.Err.Message()));
    for (const std::string& name : g.params) v.SetParam(name, vorl::Value());
    // Strong references for the length of the run, which takes shared pointers. The parameters
    // must already be empty at this point, or the nodes would cache the old values again.
    std::vector<std::shared_ptr<vorl::Operation>> live;
    for (const auto& p : g.param_nodes) {
      if (auto op = p.lock()) live.push_back(std::move(op));
    }
    // A new run makes each parameter node read its (now empty) value again.
    v.Run(std::span<const std::shared_ptr<vorl::Operation>>(live));
    g.param_nodes.clear();
  }

  // ---- Steps ----

  void DoStep(std::size_t step) {
    switch (step) {
      case kNew:
        return DoNew();
      case kRegister:
        return DoRegister();
      case kOp:
        return DoOp();
      case kParam:
        return DoParam();
      case kSetParam:
        return DoSetParam();
      case kSetOutput:
        return DoSetOutput();
      case kSetRegistry:
        return DoSetRegistry();
      case kRun:
        return DoRun();
      case kProcess:
        return DoProcess();
      case kSpec:
        return DoSpec();
      case kString:
        return DoString();
      case kErr:
        return DoErr();
      case kFormat:
        return DoFormat();
      case kRender:
        return DoRender();
      case kInvoke:
        return DoInvoke();
      case kChain:
        return DoChain();
      case kNode:
        return DoNode();
      case kDrop:
        return DoDrop();
      case kDot:
        return DoDot();
      default:
        return DoClear();
    }
  }

  void DoNew() {
    std::string name = in_.Text(kMaxName * 2);
    Trace("new %s\n", name.c_str());
    if (graphs_.size() == kMaxGraphs) {
      const std::size_t i = in_.Pick(graphs_.size());
      // Has to happen before the erase: afterwards nothing would lead to the graph, and its cycles
      // would stay as a leak.
      Cleanup(graphs_[i]);
      graphs_.erase(graphs_.begin() + static_cast<std::ptrdiff_t>(i));
    }
    AddGraph(std::move(name));
  }

  void DoRegister() {
    const bool mine = in_.Bool();
    std::string name;
    // Free names go to the private registry alone, which dies with the session. In the default
    // registry they would remain for later inputs, as the destructor restores just names from the
    // catalog.
    if (mine && in_.Bool()) {
      name = in_.Text(kMaxName);
    } else {
      name = std::string(Function().name);
    }
    const std::vector<Entry>& catalog = Catalog();
    // Two picks beyond the catalog stand for a graph and a node. With no nodes in the pool the
    // second falls back to a graph.
    const std::size_t pick = in_.Pick(catalog.size() + 2);
    vorl::Value value;
    bool function = false;
    if (pick < catalog.size()) {
      value = catalog[pick].value;
      function = catalog[pick].kind != Kind::kPlain;
    } else if (pick == catalog.size() || nodes_.empty()) {
      value = graphs_[in_.Pick(graphs_.size())].graph;
    } else {
      value = nodes_[in_.Pick(nodes_.size())].op;
    }
    Trace("register %s %s <- %zu\n", mine ? "private" : "default", name.c_str(),
          pick);
    vorl::Registry& reg = mine ? registry_ : vorl::globalRegistry();
    const vorl::Error err = reg.Register(name, value);
    if (function) {
      FUZZ_CHECK(!err, std::string(err.Message()));
      // Slot 0 models the default registry and slot 1 the private one. An existing name is
      // overwritten, and a refused value leaves the model alone, so later Op calls also check that
      // the old registration survived.
      models_[mine ? 1 : 0].insert_or_assign(name, pick);
      if (!mine) replaced_.insert(name);
    } else {
      FUZZ_CHECK(err == vorl::ErrNotFunc, std::string(err.Message()));
      FUZZ_CHECK(err.Message() == "Is not a function",
                 std::string(err.Message()));
    }
  }

  // What Op must do, by the model of the graph's registry.
  struct Expectation {
    // Independent of `error`, because a factory may return an operation together with a warning,
    // or neither.
    bool op = false;
    std::string error;  // empty: none
    // Set for plain functions alone. DoOp then also checks the node's description and inputs
    // against this entry.
    const Entry* entry = nullptr;
  };

  Expectation Expect(const GraphSlot& g, std::string_view name, std::size_t n) {
    // A graph with no registry set (0) is expected to use the default one, just as choice 2 does.
    const bool mine = g.registry == 1;
    const Model& model = models_[mine ? 1 : 0];
    auto it = model.find(name);
    bool found = it != model.end();
    // models_[0] holds just what this session re-registered, so other names are looked up in the
    // defaults. The private registry has no such fallback.
    if (!found && !mine) {
      it = Defaults().find(name);
      found = it != Defaults().end();
    }
    const std::string prefix = "Creating: " + std::string(name) + " - ";
    if (!found) return {false, prefix + "Does not exists"};
    const Entry& e = Catalog()[it->second];
    if (e.kind == Kind::kFunction) {
      // The count is checked before the results. "sink" with two inputs reports the wrong number,
      // expected 1 got 2, and with one input it reports the absent output.
      if (n != e.arity) {
        return {false, prefix + "Invalid number of params expected: " +
                           std::to_string(e.arity) + " got " +
                           std::to_string(n)};
      }
      if (e.results == 0) {
        return {false, prefix + "Func it should have at least 1 output"};
      }
      return {true, "", &e};
    }
    if (e.name == "custom") return {true, ""};
    switch (n) {
      case 0:
        return {false, prefix + "factory refused"};
      case 1:
        return {true, prefix + "factory warned " + g.graph->Name()};
      case 2:
        return {true, ""};
      case 3:
        return {true, prefix + "custom node with a warning"};
      default:
        return {false, ""};
    }
  }

  void DoOp() {
    GraphSlot& g = PickGraph();
    const std::string name = OpName();
    const std::size_t n = in_.Pick(kMaxInputs + 1);
    std::vector<vorl::Value> inputs;
    Weight w{kNodeBytes + name.size()};
    for (std::size_t i = 0; i < n; ++i) {
      Operand o = NodeInput(g);
      // An input that would push the estimate over the limit is replaced by the constant 0, whose
      // 17 bytes are 16 for the line and one for the digit. The number of inputs, on which the
      // expected outcome depends, stays the same.
      if (w.bytes + o.weight.bytes + 2 * o.weight.lines > kMaxTreeBytes) {
        o = {std::int64_t{0}, {17}};
      }
      w.bytes += o.weight.bytes + 2 * o.weight.lines;
      w.lines += o.weight.lines;
      inputs.push_back(std::move(o.value));
    }
    Trace("op %s/%zu on %s\n", name.c_str(), n, g.name.c_str());
    vorl::Vorl& v = *g.graph;
    // Copied before the call, because with an error pending Op must return null and change neither
    // Err nor the last node.
    const vorl::Error err_before = v.Err;
    const std::shared_ptr<vorl::Operation> last_before = v.LastOp();
    const Expectation expect = Expect(g, name, n);
    std::shared_ptr<vorl::Operation> op;
    switch (n) {
      // The counts up to 3 use the variadic form with separate arguments and 4 uses the vector
      // form, so both entry points are covered.
      case 0:
        op = v.Op(name);
        break;
      case 1:
        op = v.Op(name, inputs[0]);
        break;
      case 2:
        op = v.Op(name, inputs[0], inputs[1]);
        break;
      case 3:
        op = v.Op(name, inputs[0], inputs[1], inputs[2]);
        break;
      default:
        op = v.OpWithInputs(name, inputs);
        break;
    }
    if (err_before) {
      FUZZ_CHECK(
          op == nullptr && v.LastOp() == last_before && v.Err == err_before,
          name);
      return;
    }
    const std::string detail =
        name + "/" + std::to_string(n) + ": " + std::string(v.Err.Message());
    // Holds for failures too: a refused operation leaves the graph with no last node instead of
    // the previous one.
    FUZZ_CHECK(v.LastOp() == op, detail);
    FUZZ_CHECK((op != nullptr) == expect.op, detail);
    FUZZ_CHECK(v.Err.Message() == expect.error, detail);
    if (expect.entry != nullptr) {
      const vorl::TypeDesc type = expect.entry->value.Type();
      const vorl::OpSpec description = op->Spec();
      FUZZ_CHECK(description.Name == name &&
                     description.InputType.size() == n &&
                     description.OutputType == type.Out(0),
                 detail);
      for (std::size_t i = 0; i < n; ++i) {
        FUZZ_CHECK(description.InputType[i] == type.In(i), detail);
      }
      // A new node has not been evaluated, so its run number is 0 and its cache is empty.
      const auto* h = dynamic_cast<const vorl::opHandler*>(op.get());
      FUZZ_CHECK(h != nullptr && h->inputs().size() == n && h->runID() == 0 &&
                     h->cache().IsEmpty(),
                 detail);
      for (std::size_t i = 0; i < n; ++i) {
        // Operations must be the same objects. Other values are compared by type alone.
        FUZZ_CHECK(h->inputs()[i].AsOperation() == inputs[i].AsOperation() &&
                       h->inputs()[i].Type() == inputs[i].Type(),
                   detail);
      }
    }
    // Tests the pointer and not Err, since a factory's warning comes with a usable node.
    if (op) AddNode(std::move(op), w, g);
  }

  void DoParam() {
    GraphSlot& g = PickGraph();
    // Takes free text without the limit of ParamName, because Param makes a node and sets no
    // value. The parameter may well not exist yet.
    const std::string name =
        in_.Bool() ? in_.Text(kMaxName) : kParamNames[in_.Pick(4)];
    Trace("param %s on %s\n", name.c_str(), g.name.c_str());
    vorl::Vorl& v = *g.graph;
    const vorl::Error err_before = v.Err;
    const auto last_before = v.LastOp();
    const auto output_before = v.Output();
    std::shared_ptr<vorl::Operation> p = NewParam(g, name);
    FUZZ_CHECK(v.Err == err_before && v.LastOp() == last_before &&
                   v.Output() == output_before,
               name);
    const vorl::OpSpec description = p->Spec();
    const auto it = v.Params().find(name);
    FUZZ_CHECK(description.Name == "param[" + name + "]" &&
                   description.InputType.empty(),
               description.Name);
    // The output type follows the value the graph holds at this moment, and is no type at all for
    // a name that was never set.
    FUZZ_CHECK(
        description.OutputType ==
            (it == v.Params().end() ? vorl::TypeDesc() : it->second.Type()),
        description.Name);
    AddNode(std::move(p), {kNodeBytes + name.size()}, g);
  }

  void DoSetParam() {
    GraphSlot& g = PickGraph();
    const std::string name = ParamName(g);
    Operand value = Holder(0);
    Trace("setparam %s on %s\n", name.c_str(), g.name.c_str());
    // Read before the value is moved into the graph on the next line.
    const vorl::TypeDesc type = value.value.Type();
    g.graph->SetParam(name, std::move(value.value));
    g.params.insert(name);
    const auto it = g.graph->Params().find(name);
    FUZZ_CHECK(it != g.graph->Params().end() && it->second.Type() == type,
               name);
  }

  void DoSetOutput() {
    GraphSlot& g = PickGraph();
    std::shared_ptr<vorl::Operation> out = RunOperand();
    Trace("setoutput on %s\n", g.name.c_str());
    // The picked operation may be this graph itself or one that leads back to it. Cleanup unsets
    // the output to break such a cycle.
    g.graph->SetOutput(out);
    FUZZ_CHECK(g.graph->Output() == out, g.name);
  }

  void DoSetRegistry() {
    GraphSlot& g = PickGraph();
    const int choice = static_cast<int>(in_.Pick(3));
    Trace("setregistry %d on %s\n", choice, g.name.c_str());
    vorl::Registry* reg = choice == 0   ? nullptr
                          : choice == 1 ? &registry_
                                        : &vorl::globalRegistry();
    // The registry can be changed while there is no last node, so this works on a new graph and
    // again after a clear or a failed Op.
    const bool refused = g.graph->LastOp() != nullptr;
    try {
      g.graph->SetRegistry(reg);
      FUZZ_CHECK(!refused, g.name);
      g.registry = choice;
    } catch (const vorl::UsageError& e) {
      FUZZ_CHECK(refused && std::string_view(e.what()) ==
                                "Cannot set registry after operation added",
                 e.what());
    }
  }

  void DoRun() {
    GraphSlot& g = PickGraph();
    vorl::Vorl& v = *g.graph;
    const std::size_t form = in_.Pick(5);
    // Forms 0 to 3 are the variadic calls with that many operands. Form 4 passes a span of 0 to 4.
    std::vector<std::shared_ptr<vorl::Operation>> ops(
        form == 4 ? in_.Pick(kMaxInputs + 1) : form);
    for (auto& op : ops) op = RunOperand();
    Trace("run/%zu on %s\n", ops.size(), g.name.c_str());
    const std::int64_t before = v.RunID();
    std::vector<vorl::Value> results;
    Guard([&] {
      switch (form) {
        case 0:
          results = v.Run();
          break;
        case 1:
          results = v.Run(ops[0]);
          break;
        case 2:
          results = v.Run(ops[0], ops[1]);
          break;
        case 3:
          results = v.Run(ops[0], ops[1], ops[2]);
          break;
        default:
          results =
              v.Run(std::span<const std::shared_ptr<vorl::Operation>>(ops));
          break;
      }
      // Run without arguments gives one result, while an empty span gives none, so the form
      // decides and not just the number of operands.
      FUZZ_CHECK(results.size() == (form == 0 ? 1 : ops.size()), g.name);
      for (std::size_t i = 0; i < ops.size(); ++i) {
        if (!ops[i]) {
          FUZZ_CHECK(results[i].IsEmpty(), g.name);
          continue;
        }
        // A node of this graph that produced a value was stamped this run.
        const auto* h = dynamic_cast<const vorl::opHandler*>(ops[i].get());
        const NodeSlot* slot = FindNode(ops[i].get());
        // A node from another graph is left out, as its run number need not match this graph's. A
        // node no longer in the pool is skipped because its owner is unknown.
        if (h != nullptr && slot != nullptr && slot->graph.lock() == g.graph &&
            !results[i].IsEmpty()) {
          FUZZ_CHECK(h->runID() == v.RunID() && !h->cache().IsEmpty(), g.name);
        }
      }
    });
    // Placed outside Guard, so it also holds when the run threw: the number moves by exactly one
    // either way.
    FUZZ_CHECK(v.RunID() == before + 1, g.name);
    for (const vorl::Value& r : results) Guard([&] { (void)r.String(); });
  }

  void DoProcess() {
    if (in_.Bool() && !nodes_.empty()) {
      const std::shared_ptr<vorl::Operation> op =
          nodes_[in_.Pick(nodes_.size())].op;
      Trace("process node\n");
      vorl::Value first;
      if (!Guard([&] { first = op->Process(); })) return;
      const vorl::Operation& node = *op;
      // An empty result is not kept as a cached answer, and other node types need not cache at
      // all, so the second call proves nothing for them. Results holding operations are skipped as
      // well.
      if (first.IsEmpty() || HoldsOperation(first) ||
          typeid(node) != typeid(vorl::opHandler)) {
        return;
      }
      // No run in between: the node answers from its cache, calling nothing.
      const std::uint64_t calls = Calls();
      const vorl::Value second = op->Process();
      FUZZ_CHECK(Calls() == calls, Ref(first));
      FUZZ_CHECK(Ref(second) == Ref(first), Ref(first));
      return;
    }
    GraphSlot& g = PickGraph();
    vorl::Vorl& v = *g.graph;
    Trace("process %s\n", g.name.c_str());
    const bool empty = !v.Output() && !v.LastOp();
    const std::int64_t before = v.RunID();
    vorl::Value result;
    const bool done = Guard([&] { result = v.Process(); });
    // Process belongs to no new run, so the number must stay as it was, even after an exception.
    FUZZ_CHECK(v.RunID() == before, g.name);
    if (empty) {
      FUZZ_CHECK(
          done && result.IsEmpty() && v.Err.Message() == "Empty operation",
          g.name);
    }
  }

  void DoSpec() {
    if (in_.Bool() && !nodes_.empty()) {
      const std::shared_ptr<vorl::Operation> op =
          nodes_[in_.Pick(nodes_.size())].op;
      Trace("describe node\n");
      Guard([&] {
        std::ostringstream os;
        os << op->Spec();
      });
      return;
    }
    GraphSlot& g = PickGraph();
    vorl::Vorl& v = *g.graph;
    Trace("describe %s\n", g.name.c_str());
    // The output has priority and the last node is used when none is set. Taken before the call,
    // as the reference for what Spec must describe.
    const std::shared_ptr<vorl::Operation> target =
        v.Output() ? v.Output() : v.LastOp();
    vorl::OpSpec description;
    if (!Guard([&] { description = v.Spec(); })) return;
    if (!target) {
      // Describing an empty graph does not throw: it gives an empty description and records the
      // problem in Err.
      FUZZ_CHECK(description.IsEmpty() && v.Err.Message() == "Empty operation",
                 g.name);
      return;
    }
    FUZZ_CHECK(description.Name == "vorl" && description.InputType.empty(),
               description.Name);
    Guard([&] {
      FUZZ_CHECK(description.OutputType == target->Spec().OutputType, g.name);
    });
  }

  void DoString() {
    if (in_.Bool() && !nodes_.empty()) {
      const std::shared_ptr<vorl::Operation> op =
          nodes_[in_.Pick(nodes_.size())].op;
      Trace("string node\n");
      std::string s;
      if (!Guard([&] { s = op->String(); })) return;
      const vorl::Operation& node = *op;
      if (typeid(node) != typeid(vorl::Vorl)) {
        std::string name;
        Guard([&] { name = op->Spec().Name; });
        FUZZ_CHECK(s == "<operation " + name + ">", s);
      }
      return;
    }
    GraphSlot& g = PickGraph();
    vorl::Vorl& v = *g.graph;
    Trace("string %s\n", g.name.c_str());
    std::string first;
    // The library renders first, and an absorbed exception ends the step. The streamed form and
    // the reference tree are then compared with this text.
    if (!Guard([&] { first = v.String(); })) return;
    Guard([&] {
      std::ostringstream os;
      os << v;
      FUZZ_CHECK(os.str() == first, first + "\n----\n" + os.str());
    });
    Guard([&] {
      const std::string want = RefTree(v);
      FUZZ_CHECK(first == want, " got:\n" + first + "\nwant:\n" + want);
    });
  }

  void DoErr() {
    GraphSlot& g = PickGraph();
    vorl::Vorl& v = *g.graph;
    const std::string message(v.Err.Message());
    FUZZ_CHECK(message.empty() == !v.Err, message);
    switch (in_.Pick(3)) {
      case 0:
        break;
      case 1:
        v.Err = vorl::Error();
        break;
      default:
        // The steps can leave an error in place, so that later Op calls on the graph run into it
        // until a step clears it.
        v.Err = vorl::Errorf("fuzz %s", in_.Text(kMaxText));
        break;
    }
    Trace("err %s: %s -> %s\n", g.name.c_str(), message.c_str(),
          std::string(v.Err.Message()).c_str());
  }

  // `storage` backs the const char* and string_view alternatives, which own nothing. It must
  // outlive the returned argument and stay unchanged while that is in use.
  TypedArg PickTyped(std::string& storage) {
    switch (in_.Pick(18)) {
      case 0:
        return in_.Text(kMaxText);
      case 1:
        if (in_.Bool()) return static_cast<const char*>(nullptr);
        storage = in_.Text(kMaxText);
        // Ends at the first zero byte of the text for the library and for Describe alike, so the
        // two agree on its length.
        return storage.c_str();
      case 2:
        storage = in_.Text(kMaxText);
        return std::string_view(storage);
      case 3:
        return in_.Integer<std::int64_t>();
      case 4:
        return in_.Integer<std::int32_t>();
      case 5:
        return in_.Integer<std::int16_t>();
      case 6:
        return in_.Integer<std::int8_t>();
      case 7:
        return in_.Integer<std::uint8_t>();
      case 8:
        return in_.Integer<std::uint32_t>();
      case 9:
        return in_.Integer<std::uint64_t>();
      case 10:
        return in_.Bool();
      case 11:
        return in_.Integer<char>();
      case 12:
        return Float();
      case 13:
        return Double();
      case 14:
        return FloatVector();
      case 15:
        return in_.Bool() ? vorl::Error() : vorl::Error(in_.Text(kMaxText));
      case 16:
        return Desc();
      default: {
        std::vector<vorl::Value> list(in_.Pick(kMaxListLength + 1));
        for (vorl::Value& e : list) e = Constant(1);
        return list;
      }
    }
  }

  void DoFormat() {
    const std::string format = in_.Text(kMaxFormat);
    // 0 passes Values, 1 puts one native argument among them, 2 appends with FormatTo and 3 builds
    // an Error with Errorf.
    const std::size_t mode = in_.Pick(4);
    std::vector<vorl::Value> values(in_.Pick(kMaxFormatArgs + 1));
    for (vorl::Value& e : values) {
      // Mostly constants; sometimes an operation, which renders itself.
      e = in_.Pick(8) == 0 ? Holder(1).value : Constant(0);
    }
    std::string storage;
    TypedArg typed;
    std::size_t before = 0;
    if (mode == 1) {
      typed = PickTyped(storage);
      // At most 2 values before and, after the trim below, at most 2 behind, as FormatWithTyped
      // requires. Five values and a picked position of 4 give before = 2 and four values.
      before = std::min<std::size_t>(in_.Pick(values.size() + 1), 2);
      values.resize(std::min(values.size(), before + 2));
    } else if (mode >= 2) {
      values.resize(std::min<std::size_t>(values.size(), 2));
    }
    Trace("format '%s' mode %zu with %zu values\n", format.c_str(), mode,
          values.size());
    std::vector<ArgRef> refs;
    // May stop early when a value cannot be rendered, leaving `refs` short. The library is still
    // called below, but the comparison is skipped.
    const bool described = Guard([&] {
      for (const vorl::Value& e : values) refs.push_back(Describe(e));
    });
    std::string got;
    const bool done = Guard([&] {
      switch (mode) {
        case 0:
          got = FormatValues(format, values);
          break;
        case 1:
          std::visit(
              [&](const auto& t) {
                got = FormatWithTyped(format, values, before, t);
              },
              typed);
          break;
        case 2: {
          // FormatTo must append, so the buffer starts with text that has to survive and is then
          // cut off for the comparison.
          const std::string prefix = "prefix:";
          std::string out = prefix;
          switch (values.size()) {
            case 0:
              vorl::FormatTo(out, format);
              break;
            case 1:
              vorl::FormatTo(out, format, values[0]);
              break;
            default:
              vorl::FormatTo(out, format, values[0], values[1]);
              break;
          }
          FUZZ_CHECK(out.starts_with(prefix), out);
          got = out.substr(prefix.size());
          break;
        }
        default: {
          vorl::Error e;
          switch (values.size()) {
            case 0:
              e = vorl::Errorf(format);
              break;
            case 1:
              e = vorl::Errorf(format, values[0]);
              break;
            default:
              e = vorl::Errorf(format, values[0], values[1]);
              break;
          }
          // The result must count as an error even when its text comes out empty, as with an empty
          // format.
          FUZZ_CHECK(static_cast<bool>(e), format);
          got = std::string(e.Message());
          break;
        }
      }
    });
    if (!done || !described) return;
    if (mode == 1) {
      std::visit(
          [&](const auto& t) {
            // Put at the position the typed argument had in the call. Appended at the end, it
            // would pair the verbs with the wrong arguments.
            refs.insert(refs.begin() + static_cast<std::ptrdiff_t>(before),
                        Describe(t));
          },
          typed);
    }
    const std::string want = RefFormat(format, refs);
    FUZZ_CHECK(got == want,
               "format '" + format + "'\n got: " + got + "\nwant: " + want);
  }

  void DoRender() {
    const vorl::Value v = Constant(0);
    Trace("render %s\n", std::string(v.Type().Name()).c_str());
    const std::string s = v.String();
    FUZZ_CHECK(s == Ref(v), s + "\n----\n" + Ref(v));
    FUZZ_CHECK(vorl::Format("%v", v) == s, s);
    std::string appended = "<";
    // Starts from a non-empty buffer to show that AppendTo adds to it and does not replace it.
    v.AppendTo(appended);
    FUZZ_CHECK(appended == "<" + s, appended);
    std::ostringstream os;
    os << v;
    FUZZ_CHECK(os.str() == s, os.str());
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
    vorl::Value copy = v;
    FUZZ_CHECK(copy.Type() == v.Type() && copy.String() == s, s);
    const vorl::Value moved = std::move(copy);
    FUZZ_CHECK(moved.Type() == v.Type() && moved.String() == s, s);
    try {
      (void)v.Get<std::int64_t>();
      // Reached when Get did not throw, which may happen just for a value that holds exactly this
      // type. The handler below checks the opposite case.
      FUZZ_CHECK(v.Is<std::int64_t>(), s);
    } catch (const vorl::TypeMismatchError& e) {
      FUZZ_CHECK(!v.Is<std::int64_t>() && e.position() == -1, e.what());
    }
  }

  void DoInvoke() {
    const Entry& e = Function();
    // Gives 0 to 3 arguments, which covers the largest arity in the catalog.
    std::vector<vorl::Value> args(in_.Pick(4));
    for (vorl::Value& a : args) a = Holder(1).value;
    Trace("invoke %s/%zu\n", std::string(e.name).c_str(), args.size());
    const vorl::Callable c = e.value.AsCallable();
    FUZZ_CHECK(c && c.Type() == e.value.Type(), std::string(e.name));
    const std::size_t arity = c.Type().NumIn();
    if (args.size() != arity) {
      // Runs twice, for Invoke and then InvokeFirst, since both must refuse a wrong count with the
      // same message whatever the argument types are.
      for (int first = 0; first < 2; ++first) {
        try {
          if (first != 0) {
            (void)c.InvokeFirst(args);
          } else {
            (void)c.Invoke(args);
          }
          // Reached just if neither call threw. The check aborts and does not throw, so the
          // handler below cannot catch it.
          FUZZ_CHECK(false, std::string(e.name));
        } catch (const vorl::UsageError& u) {
          const std::string want =
              "Invalid number of params expected: " + std::to_string(arity) +
              " got " + std::to_string(args.size());
          FUZZ_CHECK(u.what() == want, u.what());
        }
      }
      return;
    }
    Guard([&] {
      const std::vector<vorl::Value> results = c.Invoke(args);
      FUZZ_CHECK(results.size() == c.Type().NumOut(), std::string(e.name));
      for (std::size_t i = 0; i < results.size(); ++i) {
        // A function returning a Value returns what that Value holds.
        const vorl::TypeDesc out = c.Type().Out(i);
        // Skipped because the declared type says Value, while the result carries the type of its
        // content.
        if (out == vorl::TypeDesc::Of<vorl::Value>()) continue;
        FUZZ_CHECK(results[i].Type() == out, std::string(e.name));
      }
    });
    Guard([&] { (void)c.InvokeFirst(args); });
  }

  void DoChain() {
    GraphSlot& g = PickGraph();
    static constexpr const char* kLinks[] = {"neg", "echo", "half", "twice"};
    const char* link = kLinks[in_.Pick(std::size(kLinks))];
    const std::size_t length = 1 + in_.Pick(kMaxChain);
    Operand prev = NodeInput(g);
    Trace("chain %s x%zu on %s\n", link, length, g.name.c_str());
    Weight w = prev.weight;
    std::shared_ptr<vorl::Operation> head;
    for (std::size_t i = 0; i < length; ++i) {
      // The new node's own line, the old tree, and two more spaces for each of its lines. From a
      // constant of {17, 1} this gives 64 + 17 + 2 = 83 bytes in 2 lines, then 64 + 83 + 4 = 151
      // in 3. At 200 links the total is 53017, still under the limit, so a light input allows the
      // full length.
      const Weight next{kNodeBytes + w.bytes + 2 * w.lines, w.lines + 1};
      if (next.bytes > kMaxTreeBytes) break;
      std::shared_ptr<vorl::Operation> op = g.graph->Op(link, prev.value);
      // Null when the graph already has an error, or when the link's name was re-registered to
      // something that refuses one input. The part built so far is kept.
      if (!op) break;
      prev.value = op;
      head = std::move(op);
      w = next;
    }
    // One slot for the whole chain, since the head keeps the others alive through their inputs.
    if (head) AddNode(std::move(head), w, g);
  }

  void DoNode() {
    if (nodes_.empty()) return;
    const std::shared_ptr<vorl::Operation> op =
        nodes_[in_.Pick(nodes_.size())].op;
    Trace("node\n");
    const auto* h = dynamic_cast<const vorl::opHandler*>(op.get());
    if (h == nullptr) return;
    FUZZ_CHECK(h->runID() >= 0, "runID");
    Guard([&] { (void)h->cache().String(); });
    for (const vorl::Value& input : h->inputs()) {
      // Operations among the inputs are left alone. For constants Ref is called for the float
      // checks inside it, not for its result.
      if (input.AsOperation() == nullptr) Guard([&] { (void)Ref(input); });
    }
  }

  void DoDrop() {
    if (in_.Bool()) {
      if (nodes_.empty()) return;
      const std::size_t i = in_.Pick(nodes_.size());
      Trace("drop node %zu\n", i);
      nodes_.erase(nodes_.begin() + static_cast<std::ptrdiff_t>(i));
      return;
    }
    // The last graph stays, because PickGraph needs at least one to choose from.
    if (graphs_.size() == 1) return;
    const std::size_t i = in_.Pick(graphs_.size());
    Trace("drop graph %s\n", graphs_[i].name.c_str());
    Cleanup(graphs_[i]);
    graphs_.erase(graphs_.begin() + static_cast<std::ptrdiff_t>(i));
  }

  void DoDot() {
    GraphSlot& g = PickGraph();
    Trace("dot %s\n", g.name.c_str());
    std::string dot;
    if (!Guard([&] { dot = vorl::ToDot(*g.graph); })) return;
    CheckDot(dot);
  }

  void DoClear() {
    GraphSlot& g = PickGraph();
    vorl::Vorl& v = *g.graph;
    Trace("clear %s\n", g.name.c_str());
    const vorl::Error err = v.Err;
    const std::int64_t run = v.RunID();
    v.Clear();
    // Clearing keeps a pending error and the run number. Without a last node the registry can be
    // set again afterwards.
    FUZZ_CHECK(!v.Output() && !v.LastOp() && v.Params().empty() &&
                   v.Err == err && v.RunID() == run,
               g.name);
  }

  Input& in_;
  vorl::Registry registry_;  // outlives the graphs that use it
  // What the steps registered in the default registry (over Defaults()) and
  // in the private one.
  Model models_[2];
  // Never empty once the constructor has run. Steps hold references into it, so none may add or
  // erase a graph while still using one.
  std::vector<GraphSlot> graphs_;
  std::vector<NodeSlot> nodes_;
  std::size_t embeds_ = 0;
  std::set<std::string> replaced_;  // default registry names re-registered
};

// Checks the renderings the rest of the harness builds on.
void SelfTest() {
  // Expected texts written out by hand. They test the library and CheckFloatText separately, so a
  // mistake in the checker shows at start-up and not as a misleading finding later.
  const std::pair<float, const char*> floats[] = {{1, "1"},
                                                  {100000, "100000"},
                                                  {1e6f, "1e+06"},
                                                  {0.0001f, "0.0001"},
                                                  {0.00001f, "1e-05"},
                                                  {0, "0"},
                                                  {-0.0f, "-0"},
                                                  {4, "4"},
                                                  {0.5f, "0.5"},
                                                  {123456, "123456"},
                                                  {1234567, "1.234567e+06"}};
  for (const auto& [f, text] : floats) {
    FUZZ_CHECK(vorl::Value(f).String() == text, vorl::Value(f).String());
    CheckFloatText(text, f);
  }
  FUZZ_CHECK(vorl::TypeDesc::Of<std::vector<float>>().Name() == "[]float32",
             vorl::TypeDesc::Of<std::vector<float>>().Name());
  // The two vector types must stay distinct, as Ref tells lists apart by the type they hold.
  FUZZ_CHECK(vorl::TypeDesc::Of<std::vector<float>>() !=
                 vorl::TypeDesc::Of<std::vector<vorl::Value>>(),
             "vector types");
  FUZZ_CHECK(vorl::Value(std::vector<vorl::Value>{vorl::Value()}).String() ==
                 "[<nil>]",
             "list of nil");
  try {
    (void)vorl::Callable().Invoke({});
    FUZZ_CHECK(false, "an empty Callable was invoked");
  } catch (const vorl::UsageError& e) {
    FUZZ_CHECK(std::string_view(e.what()) == "Invoke of an empty Callable",
               e.what());
  }
  for (const Entry& e : Catalog()) {
    const vorl::TypeDesc t = e.value.Type();
    if (e.kind == Kind::kPlain) {
      FUZZ_CHECK(!t.IsFunc(), t.Name());
    } else {
      FUZZ_CHECK(t.IsFunc(), std::string(e.name));
    }
    if (e.kind == Kind::kFunction) {
      // Compares the hand-written counts of the catalog with the types the library derived. Expect
      // builds its predictions on them.
      FUZZ_CHECK(t.NumIn() == e.arity && t.NumOut() == e.results,
                 std::string(e.name));
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // libFuzzer calls this once before the first input. The self-test comes first, so the default
  // registry is filled with entries whose types have been checked.
  SelfTest();
  Session::RegisterDefaults();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data,
                                      std::size_t size) {
  Input in(data, size);
  // Declared after `in`, to which it keeps a reference, so it is destroyed first. Its destructor
  // does the clean-up on the way out, also when an exception unwinds through here.
  Session session(in);
  session.Run();
  return 0;
}
