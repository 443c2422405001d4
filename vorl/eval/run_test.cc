/*
 * Checks what a run holds while it is under way and that all of it is given back at the end,
 * whether the run returns, throws or is refused. Most tests go through RunGraph with a scheduler
 * whose probe looks at the graph and thread state from inside the run; the others build a
 * RunContext directly, to choose the start and see the state between its steps. The shared state
 * is the graph's processing and exclusive flags, its run number, and this thread's innermost frame
 * and call scheduler.
 */
#include "vorl/eval/run.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <stdexcept>
#include <stop_token>
#include <string>
#include <vector>

#include "gtest_extra.h"
#include "vorl/eval/calls.h"
#include "vorl/eval/graph_state.h"
#include "vorl/eval/walk.h"
#include "vorl/run_control.h"
#include "vorl/vorl.h"

namespace vorl {
namespace {

using internal::GraphState;
using internal::RunContext;
using internal::RunRequest;

// A scheduler that runs the plan with the serial walk, after `probe` has
// looked at the run it was handed.
class ProbeScheduler final : public internal::Scheduler {
 public:
  void Execute(RunContext& run) override {
    // Counted before the probe, so a run whose probe throws still counts as executed.
    ++executed;
    // A failed ASSERT in a probe returns from the probe alone; the plan below still runs and fills
    // the outputs. Only an exception from the probe skips the walk.
    if (probe) probe(run);
    internal::RunPlan(*run.entry().plan, run.outputs());
  }

  std::function<void(RunContext&)> probe;
  int executed = 0;
};

// What a thread and a graph look like while no run of it is under way.
void ExpectNothingHeld(GraphState& graph) {
  // These fields outlive the run, so a leftover would spoil later ones: a set exclusive flag
  // refuses the next exclusive run, and innermost would point at a frame inside a destroyed
  // RunContext. Call this only when no RunContext is alive on this thread.
  EXPECT_FALSE(graph.processing);
  EXPECT_FALSE(graph.exclusive.load());
  EXPECT_EQ(internal::CallsOfThisThread().innermost, nullptr);
  EXPECT_EQ(internal::CallsOfThisThread().scheduler, nullptr);
  EXPECT_NO_THROW(internal::ThrowIfCalled(graph));
}

class RunContextTest : public ::testing::Test {
 protected:
  void SetUp() override {
    reg_.Register("add", [](std::int64_t a, std::int64_t b) { return a + b; });
    g_->SetRegistry(&reg_);
    // The target is (1 + 2) + 3, hence the "6" the tests expect.
    g_->SetOutput(g_->Op("add", g_->Op("add", std::int64_t{1}, 2), 3));
  }

  GraphState& state() { return internal::StateOf(*g_); }
  std::int64_t run_id() { return g_->Clock()->RunID(); }

  // Declared before the graph so that it is destroyed after it: the graph is given this registry's
  // address.
  Registry reg_;
  std::shared_ptr<Vorl> g_ = New("g");
};

TEST_F(RunContextTest, TheSchedulerIsHandedTheRunWithItsPlanAndRequest) {
  ProbeScheduler scheduler;
  ProbeScheduler calls;
  std::stop_source stop;
  // The request stores only the token's address, so the token is a named local that outlives the
  // run.
  const std::stop_token token = stop.get_token();
  RunRequest request;
  request.scheduler = &scheduler;
  request.exclusive = true;
  request.stop = &token;
  request.calls = &calls;
  scheduler.probe = [&](RunContext& run) {
    EXPECT_EQ(&run.graph(), &state());
    EXPECT_EQ(run.request().scheduler, &scheduler);
    EXPECT_EQ(run.request().stop, &token);
    ASSERT_NE(run.entry().plan, nullptr);
    ASSERT_EQ(run.entry().plan->roots.size(), 1u);
    EXPECT_EQ(run.entry().plan->roots[0], g_->Output().get());
    ASSERT_EQ(run.outputs().size(), 1u);
    EXPECT_TRUE(run.outputs()[0].IsEmpty());
    // What the run holds meanwhile.
    EXPECT_TRUE(state().processing);
    EXPECT_TRUE(state().exclusive.load());
    EXPECT_EQ(internal::CallsOfThisThread().scheduler, &calls);
    EXPECT_NE(internal::CallsOfThisThread().innermost, nullptr);
    EXPECT_THROW_MSG(internal::ThrowIfCalled(state()), UsageError,
                     "Cycle detected at operation g_vorl");
    // The refused run throws while taking its claim, before the run number advances and before any
    // scheduler is called. The outer run therefore keeps its claim, and below the number has moved
    // by one and the scheduler has executed once.
    EXPECT_THROW_MSG(internal::RunGraph(state(), {}, request), UsageError,
                     "Graph g_vorl is already running in parallel");
  };
  const std::int64_t before = run_id();
  const std::vector<Value> out = internal::RunGraph(state(), {}, request);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].String(), "6");
  EXPECT_EQ(scheduler.executed, 1);
  EXPECT_EQ(run_id(), before + 1);
  ExpectNothingHeld(state());
}

TEST_F(RunContextTest, ARunOfOperationsHandsTheirPlanAndOutputs) {
  ProbeScheduler scheduler;
  const std::shared_ptr<Operation> a = g_->Op("add", std::int64_t{10}, 1);
  const std::shared_ptr<Operation> b = g_->Op("add", a, std::int64_t{1});
  // The dependent operation is listed first although it is computed from the other, so the checks
  // show that roots and outputs follow the order of the request: b = 11 + 1 = 12, then a = 10 + 1
  // = 11.
  const std::shared_ptr<Operation> ops[] = {b, a};
  scheduler.probe = [&](RunContext& run) {
    ASSERT_EQ(run.entry().plan->roots.size(), 2u);
    EXPECT_EQ(run.entry().plan->roots[0], b.get());
    EXPECT_EQ(run.entry().plan->roots[1], a.get());
    EXPECT_EQ(run.outputs().size(), 2u);
    // Not a run of the target: the graph is not processing.
    EXPECT_FALSE(state().processing);
  };
  RunRequest request;
  request.scheduler = &scheduler;
  const std::vector<Value> out = internal::RunGraph(state(), ops, request);
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[0].String(), "12");
  EXPECT_EQ(out[1].String(), "11");
  ExpectNothingHeld(state());
}

TEST_F(RunContextTest, GivesEverythingBackWhenTheSchedulerThrows) {
  ProbeScheduler scheduler;
  ProbeScheduler calls;
  scheduler.probe = [](RunContext&) { throw std::runtime_error("boom"); };
  RunRequest request;
  request.scheduler = &scheduler;
  request.exclusive = true;
  request.calls = &calls;
  EXPECT_THROW_MSG(internal::RunGraph(state(), {}, request), std::runtime_error,
                   "boom");
  ExpectNothingHeld(state());
  // And the graph runs again.
  scheduler.probe = nullptr;
  // The request is still exclusive, so this run would be refused had the failed one kept its
  // claim.
  EXPECT_EQ(internal::RunGraph(state(), {}, request)[0].String(), "6");
}

TEST_F(RunContextTest, AStopRequestedBeforeTheRunRefusesItWithNothingTaken) {
  std::stop_source stop;
  stop.request_stop();
  const std::stop_token token = stop.get_token();
  ProbeScheduler scheduler;
  RunRequest request;
  request.scheduler = &scheduler;
  request.exclusive = true;
  request.stop = &token;
  const std::int64_t before = run_id();
  EXPECT_THROW_MSG(internal::RunGraph(state(), {}, request), Cancelled,
                   "Run of graph g_vorl was cancelled");
  // The stop is checked after the claim is taken but before the run number advances and the frame
  // is pushed. Unwinding the half-built RunContext releases the claim.
  EXPECT_EQ(run_id(), before);
  EXPECT_EQ(scheduler.executed, 0);
  ExpectNothingHeld(state());
}

TEST_F(RunContextTest, EachStartTakesWhatItsRunNeeds) {
  struct Case {
    const char* name;
    RunContext::Start start;
    bool advances;
    bool frame;  // the run is this thread's innermost
  };
  const Case cases[] = {
      {"run", RunContext::Start::kRun, true, true},
      {"process", RunContext::Start::kProcess, false, true},
      {"call", RunContext::Start::kCall, true, false},
  };
  ProbeScheduler calls;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Every start gets the same request, exclusive and with a call scheduler, so the checks show
    // that the process and call starts ignore both.
    RunRequest request;
    request.exclusive = true;
    request.calls = &calls;
    const std::int64_t before = run_id();
    {
      // The inner block ends the run before ExpectNothingHeld looks. For a call start no frame
      // appears, because the context leaves that to the caller and this test pushes none.
      RunContext run(state(), request, c.start);
      EXPECT_EQ(run_id(), before + (c.advances ? 1 : 0));
      EXPECT_EQ(internal::CallsOfThisThread().innermost != nullptr, c.frame);
      // Only a run claims the graph and sets the calls' scheduler.
      const bool is_run = c.start == RunContext::Start::kRun;
      EXPECT_EQ(state().exclusive.load(), is_run);
      EXPECT_EQ(internal::CallsOfThisThread().scheduler,
                is_run ? &calls : nullptr);
      EXPECT_FALSE(state().processing);
      EXPECT_EQ(run.RunTarget().String(), "6");
      EXPECT_TRUE(state().processing);  // until the run ends
    }
    ExpectNothingHeld(state());
  }
}

TEST_F(RunContextTest, ATargetRunTwiceInOneRunIsACycle) {
  RunContext run(state(), {}, RunContext::Start::kProcess);
  EXPECT_EQ(run.RunTarget().String(), "6");
  // Neither context claims the graph, so both can be built; what fails is the second RunTarget,
  // since the first context keeps the graph marked as processing until it is destroyed. The inner
  // one is destroyed first, which puts the outer frame back as innermost.
  RunContext inner(state(), {}, RunContext::Start::kProcess);
  EXPECT_THROW_MSG(inner.RunTarget(), UsageError,
                   "Cycle detected at operation g_vorl");
}

TEST(RunContext, AGraphWithoutATargetRecordsEmptyOperation) {
  auto g = New("empty");
  GraphState& state = internal::StateOf(*g);
  RunContext run(state, {}, RunContext::Start::kRun);
  EXPECT_TRUE(run.RunTarget().IsEmpty());
  EXPECT_EQ(g->Err.Message(), "Empty operation");
  // Checked while the run is still alive: without a target, RunTarget returns an empty value and
  // leaves the graph unmarked.
  EXPECT_FALSE(state.processing);
}

}  // namespace
}  // namespace vorl
