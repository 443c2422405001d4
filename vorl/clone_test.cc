// Copies of a graph with their values (Vorl::Clone with CloneOptions): held
// to fresh graphs that made the same changes.

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <random>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "gtest_extra.h"
#include "vorl/eval/testing.h"
#include "vorl/vorl.h"

namespace vorl {
namespace {

// Returns "p" and `k` (appended: g++ 12 warns falsely on operator+ here).
std::string ParamName(int k) {
  std::string name = "p";
  name += std::to_string(k);
  return name;
}

// A random graph shape: parameters, then nodes reading parameters and
// earlier nodes, some of them labelled: f(id, inputs...), its volatile
// twin v, and calls of a registered graph `inner` (whose own parameter
// `bias` changes too). Built on graphs whose registry logs every call by
// id (the inner graph's as -1 - x).
class Shape {
 public:
  explicit Shape(std::uint32_t seed) : rng_(seed) {
    params_ = 1 + static_cast<int>(rng_() % 4);
    const int funcs = 1 + static_cast<int>(rng_() % 30);
    for (int f = 0; f < funcs; ++f) {
      std::vector<int> in;
      const int arity = static_cast<int>(rng_() % 4);
      for (int k = 0; k < arity; ++k) {
        in.push_back(static_cast<int>(rng_() % (params_ + f)));
      }
      inputs_.push_back(std::move(in));
      const std::uint32_t kind = rng_() % 8;
      kinds_.push_back(kind == 0                 ? "v"
                       : kind == 1 && arity == 1 ? "call"
                                                 : "f");
    }
    const auto f = [this](std::int64_t id, std::span<const std::int64_t> xs) {
      calls_.push_back(id);
      std::int64_t out = id;
      for (const std::int64_t x : xs) out = (out * 5 + x) % 13;
      return out;
    };
    reg_.Register("f", f);
    reg_.RegisterVolatile("v", f);
    reg_.Register("sq", [this](std::int64_t x, std::int64_t bias) {
      calls_.push_back(-1 - x);
      return (x * x + bias) % 13;
    });
    inner_ = New("inner");
    inner_->SetRegistry(&reg_);
    inner_->SetParam("x", std::int64_t{0});
    inner_->SetParam("bias", std::int64_t{0});
    inner_->SetOutput(
        inner_->Op("sq", inner_->Param("x"), inner_->Param("bias")));
    EXPECT_FALSE(RegisterGraph(reg_, "call", inner_, {"x"}));
  }
  Shape(const Shape&) = delete;
  Shape& operator=(const Shape&) = delete;

  std::shared_ptr<Vorl> Build(bool incremental) {
    auto g = New("shape");
    g->SetRegistry(&reg_);
    g->SetIncremental(incremental);
    std::vector<std::shared_ptr<Operation>> made;
    for (int p = 0; p < params_; ++p) {
      g->SetParam(ParamName(p), std::int64_t{p});
      made.push_back(g->Param(ParamName(p)));
    }
    for (std::size_t f = 0; f < inputs_.size(); ++f) {
      std::vector<Value> in;
      if (kinds_[f] != "call") in.emplace_back(static_cast<std::int64_t>(f));
      for (const int i : inputs_[f]) in.emplace_back(made[i]);
      made.push_back(g->OpWithInputs(kinds_[f], std::move(in)));
      if (f % 5 == 0) {
        std::string label = "cell ";
        label += std::to_string(f);
        SetLabel(made.back(), std::move(label));
      }
    }
    g->SetOutput(made.back());
    return g;
  }

  // A random change: a parameter set, a node invalidated, or the inner
  // graph's bias set (seen by every graph at once). Applied alike to every
  // graph given.
  void Change(const std::vector<Vorl*>& graphs) {
    const std::uint32_t kind = rng_() % 8;
    if (kind < 2) {
      const std::size_t n = rng_() % graphs.front()->Nodes().size();
      for (Vorl* g : graphs) g->Invalidate(g->Nodes()[n]);
    } else if (kind == 2) {
      inner_->SetParam("bias", static_cast<std::int64_t>(rng_() % 3));
    } else {
      const std::string name = ParamName(static_cast<int>(rng_() % params_));
      const auto value = static_cast<std::int64_t>(rng_() % 5);
      for (Vorl* g : graphs) g->SetParam(name, value);
    }
  }

  // Runs `g`, every node of it or (with `target`) its target, and returns
  // the values and the calls made.
  std::string RunAll(Vorl& g, bool target = false) {
    calls_.clear();
    std::string out =
        Value(target ? g.Run() : g.Run(g.Nodes())).String() + " calls";
    for (const std::int64_t id : calls_) {
      out += ' ';
      out += std::to_string(id);
    }
    return out;
  }

  std::mt19937& rng() { return rng_; }

 private:
  std::mt19937 rng_;
  int params_ = 0;
  std::vector<std::vector<int>> inputs_;
  std::vector<std::string> kinds_;
  Registry reg_;
  std::shared_ptr<Vorl> inner_;
  std::vector<std::int64_t> calls_;
};

// Expects `copy` to hold, node for node, what `original` holds: the map,
// the values of the current run, the labels.
void ExpectHoldsAsOriginal(const Vorl::Cloned& copy, const Vorl& original) {
  ASSERT_EQ(copy.graph->Nodes().size(), original.Nodes().size());
  for (std::size_t n = 0; n < original.Nodes().size(); ++n) {
    SCOPED_TRACE(n);
    const Operation& node = *original.Nodes()[n];
    EXPECT_EQ(copy.CopyOf(node), copy.graph->Nodes()[n]);
    EXPECT_EQ(ValueOf(*copy.graph->Nodes()[n]).String(),
              ValueOf(node).String());
    EXPECT_EQ(Label(*copy.graph->Nodes()[n]), Label(node));
  }
}

TEST(CloneWithValues, RunsAsAFreshGraphThatMadeTheSameChanges) {
  for (const bool incremental : {true, false}) {
    for (std::uint32_t seed = 1; seed <= 150; ++seed) {
      SCOPED_TRACE(::testing::Message()
                   << "seed " << seed << " incremental " << incremental);
      Shape shape(seed);
      std::shared_ptr<Vorl> original = shape.Build(incremental);
      std::shared_ptr<Vorl> fresh = shape.Build(incremental);
      // Both run to the same state, with the same changes, through every
      // node or through the target.
      const int before = static_cast<int>(shape.rng()() % 4);
      bool target = false;
      for (int k = 0; k < before; ++k) {
        shape.Change({original.get(), fresh.get()});
        target = shape.rng()() % 3 == 0;
        ASSERT_EQ(shape.RunAll(*original, target),
                  shape.RunAll(*fresh, target));
      }
      // Sometimes a change not run yet.
      if (shape.rng()() % 3 == 0) shape.Change({original.get(), fresh.get()});
      Vorl::Cloned copy = original->Clone("copy", {.values = true});
      // It holds the values the original holds, without a run.
      ExpectHoldsAsOriginal(copy, *original);
      // Then the copy and the fresh graph make the same changes and run
      // alike: the same values, the same calls in the same order, while
      // the original makes changes of its own and runs; after three steps
      // the copy is copied in turn, and the copy of the copy goes on.
      for (int step = 0; step < 6; ++step) {
        SCOPED_TRACE(step);
        if (step == 3) {
          Vorl::Cloned again = copy.graph->Clone("again", {.values = true});
          ExpectHoldsAsOriginal(again, *copy.graph);
          copy = std::move(again);
        }
        if (step % 3 != 2) shape.Change({copy.graph.get(), fresh.get()});
        if (step % 2 == 1) {
          shape.Change({original.get()});
          shape.RunAll(*original);
        }
        target = shape.rng()() % 3 == 0;
        ASSERT_EQ(shape.RunAll(*copy.graph, target),
                  shape.RunAll(*fresh, target));
      }
    }
  }
}

TEST(CloneWithValues, LeavesTheOriginalAsItWas) {
  Registry reg;
  int calls = 0;
  reg.Register("inc", [&calls](std::int64_t x) {
    ++calls;
    return x + 1;
  });
  auto g = New("g");
  g->SetRegistry(&reg);
  g->SetIncremental(true);
  g->SetParam("x", std::int64_t{1});
  auto a = g->Op("inc", g->Param("x"));
  auto b = g->Op("inc", a);
  g->SetOutput(b);
  g->Run();
  EXPECT_EQ(calls, 2);
  Vorl::Cloned copy = g->Clone("copy", {.values = true});
  EXPECT_EQ(copy.graph->RunID(), g->RunID());
  EXPECT_EQ(copy.graph->Process().Get<std::int64_t>(), 3);  // held
  EXPECT_EQ(copy.graph->Run()[0].Get<std::int64_t>(), 3);
  EXPECT_EQ(calls, 2);  // nothing changed in the copy
  copy.graph->SetParam("x", std::int64_t{10});
  EXPECT_EQ(copy.graph->Run()[0].Get<std::int64_t>(), 12);
  EXPECT_EQ(calls, 4);
  EXPECT_EQ(g->Run()[0].Get<std::int64_t>(), 3);  // the original's own
  EXPECT_EQ(calls, 4);
  EXPECT_EQ(ValueOf(*copy.CopyOf(*a)).Get<std::int64_t>(), 11);
  EXPECT_EQ(ValueOf(*a).Get<std::int64_t>(), 2);
  // A node invalidated in the original and not run since recomputes in the
  // copy's next run.
  g->Invalidate(a);
  Vorl::Cloned pending = g->Clone("pending", {.values = true});
  const int before = calls;
  EXPECT_EQ(pending.graph->Run()[0].Get<std::int64_t>(), 3);
  EXPECT_EQ(calls, before + 1);  // a again; b's argument did not change
  // Without values, a copy computes everything again.
  Vorl::Cloned bare = g->Clone("bare", {});
  EXPECT_EQ(bare.graph->RunID(), 0);
  EXPECT_TRUE(ValueOf(*bare.CopyOf(*a)).IsEmpty());
  EXPECT_EQ(bare.graph->Run()[0].Get<std::int64_t>(), 3);
  EXPECT_EQ(calls, before + 3);
  EXPECT_EQ(bare.CopyOf(*g), nullptr);  // the graph itself is not a node
}

TEST(CloneWithValues,
     ACallOfARegisteredGraphKeepsItsValueUntilTheGraphChanges) {
  Registry reg;
  int inner_calls = 0;
  int outer_calls = 0;
  reg.Register("twice", [&inner_calls](std::int64_t x) {
    ++inner_calls;
    return 2 * x;
  });
  reg.Register("inc", [&outer_calls](std::int64_t x) {
    ++outer_calls;
    return x + 1;
  });
  auto inner = New("inner");
  inner->SetRegistry(&reg);
  inner->SetParam("k", std::int64_t{0});
  inner->SetOutput(inner->Op("twice", inner->Param("k")));
  ASSERT_FALSE(RegisterGraph(reg, "call_inner", inner, {"k"}));
  auto g = New("g");
  g->SetRegistry(&reg);
  g->SetIncremental(true);
  g->SetParam("a", std::int64_t{3});
  auto call = g->Op("call_inner", g->Param("a"));
  auto top = g->Op("inc", call);
  g->SetOutput(top);
  ASSERT_EQ(g->Run()[0].Get<std::int64_t>(), 7);
  ASSERT_EQ(inner_calls, 1);
  ASSERT_EQ(outer_calls, 1);
  Vorl::Cloned copy = g->Clone("copy", {.values = true});
  // Nothing changed: the copy's call keeps its value.
  EXPECT_EQ(copy.graph->Run()[0].Get<std::int64_t>(), 7);
  EXPECT_EQ(inner_calls, 1);
  EXPECT_EQ(outer_calls, 1);
  // Its argument changed: it calls the graph again, through a call site
  // of its own.
  copy.graph->SetParam("a", std::int64_t{5});
  EXPECT_EQ(copy.graph->Run()[0].Get<std::int64_t>(), 11);
  EXPECT_EQ(inner_calls, 2);
  EXPECT_EQ(outer_calls, 2);
  // The called graph changed: the copy's call sees it.
  inner->SetOutput(inner->Op("inc", inner->Param("k")));
  EXPECT_EQ(copy.graph->Run()[0].Get<std::int64_t>(), 7);
  EXPECT_EQ(outer_calls, 4);
  // The original is as it was until it runs, then sees the change too.
  EXPECT_EQ(ValueOf(*top).Get<std::int64_t>(), 7);
  EXPECT_EQ(g->Run()[0].Get<std::int64_t>(), 5);
}

TEST(CloneWithValues, ACopysNextRunVisitsOnlyWhatChangedInIt) {
  for (const bool target : {true, false}) {
    SCOPED_TRACE(target ? "Run()" : "Run(Nodes())");
    Registry reg;
    std::vector<std::string> calls;
    reg.Register("inc", [&calls](std::int64_t x) {
      calls.push_back("inc");
      return x + 1;
    });
    reg.Register("add", [&calls](std::int64_t x, std::int64_t y) {
      calls.push_back("add");
      return x + y;
    });
    auto g = New("g");
    g->SetRegistry(&reg);
    g->SetIncremental(true);
    g->SetParam("a", std::int64_t{1});
    g->SetParam("b", std::int64_t{2});
    auto na = g->Op("inc", g->Param("a"));
    auto nb = g->Op("inc", g->Param("b"));
    g->SetOutput(g->Op("add", na, nb));
    const auto run = [target](Vorl& graph) {
      return target ? graph.Run().back() : graph.Run(graph.Nodes()).back();
    };
    ASSERT_EQ(run(*g).Get<std::int64_t>(), 5);
    ASSERT_EQ(run(*g).Get<std::int64_t>(), 5);  // now pushes, tracked
    calls.clear();
    Vorl::Cloned copy = g->Clone("copy", {.values = true});
    const auto& copy_b = static_cast<const opHandler&>(*copy.CopyOf(*nb));
    const std::int64_t stamped = copy_b.runID();
    // Nothing changed: nothing is called, nothing visited.
    EXPECT_EQ(run(*copy.graph).Get<std::int64_t>(), 5);
    EXPECT_TRUE(calls.empty());
    EXPECT_EQ(copy_b.runID(), stamped);
    // One input changed: what it reaches is called, the rest not visited.
    copy.graph->SetParam("a", std::int64_t{10});
    EXPECT_EQ(run(*copy.graph).Get<std::int64_t>(), 14);
    EXPECT_EQ(calls, (std::vector<std::string>{"inc", "add"}));
    EXPECT_EQ(copy_b.runID(), stamped);
    EXPECT_LT(copy_b.runID(), copy.graph->RunID());
    // And so on: the copy keeps tracking what its original tracked.
    calls.clear();
    copy.graph->SetParam("a", std::int64_t{20});
    EXPECT_EQ(run(*copy.graph).Get<std::int64_t>(), 24);
    EXPECT_EQ(calls, (std::vector<std::string>{"inc", "add"}));
    EXPECT_EQ(copy_b.runID(), stamped);
    // The original's plan and values are its own.
    calls.clear();
    g->SetParam("b", std::int64_t{20});
    EXPECT_EQ(run(*g).Get<std::int64_t>(), 23);
    EXPECT_EQ(calls, (std::vector<std::string>{"inc", "add"}));
    EXPECT_EQ(run(*copy.graph).Get<std::int64_t>(), 24);
  }
}

// A copy made by a function of the original's run, halfway through its
// push, holds values of two runs: its own next runs still give what the
// original's give after the same changes.
TEST(CloneWithValues, ACopyMadeWhileTheOriginalRunsRunsAsTheOriginal) {
  Registry reg;
  Vorl* graph = nullptr;
  std::optional<Vorl::Cloned> copy;
  reg.Register("inc", [](std::int64_t x) { return x + 1; });
  reg.Register("snap", [&](std::int64_t x) {
    if (!copy) copy = graph->Clone("copy", {.values = true});
    return x;
  });
  reg.Register("add", [](std::int64_t x, std::int64_t y) { return x + y; });
  auto g = New("g");
  graph = g.get();
  g->SetRegistry(&reg);
  g->SetIncremental(true);
  g->SetParam("a", std::int64_t{1});
  g->SetParam("b", std::int64_t{10});
  auto left = g->Op("inc", g->Op("snap", g->Op("inc", g->Param("a"))));
  auto right = g->Op("inc", g->Param("b"));
  g->SetOutput(g->Op("add", left, right));
  ASSERT_EQ(g->Run()[0].Get<std::int64_t>(), 14);
  copy.reset();
  ASSERT_EQ(g->Run()[0].Get<std::int64_t>(), 14);  // tracked; nothing called
  ASSERT_FALSE(copy.has_value());
  g->SetParam("a", std::int64_t{2});
  g->SetParam("b", std::int64_t{20});
  ASSERT_EQ(g->Run()[0].Get<std::int64_t>(), 25);
  ASSERT_TRUE(copy.has_value());
  Vorl::Cloned mid = std::move(*copy);
  EXPECT_EQ(mid.graph->Run()[0].Get<std::int64_t>(), 25);
  for (const std::int64_t a : {5, 6}) {
    SCOPED_TRACE(a);
    mid.graph->SetParam("a", a);
    g->SetParam("a", a);
    copy.emplace();  // no more copies
    EXPECT_EQ(mid.graph->Run()[0].Get<std::int64_t>(),
              g->Run()[0].Get<std::int64_t>());
  }
  EXPECT_EQ(ValueOf(*mid.CopyOf(*right)).Get<std::int64_t>(), 21);
}

// A node computed outside the tracked plan keeps a value that the plan's
// next push does not see to: the run after it visits every node, in a
// copy too, so that the node is not taken as current once what it read
// changed.
TEST(CloneWithValues, AfterANodeComputedOutsideThePlanTheCopyVisitsEveryNode) {
  Registry reg;
  reg.Register("inc", [](std::int64_t x) { return x + 1; });
  reg.Register("twice", [](std::int64_t x) { return 2 * x; });
  auto g = New("g");
  g->SetRegistry(&reg);
  g->SetIncremental(true);
  g->SetParam("a", std::int64_t{1});
  auto a = g->Param("a");
  auto aside = g->Op("twice", a);  // not reached by the output
  g->SetOutput(g->Op("inc", g->Op("inc", a)));
  ASSERT_EQ(g->Run()[0].Get<std::int64_t>(), 3);
  ASSERT_EQ(g->Run()[0].Get<std::int64_t>(), 3);
  ASSERT_EQ(aside->Process().Get<std::int64_t>(), 2);
  Vorl::Cloned copy = g->Clone("copy", {.values = true});
  for (Vorl* graph : {copy.graph.get(), g.get()}) {
    SCOPED_TRACE(graph->Name());
    graph->SetParam("a", std::int64_t{5});
    EXPECT_EQ(graph->Run()[0].Get<std::int64_t>(), 7);
    const std::shared_ptr<Operation> twice =
        graph == g.get() ? aside : copy.CopyOf(*aside);
    EXPECT_EQ(twice->Process().Get<std::int64_t>(), 10);
  }
}

// A copy whose first run is planned or not as its original's: a target
// that reaches a graph is planned at once, one that does not is evaluated
// without a plan the first time.
TEST(Clone, ACopyIsPlannedOnItsFirstRunAsItsOriginal) {
  for (const bool reaches_graph : {true, false}) {
    SCOPED_TRACE(reaches_graph ? "reaches a graph" : "nodes only");
    Registry reg;
    reg.Register("inc", [](std::int64_t x) { return x + 1; });
    auto inner = New("inner");
    inner->SetRegistry(&reg);
    inner->SetOutput(inner->Op("inc", std::int64_t{1}));
    auto g = New("g");
    g->SetRegistry(&reg);
    const Value input = reaches_graph ? Value(std::shared_ptr<Operation>(inner))
                                      : Value(std::int64_t{2});
    g->SetOutput(g->Op("inc", g->Op("inc", input)));
    std::shared_ptr<Vorl> copy = g->Clone("copy");
    ASSERT_EQ(g->Run()[0].Get<std::int64_t>(), 4);
    ASSERT_EQ(copy->Run()[0].Get<std::int64_t>(), 4);
    EXPECT_EQ(internal::PlanBuilds(*copy->Clock()),
              internal::PlanBuilds(*g->Clock()));
    EXPECT_EQ(internal::PlanBuilds(*g->Clock()), reaches_graph ? 1u : 0u);
  }
}

// Nodes a graph did not make (built through its registry directly) are
// copied when something the graph holds reaches them, however many: a
// chain of them and a fan of them.
TEST(Clone, CopiesManyNodesTheGraphDidNotMake) {
  Registry reg;
  reg.Register("inc", [](std::int64_t x) { return x + 1; });
  reg.Register("sum", [](std::span<const std::int64_t> xs) {
    std::int64_t total = 0;
    for (const std::int64_t x : xs) total += x;
    return total;
  });
  auto g = New("g");
  g->SetRegistry(&reg);
  g->SetParam("x", std::int64_t{0});
  const Value x(g->Param("x"));
  Value chain = x;
  std::vector<Value> fan;
  for (int k = 0; k < 1000; ++k) {
    auto [link, err] = reg.Get("inc", *g, {chain});
    ASSERT_FALSE(err);
    chain = Value(link);
    auto [leaf, leaf_err] = reg.Get("inc", *g, {x});
    ASSERT_FALSE(leaf_err);
    fan.emplace_back(leaf);
  }
  fan.push_back(chain);
  auto [total, err] = reg.Get("sum", *g, std::move(fan));
  ASSERT_FALSE(err);
  g->SetOutput(total);
  ASSERT_EQ(g->Nodes().size(), 1u);  // the parameter only
  std::shared_ptr<Vorl> copy = g->Clone("copy");
  copy->SetParam("x", std::int64_t{5});
  EXPECT_EQ(copy->Run()[0].Get<std::int64_t>(), 6000 + 1005);
  EXPECT_EQ(g->Run()[0].Get<std::int64_t>(), 1000 + 1000);
}

// An operation a registered factory makes of its own stays shared, in its
// place among the copy's Nodes().
class Constant final : public Operation {
 public:
  Value Process() override { return std::int64_t{7}; }
  OpSpec Spec() override { return {{}, "constant", TypeDesc()}; }
};

TEST(Clone, AnOperationAFactoryMadeStaysSharedAmongTheNodes) {
  Registry reg;
  reg.Register("inc", [](std::int64_t x) { return x + 1; });
  auto own = std::make_shared<Constant>();
  reg.Register("constant", Value(opFactory([own](Vorl&, std::vector<Value>) {
                 return FactoryResult{own, Error()};
               })));
  auto g = New("g");
  g->SetRegistry(&reg);
  g->Op("inc", std::int64_t{1});
  g->SetOutput(g->Op("inc", g->Op("constant")));
  ASSERT_EQ(g->Nodes().size(), 3u);
  Vorl::Cloned copy = g->Clone("copy", {});
  ASSERT_EQ(copy.graph->Nodes().size(), 3u);
  EXPECT_EQ(copy.graph->Nodes()[1], own);
  EXPECT_EQ(copy.CopyOf(*own), nullptr);
  EXPECT_NE(copy.graph->Nodes()[2], g->Nodes()[2]);
  EXPECT_EQ(copy.graph->Run(copy.graph->Nodes())[2].Get<std::int64_t>(), 8);
}

// A caller's own operation read by an incremental graph is evaluated at
// every run, in a copy too (it is shared, not copied); what it reaches is
// recomputed when its value changed, and the rest of the copy is not
// visited.
class Counter final : public Operation {
 public:
  Value Process() override { return value; }
  OpSpec Spec() override { return {{}, "counter", TypeDesc()}; }
  std::int64_t value = 1;
};

TEST(CloneWithValues, ACallersOwnOperationIsEvaluatedEveryRunOfTheCopy) {
  Registry reg;
  std::vector<std::string> calls;
  reg.Register("inc", [&calls](std::int64_t x) {
    calls.push_back("inc");
    return x + 1;
  });
  reg.Register("add", [&calls](std::int64_t x, std::int64_t y) {
    calls.push_back("add");
    return x + y;
  });
  auto counter = std::make_shared<Counter>();
  auto g = New("g");
  g->SetRegistry(&reg);
  g->SetIncremental(true);
  g->SetParam("a", std::int64_t{10});
  auto other = g->Op("inc", g->Param("a"));
  auto own = g->Op("inc", std::shared_ptr<Operation>(counter));
  g->SetOutput(g->Op("add", own, other));
  ASSERT_EQ(g->Run()[0].Get<std::int64_t>(), 13);
  ASSERT_EQ(g->Run()[0].Get<std::int64_t>(), 13);
  Vorl::Cloned copy = g->Clone("copy", {.values = true});
  EXPECT_EQ(copy.CopyOf(*counter), nullptr);  // shared
  const auto& copy_other = static_cast<const opHandler&>(*copy.CopyOf(*other));
  const std::int64_t stamped = copy_other.runID();
  calls.clear();
  EXPECT_EQ(copy.graph->Run()[0].Get<std::int64_t>(), 13);
  EXPECT_TRUE(calls.empty());  // evaluated, the same value
  counter->value = 5;
  EXPECT_EQ(copy.graph->Run()[0].Get<std::int64_t>(), 17);
  EXPECT_EQ(calls, (std::vector<std::string>{"inc", "add"}));
  EXPECT_EQ(copy_other.runID(), stamped);
  EXPECT_EQ(g->Run()[0].Get<std::int64_t>(), 17);
}

// A prepared run's plan stays with its handle: a copy of a graph whose
// tracked plan is a prepared run's visits every node once at its first
// run, calling only what changed, and gives what the original gives.
TEST(CloneWithValues, ACopyOfAPreparedRunsGraphVisitsEveryNodeOnce) {
  Registry reg;
  std::vector<std::string> calls;
  reg.Register("inc", [&calls](std::int64_t x) {
    calls.push_back("inc");
    return x + 1;
  });
  auto g = New("g");
  g->SetRegistry(&reg);
  g->SetIncremental(true);
  g->SetParam("a", std::int64_t{1});
  g->SetParam("b", std::int64_t{2});
  auto na = g->Op("inc", g->Param("a"));
  auto nb = g->Op("inc", g->Param("b"));
  PreparedRun all = g->Prepare(g->Nodes());
  all.Run();
  all.Run();
  Vorl::Cloned copy = g->Clone("copy", {.values = true});
  copy.graph->SetParam("a", std::int64_t{5});
  calls.clear();
  const std::vector<Value> values = copy.graph->Run(copy.graph->Nodes());
  EXPECT_EQ(Value(values).String(), "[5 6 2 3]");
  EXPECT_EQ(calls, (std::vector<std::string>{"inc"}));
  const auto& copy_b = static_cast<const opHandler&>(*copy.CopyOf(*nb));
  EXPECT_EQ(copy_b.runID(), copy.graph->RunID());  // visited, confirmed
  g->SetParam("a", std::int64_t{5});
  EXPECT_EQ(Value(all.Run()).String(), "[5 6 2 3]");
}

}  // namespace
}  // namespace vorl
