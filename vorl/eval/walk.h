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
// run the steps themselves (the parallel runner).
//
// Another scheduler that runs steps itself keeps to three rules: call
// BeginEvaluation on every clock of the plan before reading any mark, keep
// the clocks' `open` count raised for the duration of its run (so that no
// plan runs unchecked on those clocks meanwhile), and compute through
// EvalAccess::Compute.

#ifndef VORL_EVAL_WALK_H_
#define VORL_EVAL_WALK_H_

#include <cstdint>
#include <span>
#include <vector>

#include "vorl/eval/plan.h"
#include "vorl/export.h"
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

// Finds what a checked walk of `plan` would compute now, without calling
// anything: writes each step's state to `state` (plan.steps.size()
// elements) and appends the needed steps to `needed`, in post-order.
// Returns false when the walk cannot be foreseen so: it would meet a leaf
// that evaluates itself (a caller's own operation, a graph without a
// target), a node read again stale that it does not compute (below a current
// node), or a graph whose target changed; the caller then runs the plan with
// RunPlan, which does exactly what Run does. Throws the cycle UsageError the
// walk would report when it meets a cycle before any of those: a node or
// graph reached again on its own path or on that of an evaluation under way.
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
