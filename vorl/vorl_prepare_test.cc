// The nodes a graph made (Vorl::Nodes), reading values (ValueOf), prepared
// runs of many nodes (Vorl::Prepare) and copies of every node (Clone).

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <random>
#include <span>
#include <stdexcept>
#include <stop_token>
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

// A node that is neither a function node nor a graph.
class Seven final : public Operation {
 public:
  Value Process() override { return std::int64_t{7}; }
  OpSpec Spec() override { return {{}, "seven", TypeDesc::Of<std::int64_t>()}; }
};

class PrepareTest : public ::testing::Test {
 protected:
  void SetUp() override {
    reg_.Register("inc", [this](std::int64_t x) {
      ++calls_;
      return x + 1;
    });
    reg_.Register("add", [this](std::int64_t a, std::int64_t b) {
      ++calls_;
      return a + b;
    });
    reg_.Register("fail", [](std::int64_t x) -> std::int64_t {
      if (x < 0) throw std::runtime_error("negative");
      return x;
    });
    g_->SetRegistry(&reg_);
  }

  std::shared_ptr<Vorl> Graph(std::string name) {
    auto g = New(std::move(name));
    g->SetRegistry(&reg_);
    return g;
  }

  Registry reg_;
  std::shared_ptr<Vorl> g_ = Graph("g");
  int calls_ = 0;
};

TEST_F(PrepareTest, NodesListsWhatOpAndParamMadeInOrder) {
  EXPECT_TRUE(g_->Nodes().empty());
  auto p = g_->Param("x");
  auto a = g_->Op("inc", p);
  EXPECT_EQ(g_->Op("nope", 1), nullptr);  // nothing made
  g_->Err = Error();
  auto b = g_->Op("add", a, 2);
  const std::vector<std::shared_ptr<Operation>> expected = {p, a, b};
  EXPECT_EQ(g_->Nodes(), expected);
  // The graph holds them: a node the caller lets go of stays listed.
  std::weak_ptr<Operation> weak = g_->Op("inc", 5);
  EXPECT_FALSE(weak.expired());
  EXPECT_EQ(g_->Nodes().size(), 4u);
  g_->Clear();
  EXPECT_TRUE(g_->Nodes().empty());
  EXPECT_TRUE(weak.expired());
}

TEST_F(PrepareTest, ACallSitesCopyLeavesOutWhatTheTargetDoesNotReach) {
  // The inner graph made a node reading the node that calls it, and does
  // not reach it. The call site's copy must not copy it: the copy would
  // hold the calling node, which holds the call site, which holds the copy.
  std::weak_ptr<Operation> watch;
  {
    auto inner = Graph("inner");
    ASSERT_FALSE(RegisterGraph(reg_, "call_inner", inner, {"x"}));
    auto g = Graph("outer");
    auto call = g->Op("call_inner", std::int64_t{1});
    inner->Op("inc", call);  // made, never reached
    inner->SetOutput(inner->Op("inc", inner->Param("x")));
    EXPECT_EQ(g->Run(call)[0].Get<std::int64_t>(), 2);
    watch = call;
    inner->Clear();
  }
  EXPECT_TRUE(watch.expired());
}

TEST_F(PrepareTest, ValueOfIsTheValueOfTheCurrentRunOnly) {
  g_->SetParam("x", std::int64_t{1});
  auto p = g_->Param("x");
  auto a = g_->Op("inc", p);
  auto b = g_->Op("inc", 10);  // not reached by the output
  g_->SetOutput(a);
  EXPECT_TRUE(ValueOf(*a).IsEmpty());  // never computed
  g_->Run();
  EXPECT_EQ(ValueOf(*a).Get<std::int64_t>(), 2);
  EXPECT_EQ(ValueOf(*p).Get<std::int64_t>(), 1);
  EXPECT_EQ(ValueOf(*g_).Get<std::int64_t>(), 2);  // a graph: its target's
  EXPECT_TRUE(ValueOf(*b).IsEmpty());
  g_->Run(b);
  // A run of another list: the output's value is not of this run.
  EXPECT_EQ(ValueOf(*b).Get<std::int64_t>(), 11);
  EXPECT_TRUE(ValueOf(*a).IsEmpty());
  EXPECT_TRUE(ValueOf(*g_).IsEmpty());
  EXPECT_TRUE(ValueOf(Seven()).IsEmpty());
  // A graph without a target, and graphs whose targets come back round.
  auto empty = Graph("empty");
  EXPECT_TRUE(ValueOf(*empty).IsEmpty());
  auto h1 = Graph("h1");
  auto h2 = Graph("h2");
  h1->SetOutput(h2);
  h2->SetOutput(h1);
  EXPECT_TRUE(ValueOf(*h1).IsEmpty());
  h1->Clear();
}

TEST_F(PrepareTest, ValueOfInAnIncrementalGraphKeepsWhatIsStillValid) {
  g_->SetIncremental(true);
  g_->SetParam("x", std::int64_t{1});
  auto a = g_->Op("inc", g_->Param("x"));
  auto b = g_->Op("inc", a);
  g_->SetOutput(b);
  g_->Run();
  g_->Run();  // nothing changed: both keep their values, still valid
  EXPECT_EQ(ValueOf(*a).Get<std::int64_t>(), 2);
  EXPECT_EQ(ValueOf(*b).Get<std::int64_t>(), 3);
  g_->SetParam("x", std::int64_t{5});
  g_->Run();
  EXPECT_EQ(ValueOf(*a).Get<std::int64_t>(), 6);
  EXPECT_EQ(ValueOf(*b).Get<std::int64_t>(), 7);
}

TEST_F(PrepareTest, CloneCopiesEveryNodeTheGraphMade) {
  g_->SetParam("x", std::int64_t{1});
  auto p = g_->Param("x");
  auto a = g_->Op("inc", p);
  auto display = g_->Op("add", a, 100);  // reached by nothing
  auto unread = g_->Op("inc", 7);
  auto custom = std::make_shared<Seven>();
  auto reads_custom = g_->Op("add", custom, a);
  g_->SetOutput(a);
  SetLabel(display, "D1");
  auto copy = g_->Clone("copy");
  const auto& nodes = copy->Nodes();
  ASSERT_EQ(nodes.size(), g_->Nodes().size());
  for (std::size_t i = 0; i < nodes.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_NE(nodes[i], g_->Nodes()[i]);  // a copy, not the original
    EXPECT_EQ(nodes[i]->Spec(), g_->Nodes()[i]->Spec());
  }
  // The copies are wired to each other as the originals are.
  EXPECT_EQ(copy->Output(), nodes[1]);
  const auto& display_copy = static_cast<const opHandler&>(*nodes[2]);
  EXPECT_EQ(display_copy.inputs()[0].AsOperation(), nodes[1].get());
  EXPECT_EQ(Label(*nodes[2]), "D1");
  const auto& custom_reader = static_cast<const opHandler&>(*nodes[4]);
  EXPECT_EQ(custom_reader.inputs()[0].AsOperation(), custom.get());
  const std::vector<Value> values = copy->Run(nodes);
  EXPECT_EQ(Value(values).String(), "[1 2 102 8 9]");
}

// Two graphs built alike from one random shape: a prepared run of one is held
// to Run(ops) of the other, step by step.
class Twins {
 public:
  Twins(std::uint32_t seed, bool incremental) {
    std::mt19937 rng(seed);
    reg_.Register("f",
                  [this](std::int64_t id, std::span<const std::int64_t> xs) {
                    calls_.push_back(id);
                    std::int64_t out = id;
                    for (std::size_t k = 0; k < xs.size(); ++k) {
                      out += xs[k] * static_cast<std::int64_t>(k + 1);
                    }
                    if (id % 7 == 3 && out % 5 == 0)
                      throw std::runtime_error("boom");
                    return out % 11;
                  });
    const int params = 1 + static_cast<int>(rng() % 4);
    const int funcs = 1 + static_cast<int>(rng() % 30);
    std::vector<std::vector<int>> inputs(funcs);  // -1 - k: parameter k
    for (int f = 0; f < funcs; ++f) {
      const int arity = static_cast<int>(rng() % 4);
      for (int k = 0; k < arity; ++k) {
        const int pick = static_cast<int>(rng() % (f + params));
        inputs[f].push_back(pick < params ? -1 - pick : pick - params);
      }
    }
    for (auto* side : {&a_, &b_}) {
      side->graph = New("twin");
      side->graph->SetRegistry(&reg_);
      side->graph->SetIncremental(incremental);
      for (int p = 0; p < params; ++p) {
        side->graph->SetParam(ParamName(p), std::int64_t{p});
        side->nodes.push_back(side->graph->Param(ParamName(p)));
      }
      for (int f = 0; f < funcs; ++f) {
        std::vector<Value> in = {std::int64_t{f}};
        for (const int i : inputs[f]) {
          in.emplace_back(side->nodes[i < 0 ? -1 - i : params + i]);
        }
        side->nodes.push_back(side->graph->OpWithInputs("f", std::move(in)));
      }
    }
    // The list: some nodes, maybe twice, maybe a nullptr.
    // Not empty: Run of an empty list is Run() of the target.
    const std::size_t length = 1 + rng() % (a_.nodes.size() + 3);
    for (std::size_t k = 0; k < length; ++k) {
      const std::size_t pick = rng() % (a_.nodes.size() + 1);
      list_.push_back(static_cast<int>(pick) - 1);
    }
    prepared_ = std::make_unique<PreparedRun>(a_.graph->Prepare(Roots(a_)));
    params_ = params;
  }

  // One random step on both, then a run of the list on both (the prepared
  // one on the first); returns the differences.
  std::string Step(std::mt19937& rng) {
    const int what = static_cast<int>(rng() % 6);
    if (what <= 2) {
      const std::string name = ParamName(static_cast<int>(rng() % params_));
      const auto value = static_cast<std::int64_t>(rng() % 4);
      a_.graph->SetParam(name, value);
      b_.graph->SetParam(name, value);
    } else if (what == 3) {
      const std::size_t n = rng() % a_.nodes.size();
      a_.graph->Invalidate(a_.nodes[n]);
      b_.graph->Invalidate(b_.nodes[n]);
    } else if (what == 4) {
      // A run of the whole graph between two of the list.
      Outcome(a_, [&] { return a_.graph->Run(); });
      Outcome(b_, [&] { return b_.graph->Run(); });
    }
    const std::string prepared = Outcome(a_, [&] { return prepared_->Run(); });
    const std::string plain =
        Outcome(b_, [&] { return b_.graph->Run(Roots(b_)); });
    if (prepared != plain) return "prepared " + prepared + " vs " + plain;
    return "";
  }

 private:
  struct Side {
    std::shared_ptr<Vorl> graph;
    std::vector<std::shared_ptr<Operation>> nodes;
  };

  std::vector<std::shared_ptr<Operation>> Roots(const Side& side) const {
    std::vector<std::shared_ptr<Operation>> roots;
    for (const int k : list_) {
      roots.push_back(k < 0 ? nullptr
                            : side.nodes[static_cast<std::size_t>(k)]);
    }
    return roots;
  }

  // Runs `run` and returns its values or its error, with the calls it made.
  template <class Run>
  std::string Outcome(Side& /*side*/, Run run) {
    calls_.clear();
    std::string out;
    try {
      out = Value(std::vector<Value>(run())).String();
    } catch (const std::runtime_error& e) {
      out = e.what();
    }
    out += " calls";
    for (const std::int64_t id : calls_) {
      out += ' ';
      out += std::to_string(id);
    }
    return out;
  }

  Registry reg_;
  std::vector<std::int64_t> calls_;
  Side a_;
  Side b_;
  std::vector<int> list_;
  std::unique_ptr<PreparedRun> prepared_;
  int params_ = 1;
};

TEST(PreparedRun, MatchesRunOfTheListOnRandomGraphs) {
  for (const bool incremental : {false, true}) {
    for (std::uint32_t seed = 1; seed <= 150; ++seed) {
      SCOPED_TRACE(::testing::Message()
                   << "seed " << seed << " incremental " << incremental);
      Twins twins(seed, incremental);
      std::mt19937 rng(seed * 7919);
      for (int step = 0; step < 25; ++step) {
        SCOPED_TRACE(step);
        const std::string diff = twins.Step(rng);
        ASSERT_EQ(diff, "");
      }
    }
  }
}

TEST_F(PrepareTest, ARunWhenNothingChangedCallsNothingAndKeepsTheValues) {
  g_->SetIncremental(true);
  std::vector<std::shared_ptr<Operation>> cells;
  for (int k = 0; k < 100; ++k) {
    g_->SetParam(ParamName(k), std::int64_t{k});
    cells.push_back(g_->Op("inc", g_->Param(ParamName(k))));
  }
  PreparedRun all = g_->Prepare(g_->Nodes());
  EXPECT_EQ(all.Operations().size(), 200u);
  const std::vector<Value>* first = &all.Run();
  EXPECT_EQ(calls_, 100);
  EXPECT_EQ((*first)[1].Get<std::int64_t>(), 1);
  EXPECT_EQ((*first)[199].Get<std::int64_t>(), 100);
  const std::int64_t run = g_->RunID();
  EXPECT_EQ(&all.Run(), first);  // the handle's own list, as it was
  EXPECT_EQ(calls_, 100);
  EXPECT_EQ(g_->RunID(), run + 1);
  EXPECT_EQ(all.Values()[199].Get<std::int64_t>(), 100);
  g_->SetParam(ParamName(99), std::int64_t{1000});
  EXPECT_EQ(all.Run()[199].Get<std::int64_t>(), 1001);
  EXPECT_EQ(calls_, 101);
  EXPECT_EQ(all.Run()[199].Get<std::int64_t>(), 1001);
  EXPECT_EQ(calls_, 101);
}

TEST_F(PrepareTest,
       VolatileNodesAndChangedCalleesRunEvenWhenNothingElseChanged) {
  // What changes at every run without a call saying so: a volatile node
  // (in g_), and a call of a registered graph whose own parameter was set
  // (in h), each the only thing its list reads.
  int ticks = 0;
  ASSERT_FALSE(reg_.RegisterVolatile(
      "tick", Value(std::function<std::int64_t(std::int64_t)>(
                  [&ticks](std::int64_t x) { return x + ++ticks; }))));
  auto callee = Graph("callee");
  callee->SetOutput(
      callee->Op("add", callee->Param("y"), callee->Param("step")));
  callee->SetParam("step", std::int64_t{1});
  ASSERT_FALSE(RegisterGraph(reg_, "plus_step", callee, {"y"}));
  g_->SetIncremental(true);
  g_->SetParam("x", std::int64_t{10});
  PreparedRun ticking = g_->Prepare({g_->Op("tick", g_->Param("x"))});
  auto h = Graph("h");
  h->SetIncremental(true);
  h->SetParam("x", std::int64_t{10});
  PreparedRun calling = h->Prepare({h->Op("plus_step", h->Param("x"))});
  ASSERT_FALSE(g_->Err);
  ASSERT_FALSE(h->Err);
  for (int run = 1; run <= 3; ++run) {
    SCOPED_TRACE(run);
    EXPECT_EQ(ticking.Run()[0].Get<std::int64_t>(), 10 + run);
    EXPECT_EQ(ticks, run);
    EXPECT_EQ(calling.Run()[0].Get<std::int64_t>(), 11);
  }
  callee->SetParam("step", std::int64_t{5});
  EXPECT_EQ(calling.Run()[0].Get<std::int64_t>(), 15);
  EXPECT_EQ(calling.Run()[0].Get<std::int64_t>(), 15);
}

TEST_F(PrepareTest, SeesChangesThatAnotherRunTookInBetween) {
  g_->SetIncremental(true);
  g_->SetParam("x", std::int64_t{1});
  auto a = g_->Op("inc", g_->Param("x"));
  auto b = g_->Op("inc", a);
  g_->SetOutput(b);
  PreparedRun list = g_->Prepare({a});
  EXPECT_EQ(list.Run()[0].Get<std::int64_t>(), 2);
  // The change is taken by a run of the target, not by the prepared list.
  g_->SetParam("x", std::int64_t{10});
  EXPECT_EQ(g_->Run()[0].Get<std::int64_t>(), 12);
  EXPECT_EQ(list.Run()[0].Get<std::int64_t>(), 11);
  g_->SetParam("x", std::int64_t{20});
  EXPECT_EQ(g_->Run(b)[0].Get<std::int64_t>(), 22);
  EXPECT_EQ(list.Run()[0].Get<std::int64_t>(), 21);
}

TEST_F(PrepareTest, ARunAfterAFailureComputesAgain) {
  g_->SetIncremental(true);
  g_->SetParam("x", std::int64_t{-1});
  auto f = g_->Op("fail", g_->Param("x"));
  auto ok = g_->Op("inc", 1);
  PreparedRun run = g_->Prepare({ok, f});
  EXPECT_THROW_MSG(run.Run(), std::runtime_error, "negative");
  EXPECT_TRUE(run.Values().empty() || run.Values()[1].IsEmpty());
  g_->SetParam("x", std::int64_t{4});
  EXPECT_EQ(Value(run.Run()).String(), "[2 4]");
}

TEST_F(PrepareTest, FollowsAGraphWhoseTargetChanged) {
  auto inner = Graph("inner");
  auto one = inner->Op("inc", 0);
  auto ten = inner->Op("inc", 9);
  inner->SetOutput(one);
  auto reads = g_->Op("inc", inner);
  for (const bool incremental : {false, true}) {
    SCOPED_TRACE(incremental);
    g_->SetIncremental(incremental);
    inner->SetOutput(one);
    PreparedRun run = g_->Prepare({reads});
    EXPECT_EQ(run.Run()[0].Get<std::int64_t>(), 2);
    inner->SetOutput(ten);
    EXPECT_EQ(run.Run()[0].Get<std::int64_t>(), 11);
    EXPECT_EQ(run.Run()[0].Get<std::int64_t>(), 11);
  }
}

TEST_F(PrepareTest, EmptyListsMovedHandlesAndStops) {
  PreparedRun none = g_->Prepare({});
  EXPECT_TRUE(none.Run().empty());
  EXPECT_EQ(g_->RunID(), 1);
  PreparedRun moved = std::move(none);
  EXPECT_TRUE(moved.Run().empty());
  EXPECT_THROW_MSG(none.Run(), UsageError,  // NOLINT(bugprone-use-after-move)
                   "Cannot run a prepared run that was moved from");
  EXPECT_TRUE(none.Operations().empty());

  auto a = g_->Op("inc", 1);
  PreparedRun run = g_->Prepare({a, nullptr});
  EXPECT_EQ(Value(run.Run()).String(), "[2 <nil>]");
  std::stop_source stop;
  stop.request_stop();
  RunOptions options;
  options.stop = stop.get_token();
  const std::int64_t before = g_->RunID();
  EXPECT_THROW_MSG(run.Run(options), Cancelled,
                   "Run of graph g_vorl was cancelled");
  EXPECT_EQ(g_->RunID(), before);
}

}  // namespace
}  // namespace vorl
