#include "vorl/eval/plan_hold.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

#include "gtest_extra.h"
#include "vorl/eval/clock_state.h"
#include "vorl/eval/errors.h"
#include "vorl/eval/graph_state.h"
#include "vorl/eval/plan.h"
#include "vorl/eval/plan_cache.h"
#include "vorl/eval/walk.h"
#include "vorl/vorl.h"

namespace vorl {
namespace {

using internal::PlanHold;
using internal::PlanIndex;
using internal::StepState;

std::shared_ptr<const internal::Plan> PlanOf(
    const std::shared_ptr<Operation>& root) {
  Operation* raw = root.get();
  return internal::BuildPlan(std::span<Operation* const>(&raw, 1));
}

int OpenOn(Vorl& graph) { return internal::StateOf(*graph.Clock()).open; }

bool Processing(Vorl& graph) { return internal::StateOf(graph).processing; }

// Returns the index of the step of `plan` that computes `node`.
PlanIndex StepOf(const internal::Plan& plan, const Operation& node) {
  for (PlanIndex t = 0; t < plan.steps.size(); ++t) {
    if (plan.steps[t].node == &node) return t;
  }
  ADD_FAILURE() << "no step computes the node";
  return 0;
}

// A graph `g` whose target adds one to the target of graph `inner`: its
// plan has two clocks and goes through one graph.
struct TwoGraphs {
  TwoGraphs() {
    reg.Register("add", [](std::int64_t a, std::int64_t b) { return a + b; });
    g->SetRegistry(&reg);
    inner->SetRegistry(&reg);
    inner->SetOutput(inner->Op("add", std::int64_t{2}, std::int64_t{3}));
    g->SetOutput(
        g->Op("add", std::shared_ptr<Operation>(inner), std::int64_t{1}));
  }
  Registry reg;
  std::shared_ptr<Vorl> g = New("g");
  std::shared_ptr<Vorl> inner = New("inner");
};

TEST(PlanHold, RaisesOpenOnEveryClockForItsScope) {
  TwoGraphs w;
  const auto plan = PlanOf(w.g->Output());
  ASSERT_EQ(plan->clocks.size(), 2u);
  ASSERT_EQ(plan->graphs.size(), 1u);
  {
    const PlanHold hold(*plan);
    EXPECT_EQ(OpenOn(*w.g), 1);
    EXPECT_EQ(OpenOn(*w.inner), 1);
    EXPECT_TRUE(hold.Alone());
    // The walk marks the graphs itself.
    EXPECT_FALSE(Processing(*w.inner));
    {
      const PlanHold nested(*plan);
      EXPECT_EQ(OpenOn(*w.g), 2);
      EXPECT_EQ(OpenOn(*w.inner), 2);
      EXPECT_FALSE(nested.Alone());
    }
    EXPECT_EQ(OpenOn(*w.g), 1);
    EXPECT_EQ(OpenOn(*w.inner), 1);
  }
  EXPECT_EQ(OpenOn(*w.g), 0);
  EXPECT_EQ(OpenOn(*w.inner), 0);
}

TEST(PlanHold, AnotherEvaluationOnOneClockIsNotAlone) {
  // Only one of the plan's clocks has an evaluation under way.
  TwoGraphs w;
  const auto plan = PlanOf(w.g->Output());
  const auto inner_plan = PlanOf(w.inner->Output());
  const PlanHold inner_hold(*inner_plan);
  EXPECT_TRUE(inner_hold.Alone());
  const PlanHold hold(*plan);
  EXPECT_FALSE(hold.Alone());
}

TEST(PlanHold, MarksEveryGraphOfThePlanWhenAskedAndClearsItOnAThrow) {
  TwoGraphs w;
  const auto plan = PlanOf(w.g->Output());
  try {
    const PlanHold hold(*plan, PlanHold::Graphs::kAll);
    EXPECT_TRUE(Processing(*w.inner));
    EXPECT_FALSE(Processing(*w.g));  // the root's graph is the shell's
    EXPECT_EQ(OpenOn(*w.inner), 1);
    // A function reaching the graph meanwhile reports the cycle.
    EXPECT_THROW_MSG(w.inner->Process(), UsageError,
                     "Cycle detected at operation inner_vorl");
    throw std::runtime_error("out");
  } catch (const std::runtime_error&) {
  }
  EXPECT_FALSE(Processing(*w.inner));
  EXPECT_EQ(OpenOn(*w.g), 0);
  EXPECT_EQ(OpenOn(*w.inner), 0);
  // And the graph runs again.
  EXPECT_EQ(w.g->Run()[0].String(), "6");
}

TEST(PlanHold, MakesAnUncheckedWalkMarkItsPath) {
  // A function of a walk that runs unchecked takes hold of the walk's
  // plan: the walk marks its open path first, so the needed steps of the
  // plan meet the function's own node on it, as a cycle.
  Registry reg;
  std::shared_ptr<const internal::Plan> plan;
  bool probe = false;
  std::string seen;
  reg.Register("inc", [](std::int64_t x) { return x + 1; });
  reg.Register("probe", [&](std::int64_t x) {
    if (probe) {
      const PlanHold hold(*plan);
      std::vector<StepState> state(plan->steps.size());
      std::vector<PlanIndex> needed;
      try {
        internal::FindNeeded(*plan, state, needed);
      } catch (const UsageError& e) {
        seen = e.what();
      }
    }
    return x;
  });
  auto g = New("g");
  g->SetRegistry(&reg);
  g->SetOutput(g->Op("probe", g->Op("inc", std::int64_t{1})));
  plan = PlanOf(g->Output());
  ASSERT_TRUE(plan->may_run_unchecked);
  EXPECT_EQ(g->Run()[0].String(), "2");  // the reference evaluator's run
  probe = true;
  EXPECT_EQ(g->Run()[0].String(), "2");  // the plan's, unchecked
  EXPECT_EQ(seen, "Cycle detected at operation probe");
}

// What FindNeeded is told is current: the steps in `current`, fixed for the
// run, as the ranks of mpi::Run agree on them.
struct FixedCurrent {
  static constexpr bool kOwnMarks = false;
  std::vector<bool> current;
  bool operator()(PlanIndex t) const { return current[t]; }
};

// x is read below a and again by the target: target(a(x), x).
struct ReadAgain {
  ReadAgain() {
    reg.Register("f", [](std::int64_t x) { return x + 1; });
    reg.Register("add", [](std::int64_t a, std::int64_t b) { return a + b; });
    g->SetRegistry(&reg);
    x = g->Op("f", std::int64_t{1});
    a = g->Op("f", x);
    target = g->Op("add", a, x);
    plan = PlanOf(target);
  }
  Registry reg;
  std::shared_ptr<Vorl> g = New("g");
  std::shared_ptr<Operation> x, a, target;
  std::shared_ptr<const internal::Plan> plan;
};

TEST(FindNeeded, TakesWhatIsCurrentFromTheTestItIsGiven) {
  ReadAgain w;
  const internal::Plan& plan = *w.plan;
  const PlanIndex x = StepOf(plan, *w.x);
  const PlanIndex a = StepOf(plan, *w.a);
  const PlanIndex top = StepOf(plan, *w.target);
  struct Case {
    const char* name;
    std::vector<PlanIndex> current;
    bool foreseen;
    std::vector<PlanIndex> needed;
    StepState x, a, top;
  };
  const Case cases[] = {
      {"nothing current",
       {},
       true,
       {x, a, top},
       StepState::kNeeded,
       StepState::kNeeded,
       StepState::kNeeded},
      {"the target current",
       {top},
       true,
       {},
       StepState::kSkipped,
       StepState::kSkipped,
       StepState::kCurrent},
      // x is not reached below a, and is current where it is read again.
      {"a and x current",
       {a, x},
       true,
       {top},
       StepState::kCurrent,
       StepState::kCurrent,
       StepState::kNeeded},
      {"x current",
       {x},
       true,
       {a, top},
       StepState::kCurrent,
       StepState::kNeeded,
       StepState::kNeeded},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FixedCurrent test{std::vector<bool>(plan.steps.size(), false)};
    for (const PlanIndex t : c.current) test.current[t] = true;
    std::vector<StepState> state(plan.steps.size(), StepState::kNeeded);
    std::vector<PlanIndex> needed;
    PlanIndex stale = internal::kNoIndex;
    EXPECT_EQ(internal::FindNeeded(plan, test, state, needed, &stale),
              c.foreseen);
    EXPECT_EQ(stale, internal::kNoIndex);
    EXPECT_EQ(needed, c.needed);
    EXPECT_EQ(state[x], c.x);
    EXPECT_EQ(state[a], c.a);
    EXPECT_EQ(state[top], c.top);
  }
}

TEST(FindNeeded, SaysWhichNodeReadAgainStaleStopsIt) {
  // a is current, x is not: x is not reached below a, and is read again
  // stale where it is not computed.
  ReadAgain w;
  const internal::Plan& plan = *w.plan;
  FixedCurrent test{std::vector<bool>(plan.steps.size(), false)};
  test.current[StepOf(plan, *w.a)] = true;
  std::vector<StepState> state(plan.steps.size());
  std::vector<PlanIndex> needed;
  PlanIndex stale = internal::kNoIndex;
  EXPECT_FALSE(internal::FindNeeded(plan, test, state, needed, &stale));
  EXPECT_EQ(stale, StepOf(plan, *w.x));
}

TEST(FindNeeded, ByItsOwnMarksLooksAtANodeReadAgainWhereItIsRead) {
  // After a run every node is current: with the nodes' own marks, x read
  // again below the current target stays kSkipped (the scheduler reads it
  // where it reads it), where a fixed test says kCurrent.
  ReadAgain w;
  const internal::Plan& plan = *w.plan;
  Value out;
  internal::RunPlan(plan, std::span<Value>(&out, 1));
  ASSERT_EQ(out.String(), "5");
  std::vector<StepState> state(plan.steps.size());
  std::vector<PlanIndex> needed;
  EXPECT_TRUE(internal::FindNeeded(plan, state, needed));
  EXPECT_TRUE(needed.empty());
  EXPECT_EQ(state[StepOf(plan, *w.target)], StepState::kCurrent);
  EXPECT_EQ(state[StepOf(plan, *w.x)], StepState::kSkipped);
  // x current and read again below a current a.
  FixedCurrent test{std::vector<bool>(plan.steps.size(), false)};
  test.current[StepOf(plan, *w.a)] = true;
  test.current[StepOf(plan, *w.x)] = true;
  std::vector<StepState> fixed(plan.steps.size());
  EXPECT_TRUE(
      internal::FindNeeded(plan, internal::OwnMarks{plan}, fixed, needed));
  EXPECT_TRUE(internal::FindNeeded(plan, test, fixed, needed));
  EXPECT_EQ(fixed[StepOf(plan, *w.x)], StepState::kCurrent);
}

TEST(FindNeeded, LeavesTheMarksOfEvaluationsUnderWayToAFixedTest) {
  // With every graph of the plan marked as processing (mpi::Run's hold),
  // the nodes' own marks find the cycle; a fixed test, whose scheduler
  // checked the marks before, does not.
  TwoGraphs w;
  const auto plan = PlanOf(w.g->Output());
  const PlanHold hold(*plan, PlanHold::Graphs::kAll);
  std::vector<StepState> state(plan->steps.size());
  std::vector<PlanIndex> needed;
  EXPECT_THROW_MSG(internal::FindNeeded(*plan, state, needed), UsageError,
                   "Cycle detected at operation inner_vorl");
  needed.clear();
  const FixedCurrent none{std::vector<bool>(plan->steps.size(), false)};
  EXPECT_TRUE(internal::FindNeeded(*plan, none, state, needed));
  EXPECT_EQ(needed.size(), plan->steps.size());
}

TEST(PlanCache, RunnableIsTheEntrysPlanWhileNoGraphChanged) {
  TwoGraphs w;
  internal::PlanEntry entry;
  entry.plan = PlanOf(w.g->Output());
  EXPECT_EQ(internal::PlanCache::Runnable(entry), entry.plan);
  EXPECT_FALSE(entry.plan->IsStale());
}

TEST(PlanCache, RunnableBuildsAPlanOfItsOwnOnceAGraphChangedItsTarget) {
  TwoGraphs w;
  internal::PlanEntry entry;
  entry.plan = PlanOf(w.g->Output());
  w.inner->SetOutput(w.inner->Op("add", std::int64_t{10}, std::int64_t{20}));
  const std::shared_ptr<const internal::Plan> plan =
      internal::PlanCache::Runnable(entry);
  ASSERT_NE(plan, entry.plan);
  EXPECT_TRUE(entry.plan->IsStale());
  EXPECT_FALSE(plan->IsStale());
  ASSERT_EQ(plan->graphs.size(), 1u);
  EXPECT_EQ(plan->graphs[0].version,
            internal::StateOf(*w.inner).target_version);
  Value out;
  internal::RunPlan(*plan, std::span<Value>(&out, 1));
  EXPECT_EQ(out.String(), "31");
}

TEST(Errors, CycleMessageIsWhatThrowCycleThrows) {
  for (const char* name : {"g", "a\nb", ""}) {
    SCOPED_TRACE(name);
    const std::string message = internal::CycleMessage(name);
    EXPECT_THROW_MSG(internal::ThrowCycle(name), UsageError, message);
  }
  EXPECT_EQ(internal::CycleMessage("a\nb"),
            "Cycle detected at operation a\\x0ab");
}

}  // namespace
}  // namespace vorl
