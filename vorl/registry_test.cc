/*
 * Checks how a registry turns registered values into nodes. Most tests fill a private registry,
 * then call `Get` directly with a graph, so the node and the error can be examined apart; only a
 * few go through the graph's own `Op` or the process-wide registry. The cases follow a name
 * through its life: accepted or refused by `Register`, checked for input and result counts when a
 * node is made, checked for input types when the node is processed, and finally replaced. Private
 * registries are declared before the graphs that use them, so they outlive them.
 */
#include "vorl/registry.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include "gtest_extra.h"
#include "vorl/vorl.h"

namespace vorl {
namespace {

std::int64_t Add(std::int64_t a, std::int64_t b) { return a + b; }

TEST(Registry, RejectsValuesThatAreNotFunctions) {
  Registry reg;
  auto g = New("g");
  const Value not_functions[] = {Value("text"), Value(3), Value(),
                                 Value(std::vector<float>{1})};
  // The registry and the name are the same for each value, so the `Get` below also shows that no
  // earlier refused value left a factory behind.
  for (const Value& v : not_functions) {
    SCOPED_TRACE(v.String());
    const Error err = reg.Register("f", v);
    EXPECT_EQ(err, ErrNotFunc);
    EXPECT_EQ(err.Message(), "Is not a function");
    auto [op, get_err] = reg.Get("f", *g, {});
    EXPECT_EQ(op, nullptr);
    EXPECT_EQ(get_err.Message(), "Does not exists");
  }
}

TEST(Registry, ChecksCountsWhenANodeIsCreated) {
  Registry reg;
  auto g = New("g");
  EXPECT_FALSE(reg.Register("add", Add));
  // A function without a result is accepted here; the error comes only when `Get` tries to make a
  // node for it.
  EXPECT_FALSE(reg.Register("sink", [](std::int64_t) {}));
  struct Case {
    const char* name;
    std::vector<Value> inputs;
    const char* want;  // nullptr: a node is made
  };
  // The three-input case passes plain ints, not int64 values: the count alone decides, before
  // types matter. In the first case 1 + 2 gives the "3" expected below.
  const Case cases[] = {
      {"add", {std::int64_t{1}, std::int64_t{2}}, nullptr},
      {"add", {1, 2, 3}, "Invalid number of params expected: 2 got 3"},
      {"add", {}, "Invalid number of params expected: 2 got 0"},
      {"sink", {std::int64_t{1}}, "Func it should have at least 1 output"},
      // The count is checked before the results.
      {"sink", {}, "Invalid number of params expected: 1 got 0"},
      {"nope", {}, "Does not exists"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name) + " " + Value(c.inputs).String());
    auto [op, err] = reg.Get(c.name, *g, c.inputs);
    if (c.want == nullptr) {
      EXPECT_FALSE(err);
      ASSERT_NE(op, nullptr);
      EXPECT_EQ(op->Process().String(), "3");
    } else {
      EXPECT_EQ(op, nullptr);
      EXPECT_EQ(err.Message(), c.want);
    }
  }
}

TEST(Registry, InputTypesAreNotComparedAtCreation) {
  Registry reg;
  auto g = New("g");
  reg.Register("add", Add);
  // Two inputs satisfy the count, so a node is made although neither is an int64. The mismatch
  // surfaces in `Process`, which reports the first bad input: position 0, the string.
  auto [op, err] = reg.Get("add", *g, {"one", 2.5f});
  ASSERT_NE(op, nullptr);
  EXPECT_FALSE(err);
  Operation& node = *op;  // the check's lambda cannot name `op` on clang 14
  if (auto e = EXPECT_THROW_EXACTLY(node.Process(), TypeMismatchError)) {
    EXPECT_EQ(e->position(), 0);
    EXPECT_EQ(e->expected(), "int64");
    EXPECT_EQ(e->got(), "string");
  }
}

TEST(Registry, ReplacingANameAffectsOnlyLaterNodes) {
  Registry reg;
  auto g = New("g");
  reg.Register("f", [] { return std::string("first"); });
  // Keeps a node made by the first factory across the replacement, to show that it still calls the
  // function it was created with.
  auto before = reg.Get("f", *g, {}).first;
  reg.Register("f", [] { return std::string("second"); });
  auto after = reg.Get("f", *g, {}).first;
  ASSERT_NE(before, nullptr);
  ASSERT_NE(after, nullptr);
  EXPECT_EQ(before->Process().String(), "first");
  EXPECT_EQ(after->Process().String(), "second");
}

TEST(Registry, NodeSpecShowsNameParametersAndFirstResult) {
  Registry reg;
  auto g = New("g");
  reg.Register("split", [](const std::vector<float>& v, std::int64_t) {
    return std::tuple<std::vector<float>, std::string>{v, "rest"};
  });
  auto op =
      reg.Get("split", *g, {std::vector<float>{1}, std::int64_t{0}}).first;
  ASSERT_NE(op, nullptr);
  const OpSpec description = op->Spec();
  ASSERT_EQ(description.InputType.size(), 2u);
  // The parameter is a const reference, yet its described type is the plain vector.
  EXPECT_EQ(description.InputType[0], TypeDesc::Of<std::vector<float>>());
  EXPECT_EQ(description.InputType[1], TypeDesc::Of<std::int64_t>());
  EXPECT_EQ(description.Name, "split");
  EXPECT_EQ(description.OutputType, TypeDesc::Of<std::vector<float>>());
  // Only the first result is kept.
  EXPECT_EQ(op->Process().String(), "[1]");
}

TEST(Registry, StoresAnOpFactoryAsItIs) {
  Registry reg;
  auto g = New("g");
  Vorl* seen_graph = nullptr;
  // Starts at a count the call never passes, so a factory that was not called cannot look like one
  // that got its inputs.
  std::size_t seen_inputs = 99;
  auto node = g->Param("made");
  const opFactory factory = [&](Vorl& graph, std::vector<Value> inputs) {
    seen_graph = &graph;
    seen_inputs = inputs.size();
    // A node together with an error is an unusual pair; it shows that `Get` hands back both halves
    // unchanged.
    return FactoryResult{node, Error("and an error")};
  };
  EXPECT_FALSE(reg.Register("custom", factory));
  auto [op, err] = reg.Get("custom", *g, {1, 2, 3});
  EXPECT_EQ(seen_graph, g.get());
  EXPECT_EQ(seen_inputs, 3u);
  EXPECT_EQ(op, node);
  EXPECT_EQ(err.Message(), "and an error");

  // A lambda of the same signature is an ordinary two-parameter function.
  reg.Register("lambda", [&](Vorl&, std::vector<Value>) {
    return FactoryResult{node, Error()};
  });
  EXPECT_EQ(reg.Get("lambda", *g, {}).second.Message(),
            "Invalid number of params expected: 2 got 0");
}

TEST(Registry, AFactoryRegisteredVolatileMakesVolatileNodes) {
  // The factory builds ordinary function nodes through a registry of its
  // own; registered volatile, the nodes it makes recompute at every
  // incremental run, as a volatile function's do.
  Registry inner;
  int calls = 0;
  inner.Register("count", [&calls](std::int64_t x) {
    ++calls;
    return x;
  });
  // Holds `inner` by reference, so `inner` has to outlive the registry and the graph that use this
  // factory.
  const opFactory factory = [&inner](Vorl& graph, std::vector<Value> inputs) {
    return inner.Get("count", graph, std::move(inputs));
  };
  Registry reg;
  EXPECT_FALSE(reg.RegisterVolatile("counted", factory));
  EXPECT_FALSE(reg.Register("steady", factory));
  auto g = New("g");
  g->SetRegistry(&reg);
  g->SetIncremental(true);
  struct Case {
    std::shared_ptr<Operation> node;
    std::int64_t value;
    int calls;  // in three runs
  };
  // Both nodes have a constant input. The volatile one calls its function in each of three runs, 3
  // calls; the steady one computes in the first run and keeps its value for the other two, 1 call.
  const Case cases[] = {{g->Op("counted", std::int64_t{4}), 4, 3},
                        {g->Op("steady", std::int64_t{5}), 5, 1}};
  for (const Case& c : cases) {
    ASSERT_NE(c.node, nullptr);
    SCOPED_TRACE(c.value);
    // Both nodes share the counter through `inner`, so it restarts for each case.
    calls = 0;
    for (int run = 0; run < 3; ++run) {
      EXPECT_EQ(g->Run(c.node)[0].Get<std::int64_t>(), c.value);
    }
    EXPECT_EQ(calls, c.calls);
  }
}

TEST(Registry, ListsAndAnswersForItsNames) {
  Registry reg;
  EXPECT_TRUE(reg.Names().empty());
  EXPECT_FALSE(reg.Contains(""));
  for (const char* name : {"mul", "add", "Zed", "add2", "a"}) {
    EXPECT_FALSE(reg.Register(name, Add));
  }
  reg.Register("add", Add);  // replaced, still listed once
  EXPECT_EQ(reg.Register("pi", 3.14), ErrNotFunc);
  // The order is by character code, not alphabetical: "Zed" comes before "a" because capitals
  // precede small letters, and "add" comes before its extension "add2".
  EXPECT_EQ(reg.Names(),
            (std::vector<std::string>{"Zed", "a", "add", "add2", "mul"}));
  struct Case {
    const char* name;
    bool want;
  };
  // "zed" and "ad" check that neither a different case nor a mere prefix matches a stored name.
  const Case cases[] = {{"add", true},  {"add2", true}, {"Zed", true},
                        {"zed", false}, {"ad", false},  {"pi", false},
                        {"", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(reg.Contains(c.name), c.want);
    // Contains answers as Get does.
    auto g = New("g");
    // Known names fail too, since `Add` needs two inputs and gets none, but with the count error;
    // only an unknown name gives this message.
    const bool known =
        reg.Get(c.name, *g, {}).second.Message() != "Does not exists";
    EXPECT_EQ(known, c.want);
  }
}

TEST(Registry, AFactoryThatReplacesItselfStaysAliveForItsCall) {
  Registry reg;
  auto g = New("g");
  auto token = std::make_shared<std::string>("held by the first factory");
  const std::weak_ptr<std::string> watch = token;
  // A negative start tells a factory that never ran from one whose capture was already released,
  // which would give 0.
  long holders_after_replacing = -1;
  std::string seen;
  // `token` is captured by copy, so its lifetime follows the factory's; the rest is by reference.
  // Reading it after the replacement would touch freed memory if `Get` did not hold the factory
  // during the call.
  reg.Register("self", opFactory([&, token](Vorl&, std::vector<Value>) {
                 reg.Register("self", opFactory([](Vorl&, std::vector<Value>) {
                                return FactoryResult{nullptr, Error("second")};
                              }));
                 holders_after_replacing = watch.use_count();
                 seen = *token;  // the factory's own capture
                 return FactoryResult{nullptr, Error("first")};
               }));
  token.reset();  // the registry's factory holds the only copy now
  EXPECT_EQ(reg.Get("self", *g, {}).second.Message(), "first");
  // Only a lower bound, because the number of copies of the factory alive at that moment is not
  // part of what is tested.
  EXPECT_GE(holders_after_replacing, 1);
  EXPECT_EQ(seen, "held by the first factory");
  EXPECT_TRUE(watch.expired());  // released once its call is over
  EXPECT_EQ(reg.Get("self", *g, {}).second.Message(), "second");
}

TEST(Registry, PackageLevelRegisterUsesTheDefaultRegistry) {
  // The default registry outlasts this test, so the prefix keeps the name apart from those other
  // tests in the process may register.
  EXPECT_FALSE(Register("registry_test.add", Add));
  auto g = New("g");
  auto [op, err] = globalRegistry().Get("registry_test.add", *g,
                                        {std::int64_t{2}, std::int64_t{5}});
  ASSERT_NE(op, nullptr);
  EXPECT_EQ(op->Process().String(), "7");
  EXPECT_EQ(Register("registry_test.bad", 1), ErrNotFunc);
  EXPECT_TRUE(globalRegistry().Contains("registry_test.add"));
  EXPECT_FALSE(globalRegistry().Contains("registry_test.bad"));
}

}  // namespace
}  // namespace vorl
