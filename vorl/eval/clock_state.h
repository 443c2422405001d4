// vorl/eval/clock_state.h - what evaluation keeps for a run clock beyond the
// run number.
//
// A RunClock (vorl/operation.h) carries what every node reads (the run
// number, the last stamp, the graph's name) and one ClockState for the rest:
// the evaluations under way on the clock, the plans of its graph, the
// scratch stacks of the depth-first evaluator, and the flags of tests and of
// the plan compiler.

#ifndef VORL_EVAL_CLOCK_STATE_H_
#define VORL_EVAL_CLOCK_STATE_H_

#include <cstddef>
#include <memory>

#include "vorl/eval/eval_access.h"
#include "vorl/eval/failures.h"
#include "vorl/eval/graph_changes.h"
#include "vorl/eval/hooks.h"
#include "vorl/eval/node_ids.h"
#include "vorl/eval/plan_cache.h"
#include "vorl/eval/scratch.h"
#include "vorl/export.h"
#include "vorl/operation.h"

namespace vorl::internal {

class SerialWalk;
class IncrementalState;

class ClockState {
 public:
  // Evaluations under way that may reach nodes of this clock. While it is
  // not zero no plan runs unchecked here.
  int open = 0;
  // Unchecked plan walks on this clock, innermost first (vorl/eval/walk.h):
  // told to switch to checked mode when another evaluation starts here.
  SerialWalk* unchecked = nullptr;
  // A push of an incremental run is under way (vorl/eval/incremental.h):
  // an evaluation that starts here settles it first.
  bool pushing = false;
  // Tests: evaluate with the reference (SetUseReference, vorl/eval/testing.h).
  bool use_reference = false;
  // Tests: incremental runs use the reference engine.
  bool incremental_reference = false;
  bool planning = false;  // visited by the plan being built
  // Nodes made on this clock so far: how large a plan of its graph may be.
  std::size_t nodes_made = 0;
  EvalScratch scratch;
  PlanCache plans;
  // What an incremental graph keeps between runs; null unless the clock's
  // graph runs incrementally.
  // Shared with the run under way, which may outlive incremental mode.
  std::shared_ptr<IncrementalState> incremental;
  // The graph's observers and the stop token of its run (RunClock::hooks_
  // points here while they are not empty).
  RunHooks hooks;
  // The nodes whose functions threw since the graph's run started.
  FailureLog failures;
  // The numbers observers tell the clock's nodes apart by, while they live.
  NodeIds ids;
  // What the nodes calling the clock's graph compare between runs
  // (vorl/eval/graph_changes.h); shared with the graphs watching it.
  std::shared_ptr<GraphChanges> changes = std::make_shared<GraphChanges>();
};

// Returns the state of `clock`.
inline ClockState& StateOf(RunClock& clock) noexcept {
  return EvalAccess::State(clock);
}

// Tells unchecked plan walks on `clock` that an evaluation starts there:
// they mark their open paths and continue checked; a push under way there
// is settled (SettlePush). Every evaluator calls it
// before it looks at whether a node of `clock` is being evaluated.
VORL_EXPORT void SwitchToChecked(ClockState& clock) noexcept;
inline void BeginEvaluation(RunClock& clock) noexcept {
  ClockState& state = StateOf(clock);
  if (state.unchecked != nullptr || state.pushing) SwitchToChecked(state);
}

}  // namespace vorl::internal

#endif  // VORL_EVAL_CLOCK_STATE_H_
