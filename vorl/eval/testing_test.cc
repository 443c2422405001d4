#include "vorl/eval/testing.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>

#include "vorl/vorl.h"

namespace vorl::internal {
namespace {

TEST(TestingDoors, TheReferenceEvaluatorBuildsNoPlan) {
  Registry registry;
  registry.Register("inc", [](std::int64_t x) { return x + 1; });
  auto g = New("g");
  g->SetRegistry(&registry);
  auto node = g->Op("inc", std::int64_t{1});
  for (int i = 0; i < 3; ++i) node = g->Op("inc", node);
  g->SetOutput(node);
  RunClock& clock = *g->Clock();

  // Run after run, the reference evaluator builds no plan; the plan's
  // evaluator builds one (once the target has come twice in a row) and
  // keeps it.
  SetUseReference(clock, true);
  const std::size_t before = PlanBuilds(clock);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(g->Run()[0].String(), "5");
  EXPECT_EQ(PlanBuilds(clock), before);

  SetUseReference(clock, false);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(g->Run()[0].String(), "5");
  EXPECT_EQ(PlanBuilds(clock), before + 1);
}

}  // namespace
}  // namespace vorl::internal
