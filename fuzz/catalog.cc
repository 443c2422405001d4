// fuzz/catalog.cc - the functions, factories and plain values of the fuzz
// targets.

#include "fuzz/catalog.h"

#include <algorithm>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <tuple>
#include <utility>

#include "fuzz/fuzzer_common.h"

namespace vorl_fuzz {
namespace {

std::int64_t Wrap(std::uint64_t v) { return static_cast<std::int64_t>(v); }
std::uint64_t Bits(std::int64_t v) { return static_cast<std::uint64_t>(v); }

std::string Clip(std::string s) {
  if (s.size() > kMaxText) s.resize(kMaxText);
  return s;
}

std::int64_t Twice(std::int64_t x) {
  ++Calls();
  return Wrap(Bits(x) * 2);
}

// A node that yields a constant; made by the factories below.
class ConstOp final : public vorl::Operation {
 public:
  explicit ConstOp(vorl::Value value) : value_(std::move(value)) {}
  vorl::Value Process() override { return value_; }
  vorl::OpSpec Spec() override { return {{}, "const", value_.Type()}; }

 private:
  vorl::Value value_;
};

std::shared_ptr<vorl::Operation> MakeHandler(vorl::Vorl& graph,
                                             std::vector<vorl::Value> inputs,
                                             bool described) {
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
      return {std::make_shared<ConstOp>(Tame(inputs[1])),
              vorl::Error("custom node with a warning")};
    default:
      return {nullptr, vorl::Error()};
  }
}

vorl::FactoryResult CustomFactory(vorl::Vorl&,
                                  std::vector<vorl::Value> inputs) {
  return {std::make_shared<ConstOp>(static_cast<std::int64_t>(inputs.size())),
          vorl::Error()};
}

std::vector<Entry> MakeCatalog() {
  using vorl::Value;
  using I = std::int64_t;
  std::vector<Entry> c;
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
    return static_cast<I>(std::strlen(s));
  });
  fn("echo", 1, 1, [](const Value& v) { return Tame(v); });
  fn("pair", 2, 1, [](Value a, Value b) {
    return std::vector<Value>{Tame(a), Tame(b)};
  });
  fn("mix", 3, 1, [](I n, const std::string& s, const std::vector<float>& v) {
    ++Calls();
    return Clip(vorl::Format("%d %s %v", n, s, v));
  });
  fn("multi", 1, 2, [](I x) {
    ++Calls();
    return std::tuple<I, std::string>(x, "second");
  });
  fn("nothing", 1, 0, [](I) {
    ++Calls();
    return std::tuple<>();
  });
  fn("sink", 1, 0, [](I) { ++Calls(); });
  fn("sink0", 0, 0, [] { ++Calls(); });
  fn("boom", 1, 1, [](I) -> I {
    ++Calls();
    throw FuzzFault("boom");
  });
  fn("fickle", 1, 1, [](I x) -> I {
    ++Calls();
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
  // Evaluates an operation while the node that calls it is being evaluated:
  // re-entry into the evaluator (a cycle when it leads back to the caller).
  fn("reenter", 1, 1, [](vorl::Operation& op) {
    ++Calls();
    return Tame(op.Process());
  });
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
  plain(std::function<I(I)>());
  plain(static_cast<I (*)(I)>(nullptr));
  plain(vorl::Callable());
  plain(std::vector<Value>{I{1}, "two"});
  return c;
}

}  // namespace

const std::vector<Entry>& Catalog() {
  static const std::vector<Entry> catalog = MakeCatalog();
  return catalog;
}

void RegisterCatalog() {
  for (const Entry& e : Catalog()) {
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

std::shared_ptr<vorl::Operation> MakeConst(vorl::Value value) {
  return std::make_shared<ConstOp>(std::move(value));
}

vorl::Value Tame(const vorl::Value& v) {
  ++Calls();
  if (HoldsOperation(v)) return std::string(v.Type().Name());
  if (v.IsEmpty()) return std::string("<nil>");
  return v;
}

}  // namespace vorl_fuzz
