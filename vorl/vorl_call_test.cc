// Graphs called like functions: Vorl::Call and RegisterGraph.

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "gtest_extra.h"
#include "vorl/vorl.h"

namespace vorl {
namespace {

// A private registry with counting arithmetic, and the graph
// affine(x, w, b) = x * w + b over it.
class GraphCallTest : public ::testing::Test {
 protected:
  void SetUp() override {
    reg_.Register("mul", [this](std::int64_t a, std::int64_t b) {
      ++muls_;
      return a * b;
    });
    reg_.Register("add", [](std::int64_t a, std::int64_t b) { return a + b; });
    reg_.Register("inc", [](std::int64_t x) { return x + 1; });
    reg_.Register("id", [](const Value& v) { return v; });
    affine_->SetOutput(affine_->Op(
        "add", affine_->Op("mul", affine_->Param("x"), affine_->Param("w")),
        affine_->Param("b")));
    ASSERT_FALSE(RegisterGraph(reg_, "affine", affine_, {"x", "w", "b"}));
  }

  std::shared_ptr<Vorl> Graph(std::string name) {
    auto g = New(std::move(name));
    g->SetRegistry(&reg_);
    return g;
  }

  Registry reg_;
  std::shared_ptr<Vorl> affine_ = Graph("affine");
  int muls_ = 0;
};

TEST_F(GraphCallTest, NodesCallTheGraphWithTheirInputs) {
  auto g = Graph("g");
  auto source = g->Op("inc", std::int64_t{4});
  struct Case {
    const char* label;
    std::shared_ptr<Operation> node;
    const char* want;
  };
  const Case cases[] = {
      {"constants", g->Op("affine", std::int64_t{2}, std::int64_t{3}, 4), "10"},
      // 5 * 2 + 1: a node's value and a widened int32.
      {"node input", g->Op("affine", source, std::int64_t{2}, 1), "11"},
      {"parameter input", g->Op("affine", g->Param("v"), 10, 0), "70"},
      // (3 * 1 + 0) * 2 + 1
      {"call of a call",
       g->Op("affine", g->Op("affine", 3, 1, 0), std::int64_t{2}, 1), "7"},
  };
  g->SetParam("v", std::int64_t{7});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    ASSERT_NE(c.node, nullptr) << g->Err;
    EXPECT_EQ(g->Run(c.node)[0].String(), c.want);
  }
  // Each node calls a copy of its own: the registered graph's parameters
  // are left as they were.
  EXPECT_TRUE(affine_->Params().empty());
}

TEST_F(GraphCallTest, EachProcessedNodeRunsTheGraphOncePerRun) {
  auto g = Graph("g");
  auto one = g->Op("affine", 1, 1, 1);
  auto two = g->Op("affine", 2, 2, 2);
  auto both = g->Op("add", one, g->Op("id", one));  // `one` read twice
  g->SetOutput(g->Op("add", both, two));
  EXPECT_EQ(g->Run()[0].String(), "10");  // (2 + 2) + 6
  // Two calling nodes, each processed once: two runs of the inner graph.
  EXPECT_EQ(muls_, 2);
  // Within the outer run the calling nodes answer from their caches.
  EXPECT_EQ(one->Process().String(), "2");
  EXPECT_EQ(g->Process().String(), "10");
  EXPECT_EQ(muls_, 2);
  // A new outer run calls again; a node left out of it does not.
  EXPECT_EQ(g->Run(one)[0].String(), "2");
  EXPECT_EQ(muls_, 3);
  // The calls ran on the nodes' own copies: the registered graph's run
  // number stays.
  EXPECT_EQ(affine_->RunID(), 0);
  EXPECT_EQ(static_cast<opHandler&>(*one).runID(), g->RunID());
  EXPECT_EQ(static_cast<opHandler&>(*two).runID(), 1);
}

TEST_F(GraphCallTest, NodesDescribeThemselvesAsFunctionNodes) {
  auto g = Graph("g");
  auto n = g->Op("affine", 1, 2, 3);
  const TypeDesc any = TypeDesc::Of<Value>();
  EXPECT_EQ(n->Spec(),
            (OpSpec{{any, any, any}, "affine", TypeDesc::Of<std::int64_t>()}));
  EXPECT_EQ(Value(n->Spec().InputType).String(),
            "[vorl.Value vorl.Value vorl.Value]");
  // The output type is the inner graph's at the time of asking.
  affine_->SetOutput(affine_->Param("x"));
  EXPECT_EQ(n->Spec().OutputType, TypeDesc());
  affine_->SetParam("x", std::string("text"));
  EXPECT_EQ(n->Spec().OutputType.Name(), "string");
  std::vector<OpKind> kinds;
  g->SetOutput(n);
  VisitOperations(
      *g, [&kinds](const VisitedOperation& v) { kinds.push_back(v.kind); });
  // A node like any other: the inner graph is not one of its inputs.
  EXPECT_EQ(kinds, std::vector<OpKind>{OpKind::kFunction});
  EXPECT_EQ(g->String(),
            " <- Name: affine (output: string)\n   <- Val: 1\n   <- Val: 2\n"
            "   <- Val: 3\n");
}

TEST_F(GraphCallTest, NestsTwoLevelsDeep) {
  // inc2(y) = affine(affine(y, 1, 1), 1, 1) = y + 2, then outer(z) =
  // inc2(inc2(z)) = z + 4.
  auto inc2 = Graph("inc2");
  inc2->SetOutput(
      inc2->Op("affine", inc2->Op("affine", inc2->Param("y"), 1, 1), 1, 1));
  ASSERT_FALSE(RegisterGraph(reg_, "inc2", inc2, {"y"}));
  auto outer = Graph("outer");
  outer->SetOutput(outer->Op("inc2", outer->Op("inc2", outer->Param("z"))));
  ASSERT_FALSE(RegisterGraph(reg_, "inc4", outer, {"z"}));
  auto g = Graph("g");
  g->SetOutput(g->Op("inc4", std::int64_t{10}));
  EXPECT_EQ(g->Run()[0].String(), "14");
  // Two calls of inc2, four of affine: each inner node once per call.
  EXPECT_EQ(muls_, 4);
  g->SetOutput(g->Op("inc4", std::int64_t{20}));
  EXPECT_EQ(g->Run()[0].String(), "24");
  EXPECT_EQ(muls_, 8);
  for (const auto& graph : {outer, inc2, affine_}) {
    EXPECT_EQ(graph->RunID(), 0) << graph->Name();
  }
}

TEST_F(GraphCallTest, NodesOfEveryArityBindTheirInputsInOrder) {
  // weighted(p0, ..., pN-1) = 1 * p0 + 2 * p1 + ... + N * pN-1, called with
  // 1, ..., N: a wrong arity is refused, inputs bound out of order change
  // the sum. A copy of each node is a call site of its own, with a
  // function of the same arity.
  reg_.Register("weigh", [](std::int64_t sum, std::int64_t w, std::int64_t p) {
    return sum + w * p;
  });
  for (std::size_t n = 0; n <= kMaxGraphParams; ++n) {
    SCOPED_TRACE(n);
    auto weighted = Graph(Format("w%d", n));
    std::vector<std::string> params;
    std::shared_ptr<Operation> sum = weighted->Op("inc", std::int64_t{-1});
    for (std::size_t i = 0; i < n; ++i) {
      params.push_back(Format("p%d", i));
      sum = weighted->Op("weigh", sum, static_cast<std::int64_t>(i + 1),
                         weighted->Param(params.back()));
    }
    weighted->SetOutput(sum);
    const std::string name = Format("weighted%d", n);
    ASSERT_FALSE(RegisterGraph(reg_, name, weighted, params));
    auto g = Graph("g");
    std::vector<Value> args;
    std::int64_t want = 0;
    for (std::size_t i = 0; i < n; ++i) {
      args.push_back(static_cast<std::int64_t>(i + 1));
      want += static_cast<std::int64_t>((i + 1) * (i + 1));
    }
    auto node = g->OpWithInputs(name, args);
    ASSERT_NE(node, nullptr) << g->Err;
    EXPECT_EQ(g->Run(node)[0].String(), std::to_string(want));
    const std::shared_ptr<Vorl> copy = g->Clone("copy");
    EXPECT_EQ(copy->Run()[0].String(), std::to_string(want));
    if (n > 0) {
      args.pop_back();
      EXPECT_EQ(g->OpWithInputs(name, args), nullptr);
    }
  }
}

TEST_F(GraphCallTest, ReportsMistakes) {
  auto g = Graph("g");
  {
    SCOPED_TRACE("wrong number of inputs");
    EXPECT_EQ(g->Op("affine", 1, 2), nullptr);
    EXPECT_EQ(g->Err.Message(),
              "Creating: affine - Invalid number of params expected: 3 got 2");
    g->Err = Error();
  }
  {
    SCOPED_TRACE("what cannot be registered");
    std::vector<std::string> many;
    for (std::size_t i = 0; i <= kMaxGraphParams; ++i) {
      many.push_back(Format("p%d", i));
    }
    EXPECT_EQ(RegisterGraph(reg_, "none", nullptr, {}), ErrNotFunc);
    EXPECT_EQ(RegisterGraph(reg_, "twice", affine_, {"x", "w", "x"}).Message(),
              "Parameter x is bound twice");
    EXPECT_EQ(RegisterGraph(reg_, "many", affine_, many).Message(),
              "A graph takes at most 16 parameters");
    many.pop_back();
    EXPECT_FALSE(RegisterGraph(reg_, "sixteen", affine_, many));
    for (const char* name : {"none", "twice", "many"}) {
      EXPECT_FALSE(reg_.Contains(name)) << name;
    }
  }
  {
    SCOPED_TRACE("no parameters at all");
    ASSERT_FALSE(RegisterGraph(reg_, "constant", affine_, {}));
    affine_->SetParam("x", std::int64_t{1});
    affine_->SetParam("w", std::int64_t{1});
    affine_->SetParam("b", std::int64_t{1});
    EXPECT_EQ(g->Run(g->Op("constant"))[0].String(), "2");
  }
  {
    SCOPED_TRACE("an argument of the wrong type reaches the inner node");
    auto n = g->Op("affine", std::string("one"), 2, 3);
    EXPECT_THROW_MSG(g->Run(n), TypeMismatchError,
                     "operation \"affine\" of graph g_vorl: operation \"mul\" "
                     "of graph affine_vorl: argument 0 of func(int64, int64) "
                     "int64: expected int64, got string");
    // Usable again with good inputs.
    EXPECT_EQ(g->Run(g->Op("affine", 1, 2, 3))[0].String(), "5");
  }
  {
    SCOPED_TRACE("a graph without a target gives an empty value");
    ASSERT_FALSE(RegisterGraph(reg_, "empty", Graph("empty"), {"x"}));
    EXPECT_TRUE(g->Run(g->Op("empty", 1))[0].IsEmpty());
    EXPECT_EQ(g->Err.Message(), "Empty operation");  // recorded on the caller
  }
}

TEST_F(GraphCallTest, ReportsAGraphThatReachesItsOwnCall) {
  {
    SCOPED_TRACE("the inner graph reads the node that calls it");
    auto inner = Graph("inner");
    ASSERT_FALSE(RegisterGraph(reg_, "call_inner", inner, {"x"}));
    auto g = Graph("g");
    auto call = g->Op("call_inner", 1);
    inner->SetOutput(inner->Op("id", call));
    try {
      g->Run(call);
      ADD_FAILURE() << "expected UsageError";
    } catch (const UsageError& e) {
      EXPECT_STREQ(e.what(), "Cycle detected at operation call_inner");
    }
    // Rewired, the same nodes work again.
    inner->SetOutput(inner->Op("inc", inner->Param("x")));
    EXPECT_EQ(g->Run(call)[0].String(), "2");
    inner->Clear();
  }
  {
    SCOPED_TRACE("the inner graph calls itself");
    auto self = Graph("self");
    ASSERT_FALSE(RegisterGraph(reg_, "call_self", self, {"x"}));
    self->SetOutput(self->Op("call_self", self->Param("x")));
    auto g = Graph("g");
    auto call = g->Op("call_self", 1);
    try {
      g->Run(call);
      ADD_FAILURE() << "expected UsageError";
    } catch (const UsageError& e) {
      EXPECT_STREQ(e.what(), "Cycle detected at operation self_vorl");
    }
    self->SetOutput(self->Op("inc", self->Param("x")));
    EXPECT_EQ(g->Run(call)[0].String(), "2");
    self->Clear();  // the registry held the graph, and the graph its node
  }
  {
    SCOPED_TRACE("Call with mismatched lists");
    const std::string params[] = {"x", "w"};
    const Value args[] = {1};
    try {
      affine_->Call(params, args);
      ADD_FAILURE() << "expected UsageError";
    } catch (const UsageError& e) {
      EXPECT_STREQ(e.what(), "Invalid number of params expected: 2 got 1");
    }
  }
}

TEST_F(GraphCallTest, ACallRefusedAsACycleChangesNothing) {
  // The inner call would bind x to 2 and run the graph again: refused
  // before it binds or advances anything.
  auto self = Graph("self");
  ASSERT_FALSE(RegisterGraph(reg_, "call_self", self, {"x"}));
  self->SetOutput(self->Op("call_self", self->Op("inc", self->Param("x"))));
  auto g = Graph("g");
  auto call = g->Op("call_self", 1);
  EXPECT_THROW_MSG(g->Run(call), UsageError,
                   "Cycle detected at operation self_vorl");
  // Calls run on the call sites' copies: the registered graph is not
  // touched, by the refused call or any other.
  EXPECT_TRUE(self->Params().empty());
  EXPECT_EQ(self->RunID(), 0);
  EXPECT_THROW_MSG(g->Run(call), UsageError,
                   "Cycle detected at operation self_vorl");
  EXPECT_EQ(self->RunID(), 0);
  self->Clear();  // the registry held the graph, and the graph its node
}

TEST_F(GraphCallTest, ExceptionsPassThroughAndLeaveTheGraphCallable) {
  bool fail = true;
  reg_.Register("maybe", [&fail](std::int64_t x) -> std::int64_t {
    if (fail) throw std::runtime_error("failed on purpose");
    return x;
  });
  auto inner = Graph("inner");
  inner->SetOutput(inner->Op("maybe", inner->Param("x")));
  ASSERT_FALSE(RegisterGraph(reg_, "maybe_graph", inner, {"x"}));
  auto g = Graph("g");
  auto n = g->Op("maybe_graph", 5);
  EXPECT_THROW(g->Run(n), std::runtime_error);
  fail = false;
  EXPECT_EQ(g->Run(n)[0].String(), "5");
}

TEST_F(GraphCallTest, NodesMadeBeforeANameIsRegisteredAgainKeepTheirGraph) {
  auto g = Graph("g");
  auto before = g->Op("affine", 2, 3, 4);  // 2 * 3 + 4
  auto sum = Graph("sum");
  sum->SetOutput(sum->Op("add",
                         sum->Op("add", sum->Param("x"), sum->Param("w")),
                         sum->Param("b")));
  ASSERT_FALSE(RegisterGraph(reg_, "affine", sum, {"x", "w", "b"}));
  auto after = g->Op("affine", 2, 3, 4);  // 2 + 3 + 4
  EXPECT_EQ(Value(g->Run(before, after)).String(), "[10 9]");
  EXPECT_EQ(muls_, 1);
}

TEST_F(GraphCallTest, CallsFollowTheRegisteredGraphLive) {
  // A call sees the registered graph as it is when the call is made: its
  // target and the parameters the call does not bind.
  auto scale = Graph("scale");
  scale->SetOutput(scale->Op("mul", scale->Param("x"), scale->Param("k")));
  ASSERT_FALSE(RegisterGraph(reg_, "scale", scale, {"x"}));
  scale->SetParam("k", std::int64_t{2});
  auto g = Graph("g");
  auto n = g->Op("scale", g->Param("v"));
  g->SetParam("v", std::int64_t{5});
  EXPECT_EQ(g->Run(n)[0].String(), "10");
  scale->SetParam("k", std::int64_t{3});
  EXPECT_EQ(g->Run(n)[0].String(), "15");
  scale->SetOutput(scale->Op("add", scale->Param("x"), scale->Param("k")));
  EXPECT_EQ(g->Run(n)[0].String(), "8");
  // Unchanged, the call site keeps its copy (and an incremental one would
  // keep its values); the registered graph itself is never run or bound.
  EXPECT_EQ(g->Run(n)[0].String(), "8");
  EXPECT_EQ(scale->RunID(), 0);
  EXPECT_FALSE(scale->Params().contains("x"));
  // A copy of the outer graph gets call sites of its own.
  auto copy = g->Clone("copy");
  copy->SetParam("v", std::int64_t{1});
  EXPECT_EQ(copy->Run()[0].String(), "4");
  EXPECT_EQ(g->Run(n)[0].String(), "8");
}

TEST_F(GraphCallTest, ErrorsNameTheInnerNodeAndTheCallingNode) {
  // Raised in a call, an error names the node of the called graph that
  // raised it, with its label, and that graph; then the node that called
  // it, with its label and graph, before it; nested calls name every call
  // on the way, the outermost first.
  auto mul = static_cast<opHandler&>(*affine_->Output()).inputs()[0];
  SetLabel(mul.SharedOperation(), "w times x");
  auto twice = Graph("twice");
  twice->SetOutput(twice->Op("affine", twice->Param("y"), 2, 0));
  ASSERT_FALSE(RegisterGraph(reg_, "twice", twice, {"y"}));
  auto partial = Graph("partial");  // z is never bound
  partial->SetOutput(partial->Op("inc", partial->Param("z")));
  ASSERT_FALSE(RegisterGraph(reg_, "partial", partial, {"x"}));
  const std::string inner =
      "operation \"mul\" [w times x] of graph affine_vorl: argument 0 of "
      "func(int64, int64) int64: expected int64, got string";
  auto g = Graph("g");
  auto direct = g->Op("affine", std::string("one"), 2, 3);
  SetLabel(direct, "call 3");
  auto nested = g->Op("twice", std::string("one"));
  auto unset = g->Op("partial", 1);
  SetLabel(unset, "p");
  struct Case {
    const char* label;
    std::shared_ptr<Operation> node;
    std::string want;
    const char *node_name, *graph_name, *node_label;
    const char *caller_name, *caller_label;
  };
  const Case cases[] = {
      {"a call", direct,
       "operation \"affine\" [call 3] of graph g_vorl: " + inner, "mul",
       "affine_vorl", "w times x", "affine", "call 3"},
      {"a call of a call", nested,
       "operation \"twice\" of graph g_vorl: operation \"affine\" of graph "
       "twice_vorl: " +
           inner,
       "mul", "affine_vorl", "w times x", "twice", ""},
      {"an unset parameter inside", unset,
       "operation \"partial\" [p] of graph g_vorl: operation \"inc\" of "
       "graph partial_vorl: argument 0 of func(int64) int64: parameter \"z\" "
       "of graph partial_vorl is not set",
       "inc", "partial_vorl", "", "partial", "p"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    for (int run = 0; run < 2; ++run) {  // the reference's run, then a plan's
      if (auto e =
              EXPECT_THROW_MSG(g->Run(c.node), TypeMismatchError, c.want)) {
        EXPECT_EQ(e->node_name(), c.node_name);
        EXPECT_EQ(e->graph_name(), c.graph_name);
        EXPECT_EQ(e->node_label(), c.node_label);
        EXPECT_EQ(e->caller_name(), c.caller_name);
        EXPECT_EQ(e->caller_graph(), "g_vorl");
        EXPECT_EQ(e->caller_label(), c.caller_label);
        EXPECT_EQ(e->position(), 0);
      }
    }
  }
  // A function that runs a graph itself is no call: the error leaves it as
  // the graph it ran raised it (here, from twice's own call of affine).
  reg_.Register("run_twice", [&](std::int64_t) {
    return twice->Run()[0].Get<std::int64_t>();
  });
  twice->SetParam("y", std::string("one"));
  if (auto e = EXPECT_THROW_MSG(
          g->Run(g->Op("run_twice", std::int64_t{1})), TypeMismatchError,
          "operation \"affine\" of graph twice_vorl: " + inner)) {
    EXPECT_EQ(e->caller_name(), "affine");
    EXPECT_EQ(e->caller_graph(), "twice_vorl");
  }
  // An error raised by a node of the graph run itself names no caller.
  if (auto e = EXPECT_THROW_EXACTLY(g->Run(g->Op("inc", std::string("x"))),
                                    TypeMismatchError)) {
    EXPECT_EQ(e->node_name(), "inc");
    EXPECT_EQ(e->caller_name(), "");
    EXPECT_EQ(e->caller_graph(), "");
  }
}

TEST_F(GraphCallTest, ACallOfAGraphWithoutTargetIsRecordedOnTheCaller) {
  // A registered graph that lost its target gives nothing, as Run() of it
  // does, and the graph whose node called it records why.
  auto inner = Graph("inner");
  inner->SetOutput(inner->Op("inc", inner->Param("x")));
  ASSERT_FALSE(RegisterGraph(reg_, "call_inner", inner, {"x"}));
  auto middle = Graph("middle");
  middle->SetOutput(middle->Op("call_inner", middle->Param("y")));
  ASSERT_FALSE(RegisterGraph(reg_, "call_middle", middle, {"y"}));
  auto g = Graph("g");
  auto direct = g->Op("call_inner", 1);
  auto through = g->Op("call_middle", 1);
  EXPECT_EQ(Value(g->Run(direct, through)).String(), "[2 2]");
  EXPECT_FALSE(g->Err);
  inner->Clear();
  for (const auto& node : {direct, through}) {
    SCOPED_TRACE(node == direct ? "called directly" : "through another call");
    for (int run = 0; run < 2; ++run) {
      g->Err = Error();
      EXPECT_TRUE(g->Run(node)[0].IsEmpty());
      EXPECT_EQ(g->Err.Message(), "Empty operation");
      EXPECT_FALSE(inner->Err);  // the registered graph is not run
      EXPECT_FALSE(middle->Err);
    }
  }
  // An error the caller holds already is kept: it is the first one.
  g->Err = Error("earlier");
  EXPECT_TRUE(g->Run(direct)[0].IsEmpty());
  EXPECT_EQ(g->Err.Message(), "earlier");
  // Outside any run (the node processed directly) there is no caller to
  // tell; the value is empty all the same.
  g->Err = Error();
  EXPECT_TRUE(direct->Process().IsEmpty());
  // Called itself, the graph records it on itself, as Run() does.
  const std::string params[] = {"x"};
  const Value args[] = {std::int64_t{1}};
  EXPECT_TRUE(inner->Call(params, args).IsEmpty());
  EXPECT_EQ(inner->Err.Message(), "Empty operation");
  inner->Err = Error();
  // So it does when a function of another graph's run calls it.
  reg_.Register("call_it", [&](std::int64_t x) {
    return inner->Call(params, args).IsEmpty() ? x : -x;
  });
  auto h = Graph("h");
  h->SetOutput(h->Op("call_it", std::int64_t{7}));
  EXPECT_EQ(h->Run()[0].String(), "7");
  EXPECT_EQ(inner->Err.Message(), "Empty operation");
  EXPECT_FALSE(h->Err);
  inner->Err = Error();
  // With a target again, the calls work and record nothing more.
  inner->SetOutput(inner->Op("inc", inner->Param("x")));
  g->Err = Error();
  EXPECT_EQ(Value(g->Run(direct, through)).String(), "[2 2]");
  EXPECT_FALSE(g->Err);
  middle->Clear();
}

TEST_F(GraphCallTest, ACallSiteKeepsItsCopyWhileTheGraphStaysTheSame) {
  // An incremental registered graph called again with the same inputs:
  // the call site's copy and its values are kept, nothing is recomputed.
  int calls = 0;
  reg_.Register("counted", [&calls](std::int64_t x) {
    ++calls;
    return x + 1;
  });
  auto inner = Graph("inner");
  inner->SetOutput(inner->Op("counted", inner->Param("x")));
  inner->SetIncremental(true);
  ASSERT_FALSE(RegisterGraph(reg_, "call_counted", inner, {"x"}));
  auto g = Graph("g");
  g->SetOutput(g->Op("call_counted", g->Param("v")));
  g->SetParam("v", std::int64_t{1});
  for (int run = 0; run < 3; ++run) EXPECT_EQ(g->Run()[0].String(), "2");
  EXPECT_EQ(calls, 1);
  g->SetParam("v", std::int64_t{5});
  EXPECT_EQ(g->Run()[0].String(), "6");
  EXPECT_EQ(calls, 2);
  inner->Clear();
}

TEST_F(GraphCallTest, ARefusedReentrantCallLeavesTheGraphAsItWas) {
  // Vorl::Call of a graph from inside its own run or call is refused before
  // it binds a parameter or advances the run number.
  auto g = Graph("g");
  std::vector<std::string> refused;
  reg_.Register("reenter", [&](std::int64_t x) {
    const std::string params[] = {"x"};
    const Value args[] = {std::int64_t{99}};
    const std::int64_t run = g->RunID();
    try {
      g->Call(params, args);
      refused.push_back("not refused");
    } catch (const UsageError& e) {
      refused.push_back(e.what());
    }
    EXPECT_EQ(g->RunID(), run);
    EXPECT_EQ(g->Params().at("x").Get<std::int64_t>(), x);
    return x + 1;
  });
  g->SetOutput(g->Op("reenter", g->Param("x")));
  g->SetParam("x", std::int64_t{1});
  EXPECT_EQ(g->Process().String(), "2");  // computed at run 0
  EXPECT_EQ(g->RunID(), 0);
  EXPECT_EQ(g->Run()[0].String(), "2");
  EXPECT_EQ(g->RunID(), 1);
  const std::string params[] = {"x"};
  const Value args[] = {std::int64_t{5}};
  EXPECT_EQ(g->Call(params, args).String(), "6");
  EXPECT_EQ(g->RunID(), 2);
  EXPECT_EQ(g->Process().String(), "6");
  EXPECT_EQ(g->RunID(), 2);
  EXPECT_EQ(g->Params().at("x").Get<std::int64_t>(), 5);
  // (The last Process found the node current: its function was not called.)
  EXPECT_EQ(refused,
            std::vector<std::string>(3, "Cycle detected at operation g_vorl"));
  g->Clear();
}

TEST(GraphCall, NestingDeeperThanTheLimitIsRefused) {
#if defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "every call under way holds a lock, and ThreadSanitizer "
                  "follows at most 64 held at once";
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
  GTEST_SKIP() << "every call under way holds a lock, and ThreadSanitizer "
                  "follows at most 64 held at once";
#endif
#endif
  // Graph k calls graph k - 1; graph 0 adds one. Up to kMaxCallDepth calls
  // nested give the value; one more is refused, naming the graph whose call
  // goes past the limit, on any stack and however deep the chain.
  Registry reg;
  reg.Register("inc", [](std::int64_t x) { return x + 1; });
  reg.Register("id", [](const Value& v) { return v; });
  std::vector<std::shared_ptr<Vorl>> chain;
  const auto grow_to = [&](std::size_t levels) {
    while (chain.size() < levels) {
      const std::size_t k = chain.size();
      auto g = New("level" + std::to_string(k));
      g->SetRegistry(&reg);
      g->SetOutput(k == 0
                       ? g->Op("inc", g->Param("x"))
                       : g->Op("call" + std::to_string(k - 1), g->Param("x")));
      ASSERT_FALSE(RegisterGraph(reg, "call" + std::to_string(k), g, {"x"}));
      chain.push_back(std::move(g));
    }
  };
  const auto outer_calling = [&](std::size_t top) {
    auto outer = New("outer");
    outer->SetRegistry(&reg);
    outer->SetOutput(outer->Op("call" + std::to_string(top), std::int64_t{1}));
    return outer;
  };
  grow_to(kMaxCallDepth);
  // The outer graph's node makes the first call: kMaxCallDepth nested calls.
  EXPECT_EQ(outer_calling(kMaxCallDepth - 1)->Run()[0].String(), "2");
  std::string on_thread;
  std::thread([&] {
    on_thread = outer_calling(kMaxCallDepth - 1)->Run()[0].String();
  }).join();
  EXPECT_EQ(on_thread, "2");
  // A run made from inside a run is no call: under one, kMaxCallDepth calls
  // nested still give the value.
  auto mid = New("mid");
  mid->SetRegistry(&reg);
  mid->SetOutput(
      mid->Op("call" + std::to_string(kMaxCallDepth - 1), std::int64_t{1}));
  reg.Register("run_mid", [&mid](std::int64_t) { return mid->Run()[0]; });
  auto runs_mid = New("runs_mid");
  runs_mid->SetRegistry(&reg);
  runs_mid->SetOutput(runs_mid->Op("run_mid", std::int64_t{0}));
  EXPECT_EQ(runs_mid->Run()[0].String(), "2");
  mid->Clear();
  grow_to(100000);
  for (const std::size_t top : {kMaxCallDepth, std::size_t{99999}}) {
    SCOPED_TRACE(top);
    const std::string refused =
        "level" + std::to_string(top - kMaxCallDepth) + "_vorl";
    EXPECT_THROW_MSG(outer_calling(top)->Run(), UsageError,
                     "Calls nested deeper than " +
                         std::to_string(kMaxCallDepth) + " at graph " +
                         refused);
  }
  // Vorl::Call counts as a call like a node's.
  const std::string params[] = {"x"};
  const Value args[] = {std::int64_t{1}};
  EXPECT_EQ(chain[kMaxCallDepth - 1]->Call(params, args).String(), "2");
  EXPECT_THROW_MSG(chain[kMaxCallDepth]->Call(params, args), UsageError,
                   "Calls nested deeper than " + std::to_string(kMaxCallDepth) +
                       " at graph level0_vorl");
  for (const auto& g : chain) g->Clear();  // nodes held the graphs below
}

TEST_F(GraphCallTest, VisitsTheInsideOfCallsOnRequest) {
  auto g = Graph("g");
  auto one = g->Op("affine", 1, 2, 3);
  g->SetOutput(g->Op("add", one, g->Op("affine", 4, 5, 6)));
  struct Seen {
    std::string what;
    std::size_t depth;
    bool inside_call;
    bool calls;
  };
  const auto walk = [&g](VisitOptions options) {
    std::vector<Seen> seen;
    VisitOperations(
        *g,
        [&seen](const VisitedOperation& v) {
          seen.push_back(
              {v.graph != nullptr ? v.graph->Name() : v.operation.Spec().Name,
               v.depth, v.inside_call, v.called != nullptr});
          if (v.called != nullptr) {
            EXPECT_EQ(v.called->Name(), "affine_vorl");
          }
        },
        options);
    std::string out;
    for (const Seen& s : seen) {
      out += std::string(s.depth, ' ') + s.what + (s.calls ? " (call)" : "") +
             (s.inside_call ? " (inside)" : "") + "\n";
    }
    return out;
  };
  // Without the option a call is a node like any other; with it the called
  // graph follows the first call's inputs, once.
  EXPECT_EQ(walk({}), "add\n affine (call)\n affine (call)\n");
  EXPECT_EQ(walk({.into_calls = true}),
            "add\n affine (call)\n  affine_vorl (inside)\n   add\n    mul\n"
            "     param[x]\n     param[w]\n    param[b]\n affine (call)\n");
}

TEST(GraphCall, DefaultRegistryForm) {
  auto inner = New("graph_call_test.inner");
  inner->SetOutput(inner->Param("x"));
  ASSERT_FALSE(RegisterGraph("graph_call_test.echo", inner, {"x"}));
  EXPECT_TRUE(globalRegistry().Contains("graph_call_test.echo"));
  auto g = New("g");
  EXPECT_EQ(g->Run(g->Op("graph_call_test.echo", "hi"))[0].String(), "hi");
}

TEST(GraphCall, CallsFromSeveralThreadsKeepTheirOwnParameters) {
  // Every thread calls one inner graph, whose function notes how many calls
  // are inside it at once and takes a moment, so that overlapping calls
  // would mix their parameters up if they shared them. Calls made with
  // Vorl::Call take turns on the graph; nodes calling it from every
  // thread's own outer graph are call sites with copies of their own.
  for (const bool direct : {true, false}) {
    SCOPED_TRACE(direct ? "Vorl::Call" : "call nodes");
    Registry reg;
    std::atomic<int> inside{0};
    std::atomic<int> most{0};
    reg.Register("slow_neg", [&inside, &most](std::int64_t x) {
      const int now = ++inside;
      int seen = most.load();
      while (now > seen && !most.compare_exchange_weak(seen, now)) {
      }
      std::this_thread::sleep_for(std::chrono::microseconds(200));
      --inside;
      return -x;
    });
    auto inner = New("inner");
    inner->SetRegistry(&reg);
    inner->SetOutput(inner->Op("slow_neg", inner->Param("x")));
    ASSERT_FALSE(RegisterGraph(reg, "neg", inner, {"x"}));

    constexpr int kThreads = 4;
    constexpr int kRuns = 25;
    std::vector<int> wrong(kThreads, 0);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&reg, &wrong, &inner, direct, t] {
        auto g = New("outer" + std::to_string(t));
        g->SetRegistry(&reg);
        g->SetOutput(g->Op("neg", g->Param("v")));
        const std::string params[] = {"x"};
        for (int i = 0; i < kRuns; ++i) {
          const std::int64_t v = 1000 * t + i;
          g->SetParam("v", v);
          const Value args[] = {v};
          try {
            const Value result =
                direct ? inner->Call(params, args) : g->Run()[0];
            if (!result.Is<std::int64_t>() ||
                result.Get<std::int64_t>() != -v) {
              ++wrong[t];
            }
          } catch (const std::exception&) {
            ++wrong[t];
          }
        }
      });
    }
    for (std::thread& t : threads) t.join();
    for (int t = 0; t < kThreads; ++t) {
      EXPECT_EQ(wrong[t], 0) << "thread " << t;
    }
    if (direct) {
      EXPECT_EQ(most.load(), 1);
      EXPECT_EQ(inner->RunID(), kThreads * kRuns);
    } else {
      EXPECT_EQ(inner->RunID(), 0);
    }
  }
}

// Lets the first two callers of Arrive() through only once both have
// arrived (waiting at most 30 s), and every later caller at once: two calls
// that must overlap meet here.
class Meeting {
 public:
  void Arrive() {
    std::unique_lock<std::mutex> lock(mutex_);
    if (++arrived_ > 2) return;
    changed_.notify_all();
    changed_.wait_for(lock, std::chrono::seconds(30),
                      [this] { return arrived_ >= 2; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  int arrived_ = 0;
};

// Runs `body` in a child process that is killed after 60 s: a call that
// never returns fails the test instead of hanging it.
void ExpectFinishes(const std::function<void()>& body) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        alarm(60);
        body();
        std::exit(::testing::Test::HasFailure() ? 1 : 0);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST(GraphCall, CallsOnTwoThreadsThatWaitForEachOtherComplete) {
  // A(1) calls B(0) while B(1) calls A(0) on another thread: no cycle, but
  // each call holds its graph while it waits for the other's.
  ExpectFinishes([] {
    Registry reg;
    Meeting meeting;
    std::shared_ptr<Vorl> graphs[2] = {New("a"), New("b")};
    for (int i = 0; i < 2; ++i) {
      std::shared_ptr<Vorl> other = graphs[1 - i];
      reg.Register(i == 0 ? "step_a" : "step_b",
                   [&meeting, other](std::int64_t x) -> std::int64_t {
                     if (x == 0) return 100;
                     meeting.Arrive();
                     const std::string params[] = {"x"};
                     const Value args[] = {x - 1};
                     return other->Call(params, args).Get<std::int64_t>() + x;
                   });
    }
    for (int i = 0; i < 2; ++i) {
      graphs[i]->SetRegistry(&reg);
      graphs[i]->SetOutput(
          graphs[i]->Op(i == 0 ? "step_a" : "step_b", graphs[i]->Param("x")));
    }
    std::string results[2];
    std::vector<std::thread> threads;
    for (int i = 0; i < 2; ++i) {
      threads.emplace_back([&graphs, &results, i] {
        const std::string params[] = {"x"};
        const Value args[] = {std::int64_t{1}};
        results[i] = graphs[i]->Call(params, args).String();
      });
    }
    for (std::thread& t : threads) t.join();
    EXPECT_EQ(results[0], "101");
    EXPECT_EQ(results[1], "101");
    // Both graphs work as before afterwards.
    const std::string params[] = {"x"};
    const Value args[] = {std::int64_t{0}};
    EXPECT_EQ(graphs[0]->Call(params, args).String(), "100");
    for (auto& g : graphs) g->Clear();
  });
}

TEST(GraphCall, GraphsCallingEachOtherFromTwoThreadsReportCycles) {
  // A's target calls B and B's calls A: each thread reports the cycle.
  ExpectFinishes([] {
    Registry reg;
    Meeting meeting;
    reg.Register("meet", [&meeting](const Value& v) {
      meeting.Arrive();
      return v;
    });
    auto a = New("a");
    auto b = New("b");
    ASSERT_FALSE(RegisterGraph(reg, "call_a", a, {"x"}));
    ASSERT_FALSE(RegisterGraph(reg, "call_b", b, {"x"}));
    a->SetRegistry(&reg);
    b->SetRegistry(&reg);
    a->SetOutput(a->Op("call_b", a->Op("meet", a->Param("x"))));
    b->SetOutput(b->Op("call_a", b->Op("meet", b->Param("x"))));
    std::string messages[2];
    std::vector<std::thread> threads;
    for (int i = 0; i < 2; ++i) {
      threads.emplace_back([&, i] {
        const std::string params[] = {"x"};
        const Value args[] = {std::int64_t{1}};
        try {
          (i == 0 ? a : b)->Call(params, args);
        } catch (const UsageError& e) {
          messages[i] = e.what();
        }
      });
    }
    for (std::thread& t : threads) t.join();
    EXPECT_EQ(messages[0], "Cycle detected at operation a_vorl");
    EXPECT_EQ(messages[1], "Cycle detected at operation b_vorl");
    a->Clear();
    b->Clear();
  });
}

// Lets two callers of Arrive() through once both are inside at the same
// time, waiting at most 30 s; returns whether they met.
class Rendezvous {
 public:
  bool Arrive() {
    std::unique_lock<std::mutex> lock(mutex_);
    ++arrived_;
    changed_.notify_all();
    return changed_.wait_for(lock, std::chrono::seconds(30),
                             [this] { return arrived_ >= 2; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  int arrived_ = 0;
};

TEST(GraphCall, CallSitesOnTwoThreadsRunSideBySide) {
  // Two threads' graphs call one registered graph, whose function waits
  // until both calls are inside it: calls of different call sites share no
  // lock, so they meet.
  Registry reg;
  Rendezvous rendezvous;
  std::atomic<int> met{0};
  reg.Register("meet_neg", [&](std::int64_t x) {
    if (rendezvous.Arrive()) ++met;
    return -x;
  });
  auto inner = New("inner");
  inner->SetRegistry(&reg);
  inner->SetOutput(inner->Op("meet_neg", inner->Param("x")));
  ASSERT_FALSE(RegisterGraph(reg, "neg", inner, {"x"}));
  std::string results[2];
  std::vector<std::thread> threads;
  for (int t = 0; t < 2; ++t) {
    threads.emplace_back([&reg, &results, t] {
      auto g = New("outer" + std::to_string(t));
      g->SetRegistry(&reg);
      g->SetOutput(g->Op("neg", std::int64_t{t + 1}));
      results[t] = g->Run()[0].String();
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(met.load(), 2);
  EXPECT_EQ(results[0], "-1");
  EXPECT_EQ(results[1], "-2");
}

TEST(GraphCall, RecursionThroughCallNodesIsReportedAsACycle) {
  // A graph reaching itself through call nodes, directly or through
  // another graph, from one thread or from two at once: each run reports
  // the cycle, named after the first graph called again, and finishes.
  ExpectFinishes([] {
    Registry reg;
    reg.Register("id", [](const Value& v) { return v; });
    auto a = New("a");
    auto b = New("b");
    auto self = New("self");
    for (const auto& g : {a, b, self}) g->SetRegistry(&reg);
    ASSERT_FALSE(RegisterGraph(reg, "call_a", a, {"x"}));
    ASSERT_FALSE(RegisterGraph(reg, "call_b", b, {"x"}));
    ASSERT_FALSE(RegisterGraph(reg, "call_self", self, {"x"}));
    a->SetOutput(a->Op("call_b", a->Op("id", a->Param("x"))));
    b->SetOutput(b->Op("call_a", b->Op("id", b->Param("x"))));
    self->SetOutput(self->Op("call_self", self->Param("x")));
    struct Case {
      const char* label;
      std::shared_ptr<Vorl> graph;  // run as it is
      const char* call;             // else called by a node of a new graph
      const char* want;
    };
    const Case cases[] = {
        {"a graph calling itself, run", self, nullptr,
         "Cycle detected at operation self_vorl"},
        {"a graph calling itself, called", nullptr, "call_self",
         "Cycle detected at operation self_vorl"},
        // a runs and calls b, which calls a: a is reached again first.
        {"two graphs calling each other, run", a, nullptr,
         "Cycle detected at operation a_vorl"},
        {"two graphs calling each other, called", nullptr, "call_b",
         "Cycle detected at operation b_vorl"},
    };
    for (const Case& c : cases) {
      SCOPED_TRACE(c.label);
      std::shared_ptr<Vorl> g = c.graph;
      if (!g) {
        g = New("g");
        g->SetRegistry(&reg);
        g->SetOutput(g->Op(c.call, std::int64_t{1}));
      }
      for (int run = 0; run < 2; ++run) {
        EXPECT_THROW_MSG(g->Run(), UsageError, c.want);
      }
    }
    // From two threads at once, each with its own outer graph.
    std::string messages[2];
    std::vector<std::thread> threads;
    for (int t = 0; t < 2; ++t) {
      threads.emplace_back([&reg, &messages, t] {
        auto g = New("outer" + std::to_string(t));
        g->SetRegistry(&reg);
        g->SetOutput(g->Op(t == 0 ? "call_a" : "call_b", std::int64_t{1}));
        for (int run = 0; run < 20; ++run) {
          try {
            g->Run();
          } catch (const UsageError& e) {
            messages[t] = e.what();
          }
        }
      });
    }
    for (std::thread& t : threads) t.join();
    EXPECT_EQ(messages[0], "Cycle detected at operation a_vorl");
    EXPECT_EQ(messages[1], "Cycle detected at operation b_vorl");
    for (const auto& g : {a, b, self}) g->Clear();
  });
}

TEST(GraphCall, ClonesHaveCallSitesOfTheirOwn) {
  // Two copies of a graph whose node calls a registered graph, run on two
  // threads, and the function inside waits until both calls are in it: the
  // copies' call sites share nothing, so both arrive.
  Registry reg;
  Rendezvous rendezvous;
  std::atomic<int> met{0};
  reg.Register("meet_neg", [&](std::int64_t x) {
    if (rendezvous.Arrive()) ++met;
    return -x;
  });
  auto inner = New("inner");
  inner->SetRegistry(&reg);
  inner->SetOutput(inner->Op("meet_neg", inner->Param("x")));
  ASSERT_FALSE(RegisterGraph(reg, "neg", inner, {"x"}));
  auto g = New("g");
  g->SetRegistry(&reg);
  g->SetOutput(g->Op("neg", g->Param("v")));
  std::shared_ptr<Vorl> copies[2] = {g->Clone("c0"), g->Clone("c1")};
  std::string results[2];
  std::vector<std::thread> threads;
  for (int t = 0; t < 2; ++t) {
    copies[t]->SetParam("v", std::int64_t{t + 1});
    threads.emplace_back(
        [&copies, &results, t] { results[t] = copies[t]->Run()[0].String(); });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(met.load(), 2);
  EXPECT_EQ(results[0], "-1");
  EXPECT_EQ(results[1], "-2");
}

TEST(GraphCall, CallsOfAnIncrementalGraphWhileCallSitesCopyIt) {
  // One thread calls an incremental registered graph with Vorl::Call (each
  // call changes its parameters, so every call site's copy is stale) while
  // another runs nodes that call it, each of which copies it again: every
  // value is right (and ThreadSanitizer sees no race).
  Registry reg;
  reg.Register("mul", [](std::int64_t a, std::int64_t b) { return a * b; });
  reg.Register("add", [](std::int64_t a, std::int64_t b) { return a + b; });
  auto f = New("f");  // x * x + 1
  f->SetRegistry(&reg);
  f->SetOutput(f->Op("add", f->Op("mul", f->Param("x"), f->Param("x")),
                     std::int64_t{1}));
  f->SetIncremental(true);
  ASSERT_FALSE(RegisterGraph(reg, "f", f, {"x"}));
  constexpr int kRuns = 200;
  int wrong_calls = 0;
  int wrong_runs = 0;
  std::thread caller([&] {
    const std::string params[] = {"x"};
    for (std::int64_t i = 0; i < kRuns; ++i) {
      const Value args[] = {i};
      if (f->Call(params, args).Get<std::int64_t>() != i * i + 1) {
        ++wrong_calls;
      }
    }
  });
  std::thread runner([&] {
    auto g = New("g");
    g->SetRegistry(&reg);
    g->SetIncremental(true);
    g->SetOutput(
        g->Op("add", g->Op("f", g->Param("v")),
              g->Op("f", g->Op("add", g->Param("v"), std::int64_t{1}))));
    for (std::int64_t v = 0; v < kRuns; ++v) {
      g->SetParam("v", v);
      if (g->Run()[0].Get<std::int64_t>() != v * v + (v + 1) * (v + 1) + 2) {
        ++wrong_runs;
      }
    }
  });
  caller.join();
  runner.join();
  EXPECT_EQ(wrong_calls, 0);
  EXPECT_EQ(wrong_runs, 0);
  f->Clear();
}

TEST(GraphCall, ManyCallSitesOfOneGraphOnManyThreads) {
  // Eight threads run graphs of sixteen call sites each of one registered
  // graph, which itself calls another: every value is right.
  Registry reg;
  reg.Register("mul", [](std::int64_t a, std::int64_t b) { return a * b; });
  reg.Register("add", [](std::int64_t a, std::int64_t b) { return a + b; });
  auto square = New("square");
  square->SetRegistry(&reg);
  square->SetOutput(square->Op("mul", square->Param("x"), square->Param("x")));
  ASSERT_FALSE(RegisterGraph(reg, "square", square, {"x"}));
  auto inner = New("inner");  // x * x + y
  inner->SetRegistry(&reg);
  inner->SetOutput(inner->Op("add", inner->Op("square", inner->Param("x")),
                             inner->Param("y")));
  ASSERT_FALSE(RegisterGraph(reg, "f", inner, {"x", "y"}));
  constexpr int kThreads = 8;
  constexpr std::int64_t kSites = 16;
  std::vector<int> wrong(kThreads, 0);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&reg, &wrong, t] {
      auto g = New("outer" + std::to_string(t));
      g->SetRegistry(&reg);
      std::shared_ptr<Operation> total = g->Op("add", std::int64_t{0}, 0);
      for (std::int64_t i = 0; i < kSites; ++i) {
        total = g->Op("add", total, g->Op("f", g->Param("v"), i));
      }
      g->SetOutput(total);
      for (std::int64_t run = 0; run < 10; ++run) {
        const std::int64_t v = t + run;
        g->SetParam("v", v);
        const std::int64_t want = kSites * v * v + kSites * (kSites - 1) / 2;
        if (g->Run()[0].Get<std::int64_t>() != want) ++wrong[t];
      }
    });
  }
  for (std::thread& t : threads) t.join();
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(wrong[t], 0) << "thread " << t;
}

}  // namespace
}  // namespace vorl
