// vorl/eval/plan_hold.cc - the guard of a plan's run (see
// vorl/eval/plan_hold.h).

#include "vorl/eval/plan_hold.h"

#include "vorl/eval/clock_state.h"
#include "vorl/eval/graph_state.h"

namespace vorl::internal {

PlanHold::PlanHold(const Plan& plan, Graphs graphs) noexcept
    : plan_(plan), graphs_(graphs) {
  for (RunClock* clock : plan.clocks) {
    BeginEvaluation(*clock);
    ClockState& state = StateOf(*clock);
    // Tested before this hold raises the count itself, or no hold with a clock would ever be
    // alone; one busy clock is enough.
    if (state.open != 0) alone_ = false;
    ++state.open;
  }
  if (graphs_ == Graphs::kAll) {
    for (const PlanGraph& g : plan.graphs) g.graph->processing = true;
  }
}

PlanHold::~PlanHold() {
  // Lowered by one, not zeroed, because holds nest: when an inner one ends, the count goes from 2
  // back to 1.
  for (RunClock* clock : plan_.clocks) --StateOf(*clock).open;
  if (graphs_ == Graphs::kAll) {
    for (const PlanGraph& g : plan_.graphs) g.graph->processing = false;
  }
}

}  // namespace vorl::internal
