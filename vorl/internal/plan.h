// vorl/internal/plan.h - compiled evaluation plans: what evaluating a set of
// roots does, resolved once into integer-indexed arrays and walked run after
// run.
//
// IWYU pragma: private, include "vorl/operation.h"
//
// A `Plan` is the depth-first evaluation of one or more roots (a graph's
// target for Run() and Process(), the list given to Run(ops), a node
// processed directly) written down as it happens when every node is stale:
// inputs left to right, each function or parameter node once, a node stamped
// after its inputs and before its call. Data layout:
//
// - `steps`: one `PlanStep` per opHandler node, in post-order (a node after
//   all of its inputs). A step holds the node, the slot of its first
//   argument (argument k is in slot first_arg + k; a node whose inputs are
//   all constants has none and reads them in place), the slot its value
//   goes to, the index of its kCompute event and the frame that reached it
//   first.
// - `events`: the walk itself, one 32-bit word per event, the kind in the top
//   bits and an index (a step, an input record or a graph record) below:
//   kEnter(step) where the evaluator first reaches a node (the pre-order
//   check: a current node answers from its cache and its whole region, up to
//   its kCompute, is skipped), kCompute(step) where it calls the node's
//   function, kCheck(input) where a node already planned is read again,
//   kLeaf(input) where an operation that evaluates itself is called,
//   kGraphEnter(graph) / kGraphExit(graph) around the target of a graph
//   that is planned through.
// - `inputs`: `PlanInput` records of kCheck and kLeaf events; `graphs`:
//   `PlanGraph` records of the graph events.
// - slots: argument and result `Value`s of one execution, `num_slots` of
//   them; slots [0, num_outputs) are the caller's outputs, written by the
//   roots' events. The other slots are
//   allocated as a stack when the plan is built: a node's argument range is
//   taken when its first argument is produced and given back once its
//   function returned, so a chain of any length needs two slots and a wide
//   node as many as it has inputs. A slot is empty except between the event
//   that writes it and the kCompute that consumes it.
// - `clocks`: every run clock whose nodes the plan computes.
// - `unchecked_events`: `events` without the kEnter events, for plans that
//   may run unchecked (below).
//
// What is planned through: function and parameter nodes of any graph, and
// graphs (used as inputs, set as another graph's output, or given to
// Run(ops)) whose target exists when the plan is built; a graph's target may
// change later, so its kGraphEnter compares the graph's target version with
// the planned one and, when they differ, evaluates the graph through its own
// Process() and skips the planned region (the plan is then rebuilt on next
// use). Leaves that evaluate themselves through Process(): callers' own
// Operations, graphs without a target, and anything reached again while it
// is on the walk's own path (a cycle: calling it reports the cycle exactly
// as before). Nested graphs keep their own run numbers: every node is
// stamped from its own clock, and planning through a graph never advances
// it.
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
// How the needed set of a run is found: it is what a checked walk visits.
// `FindNeeded` computes it without calling anything, for evaluators that
// schedule the steps themselves (the parallel runner).
//
// How a step is executed: `PlanAccess::Compute` (and ComputeInPlace, for a
// node whose inputs are all constants) is where a node is stamped with its
// graph's run number, its function called with its arguments and its first
// result cached and passed on; both go through the one function
// `PlanAccess::ComputeFrom`, which every evaluator uses, the reference
// included.
//
// Another evaluator that runs steps itself keeps to three rules: call
// PlanAccess::BeginEvaluation on every clock of the plan before reading any
// mark, keep OpenOn(clock, +1) for the duration of its run (so that no plan
// runs unchecked on those clocks meanwhile), and compute through Compute.

#ifndef VORL_INTERNAL_PLAN_H_
#define VORL_INTERNAL_PLAN_H_

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "vorl/export.h"
#include "vorl/operation.h"
#include "vorl/value.h"

namespace vorl {

class Vorl;

namespace internal {

// Indices into a plan's arrays.
using PlanIndex = std::uint32_t;
// No frame / no step.
inline constexpr PlanIndex kNoIndex = 0xffffffffu;
// Frames are the open regions of a walk: a step's (the step index) or a
// graph's (its graph record index with this bit set).
inline constexpr PlanIndex kGraphFrame = 0x80000000u;

// The kinds of event, in the top bits of an event word.
// kCompute is 0, so that a compute event is its step's index.
enum class PlanOp : std::uint32_t {
  kCompute = 0,       // step: stamp, call, cache; arguments all produced
  kEnter = 1,         // step: first reach of the step's node
  kComputeConst = 2,  // step: the same after copying its constant inputs
                      // (or reading them in place: first_arg kNoIndex)
  kCheck = 3,         // input record: a planned node read again
  kLeaf = 4,          // input record: an operation evaluated by Process()
  kGraphEnter = 5,    // graph record: start of a graph's target
  kGraphExit = 6,     // graph record: end of a graph's target
};
inline constexpr unsigned kPlanOpShift = 29;
inline constexpr PlanIndex kPlanIndexMask = (1u << kPlanOpShift) - 1;

// Returns the event word of `op` with `index`.
constexpr PlanIndex MakeEvent(PlanOp op, PlanIndex index) noexcept {
  return (static_cast<PlanIndex>(op) << kPlanOpShift) | index;
}
// Returns the kind of event `event`.
constexpr PlanOp EventOp(PlanIndex event) noexcept {
  return static_cast<PlanOp>(event >> kPlanOpShift);
}
// Returns the index of event `event`.
constexpr PlanIndex EventIndex(PlanIndex event) noexcept {
  return event & kPlanIndexMask;
}

// One function or parameter node the plan computes.
struct PlanStep {
  opHandler* node;  // not owned: the roots own it through their inputs
  // Slot of argument 0; kNoIndex when every input is a constant, read in
  // place from the node (its event is then kComputeConst).
  PlanIndex first_arg;
  PlanIndex dest;           // slot the value is written to
  PlanIndex compute_event;  // index of the step's kCompute event
  PlanIndex parent;         // frame that reached it first; kNoIndex: a root
};

// The operation of a kCheck or kLeaf event.
struct PlanInput {
  Operation* op;    // kCheck: an opHandler planned by `step`
  PlanIndex dest;   // slot the value is written to
  PlanIndex frame;  // innermost open frame at the event
  PlanIndex step;   // kCheck: the step that computes `op`; kLeaf: kNoIndex
  PlanIndex event;  // index of the event in `events`
};

// A graph planned through: its target's events sit between its kGraphEnter
// and kGraphExit, and the target's value is the graph's.
struct PlanGraph {
  Vorl* graph;            // owned by a consumer node or by the caller
  std::uint64_t version;  // the graph's target version when planned
  Operation* target;      // the planned target (valid while versions match)
  PlanIndex dest;         // slot of the graph's value
  PlanIndex hold;         // slot holding the target while it is evaluated
  PlanIndex enter_event;  // index of the kGraphEnter
  PlanIndex exit_event;   // index of the kGraphExit
  PlanIndex parent;       // enclosing frame; kNoIndex: a root
};

class Execution;

// An evaluation plan, built once and then only read by executions (several
// may be under way at once when functions re-enter; each has its own
// slots). Not copyable; shared by whoever caches it.
class VORL_EXPORT Plan {
 public:
  Plan() = default;
  Plan(const Plan&) = delete;
  Plan& operator=(const Plan&) = delete;
  ~Plan();

  std::vector<PlanIndex> events;
  // `events` without kEnter: what an unchecked walk executes (empty unless
  // may_run_unchecked).
  std::vector<PlanIndex> unchecked_events;
  std::vector<PlanStep> steps;
  std::vector<PlanInput> inputs;
  std::vector<PlanGraph> graphs;
  // Every clock of a planned node; not owned (the nodes keep them alive).
  std::vector<RunClock*> clocks;
  // The roots, in order (nullptr allowed); not owned.
  std::vector<Operation*> roots;
  PlanIndex num_outputs = 0;
  PlanIndex num_slots = 0;
  // One clock and no graph events: may run unchecked.
  bool may_run_unchecked = false;

  // Set when a planned graph's target was found changed: the owner of the
  // plan rebuilds it before its next use.
  bool IsStale() const noexcept { return stale_; }
  void MarkStale() const noexcept { stale_ = true; }

  // Returns the plan's bytes on the heap (the arrays and its slots).
  std::size_t HeapBytes() const noexcept;

 private:
  friend class Execution;
  mutable bool stale_ = false;
  // The slots of one execution at a time, kept from run to run.
  mutable std::unique_ptr<Value[]> scratch_;
  mutable bool scratch_busy_ = false;
};

// Builds the plan that evaluates `roots` in order (each a node, a graph, a
// caller's operation or nullptr), as Run(ops) does after advancing the run
// number. Follows node inputs and graph targets without recursion.
VORL_EXPORT std::shared_ptr<const Plan> BuildPlan(
    std::span<Operation* const> roots);

// Runs `plan`: evaluates its roots in order and writes root k's value to
// outputs[k] (nothing for a nullptr root). `outputs` has plan.num_outputs
// elements, all empty. Exceptions of functions reach the caller unchanged
// (`outputs` then holds the values of the roots evaluated before); nodes
// computed before keep their values, the failed node holds no cache.
VORL_EXPORT void RunPlan(const Plan& plan, std::span<Value> outputs);

// Evaluates `root` with the depth-first evaluator the plans replace: the
// reference that plans are tested against. Same contract as
// opHandler::Process() when the node is not current.
VORL_EXPORT Value EvaluateReference(opHandler& root);

// Makes every evaluation that starts from `clock`'s graph or one of its
// nodes use the reference evaluator (and makes its nodes and graph leaves of
// other graphs' plans); for tests that compare the two.
VORL_EXPORT void SetUseReference(RunClock& clock, bool use) noexcept;

// Marks in `needed` (resized to plan.steps.size()) the steps a checked walk
// of `plan` would compute now, without calling anything: those not below a
// current node and not current themselves. Returns false when the walk
// cannot be foreseen (a planned node that would be read stale by a kCheck,
// a leaf, or a graph whose target changed), in which case the caller should
// run the plan with RunPlan.
VORL_EXPORT bool FindNeeded(const Plan& plan, std::vector<bool>& needed);

// What an evaluator outside opHandler needs of nodes and clocks.
struct VORL_EXPORT PlanAccess {
  // Returns whether `node` holds a non-empty value computed in the current
  // run of its own graph.
  static bool IsCurrent(const opHandler& node) noexcept {
    return node.IsCurrent();
  }
  // Returns whether `node` is marked as being evaluated.
  static bool IsEvaluating(const opHandler& node) noexcept {
    return node.evaluating_;
  }
  // Marks `node` as being evaluated, or no longer; reaching a marked node
  // is a cycle.
  static void SetEvaluating(opHandler& node, bool evaluating) noexcept {
    node.evaluating_ = evaluating;
  }
  // Returns the flag SetUseReference sets.
  static bool& UseReference(RunClock& clock) noexcept {
    return clock.use_reference_;
  }
  // Returns the run clock of `node`'s graph.
  static RunClock& Clock(const opHandler& node) noexcept {
    return *node.clock_;
  }

  // Returns the target version of `graph`: it grows whenever the graph's
  // output or last node changes.
  static std::uint64_t TargetVersion(const Vorl& graph) noexcept;
  // Returns whether `graph` is evaluating its target (reaching it again is
  // a cycle).
  static bool IsProcessing(const Vorl& graph) noexcept;

  // Tells unchecked plan executions on `clock` that an evaluation starts
  // there: they mark their open paths and continue checked. Every evaluator
  // calls it before it looks at whether a node of `clock` is being
  // evaluated.
  static void BeginEvaluation(RunClock& clock) noexcept {
    if (clock.unchecked_ != nullptr) SwitchToChecked(clock);
  }
  // Adds `delta` to the evaluations under way that may reach nodes of
  // `clock`. While it is not zero no plan runs unchecked on `clock`.
  static void OpenOn(RunClock& clock, int delta) noexcept {
    clock.open_ += delta;
  }

  // Evaluates a stale `node` processed directly (not as the target of a
  // graph): with the plan of the node when it was processed directly the
  // time before, else with the reference evaluator.
  static Value ProcessDirect(opHandler& node);
  // Evaluates `target`, the target of `graph`, with the graph's plan.
  static Value ProcessTarget(Vorl& graph, Operation& target);
  // Evaluates `ops` in order with the graph's plan of that list; writes op
  // i's value to results[i].
  static void RunOps(Vorl& graph,
                     std::span<const std::shared_ptr<Operation>> ops,
                     std::span<Value> results);
  // The reference evaluator (EvaluateReference).
  static Value Reference(opHandler& root);

  // Computes `node` from `args`, one per input: drops the old cache (so
  // that a call that throws leaves none), stamps the node with its graph's
  // current run number, calls its function and caches the first result,
  // which it returns. Once the function returned, releases `args` (leaves
  // them empty) and, when `dest` is not null, makes `*dest` (empty, or one
  // of `args`) hold the value too. A call that throws changes neither
  // `args` nor `*dest`. The one place where every evaluator computes a
  // node.
  static const Value& Compute(opHandler& node, std::span<Value> args,
                              Value* dest = nullptr) {
    return ComputeFrom(node, args, dest, true);
  }
  // Like Compute with the node's own inputs as the arguments (all of them
  // constants), which are left as they are.
  static const Value& ComputeInPlace(opHandler& node, Value* dest = nullptr) {
    return ComputeFrom(node,
                       std::span<Value>(node.input_data(), node.num_inputs_),
                       dest, false);
  }

 private:
  static void SwitchToChecked(RunClock& clock) noexcept;
  // What Compute and ComputeInPlace do; releases `args` with `release`.
  static const Value& ComputeFrom(opHandler& node, std::span<Value> args,
                                  Value* dest, bool release) {
    node.cache_.Clear();
    RunClock& clock = *node.clock_;
    const std::int64_t run = clock.run_id_;
    node.run_id_ = run;
    clock.NoteStamp(run);
    try {
      ValueAccess::InvokeFirstInto(node.executor_, args, node.cache_, dest,
                                   release);
    } catch (const TypeMismatchError& error) {
      // Say which node of which graph the argument was meant for.
      opHandler::ThrowLocated(error, node, args);
    }
    return node.cache_;
  }
};

}  // namespace internal
}  // namespace vorl

#endif  // VORL_INTERNAL_PLAN_H_
