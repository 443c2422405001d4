// vorl/eval/incremental.h - incremental runs: a graph that recomputes only
// what changed since its last run (Vorl::SetIncremental).
//
// What a node keeps (opHandler): its run number (`run_id_`), which in an
// incremental graph is the last run that computed or confirmed its value;
// the arguments of its last computation (`last_args_`, for its inputs that
// are operations); and the flags kDirty (something it depends on may have
// changed), kVolatile (recomputes every run), kInvalidated (recomputes at
// the next run) and kCovered (a step of the tracked plan, below).
//
// The rule, applied wherever a node is computed (EvalAccess::Compute, so by
// every evaluator): a node whose inputs have all been evaluated calls its
// function when it holds no value (never computed, or its last call threw),
// is volatile, invalidated or a parameter node (which reads the parameter
// table), holds a value from before the graph turned incremental, or when
// an argument is not the same value (ValueAccess::SameValue: the same
// object, or equal by operator== for a type compared by value) as at its
// last computation, whatever graph the input belongs to. Otherwise it keeps
// its value without a call, confirmed at this run. A node that calls and
// gets a value the same as the one it held keeps the old object: early
// cutoff, so that its readers find their arguments unchanged.
//
// What keeps a run from visiting the whole graph: the clock's floor
// (RunClock::floor_). A node confirmed or computed at the floor or later
// counts as current while it is neither dirty nor volatile, so the walks
// skip it and all below it. That is sound because of the tracked plan: the
// plan of the last run whose steps were all this graph's own nodes, with no
// leaf and no graph planned through. Its steps are marked kCovered; at the
// start of a run of the same plan, the changes since the last run (the
// parameters SetParam changed, the nodes invalidated, the volatile nodes)
// mark their readers in the plan dirty, transitively (the push), and the
// floor stays. In every other case the run starts by raising the floor to
// the run itself (nothing from before is current, every node of the run is
// visited and confirmed or recomputed by the rule above) and tracks the
// run's plan if it qualifies. A node computed outside the tracked plan
// (processed directly, by another list's plan, by another graph's plan)
// makes the next run raise the floor too, so that no node the push does
// not reach can ever count as current.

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

struct GraphState;
struct PlanEntry;

// What an incremental graph keeps between runs, held by its clock.
class IncrementalClock {
 public:
  // The first run of incremental mode: values computed before it are
  // recomputed, their records of change being unknown.
  std::int64_t since = 0;
  // Set when a node not covered by the tracked plan was computed or
  // confirmed: the next run raises the floor.
  std::atomic<bool> untracked{false};

  // The tracked plan, its roots (kept alive, so that its steps are), and
  // what the push needs of it.
  std::shared_ptr<const Plan> tracked;
  std::vector<std::shared_ptr<Operation>> tracked_roots;
  std::unordered_map<std::string, std::vector<PlanIndex>> param_steps;
  std::vector<PlanIndex> volatile_steps;
  std::unordered_map<const opHandler*, PlanIndex> step_of;  // made on demand
  std::vector<std::uint32_t> seen;  // per step: the push that marked it
  std::uint32_t push = 0;
  std::vector<PlanIndex> work;

  // The changes since the last run; past kMaxChanges only `overflow`.
  static constexpr std::size_t kMaxChanges = 4096;
  std::vector<std::string> changed_params;
  std::vector<std::shared_ptr<Operation>> invalidated;
  bool overflow = false;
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

// Starts a run of incremental `graph` that evaluates `entry`'s plan (nullptr:
// no plan, the reference evaluator or a graph's own Process): the push, or
// a raised floor (see the top of the file).
void BeginIncremental(GraphState& graph, PlanEntry* entry);
// Returns whether a run of `entry`'s plan in incremental `graph`, starting
// now, would find every root current without visiting anything: the plan
// is the tracked one, reads no leaf and has no volatile step, and since its
// last run no parameter was set, no node invalidated and no node computed
// outside it. Asked before BeginIncremental, which takes the record of
// changes.
bool NothingChanged(GraphState& graph, const PlanEntry& entry) noexcept;
// Ends the run BeginIncremental started: one that threw leaves the next to
// raise the floor.
void EndIncremental(GraphState& graph, bool threw) noexcept;

// Drops the tracked plan and the record of invalidated nodes, moving the
// operations they held to `out` (so that the caller destroys them without
// recursion, and no clock is kept alive by its own nodes).
void ForgetTracked(RunClock& clock, std::vector<Value>& out) noexcept;

// Makes incremental `copy`, a copy of incremental `original` holding its
// values (Vorl::Clone with values), take them as known: their records of
// change start when the original's did. Its first run visits every node
// (it tracks no plan yet) and calls only those whose arguments changed.
VORL_EXPORT void CopyIncrementalStart(RunClock& original,
                                      RunClock& copy) noexcept;

// Begins and ends a run of an incremental graph for a scope; nothing for a
// graph that is not incremental.
class IncrementalRun {
 public:
  IncrementalRun(GraphState& graph, PlanEntry* entry);
  ~IncrementalRun();
  IncrementalRun(const IncrementalRun&) = delete;
  IncrementalRun& operator=(const IncrementalRun&) = delete;

 private:
  GraphState* graph_;
  int exceptions_ = 0;
};

}  // namespace vorl::internal

#endif  // VORL_EVAL_INCREMENTAL_H_
