// vorl/eval/incremental.h - incremental runs: a graph that recomputes only
// what changed since its last run (Vorl::SetIncremental).
//
// What a node keeps (opHandler): its run number (`run_id_`), the last run
// that computed or confirmed its value; the arguments of its last call
// (`last_args_`, for its inputs that are operations, and for a call of a
// registered graph that graph's version after them); and the flags
// kVolatile (recomputes every run), kInvalidated (recomputes at the next
// run), kCovered (a step of the tracked plan, below) and kDirty (the
// reference engine's mark, below).
//
// The rule, applied wherever a node is computed (ComputeIncremental in
// vorl/eval/compute.h, so by every evaluator): a node calls its function
// when it holds no value from incremental mode, is volatile, invalidated or
// a parameter node, calls a registered graph whose target or parameters
// changed since its last call, or when an argument is not the same value
// (ValueAccess::SameValue: the same object, or equal by operator== for a
// type compared by value, by their bits for floating values) as at its
// last call. Otherwise it keeps its value, confirmed at this run. A node
// that calls and gets the same value as the one it held keeps the old
// object: early cutoff.
//
// The push. An incremental graph tracks the plan of its last run whose
// steps are all its own nodes, with no leaf and no graph planned through.
// Once a run of that plan has completed, every step holds a value valid at
// the graph's current run, and the clock's floor (RunClock::floor_) says
// so: a node stamped at the floor or later counts as current while it is
// not volatile. A change between runs (a parameter set to another value,
// Invalidate, a registered graph changed under the steps that call it, and
// every volatile step) is recorded; the next run of the same plan marks the
// steps it touches and recomputes the marked steps in plan order (a heap of
// step indices: a step comes after its inputs), marking a step's readers
// only when its value changed, and stops when no mark is left. No walk from
// the target, no visit of a step that nothing marked.
//
// Every other run (another plan, a first run, a run after one that threw,
// after a node outside the tracked plan was computed, or past kMaxChanges)
// raises the floor to the run itself: nothing from before is current, and
// the plan's walk visits every node, confirming or recomputing it by the
// rule. While a push runs, the floor is the run too, so that anything a
// function evaluates meanwhile sees exactly what a plain graph would; such
// an evaluation on the graph's clock first settles the push (SettlePush:
// the steps it has passed are confirmed at the run) and the run goes on as
// a raised walk. A change made inside a running function takes effect in
// this run for the steps still ahead of the push, and at the next run for
// those it has passed, as a plain graph's walk would see it.
//
// RunParallel: on a push, threads are used only when the marked set is wide
// and its steps slow (the nanoseconds per call measured by the graph's
// earlier pushes); then the readers of the marks are marked kDirty, all
// the way down, and the parallel runner computes what they reach. The
// reference engine (SetIncrementalReference) always works so: kDirty down
// the readers of every change, then the plan's checked walk from the
// target. Tests compare the two.

#ifndef VORL_EVAL_INCREMENTAL_H_
#define VORL_EVAL_INCREMENTAL_H_

#include <atomic>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include "vorl/eval/plan.h"
#include "vorl/export.h"
#include "vorl/operation.h"
#include "vorl/value.h"

namespace vorl::internal {

class GraphChanges;

class ClockState;
struct GraphState;
struct PlanEntry;
class RunContext;
class Scheduler;

class IncrementalPush;

// What an incremental graph keeps between runs, held by its clock.
class IncrementalState {
 public:
  // The first run of incremental mode: values computed before it are
  // recomputed, their records of change being unknown.
  std::int64_t since = 0;
  // Set when a node not covered by the tracked plan was computed or
  // confirmed: the next run raises the floor.
  std::atomic<bool> untracked{false};
  // Every step of the tracked plan holds a value valid at the current run:
  // a run of it has completed since it was tracked.
  bool ready = false;
  std::int64_t valid_at = -1;  // the run those values are valid at

  // The tracked plan, its roots (kept alive, so that its steps are), and
  // what the push needs of it.
  std::shared_ptr<const Plan> tracked;
  std::vector<std::shared_ptr<Operation>> tracked_roots;
  // A parameter the tracked plan reads: its steps, and its entry in the
  // graph's table once a change found it (entries live until the table is
  // cleared, which forgets the tracked plan first).
  struct ParamSlot {
    std::vector<PlanIndex> steps;
    Value* entry = nullptr;
  };
  std::unordered_map<std::string, ParamSlot> param_steps;
  std::vector<PlanIndex> volatile_steps;
  std::vector<PlanIndex> call_steps;  // calls of registered graphs
  // The change records of the graphs those steps call, each once.
  std::vector<const GraphChanges*> callees;
  std::unordered_map<const opHandler*, PlanIndex> step_of;  // made on demand
  // The marked steps, one bit each: the changes since the last run, then
  // the push's work. `lowest` is at or below the lowest marked step.
  std::vector<std::uint64_t> marks;
  std::vector<std::uint64_t> summary;  // one bit per word of marks in use
  std::size_t marked = 0;
  PlanIndex lowest = kNoIndex;
  // Steps changed inside a push that it had passed: marked when it ends.
  std::vector<PlanIndex> deferred;
  // Marked parameter steps and the entry of the parameter they read, for
  // the push to read it without looking it up by name; unordered.
  struct ParamChange {
    PlanIndex step;
    const Value* entry;
  };
  std::vector<ParamChange> param_changes;
  // The steps the push under way has computed, one bit each (as `marks`),
  // and in a list, to clear them when it ends.
  std::vector<std::uint64_t> computed;
  std::vector<PlanIndex> computed_list;
  // The push under way, or null.
  IncrementalPush* under_way = nullptr;
  // Nanoseconds per call of the last timed push (RunParallel's); 0: none.
  double ns_per_call = 0;
};

// Turns incremental runs of `graph` on or off.
VORL_EXPORT void SetIncremental(GraphState& graph, bool on);

// Sets parameter `name` of `graph` to `value`. In an incremental graph a
// value that is the same as the one held (ValueAccess::SameValue) changes
// nothing, not even the object held; any other is recorded as a change.
// The caller holds whatever lock guards the parameters.
VORL_EXPORT void SetParameter(GraphState& graph, std::string name, Value value);

// Makes node `op` of `graph` recompute at the next run of an incremental
// graph. Throws UsageError when `op` is not a node of the graph.
VORL_EXPORT void Invalidate(GraphState& graph,
                            const std::shared_ptr<Operation>& op);

// Runs the plan of `run` (run.entry()) on its incremental graph (the run
// number advanced, or not for a graph's Process), writing root k's value to
// run.outputs()[k]: by the push when the plan is the tracked one, else by
// the plan's walk with the floor raised, on the caller's thread or with the
// request's scheduler (nullptr: the serial walk). The results, calls and
// errors of a plain graph's run. With
// RunRequest::scheduler_decides_current the plan always goes to the
// scheduler, the marks' reach marked kDirty.
void RunIncremental(RunContext& run);

// Starts a run of incremental `graph` that evaluates no plan (the
// reference evaluator, a caller's own operation as target): raises the
// floor. EndIncremental ends it: one that threw leaves the next to raise
// the floor too.
void BeginIncremental(GraphState& graph);
// Returns whether a run of `entry`'s plan in incremental `graph`, starting
// now, would find every root as the last run left it without visiting
// anything: the plan is the tracked one, its values are those of the last
// run, it reads no leaf and has no volatile step or call of a registered
// graph, and nothing is marked. Asked before the run advances the run
// number; KeepUnchanged then records the run.
bool NothingChanged(GraphState& graph, const PlanEntry& entry) noexcept;
// Records, in a run that NothingChanged found nothing to do for, that the
// tracked plan's values are those of this run.
void KeepUnchanged(GraphState& graph) noexcept;
void EndIncremental(GraphState& graph, bool threw) noexcept;

// Confirms at the current run the steps the push under way on `clock` has
// passed, and makes the rest of its run a raised walk: an evaluation starts
// on the clock meanwhile. Nothing when no push is under way.
void SettlePush(ClockState& clock) noexcept;

// Makes the incremental runs of the graph of `clock` use the reference
// engine (see the top of the file); for tests that compare the two.
VORL_EXPORT void SetIncrementalReference(RunClock& clock, bool use) noexcept;

// Drops the tracked plan and the record of invalidated nodes, moving the
// operations they held to `out` (so that the caller destroys them without
// recursion, and no clock is kept alive by its own nodes).
void ForgetTracked(RunClock& clock, std::vector<Value>& out) noexcept;

// Makes incremental `copy`, a copy of incremental `original` holding its
// values (Vorl::Clone with values), take them as known: their records of
// change start when the original's did. With `tracked`, the original's
// tracked plan over the copies of its nodes (`tracked_roots` the copies of
// its roots; no push under way), the copy tracks it as the original
// tracks its own, with the same changes recorded. Without, its first run
// visits every node and calls only those whose arguments changed.
VORL_EXPORT void CopyIncrementalStart(
    RunClock& original, RunClock& copy, std::shared_ptr<const Plan> tracked,
    std::vector<std::shared_ptr<Operation>> tracked_roots);

// Begins and ends a run of an incremental graph that evaluates no plan, for
// a scope; nothing for a graph that is not incremental.
class IncrementalRun {
 public:
  explicit IncrementalRun(GraphState& graph);
  ~IncrementalRun();
  IncrementalRun(const IncrementalRun&) = delete;
  IncrementalRun& operator=(const IncrementalRun&) = delete;

 private:
  GraphState* graph_;
  int exceptions_ = 0;
};

}  // namespace vorl::internal

#endif  // VORL_EVAL_INCREMENTAL_H_
