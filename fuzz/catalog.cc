// fuzz/catalog.cc - the functions, factories and plain values of the fuzz
// targets.

#include "fuzz/catalog.h"

#include <algorithm>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <tuple>
#include <utility>

#include "fuzz/fuzzer_common.h"

namespace vorl_fuzz {
namespace {

// Wrap and Bits let the integer functions compute in uint64, where overflow wraps modulo 2^64; the
// same overflow on int64 would be undefined behaviour. Bits carries the operands in, Wrap the
// result out.
std::int64_t Wrap(std::uint64_t v) { return static_cast<std::int64_t>(v); }
std::uint64_t Bits(std::int64_t v) { return static_cast<std::uint64_t>(v); }

// Cuts at a byte count, so a multi-byte character may be split. Functions that join or format text
// pass their results through here, or chained calls could keep doubling them.
std::string Clip(std::string s) {
  if (s.size() > kMaxText) s.resize(kMaxText);
  return s;
}

// Returns what the call log says of one argument: numbers and texts as they
// render, vectors of floats by length, values by type (a list of values
// also by length: a deep one would cost its whole rendering).
std::string ArgText(std::int64_t x) { return std::to_string(x); }
std::string ArgText(float x) { return vorl::Value(x).String(); }
std::string ArgText(const std::string& s) { return Clip(s); }
std::string ArgText(const std::vector<float>& v) {
  return "[" + std::to_string(v.size()) + "]float32";
}
std::string ArgText(const vorl::Value& v) {
  if (const auto* list = v.TryGet<std::vector<vorl::Value>>()) {
    return "[" + std::to_string(list->size()) + "]Value";
  }
  return v.IsEmpty() ? "<nil>" : v.Type().Name();
}

// Counts a call of the catalog function `name` and logs it with `args`.
template <class... Args>
void Called(std::string_view name, const Args&... args) {
  // The count and the log belong to the whole process and grow until a caller resets them. Each
  // argument is followed by a comma, the last one too: add of 2 and 3 logs "add(2,3,)", and a call
  // without arguments logs "answer()".
  ++Calls();
  std::string& log = CallLog();
  log += name;
  log += '(';
  ((log += ArgText(args), log += ','), ...);
  log += ")\n";
}

std::int64_t Twice(std::int64_t x) {
  Called("twice", x);
  return Wrap(Bits(x) * 2);
}

// A node that yields a constant; made by the factories below.
class ConstOp final : public vorl::Operation {
 public:
  // Process only hands back the stored value and logs nothing, so evaluating this node leaves no
  // trace in Calls() or CallLog(). Spec takes its output type from that value and lists no inputs.
  explicit ConstOp(vorl::Value value) : value_(std::move(value)) {}
  vorl::Value Process() override { return value_; }
  vorl::OpSpec Spec() override { return {{}, "const", value_.Type()}; }

 private:
  vorl::Value value_;
};

std::shared_ptr<vorl::Operation> MakeHandler(vorl::Vorl& graph,
                                             std::vector<vorl::Value> inputs,
                                             bool described) {
  // Stays null when `described` is false, so the handler is then built without a description of
  // its own.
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

// Returns an operation, an error, both or neither, by input count (the
// expectations in fuzz/model.cc follow this table).
vorl::FactoryResult Factory(vorl::Vorl& graph,
                            std::vector<vorl::Value> inputs) {
  switch (inputs.size()) {
    case 0:
      return {nullptr, vorl::Error("factory refused")};
    case 1:
      return {MakeHandler(graph, std::move(inputs), true),
              vorl::Errorf("factory warned %s", graph.Name())};
    case 2:
      return {MakeHandler(graph, std::move(inputs), false), vorl::Error()};
    case 3:
      // Keeps the middle input of the three. Tame runs here, while the node is being made, so its
      // log entry comes from building the graph and not from running it.
      return {std::make_shared<ConstOp>(Tame(inputs[1])),
              vorl::Error("custom node with a warning")};
    default:
      return {nullptr, vorl::Error()};
  }
}

// Accepts any number of inputs and drops them, keeping only their count: no inputs give a node
// that yields 0.
vorl::FactoryResult CustomFactory(vorl::Vorl&,
                                  std::vector<vorl::Value> inputs) {
  return {std::make_shared<ConstOp>(static_cast<std::int64_t>(inputs.size())),
          vorl::Error()};
}

std::vector<Entry> MakeCatalog() {
  using vorl::Value;
  using I = std::int64_t;
  std::vector<Entry> c;
  // `arity` and `results` are written by hand for each function; CheckCatalog compares them with
  // what the stored value's type reports, so a changed signature needs its numbers changed too.
  auto fn = [&c](std::string_view name, std::size_t arity, std::size_t results,
                 Value v) {
    c.push_back({name, std::move(v), Kind::kFunction, arity, results});
  };
  fn("answer", 0, 1, [] {
    Called("answer");
    return I{42};
  });
  fn("neg", 1, 1, [](I x) {
    Called("neg", x);
    // The smallest int64 maps to itself: 0 - 2^63 is 2^63 modulo 2^64, which converts back to
    // -2^63.
    return Wrap(0 - Bits(x));
  });
  fn("twice", 1, 1, &Twice);
  fn("add", 2, 1, [](I a, I b) {
    Called("add", a, b);
    return Wrap(Bits(a) + Bits(b));
  });
  fn("mad", 3, 1, [](I a, I b, I d) {
    Called("mad", a, b, d);
    return Wrap(Bits(a) * Bits(b) + Bits(d));
  });
  fn("half", 1, 1, [](float x) {
    Called("half", x);
    return x * 0.5f;
  });
  fn("fmul", 2, 1, std::function<float(float, float)>([](float a, float b) {
       Called("fmul", a, b);
       return a * b;
     }));
  fn("vmul", 2, 1,
     [](const std::vector<float>& a, const std::vector<float>& b) {
       Called("vmul", a, b);
       // The shorter input sets the length: 3 and 2 elements give 2, and an empty input gives an
       // empty result.
       std::vector<float> r(std::min(a.size(), b.size()));
       for (std::size_t i = 0; i < r.size(); ++i) r[i] = a[i] * b[i];
       return r;
     });
  fn("vsum", 1, 1, [](std::vector<float> a) {
    Called("vsum", a);
    float s = 0;
    for (float x : a) s += x;
    return s;
  });
  fn("vfill", 2, 1, [](I n, float x) {
    Called("vfill", n, x);
    // Clamped before the cast, as a negative count would turn into a huge size_t. A count of -4
    // gives an empty vector.
    const I len = std::clamp<I>(n, 0, static_cast<I>(kMaxVector));
    return std::vector<float>(static_cast<std::size_t>(len), x);
  });
  fn("cat", 2, 1, [](const std::string& a, std::string&& b) {
    Called("cat", a, b);
    return Clip(a + b);
  });
  fn("len", 1, 1, [](std::string_view s) {
    // The copy to std::string picks the text overload of ArgText.
    Called("len", std::string(s));
    return static_cast<I>(s.size());
  });
  fn("clen", 1, 1, [](const char* s) {
    Called("clen", std::string(s));
    // Stops at the first zero byte, unlike "len": the three bytes a, zero, b count as 1 here and
    // as 3 there.
    return static_cast<I>(std::strlen(s));
  });
  // Makes no log entry under its own name; the call shows up as "tame". "pair" likewise logs two
  // "tame" entries, a before b.
  fn("echo", 1, 1, [](const Value& v) { return Tame(v); });
  fn("pair", 2, 1, [](Value a, Value b) {
    return std::vector<Value>{Tame(a), Tame(b)};
  });
  fn("mix", 3, 1, [](I n, const std::string& s, const std::vector<float>& v) {
    Called("mix", n, s, v);
    return Clip(vorl::Format("%d %s %v", n, s, v));
  });
  fn("multi", 1, 2, [](I x) {
    Called("multi", x);
    return std::tuple<I, std::string>(x, "second");
  });
  fn("nothing", 1, 0, [](I x) {
    Called("nothing", x);
    // An empty tuple counts as no result, the same as the void return of "sink".
    return std::tuple<>();
  });
  fn("sink", 1, 0, [](I x) { Called("sink", x); });
  fn("sink0", 0, 0, [] { Called("sink0"); });
  // The return type has to be spelled out: the body never returns, so it would be deduced as void
  // and the entry's one result would no longer match.
  fn("boom", 1, 1, [](I x) -> I {
    Called("boom", x);
    throw FuzzFault("boom");
  });
  fn("fickle", 1, 1, [](I x) -> I {
    Called("fickle", x);
    // Whether it fails depends on the argument alone: 0, 3 and -3 throw, 4 comes back as 4. The
    // call is logged before the throw, so failed calls count too.
    if (x % 3 == 0) throw FuzzFault("fickle");
    return x;
  });
  fn("apply", 2, 1, [](std::function<I(I)> f, I x) {
    Called("apply", x);
    // An empty std::function throws std::bad_function_call here, after the call has been logged.
    return f(x);
  });
  fn("describe", 1, 1, [](std::shared_ptr<vorl::Operation> op) {
    Called("describe");
    return Clip(op->Spec().Name);
  });
  fn("opref", 1, 1, [](vorl::Operation& op) {
    Called("opref");
    return Clip(op.String());
  });
  // Evaluates an operation while the node that calls it is being evaluated:
  // re-entry into the evaluator (a cycle when it leads back to the caller).
  fn("reenter", 1, 1, [](vorl::Operation& op) {
    Called("reenter");
    return Tame(op.Process());
  });
  // Runs a graph while the node that calls it is being evaluated: another
  // graph, or its own, whose run number then moves on under it.
  fn("rerun", 1, 1, [](vorl::Vorl& graph) {
    Called("rerun", graph.Name());
    // Counted before the run starts, so a nested run that throws is included. The null key holds
    // the total over all graphs.
    ++NestedRuns()[&graph];
    ++NestedRuns()[nullptr];
    const std::vector<Value> results = graph.Run();
    return Tame(results[0]);
  });
  // Has a factory's signature but is stored as a plain function, with two arguments and one
  // result, whereas the entries below are wrapped in vorl::opFactory.
  fn("rawfactory", 2, 1,
     [](vorl::Vorl& g, std::vector<Value> in) -> vorl::FactoryResult {
       Called("rawfactory", g.Name());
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
  // This and the next two are callables that hold nothing. CheckCatalog requires that their types
  // do not report as functions.
  plain(std::function<I(I)>());
  plain(static_cast<I (*)(I)>(nullptr));
  plain(vorl::Callable());
  plain(std::vector<Value>{I{1}, "two"});
  return c;
}

}  // namespace

const std::vector<Entry>& Catalog() {
  // Built on the first call and never changed afterwards, so references to its entries stay valid.
  static const std::vector<Entry> catalog = MakeCatalog();
  return catalog;
}

void RegisterCatalog() {
  for (const Entry& e : Catalog()) {
    // Plain values have an empty name and are not functions, so there is nothing to register.
    if (e.kind == Kind::kPlain) continue;
    FUZZ_CHECK(!vorl::Register(std::string(e.name), e.value),
               std::string(e.name));
  }
}

void CheckCatalog() {
  for (const Entry& e : Catalog()) {
    const vorl::TypeDesc t = e.value.Type();
    if (e.kind == Kind::kPlain) {
      FUZZ_CHECK(!t.IsFunc(), t.Name());
    } else {
      FUZZ_CHECK(t.IsFunc(), std::string(e.name));
    }
    // Factories are left out: their entries give no arity or result count to compare.
    if (e.kind == Kind::kFunction) {
      FUZZ_CHECK(t.NumIn() == e.arity && t.NumOut() == e.results,
                 std::string(e.name));
    }
  }
}

std::uint64_t& Calls() {
  static std::uint64_t calls = 0;
  return calls;
}

std::map<const vorl::Vorl*, std::int64_t>& NestedRuns() {
  static std::map<const vorl::Vorl*, std::int64_t> runs;
  return runs;
}

std::string& CallLog() {
  static std::string log;
  return log;
}

// True if `v` is an operation or a list with one at any depth, such as {1, {"a", op}}. The stack
// points into `v`, which must stay unchanged meanwhile.
bool HoldsOperation(const vorl::Value& v) {
  // Lists may nest to any depth: a stack of values still to look at.
  std::vector<const vorl::Value*> todo{&v};
  while (!todo.empty()) {
    const vorl::Value* next = todo.back();
    todo.pop_back();
    if (next->AsOperation() != nullptr) return true;
    if (const auto* list = next->TryGet<std::vector<vorl::Value>>()) {
      for (const vorl::Value& e : *list) todo.push_back(&e);
    }
  }
  return false;
}

// Stores the value as given, without Tame, so an operation passed in stays an operation.
std::shared_ptr<vorl::Operation> MakeConst(vorl::Value value) {
  return std::make_shared<ConstOp>(std::move(value));
}

vorl::Value Tame(const vorl::Value& v) {
  Called("tame", v);
  // An operation, or a list holding one, is replaced by the name of its type, so no tamed result
  // passes an operation on. An empty value becomes the text "<nil>", and anything else is returned
  // unchanged.
  if (HoldsOperation(v)) return std::string(v.Type().Name());
  if (v.IsEmpty()) return std::string("<nil>");
  return v;
}

}  // namespace vorl_fuzz
