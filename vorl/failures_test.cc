// Where a failing function's exception came from (Vorl::LastFailure), and
// runs that keep going past failing nodes (RunOptions::keep_going).

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <exception>
#include <memory>
#include <optional>
#include <span>
#include <stdexcept>
#include <stop_token>
#include <string>
#include <utility>
#include <vector>

#include "failure_model.h"
#include "gtest_extra.h"
#include "vorl/vorl.h"

namespace vorl {
namespace {

// Runs graphs whose node functions throw and checks what the run throws, which failures the graph
// records and which values the nodes hold. The fixture tests work on hand-built graphs of a few
// nodes and count calls of DIV and ADD to tell a recomputed node from one that was passed over.
// The later tests build graphs from numbered seeds and compare values, calls and failures with
// those a separate model computes. Both kinds pass the options built here to runs that must
// continue past a throwing node; runs without them let the exception out.
RunOptions KeepGoing() {
  RunOptions options;
  options.keep_going = true;
  return options;
}

// A fresh graph and registry for each test, with three functions: DIV throws on a zero divisor,
// ADD does not throw itself, and ODD throws an int, which no handler for std::exception catches.
class FailureTest : public ::testing::Test {
 protected:
  // The functions must be registered and the registry attached before a test builds nodes by name
  // with Op(). The lambdas capture the fixture, so they must not be called after it is gone.
  void SetUp() override {
    reg_.Register("DIV", [this](double a, double b) {
      // Counted before the divisor is tested, so a call that throws counts as well. Moving this
      // below the throw would break the counts the keep-going tests expect.
      ++calls_;
      if (b == 0) throw std::domain_error("division by zero");
      return a / b;
    });
    reg_.Register("ADD", [this](double a, double b) {
      ++calls_;
      return a + b;
    });
    // The return type is spelled out because a body that only throws would otherwise deduce void,
    // not double.
    reg_.Register("ODD", [](double) -> double { throw 42; });
    g_->SetRegistry(&reg_);
  }

  // Declared before the graph, which is given its address: members are destroyed in reverse order,
  // so the registry outlives the fixture's hold on the graph.
  Registry reg_;
  // The tests expect failures to name this graph "sheet_vorl", not "sheet".
  std::shared_ptr<Vorl> g_ = New("sheet");
  // Calls of DIV and ADD since the test began. It is not reset between runs, so later expectations
  // are running totals; ODD is not counted.
  int calls_ = 0;
};

// Checks that recording a failure does not alter what the caller catches: the original exception
// type and text come out of Run(), and the located message is found only in the graph's record.
TEST_F(FailureTest, RunThrowsAsBeforeAndTheGraphSaysWhere) {
  g_->SetParam("b", 0.0);
  auto div = g_->Op("DIV", 1.0, g_->Param("b"));
  SetLabel(div, "AL12");
  g_->SetOutput(g_->Op("ADD", div, 1.0));
  EXPECT_FALSE(g_->LastFailure().has_value());
  EXPECT_THROW_MSG(g_->Run(), std::domain_error, "division by zero");
  const std::optional<FailedNode> failed = g_->LastFailure();
  ASSERT_TRUE(failed.has_value());
  EXPECT_EQ(failed->node, div);
  EXPECT_EQ(failed->failure.operation, "DIV");
  EXPECT_EQ(failed->failure.label, "AL12");
  EXPECT_EQ(failed->failure.graph, "sheet_vorl");
  EXPECT_EQ(failed->failure.message,
            "operation \"DIV\" [AL12] of graph sheet_vorl: division by zero");
  EXPECT_THROW_MSG(std::rethrow_exception(failed->failure.exception),
                   std::domain_error, "division by zero");
  // ADD reads the failed node but gets no entry of its own.
  EXPECT_EQ(g_->Failures().size(), 1u);

  // The next run starts with no failure.
  g_->SetParam("b", 2.0);
  // 1 / 2 + 1 = 1.5.
  EXPECT_EQ(g_->Run()[0].Get<double>(), 1.5);
  EXPECT_FALSE(g_->LastFailure().has_value());
  EXPECT_TRUE(g_->Failures().empty());
}

// The first run succeeds so that the second starts with a cached value of div; changing b must
// make it recompute, fail and be recorded.
TEST_F(FailureTest, AnIncrementalRunSaysWhereToo) {
  g_->SetIncremental(true);
  g_->SetParam("b", 1.0);
  auto div = g_->Op("DIV", 1.0, g_->Param("b"));
  g_->SetOutput(div);
  EXPECT_EQ(g_->Run()[0].Get<double>(), 1.0);
  g_->SetParam("b", 0.0);
  EXPECT_THROW_MSG(g_->Run(), std::domain_error, "division by zero");
  ASSERT_TRUE(g_->LastFailure().has_value());
  EXPECT_EQ(g_->LastFailure()->node, div);
}

TEST_F(FailureTest, LastFailureIsTheLastOfThemAndDyingNodesLeaveTheLog) {
  auto first = g_->Op("DIV", 1.0, 0.0);
  auto second = g_->Op("DIV", 2.0, 0.0);
  SetLabel(second, "B2");
  {
    // The list lives in its own block because it shares ownership of both nodes. If it lasted to
    // the end of the test, the nodes could not expire below.
    const std::vector<std::shared_ptr<Operation>> list = {first, second};
    g_->Run(list, KeepGoing());
  }
  ASSERT_EQ(g_->Failures().size(), 2u);
  EXPECT_EQ(g_->Failures()[0].node, first);
  EXPECT_EQ(g_->LastFailure()->node, second);
  EXPECT_EQ(g_->LastFailure()->failure.label, "B2");
  // Nodes that die are forgotten: what is left never names a dead node.
  g_->Clear();
  first.reset();
  std::weak_ptr<Operation> gone = second;
  second.reset();
  ASSERT_TRUE(gone.expired());
  EXPECT_TRUE(g_->Failures().empty());
  EXPECT_FALSE(g_->LastFailure().has_value());
}

TEST_F(FailureTest, ANodeThatDiesLeavesTheOthersInOrder) {
  // Nodes the graph does not hold (built through its registry), so that
  // they die when dropped.
  const auto make = [this](const char* label) {
    // Both arguments are constants, 1 and 0, so every node made here fails when it is run.
    auto [node, err] = reg_.Get("DIV", *g_, {Value(1.0), Value(0.0)});
    EXPECT_FALSE(err);
    SetLabel(node, label);
    return node;
  };
  // Built with Op(), so the graph holds this one. Placed second in the run, it shows that the log
  // follows run order whichever way a node was made.
  auto held = g_->Op("DIV", 3.0, 0.0);
  SetLabel(held, "A1");
  std::shared_ptr<Operation> early = make("E1");
  std::shared_ptr<Operation> middle = make("B1");
  std::shared_ptr<Operation> last = make("C1");
  g_->Run(std::vector<std::shared_ptr<Operation>>{early, held, middle, last},
          KeepGoing());
  // Reads the log afresh on each call. The copied entries go away with the loop, so the helper
  // keeps no node alive between the resets.
  const auto labels = [this] {
    std::string out;
    for (const FailedNode& f : g_->Failures()) out += f.failure.label + " ";
    return out;
  };
  EXPECT_EQ(labels(), "E1 A1 B1 C1 ");
  EXPECT_EQ(g_->LastFailure()->failure.label, "C1");
  EXPECT_EQ(g_->LastFailure()->node, nullptr);  // not among Nodes()
  last.reset();
  EXPECT_EQ(labels(), "E1 A1 B1 ");
  // With the newest entry gone, the one before it becomes the last failure.
  EXPECT_EQ(g_->LastFailure()->failure.label, "B1");
  middle.reset();
  EXPECT_EQ(labels(), "E1 A1 ");
  EXPECT_EQ(g_->LastFailure()->node, held);
  // The next run's failures are its own: a node of an earlier run's that
  // dies now leaves them as they are.
  std::shared_ptr<Operation> next = make("D1");
  g_->Run(std::vector<std::shared_ptr<Operation>>{next, held}, KeepGoing());
  EXPECT_EQ(labels(), "D1 A1 ");
  early.reset();
  EXPECT_EQ(labels(), "D1 A1 ");
  next.reset();
  EXPECT_EQ(labels(), "A1 ");
  EXPECT_EQ(g_->LastFailure()->node, held);
}

// The int must reach the caller as an int, and the message falls back to a fixed text because
// there is no what() to quote.
TEST_F(FailureTest, AnExceptionOfNoStandardTypeIsKeptToo) {
  auto odd = g_->Op("ODD", 1.0);
  try {
    g_->Run(odd);
    ADD_FAILURE() << "no exception";
  } catch (int thrown) {
    EXPECT_EQ(thrown, 42);
  }
  ASSERT_TRUE(g_->LastFailure().has_value());
  EXPECT_EQ(g_->LastFailure()->failure.message,
            "operation \"ODD\" of graph sheet_vorl: unknown exception");
}

// The message already names the operation and graph, so prefixing it again would repeat them. The
// same text must appear whether the run throws or keeps going.
TEST_F(FailureTest, ATypeErrorKeepsItsOwnMessage) {
  auto div = g_->Op("DIV", std::string("x"), 1.0);
  EXPECT_THROW(g_->Run(div), TypeMismatchError);
  ASSERT_TRUE(g_->LastFailure().has_value());
  EXPECT_EQ(g_->LastFailure()->failure.message,
            "operation \"DIV\" of graph sheet_vorl: argument 0 of "
            "func(float64, float64) float64: expected float64, got string");
  const std::vector<std::shared_ptr<Operation>> list = {div};
  const std::vector<Value> kept = g_->Run(list, KeepGoing());
  const Failure* held = kept[0].TryGet<Failure>();
  ASSERT_NE(held, nullptr);
  EXPECT_EQ(held->message, g_->LastFailure()->failure.message);
}

TEST_F(FailureTest, KeepGoingHoldsTheErrorInTheNodeAndItsDependants) {
  g_->SetParam("b", 0.0);
  auto div = g_->Op("DIV", 1.0, g_->Param("b"));
  SetLabel(div, "AL12");
  auto after = g_->Op("ADD", div, 1.0);
  auto after_after = g_->Op("ADD", after, after);
  auto other = g_->Op("ADD", 2.0, 3.0);
  // The dependant comes first and div last, so results must follow the order of the list and not
  // the order of evaluation: values[0] is after_after, values[2] is div.
  const std::vector<std::shared_ptr<Operation>> list = {after_after, other,
                                                        div};
  const std::vector<Value> values = g_->Run(list, KeepGoing());
  EXPECT_EQ(calls_, 2);  // div and other: the dependants are not called
  const std::string message =
      "operation \"DIV\" [AL12] of graph sheet_vorl: division by zero";
  ASSERT_TRUE(values[0].Is<Failure>());
  EXPECT_EQ(values[0].String(), message);
  EXPECT_EQ(values[2].String(), message);
  EXPECT_EQ(values[1].Get<double>(), 5.0);
  // The node and its dependants hold the one Failure.
  EXPECT_EQ(values[0].TryGet<Failure>(), ValueOf(*after).TryGet<Failure>());
  EXPECT_EQ(values[2].TryGet<Failure>(), ValueOf(*div).TryGet<Failure>());
  const std::vector<FailedNode> failures = g_->Failures();
  ASSERT_EQ(failures.size(), 1u);
  EXPECT_EQ(failures[0].node, div);
  EXPECT_EQ(failures[0].failure.message, message);

  // Without keep_going the run throws as it always did.
  EXPECT_THROW_MSG(g_->Run(after_after), std::domain_error, "division by zero");
}

TEST_F(FailureTest, IncrementalFailedNodesRecomputeOnceTheirInputsChange) {
  g_->SetIncremental(true);
  g_->SetParam("b", 0.0);
  g_->SetParam("c", 1.0);
  auto div = g_->Op("DIV", 1.0, g_->Param("b"));
  auto after = g_->Op("ADD", div, g_->Param("c"));
  auto other = g_->Op("ADD", g_->Param("c"), 3.0);
  g_->SetOutput(g_->Op("ADD", after, other));
  // Covers three nodes and leaves out the sum set as output, so ADD calls for that sum do not
  // enter the counts below.
  PreparedRun all = g_->Prepare({after, other, div});
  auto run = [&] { return Value(all.Run(KeepGoing())).String(); };
  const std::string failed =
      "operation \"DIV\" of graph sheet_vorl: division by zero";
  // after fails through div, other is 1 + 3 = 4, and div fails itself. The two calls are div and
  // other.
  EXPECT_EQ(run(), "[" + failed + " 4 " + failed + "]");
  EXPECT_EQ(calls_, 2);
  // Nothing changed: nothing is called, the failure stays.
  EXPECT_EQ(run(), "[" + failed + " 4 " + failed + "]");
  EXPECT_EQ(calls_, 2);
  EXPECT_EQ(g_->Failures().size(), 0u);  // none threw in this run
  // Another input of a dependant changed: it still holds the failure.
  g_->SetParam("c", 2.0);
  EXPECT_EQ(run(), "[" + failed + " 5 " + failed + "]");
  EXPECT_EQ(calls_, 3);  // other only
  // The failing node's input changed: it and its dependant recompute.
  g_->SetParam("b", 4.0);
  // div is 1 / 4 = 0.25 and after is 0.25 + 2 = 2.25, two calls more; other keeps its 5 uncalled.
  EXPECT_EQ(run(), "[2.25 5 0.25]");
  EXPECT_EQ(calls_, 5);
  // And fail again.
  g_->SetParam("b", 0.0);
  EXPECT_EQ(run(), "[" + failed + " 5 " + failed + "]");
  // One more call, for div. Its dependant takes over the failure without being called.
  EXPECT_EQ(calls_, 6);
  // A run that does not keep going throws, also where nothing changed.
  EXPECT_THROW_MSG(all.Run(), std::domain_error, "division by zero");
  EXPECT_THROW_MSG(g_->Run(), std::domain_error, "division by zero");
  g_->SetParam("b", 1.0);
  // div is 1 / 1 = 1, after is 1 + 2 = 3, and other is still 2 + 3 = 5.
  EXPECT_EQ(g_->Run()[0].Get<double>(), 3.0 + 5.0);
}

// The stop is requested before the run starts, so keep_going must not turn the cancellation into a
// held failure, and no function may be called.
TEST_F(FailureTest, KeepGoingStillStopsWhenAsked) {
  auto div = g_->Op("DIV", 1.0, 0.0);
  std::stop_source stop;
  stop.request_stop();
  RunOptions options = KeepGoing();
  options.stop = stop.get_token();
  const std::vector<std::shared_ptr<Operation>> list = {div};
  EXPECT_THROW(g_->Run(list, options), Cancelled);
  EXPECT_EQ(calls_, 0);
}

// ---- Against a model of which nodes fail -----------------------------------

using fixtures::FailureModel;

TEST(KeepGoing, MatchesAModelOfWhichNodesFail) {
  for (std::uint32_t seed = 1; seed <= 300; ++seed) {
    SCOPED_TRACE(::testing::Message() << "seed " << seed);
    const FailureModel model(seed);
    Registry reg;
    std::vector<std::int64_t> calls;
    reg.Register("f",
                 [&calls](std::int64_t id, std::span<const std::int64_t> xs) {
                   // Logged before the model's function runs, so a call that throws is in the list
                   // too.
                   calls.push_back(id);
                   return FailureModel::Function(id, xs);
                 });
    std::shared_ptr<Vorl> g = model.Build(reg);
    const FailureModel::Expected expected = model.Evaluate();
    // Both ways of running use the same graph and must give the same result, so the second round
    // also shows that failures held from the first do not stop its nodes from being called again.
    for (const bool prepared_run : {false, true}) {
      SCOPED_TRACE(prepared_run ? "prepared" : "Run(ops)");
      calls.clear();
      PreparedRun prepared = g->Prepare(g->Nodes());
      const std::vector<Value> values = prepared_run
                                            ? prepared.Run(KeepGoing())
                                            : g->Run(g->Nodes(), KeepGoing());
      ASSERT_EQ(values.size(), expected.held.size());
      EXPECT_EQ(FailureModel::Held(values), expected.held);
      // Compares the order of the calls as well as which nodes were called.
      EXPECT_EQ(calls, expected.calls);
      std::vector<std::int64_t> threw;
      for (const FailedNode& f : g->Failures()) {
        ASSERT_NE(f.node, nullptr);
        const auto& node = static_cast<const opHandler&>(*f.node);
        // Input 0 is the id passed to the function as its first argument, which ties a recorded
        // node to the model's numbering.
        threw.push_back(node.inputs()[0].Get<std::int64_t>());
      }
      EXPECT_EQ(threw, expected.threw);
    }
  }
}

// An incremental graph run with keep_going after changes holds what a run
// from scratch holds; it calls only nodes the model calls (never one that
// reads a failure), and each node that threw in the run is one the model
// says fails.
TEST(KeepGoing, IncrementalRunsMatchTheModelAfterChanges) {
  for (std::uint32_t seed = 1; seed <= 200; ++seed) {
    SCOPED_TRACE(::testing::Message() << "seed " << seed);
    FailureModel model(seed);
    Registry reg;
    std::vector<std::int64_t> calls;
    reg.Register("f",
                 [&calls](std::int64_t id, std::span<const std::int64_t> xs) {
                   calls.push_back(id);
                   return FailureModel::Function(id, xs);
                 });
    std::shared_ptr<Vorl> g = model.Build(reg, true);
    for (int step = 0; step < 8; ++step) {
      SCOPED_TRACE(step);
      // Step 0 runs the graph as built. Each later step applies the model's change to the graph as
      // well, which keeps the two in step.
      if (step > 0) {
        const auto [name, value] = model.Change();
        g->SetParam(name, value);
      }
      calls.clear();
      const std::vector<Value> values = g->Run(g->Nodes(), KeepGoing());
      const FailureModel::Expected expected = model.Evaluate();
      EXPECT_EQ(FailureModel::Held(values), expected.held);
      for (const std::int64_t id : calls) {
        // Tests membership, not equality: an incremental run may leave out calls whose inputs did
        // not change, while the model lists those of a full evaluation.
        EXPECT_NE(std::find(expected.calls.begin(), expected.calls.end(), id),
                  expected.calls.end())
            << "called " << id;
      }
      for (const FailedNode& f : g->Failures()) {
        const auto id = static_cast<const opHandler&>(*f.node)
                            .inputs()[0]
                            .Get<std::int64_t>();
        // Membership again, since a node still holding an earlier failure does not throw anew and
        // is then missing from this run's log.
        EXPECT_NE(std::find(expected.threw.begin(), expected.threw.end(), id),
                  expected.threw.end())
            << "threw " << id;
      }
    }
  }
}

}  // namespace
}  // namespace vorl
