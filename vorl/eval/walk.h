// vorl/eval/walk.h - the serial walks of a plan, and the walk that finds
// what a run needs without calling anything.
//
// Executing a plan (`RunPlan`) has two modes.
// - Checked: every event is executed as the depth-first evaluator would at
//   that moment. kEnter returns a current node's cache and skips its region
//   (so nothing below a current node is visited, whatever graph it belongs
//   to), reports a node that is being evaluated as a cycle, and marks the
//   node as being evaluated; kCheck reads a current node's cache and
//   otherwise evaluates the node with the reference evaluator, exactly as
//   the depth-first evaluator would descend into it there. This is the
//   evaluation the reference evaluator performs, step for step.
// - Unchecked, chosen at the start when the plan has one clock and no graph
//   events, when no node of that clock was stamped in its current run (so
//   none is current) and when no other evaluation on that clock is under
//   way: kEnter events are passed over, because every check would find a
//   stale node that is not being evaluated. Such an execution marks nothing
//   as being evaluated; it registers with its clock instead, and any
//   evaluation that starts on that clock while it is under way (a function
//   that runs or processes something) first makes it mark its open path
//   and switch to checked mode for the rest of the walk. So a re-entrant
//   function sees the same marks and caches as with the depth-first
//   evaluator.
//
//
// How the needed set of a run is found: it is what a checked walk visits.
// `FindNeeded` computes it without calling anything, for schedulers that
// run the steps themselves (the parallel runner, the ranks of mpi::Run),
// each telling it what counts as current. Such a scheduler holds the plan
// for its run (PlanHold, vorl/eval/plan_hold.h) before it reads any mark.

#ifndef VORL_EVAL_WALK_H_
#define VORL_EVAL_WALK_H_

#include <algorithm>
#include <cstdint>
#include <span>
#include <vector>

#include "vorl/eval/errors.h"
#include "vorl/eval/eval_access.h"
#include "vorl/eval/graph_state.h"
#include "vorl/eval/plan.h"
#include "vorl/export.h"
#include "vorl/internal/operation_access.h"
#include "vorl/value.h"

namespace vorl::internal {

// Runs `plan` on the caller's thread: evaluates its roots in order and
// writes root k's value to outputs[k] (nothing for a nullptr root).
// `outputs` has plan.num_outputs elements, all empty. Exceptions of
// functions reach the caller unchanged (`outputs` then holds the values of
// the roots evaluated before); nodes computed before keep their values, the
// failed node holds no cache.
VORL_EXPORT void RunPlan(const Plan& plan, std::span<Value> outputs);

// What FindNeeded says of each step.
enum class StepState : std::uint8_t {
  kSkipped,  // not visited: below a current node
  kCurrent,  // visited and current: its cache is its value
  kNeeded,   // to compute in this run
};

// What FindNeeded takes as current: the nodes' own marks in this process,
// read as the walk goes. A node or graph being evaluated meanwhile is a
// cycle, and a node read again is looked at again where it is read (the
// scheduler reads its marks then, as the serial walk would).
//
// A test of another kind has `static constexpr bool kOwnMarks = false` and
// an operator() of the same shape: what it says is fixed for the run (the
// ranks of mpi::Run agree on it), the marks of evaluations under way are
// the scheduler's to check before (they differ from process to process),
// and a node read again where it is current is kCurrent from the start.
struct OwnMarks {
  static constexpr bool kOwnMarks = true;
  const Plan& plan;
  // Returns whether step `t`'s node is current.
  bool operator()(PlanIndex t) const noexcept {
    return EvalAccess::IsCurrent(*plan.steps[t].node);
  }
};

// Finds what a checked walk of `plan` would compute now, without calling
// anything, `current` telling which steps are current (OwnMarks, or another
// test of that shape): writes each step's state to `state`
// (plan.steps.size() elements) and appends the needed steps to `needed`, in
// post-order. Returns false when the walk cannot be foreseen so: it would
// meet a leaf that evaluates itself (a caller's own operation, a graph
// without a target), a node read again stale that it does not compute (below
// a current node; its step is written to `*stale_read` when not null), or a
// graph whose target changed; the caller then runs the plan with RunPlan,
// which does exactly what Run does. Throws the cycle UsageError the walk
// would report when it meets a cycle before any of those: a node or graph
// reached again on its own path or, by its own marks, on that of an
// evaluation under way.
template <class Current>
bool FindNeeded(const Plan& plan, const Current& current,
                std::span<StepState> state, std::vector<PlanIndex>& needed,
                PlanIndex* stale_read = nullptr) {
  std::fill(state.begin(), state.end(), StepState::kSkipped);
  const auto num_events = static_cast<PlanIndex>(plan.events.size());
  for (PlanIndex pc = 0; pc < num_events; ++pc) {
    const PlanIndex event = plan.events[pc];
    const PlanIndex index = EventIndex(event);
    switch (EventOp(event)) {
      case PlanEvent::kEnter: {
        const PlanStep& s = plan.steps[index];
        if (current(index)) {
          state[index] = StepState::kCurrent;
          pc = s.compute_event;  // nothing below a current node is visited
        } else if constexpr (Current::kOwnMarks) {
          if (EvalAccess::IsEvaluating(*s.node)) ThrowNodeCycle(*s.node);
        }
        break;
      }
      case PlanEvent::kCompute:
      case PlanEvent::kComputeConst:
        state[index] = StepState::kNeeded;
        needed.push_back(index);
        break;
      case PlanEvent::kCheck: {
        const PlanInput& in = plan.inputs[index];
        if (current(in.step)) {
          if constexpr (!Current::kOwnMarks) {
            // Read again where it was not reached first (below a current
            // node): its value is what is read.
            if (state[in.step] == StepState::kSkipped) {
              state[in.step] = StepState::kCurrent;
            }
          }
        } else if (state[in.step] != StepState::kNeeded) {
          if (stale_read != nullptr) *stale_read = in.step;
          return false;
        }
        break;
      }
      case PlanEvent::kLeaf: {
        const PlanInput& in = plan.inputs[index];
        if (!in.on_path) return false;
        // What evaluating it reports.
        if (OperationAccess::Kind(*in.op) == OpKind::kGraph) {
          ThrowCycle(StateOf(*in.op).clock.GraphName());
        }
        ThrowNodeCycle(*in.op);
      }
      case PlanEvent::kGraphEnter: {
        const PlanGraph& g = plan.graphs[index];
        if (g.graph->target_version != g.version) return false;
        if constexpr (Current::kOwnMarks) {
          if (g.graph->processing) ThrowCycle(g.graph->clock.GraphName());
        }
        break;
      }
      case PlanEvent::kGraphExit:
        break;
    }
  }
  return true;
}

// FindNeeded by the nodes' own marks (OwnMarks).
VORL_EXPORT bool FindNeeded(const Plan& plan, std::span<StepState> state,
                            std::vector<PlanIndex>& needed);

// Returns whether FindNeeded, called now, would find every step of `plan`
// needed and return true, which this tells without reading the nodes: the
// plan reaches no leaf and no other graph, and on its clock no evaluation
// is under way, no node was computed in this run yet and no value of an
// earlier run counts as current.
VORL_EXPORT bool AllNeeded(const Plan& plan) noexcept;

}  // namespace vorl::internal

#endif  // VORL_EVAL_WALK_H_
