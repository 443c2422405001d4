/*
 * Drives function nodes through whole graphs, by direct calls on single nodes and with hand-built
 * nodes. The fixture's registered functions bump a counter, and some also append to a log, so a
 * test proves which calls ran, and in what order, as well as what they returned. From there the
 * tests cover caching per run, evaluation order, cycles, type errors with the names they carry,
 * and lifetime: nodes kept after their graph, reference cycles and very long chains. Tests that
 * need a different setup build their own graphs, clocks or registries.
 */
#include "vorl/operation.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "gtest_extra.h"
#include "under_sanitizer.h"
#include "vorl/vorl.h"

namespace vorl {
namespace {

// A graph over a private registry whose functions count and log their calls.
class NodeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    reg_.Register("inc", [this](std::int64_t x) {
      ++calls_;
      log_ += "inc(" + std::to_string(x) + ")";
      return x + 1;
    });
    reg_.Register("add", [this](std::int64_t a, std::int64_t b) {
      ++calls_;
      log_ += "add(" + std::to_string(a) + "," + std::to_string(b) + ")";
      return a + b;
    });
    reg_.Register("one", [this] {
      ++calls_;
      log_ += "one";
      return std::int64_t{1};
    });
    // An empty result can't be told from "no cache", which is what makes this function useful for
    // counting recomputations. It leaves no log entry.
    reg_.Register("nothing", [this] {
      ++calls_;
      return Value();
    });
    // Counts the call before it may throw, so failed calls show up in `calls_` too. With `fail_`
    // off it returns its argument unchanged.
    reg_.Register("fail", [this](std::int64_t x) -> std::int64_t {
      ++calls_;
      if (fail_) throw std::runtime_error("fail on " + std::to_string(x));
      return x;
    });
    g_->SetRegistry(&reg_);
  }

  // Declared before `g_`, so it is destroyed after it: the graph is given this registry by
  // address.
  Registry reg_;
  std::shared_ptr<Vorl> g_ = New("g");
  int calls_ = 0;
  std::string log_;
  bool fail_ = false;
};

TEST_F(NodeTest, ComputesOncePerRun) {
  auto one = g_->Op("one");
  auto n = g_->Op("inc", one);
  // No output was set, so the run evaluates the last node made, `n`, and its input: two calls.
  g_->Run();
  EXPECT_EQ(calls_, 2);
  EXPECT_EQ(n->Process().String(), "2");
  EXPECT_EQ(n->Process().String(), "2");
  EXPECT_EQ(calls_, 2);
  // A new run makes both caches stale, so both functions are called again: 2 + 2 = 4.
  g_->Run();
  EXPECT_EQ(calls_, 4);
  auto& handler = static_cast<opHandler&>(*n);
  // The clock starts at 0 and each of the two runs advanced it by one.
  EXPECT_EQ(handler.runID(), 2);
  EXPECT_EQ(handler.cache().String(), "2");
}

TEST_F(NodeTest, AVolatileNodeOfAnIncrementalGraphIsNeverCurrentLater) {
  // Once the incremental graph's plan has run, its nodes stay current in
  // later runs while nothing they read changed; a volatile one never does.
  int ticks = 0;
  reg_.RegisterVolatile("tick", [&ticks] { return std::int64_t{++ticks}; });
  auto tick = g_->Op("tick");
  auto n = g_->Op("inc", tick);
  g_->SetOutput(n);
  g_->SetIncremental(true);
  g_->Run();
  g_->Run();
  ASSERT_EQ(ticks, 2);
  // `tick` counts in `ticks` and not here, so this number moves only if `inc` is called.
  const int calls = calls_;
  // Moves the run number without evaluating anything, so the next Process on `tick` has to decide
  // by itself whether its cache is current.
  g_->Clock()->Advance();  // a later run that nothing has pushed
  EXPECT_EQ(tick->Process().String(), "3");
  EXPECT_EQ(tick->Process().String(), "3");  // once in the run
  EXPECT_EQ(ticks, 3);
  EXPECT_EQ(calls_, calls);  // inc was not asked for
}

TEST_F(NodeTest, SharedNodeOfADiamondIsComputedOnce) {
  auto top = g_->Op("one");
  auto left = g_->Op("inc", top);
  auto right = g_->Op("inc", top);
  g_->SetOutput(g_->Op("add", left, right));
  // `one` gives 1, both `inc` nodes give 2, and 2 + 2 = 4. Were the shared node not cached, `one`
  // would appear twice in the log and the count would be 5.
  EXPECT_EQ(Value(g_->Run()).String(), "[4]");
  EXPECT_EQ(log_, "oneinc(1)inc(1)add(2,2)");
  EXPECT_EQ(calls_, 4);
}

TEST_F(NodeTest, EvaluatesInputsDepthFirstLeftToRight) {
  auto a = g_->Op("inc", g_->Op("one"));
  auto b = g_->Op("add", std::int64_t{10}, g_->Op("inc", std::int64_t{5}));
  g_->SetOutput(g_->Op("add", a, b));
  g_->Run();
  // The left branch finishes first: 1, then 1 + 1 = 2. On the right, the constant 10 needs no
  // call, 5 + 1 = 6 and 10 + 6 = 16. The outer `add` comes last, with 2 and 16.
  EXPECT_EQ(log_, "oneinc(1)inc(5)add(10,6)add(2,16)");
}

TEST_F(NodeTest, NodeOfAnotherGraphFollowsItsOwnRuns) {
  auto other = New("other");
  other->SetRegistry(&reg_);
  // This node holds the clock of `other`, so runs of `g_` do not make its cache stale.
  auto foreign = other->Op("one");
  g_->SetOutput(g_->Op("inc", foreign));
  g_->Run();
  g_->Run();
  // "one" belongs to `other`, which never ran: its cache from the first run
  // of `g` stays current.
  EXPECT_EQ(log_, "oneinc(1)inc(1)");
  // Advances the clock of `other`, which adds one more "one" to the log; the run of `g_` after it
  // then adds just "inc(1)".
  other->Run();
  g_->Run();
  EXPECT_EQ(log_, "oneinc(1)inc(1)oneinc(1)");
}

TEST_F(NodeTest, EmptyResultIsRecomputedOnEveryProcess) {
  auto n = g_->Op("nothing");
  g_->Run();
  n->Process();
  n->Process();
  // One call from the run and one from each Process. The check below makes a fourth call, after
  // the count was compared.
  EXPECT_EQ(calls_, 3);
  EXPECT_TRUE(n->Process().IsEmpty());
}

TEST_F(NodeTest, ThrowingFunctionLeavesNoCacheBehind) {
  auto n = g_->Op("fail", g_->Op("one"));
  g_->Run();  // computes and caches 1
  EXPECT_EQ(calls_, 2);
  fail_ = true;
  // A new run: the throw reaches the caller unchanged...
  EXPECT_THROW_MSG(g_->Run(), std::runtime_error, "fail on 1");
  // Two calls from the first run, then `one` again and the `fail` call that threw.
  EXPECT_EQ(calls_, 4);
  // ...the node was stamped with this run before its call...
  EXPECT_EQ(static_cast<opHandler&>(*n).runID(), 2);
  // The first run had cached 1 here; the failed call must not leave that value behind.
  EXPECT_TRUE(static_cast<opHandler&>(*n).cache().IsEmpty());
  // ...and it does not answer from the previous run's cache.
  EXPECT_THROW(n->Process(), std::runtime_error);
  EXPECT_EQ(calls_, 5);  // "one" is still current, "fail" ran again
  fail_ = false;
  EXPECT_EQ(Value(g_->Run()).String(), "[1]");
}

TEST_F(NodeTest, CycleThroughAGraphInputIsReported) {
  auto loop = New("loop");
  auto n = g_->Op("inc", loop);
  loop->SetOutput(n);
  g_->SetOutput(n);
  // Evaluating `n` asks for `loop`, whose output is `n` again while it is still under way.
  EXPECT_THROW_MSG(g_->Run(), UsageError, "Cycle detected at operation inc");
  EXPECT_THROW(n->Process(), UsageError);
  // Rewired, the same nodes work again.
  loop->SetOutput(g_->Op("one"));
  // Also shows that the earlier throws did not leave `n` marked as being evaluated: `loop` now
  // yields 1, so `n` yields 2.
  EXPECT_EQ(Value(g_->Run(n)).String(), "[2]");
}

TEST_F(NodeTest, ClearBreaksAReferenceCycle) {
  // g -> n -> g: the graph's output and last node are an input's owner.
  std::weak_ptr<Vorl> watch = g_;
  auto n = g_->Op("inc", g_);
  g_->SetOutput(n);
  g_->SetParam("self", g_);
  EXPECT_THROW(g_->Run(), UsageError);
  g_->Clear();
  EXPECT_EQ(g_->Output(), nullptr);
  EXPECT_EQ(g_->LastOp(), nullptr);
  EXPECT_TRUE(g_->Params().empty());
  // `n` still owns the graph through its input, so both handles have to go before `watch` can
  // expire.
  n.reset();
  g_.reset();
  EXPECT_TRUE(watch.expired());
}

TEST_F(NodeTest, ArgumentOfTheWrongTypeThrowsOnProcess) {
  auto n = g_->Op("inc", std::vector<float>{1});
  EXPECT_THROW_MSG(n->Process(), TypeMismatchError,
                   "operation \"inc\" of graph g_vorl: argument 0 of "
                   "func(int64) int64: expected int64, got []float32");
  EXPECT_THROW(g_->Op("inc", Value())->Process(), TypeMismatchError);
  // The mismatch is found before the function's body is entered.
  EXPECT_EQ(calls_, 0);
}

TEST_F(NodeTest, TypeErrorsNameTheNodeAndItsGraph) {
  reg_.Register("half", [](double x) { return x / 2; });
  reg_.Register("first",
                [](const std::vector<std::int64_t>& v) { return v.at(0); });
  // Takes a Value, so any argument is accepted and the mismatch comes from Get inside the body.
  // That is why its case expects position -1, no argument being at fault.
  reg_.Register("text_of", [](const Value& v) { return v.Get<std::string>(); });
  auto other = New("other");
  struct Case {
    const char* label;
    std::shared_ptr<Operation> node;
    const char* message;
    std::ptrdiff_t position;
    const char* expected;
    const char* got;
  };
  // In the case with another graph's parameter, the int constant 1 widens to int64, so argument 1
  // is the one reported. Its message names two graphs: the one of the failing node and the one of
  // the unset parameter.
  const Case cases[] = {
      {"wrong type", g_->Op("half", std::string("x")),
       "operation \"half\" of graph g_vorl: argument 0 of func(float64) "
       "float64: expected float64, got string",
       0, "float64", "string"},
      {"second argument", g_->Op("add", std::int64_t{1}, 2.5),
       "operation \"add\" of graph g_vorl: argument 1 of func(int64, int64) "
       "int64: expected int64, got float64",
       1, "int64", "float64"},
      {"parameter never set", g_->Op("half", g_->Param("x")),
       "operation \"half\" of graph g_vorl: argument 0 of func(float64) "
       "float64: parameter \"x\" of graph g_vorl is not set",
       0, "float64", "<nil>"},
      {"another graph's parameter", g_->Op("add", 1, other->Param("y")),
       "operation \"add\" of graph g_vorl: argument 1 of func(int64, int64) "
       "int64: parameter \"y\" of graph other_vorl is not set",
       1, "int64", "<nil>"},
      {"a node that gave nothing", g_->Op("inc", g_->Op("nothing")),
       "operation \"inc\" of graph g_vorl: argument 0 of func(int64) int64: "
       "expected int64, got <nil>",
       0, "int64", "<nil>"},
      {"an empty constant", g_->Op("inc", Value()),
       "operation \"inc\" of graph g_vorl: argument 0 of func(int64) int64: "
       "expected int64, got <nil>",
       0, "int64", "<nil>"},
      {"a parameter holding the wrong type", g_->Op("half", g_->Param("s")),
       "operation \"half\" of graph g_vorl: argument 0 of func(float64) "
       "float64: expected float64, got string",
       0, "float64", "string"},
      {"vector elements", g_->Op("first", std::vector<int>{1}),
       "operation \"first\" of graph g_vorl: argument 0 of func([]int64) "
       "int64: expected []int64, got []int32",
       0, "[]int64", "[]int32"},
      {"Get in the function's own body", g_->Op("text_of", 3),
       "operation \"text_of\" of graph g_vorl: value holds int32, not string",
       -1, "string", "int32"},
  };
  // Set after the node reading it was made: a parameter's value is looked up when the graph runs.
  g_->SetParam("s", std::string("text"));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    ASSERT_NE(c.node, nullptr) << g_->Err;
    if (auto e = EXPECT_THROW_EXACTLY(g_->Run(c.node), TypeMismatchError)) {
      EXPECT_STREQ(e->what(), c.message);
      EXPECT_EQ(e->position(), c.position);
      EXPECT_EQ(e->expected(), c.expected);
      EXPECT_EQ(e->got(), c.got);
      EXPECT_EQ(e->node_name(), c.node->Spec().Name);
      EXPECT_EQ(e->graph_name(), "g_vorl");
    }
  }
}

TEST_F(NodeTest, TypeErrorsNameTheInnermostNodeOnly) {
  // The error is raised by a node of the inner graph: it names that node,
  // and the outer nodes it passes through leave it as it is.
  auto inner = New("inner");
  inner->SetRegistry(&reg_);
  inner->SetOutput(inner->Op("inc", inner->Param("n")));
  // Two outer nodes sit between the error and the caller, so a prefix added on the way out would
  // show up in the message.
  g_->SetOutput(g_->Op("inc", g_->Op("inc", inner)));
  EXPECT_THROW_MSG(g_->Run(), TypeMismatchError,
                   "operation \"inc\" of graph inner_vorl: argument 0 of "
                   "func(int64) int64: parameter \"n\" of graph inner_vorl "
                   "is not set");
  // A node on a clock of its own, made without a graph name.
  auto clock = std::make_shared<RunClock>();
  // Built without a graph or registry. Its clock has no graph name, so the message drops the "of
  // graph" part.
  opHandler lone(clock, std::make_shared<const opHandler::SpecFunc>([] {
                   return OpSpec{{}, "lone", TypeDesc()};
                 }),
                 {Value("x")}, Callable([](std::int64_t x) { return x; }));
  if (auto e = EXPECT_THROW_EXACTLY(lone.Process(), TypeMismatchError)) {
    EXPECT_STREQ(e->what(),
                 "operation \"lone\": argument 0 of func(int64) int64: "
                 "expected int64, got string");
    EXPECT_EQ(e->graph_name(), "");
  }
  // A Callable invoked directly names no node.
  const Value args[] = {Value("x")};
  if (auto e = EXPECT_THROW_EXACTLY(
          Callable([](std::int64_t x) { return x; }).InvokeFirst(args),
          TypeMismatchError)) {
    EXPECT_STREQ(e->what(),
                 "argument 0 of func(int64) int64: expected int64, got string");
    EXPECT_EQ(e->node_name(), "");
    EXPECT_EQ(e->graph_name(), "");
  }
}

TEST_F(NodeTest, NumbersWidenLikeADirectCall) {
  // inc takes an int64: an int32 literal, an unsigned or a node's int16
  // result widen; a double, an unsigned 64-bit value or a bool do not.
  reg_.Register("small", [] { return std::int16_t{41}; });
  struct Case {
    const char* label;
    Value input;
    const char* want;  // the value, or the type the mismatch reports
  };
  // 4000000000 does not fit an int32, so a result of 4000000001 shows the uint32 reaching int64
  // with its value intact.
  const Case cases[] = {
      {"int literal", Value(1), "2"},
      {"uint32", Value(std::uint32_t{4000000000u}), "4000000001"},
      {"int16 node", Value(g_->Op("small")), "42"},
      {"double", Value(1.0), "float64"},
      {"uint64", Value(std::uint64_t{1}), "uint64"},
      {"bool", Value(true), "bool"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    auto n = g_->Op("inc", c.input);
    ASSERT_NE(n, nullptr);
    // Either outcome is checked against `want`, so a wrong one fails too: a double that was
    // accepted would print "2", not "float64".
    try {
      EXPECT_EQ(g_->Run(n)[0].String(), c.want);
    } catch (const TypeMismatchError& e) {
      EXPECT_EQ(e.got(), c.want);
      EXPECT_EQ(e.expected(), "int64");
    }
  }
}

TEST_F(NodeTest, NodesOutliveTheirGraph) {
  auto n = g_->Op("inc", g_->Op("one"));
  auto p = g_->Param("x");
  g_.reset();
  // Nothing was evaluated before the graph went, so this is a real call through the node's own
  // input and clock, not a cached answer.
  EXPECT_EQ(n->Process().String(), "2");
  EXPECT_EQ(n->Spec().Name, "inc");
  EXPECT_THROW_MSG(
      p->Process(), UsageError,
      "Parameter node param[x] used after its graph was destroyed");
  EXPECT_THROW(p->Spec(), UsageError);
}

TEST(Chain, MillionNodesBuildRunDescribeAndDestroy) {
#ifdef VORL_UNDER_SANITIZER
  const int depth = 100'000;  // instrumented frames are much larger
#else
  const int depth = 1'000'000;
#endif
  Registry reg;
  int calls = 0;
  reg.Register("inc", [&calls](std::int64_t x) {
    ++calls;
    return x + 1;
  });
  auto g = New("chain");
  g->SetRegistry(&reg);
  std::shared_ptr<Operation> last = g->Op("inc", std::int64_t{0});
  // Each new node owns the previous one as its input. The first computes 0 + 1, so the last one's
  // value equals `depth`.
  for (int i = 1; i < depth; ++i) last = g->Op("inc", last);
  g->SetOutput(last);
  EXPECT_EQ(Value(g->Run()).String(), "[" + std::to_string(depth) + "]");
  EXPECT_EQ(Value(g->Run()).String(), "[" + std::to_string(depth) + "]");
  EXPECT_EQ(calls, 2 * depth);
  EXPECT_EQ(g->Spec().OutputType, TypeDesc::Of<std::int64_t>());
  EXPECT_EQ(last->Spec().Name, "inc");
  // Leaves the graph as the chain's last holder, so the reset below is what destroys all of it.
  last.reset();
  g.reset();  // tears the chain down without recursing
}

TEST(OpSpec, EmptyDescriptionAndPrinting) {
  EXPECT_TRUE(OpSpec{}.IsEmpty());
  // The second input type is none, which prints as "<nil>".
  const OpSpec description{{TypeDesc::Of<std::vector<float>>(), TypeDesc()},
                           "vecmul",
                           TypeDesc::Of<std::vector<float>>()};
  EXPECT_FALSE(description.IsEmpty());
  std::ostringstream os;
  os << description;
  EXPECT_EQ(os.str(), "{[[]float32 <nil>] vecmul []float32}");
}

}  // namespace
}  // namespace vorl
