// vorl/eval/run.h - the run shell: what every way of running a graph has in
// common.
//
// Run(), Run(ops), Process(), Vorl::Call, RunParallel and a node processed
// directly all come through here. The shell advances the run number,
// chooses the target (the output, else the last node; "Empty operation"
// when there is none), guards against a graph reaching itself and against
// runs that must not overlap, takes the plan from the graph's one plan
// cache, and hands it to a scheduler: the serial one (the plan's walk on
// the caller's thread) or another, such as the parallel runner's.

#ifndef VORL_EVAL_RUN_H_
#define VORL_EVAL_RUN_H_

#include <memory>
#include <span>
#include <stop_token>
#include <string>
#include <vector>

#include "vorl/eval/graph_state.h"
#include "vorl/eval/plan_cache.h"
#include "vorl/export.h"
#include "vorl/operation.h"
#include "vorl/value.h"

namespace vorl::internal {

// Carries out a plan. The serial scheduler is nullptr: RunPlan.
class VORL_EXPORT Scheduler {
 public:
  // Evaluates the roots of `entry`'s plan, writing root k's value to
  // outputs[k] (plan.num_outputs of them, all empty), with the results,
  // calls, caches and errors of RunPlan. The run number has been advanced.
  virtual void Execute(PlanEntry& entry, std::span<Value> outputs) = 0;

 protected:
  ~Scheduler() = default;
};

// How a run goes.
struct RunRequest {
  Scheduler* scheduler = nullptr;  // nullptr: the serial walk
  // No other exclusive run of the graph may overlap this one (RunParallel):
  // a second one throws UsageError("Graph NAME is already running in
  // parallel").
  bool exclusive = false;
  // The run's stop token (vorl/run_control.h), or null.
  const std::stop_token* stop = nullptr;
  // The scheduler of the graph calls the run makes, and of the calls those
  // make in turn (nullptr: the serial walk), so that a call's inside runs
  // the way the run around it does.
  Scheduler* calls = nullptr;
  // The run keeps going past failing nodes of the graph
  // (vorl/eval/failures.h).
  bool keep_going = false;
  // The scheduler alone tells whether the target is current, so it gets the
  // target's plan even when this process finds the target current: the
  // ranks of mpi::Run each hold the values of their own nodes only, and
  // must all take the same way.
  bool scheduler_decides_current = false;
};

// Runs `graph`: advances its run number once and returns its target's
// value as a one-element list when `ops` is empty (Run()), else one value
// per operation, in order (Run(ops)).
VORL_EXPORT std::vector<Value> RunGraph(
    GraphState& graph, std::span<const std::shared_ptr<Operation>> ops,
    const RunRequest& request = {});

// A list of operations of one graph planned once (Vorl::Prepare): the
// operations, held; the entry of their plan, kept here rather than in the
// graph's plan cache; and whether the last run of it returned normally.
struct PreparedPlan {
  std::vector<std::shared_ptr<Operation>> roots;
  PlanEntry entry;
  bool complete = false;
};

// Runs `graph` as RunGraph(graph, prepared.roots, request) does, with the
// prepared plan (built again only once a graph it went through changed its
// target), writing root k's value to results[k], one per root. In an
// incremental graph in which nothing changed since the prepared plan's last
// complete run, the results stay as they are: what the run costs does not
// grow with the length of the list.
VORL_EXPORT void RunPrepared(GraphState& graph, PreparedPlan& prepared,
                             std::vector<Value>& results,
                             const RunRequest& request = {});

// Evaluates the target of `graph` without advancing the run number
// (Vorl::Process).
VORL_EXPORT Value ProcessGraph(GraphState& graph);

// Evaluates the target of `graph` with `scheduler` (nullptr: the serial
// walk), the run number as it is; with `scheduler_decides`, a target found
// current here still goes to the scheduler
// (RunRequest::scheduler_decides_current).
Value ProcessTarget(GraphState& graph, Scheduler* scheduler,
                    bool scheduler_decides = false);

// Evaluates `node`, which is not current, processed directly (not as the
// target of a graph): with the plan it had when it was processed directly
// the time before, else with the reference evaluator (opHandler::Process).
Value ProcessNode(opHandler& node);

}  // namespace vorl::internal

#endif  // VORL_EVAL_RUN_H_
