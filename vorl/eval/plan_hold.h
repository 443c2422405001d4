// vorl/eval/plan_hold.h - what every scheduler of a plan keeps to while it
// runs the plan, in one guard.
//
// A plan's run, whoever carries it out (the serial walk, the parallel
// runner, the ranks of mpi::Run), holds the plan for the whole of the run:
//  - before it reads any mark, every clock of the plan is told that an
//    evaluation starts there (BeginEvaluation): an unchecked walk on it
//    marks its open path, a push under way on it is settled;
//  - every clock's `open` count is raised for the run, so that no plan runs
//    unchecked on those clocks meanwhile;
//  - with Graphs::kAll, every graph the plan goes through is `processing`
//    for the run, so that a function reaching one of them again reports a
//    cycle; with Graphs::kAsWalked the scheduler marks each one itself, as
//    its walk enters and leaves it (the serial walk), or none;
//  - all of it undone when the run ends, however it ends.
// A scheduler computes through Compute (vorl/eval/compute.h) while it holds
// the plan.

#ifndef VORL_EVAL_PLAN_HOLD_H_
#define VORL_EVAL_PLAN_HOLD_H_

#include "vorl/eval/clock_state.h"
#include "vorl/eval/graph_state.h"
#include "vorl/eval/plan.h"

namespace vorl::internal {

// Holds `plan` for one run of it, for the scope (see the top of the file).
class PlanHold {
 public:
  // Whether the hold marks the graphs the plan goes through as processing.
  enum class Graphs : bool { kAsWalked, kAll };

  // Begins the run: tells every clock that an evaluation starts, raises its
  // `open` count and, with Graphs::kAll, marks the plan's graphs. The plan
  // outlives the hold.
  // Inline: every run of a plan pays for it.
  explicit PlanHold(const Plan& plan,
                    Graphs graphs = Graphs::kAsWalked) noexcept
      : plan_(plan), graphs_(graphs) {
    for (RunClock* clock : plan.clocks) {
      BeginEvaluation(*clock);
      ClockState& state = StateOf(*clock);
      if (state.open != 0) alone_ = false;
      ++state.open;
    }
    if (graphs_ == Graphs::kAll) {
      for (const PlanGraph& g : plan.graphs) g.graph->processing = true;
    }
  }
  // Ends the run: lowers the counts and clears the marks it set.
  ~PlanHold() {
    for (RunClock* clock : plan_.clocks) --StateOf(*clock).open;
    if (graphs_ == Graphs::kAll) {
      for (const PlanGraph& g : plan_.graphs) g.graph->processing = false;
    }
  }
  PlanHold(const PlanHold&) = delete;
  PlanHold& operator=(const PlanHold&) = delete;

  // Returns whether no other evaluation was under way on any of the plan's
  // clocks when the hold began.
  bool Alone() const noexcept { return alone_; }

 private:
  const Plan& plan_;
  Graphs graphs_;
  bool alone_ = true;
};

}  // namespace vorl::internal

#endif  // VORL_EVAL_PLAN_HOLD_H_
