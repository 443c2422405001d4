// Copies of a graph with their values (Vorl::Clone with CloneOptions): held
// to fresh graphs that made the same changes.

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <random>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "gtest_extra.h"
#include "vorl/vorl.h"

namespace vorl {
namespace {

// Returns "p" and `k` (appended: g++ 12 warns falsely on operator+ here).
std::string ParamName(int k) {
  std::string name = "p";
  name += std::to_string(k);
  return name;
}

// A random graph shape: parameters, then nodes f(id, inputs...) reading
// parameters and earlier nodes, some of them labelled. Built on graphs
// whose registry logs the calls of f by id.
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
    }
    reg_.Register("f",
                  [this](std::int64_t id, std::span<const std::int64_t> xs) {
                    calls_.push_back(id);
                    std::int64_t out = id;
                    for (const std::int64_t x : xs) out = (out * 5 + x) % 13;
                    return out;
                  });
  }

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
      std::vector<Value> in = {static_cast<std::int64_t>(f)};
      for (const int i : inputs_[f]) in.emplace_back(made[i]);
      made.push_back(g->OpWithInputs("f", std::move(in)));
      if (f % 5 == 0) {
        std::string label = "cell ";
        label += std::to_string(f);
        SetLabel(made.back(), std::move(label));
      }
    }
    g->SetOutput(made.back());
    return g;
  }

  // A random change: a parameter set, or a node invalidated. Applied alike
  // to every graph given.
  void Change(const std::vector<Vorl*>& graphs) {
    if (rng_() % 4 == 0) {
      const std::size_t n = rng_() % graphs.front()->Nodes().size();
      for (Vorl* g : graphs) g->Invalidate(g->Nodes()[n]);
    } else {
      const std::string name = ParamName(static_cast<int>(rng_() % params_));
      const auto value = static_cast<std::int64_t>(rng_() % 5);
      for (Vorl* g : graphs) g->SetParam(name, value);
    }
  }

  // Runs every node of `g` and returns the values and the calls made.
  std::string RunAll(Vorl& g) {
    calls_.clear();
    std::string out = Value(g.Run(g.Nodes())).String() + " calls";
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
  Registry reg_;
  std::vector<std::int64_t> calls_;
};

TEST(CloneWithValues, RunsAsAFreshGraphThatMadeTheSameChanges) {
  for (const bool incremental : {true, false}) {
    for (std::uint32_t seed = 1; seed <= 150; ++seed) {
      SCOPED_TRACE(::testing::Message()
                   << "seed " << seed << " incremental " << incremental);
      Shape shape(seed);
      std::shared_ptr<Vorl> original = shape.Build(incremental);
      std::shared_ptr<Vorl> fresh = shape.Build(incremental);
      // Both run to the same state, with the same changes.
      const int before = static_cast<int>(shape.rng()() % 4);
      for (int k = 0; k < before; ++k) {
        shape.Change({original.get(), fresh.get()});
        shape.RunAll(*original);
        shape.RunAll(*fresh);
      }
      shape.RunAll(*original);
      shape.RunAll(*fresh);
      Vorl::Cloned copy = original->Clone("copy", {.values = true});
      ASSERT_EQ(copy.graph->Nodes().size(), original->Nodes().size());
      // It holds the values the original holds, without a run.
      for (std::size_t n = 0; n < original->Nodes().size(); ++n) {
        SCOPED_TRACE(n);
        const Operation& node = *original->Nodes()[n];
        EXPECT_EQ(copy.CopyOf(node), copy.graph->Nodes()[n]);
        EXPECT_EQ(ValueOf(*copy.graph->Nodes()[n]).String(),
                  ValueOf(node).String());
      }
      // Then the copy and the fresh graph make the same changes and run
      // alike: the same values, the same calls in the same order.
      for (int step = 0; step < 6; ++step) {
        SCOPED_TRACE(step);
        if (step % 3 != 2) shape.Change({copy.graph.get(), fresh.get()});
        ASSERT_EQ(shape.RunAll(*copy.graph), shape.RunAll(*fresh));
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

}  // namespace
}  // namespace vorl
