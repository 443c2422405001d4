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
      many.push_back("p" + std::to_string(i));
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
                     "operation \"mul\" of graph affine_vorl: argument 0 of "
                     "func(int64, int64) int64: expected int64, got string");
    // Usable again with good inputs.
    EXPECT_EQ(g->Run(g->Op("affine", 1, 2, 3))[0].String(), "5");
  }
  {
    SCOPED_TRACE("a graph without a target gives an empty value");
    ASSERT_FALSE(RegisterGraph(reg_, "empty", Graph("empty"), {"x"}));
    EXPECT_TRUE(g->Run(g->Op("empty", 1))[0].IsEmpty());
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

}  // namespace
}  // namespace vorl
