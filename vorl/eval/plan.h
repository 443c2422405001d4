// vorl/eval/plan.h - compiled evaluation plans: what evaluating a set of
// roots does, resolved once into integer-indexed arrays and walked run after
// run.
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
// - The data flow, recorded by the compiler as it writes the events down:
//   for every step, one `PlanSource` per input saying what writes that
//   argument (a constant of the node, a step reached first, a step read
//   again by a kCheck, or a leaf), and for every root what writes its
//   value; from them, for schedulers that run steps out of order (the
//   parallel runner), the steps that read each step (`ReadersOf`).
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
// How a step is executed: `EvalAccess::Compute` (and ComputeInPlace, for a
// node whose inputs are all constants) is where a node is stamped with its
// graph's run number, its function called with its arguments and its first
// result cached and passed on; every evaluator uses it, the reference
// included.
//
// Executing plans is vorl/eval/walk.h's; keeping them,
// vorl/eval/plan_cache.h's.

#ifndef VORL_EVAL_PLAN_H_
#define VORL_EVAL_PLAN_H_

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "vorl/eval/eval_access.h"
#include "vorl/export.h"
#include "vorl/operation.h"
#include "vorl/value.h"

namespace vorl::internal {

struct GraphState;

// Indices into a plan's arrays.
using PlanIndex = std::uint32_t;
// No frame, no step, no slot: the one "none" of every index.
inline constexpr PlanIndex kNoIndex = 0xffffffffu;
// Frames are the open regions of a walk: a step's (the step index) or a
// graph's (its graph record index with this bit set).
inline constexpr PlanIndex kGraphFrame = 0x80000000u;

// The kinds of event, in the top bits of an event word.
// kCompute is 0, so that a compute event is its step's index.
enum class PlanEvent : std::uint32_t {
  kCompute = 0,       // step: stamp, call, cache; arguments all produced
  kEnter = 1,         // step: first reach of the step's node
  kComputeConst = 2,  // step: the same after copying its constant inputs
                      // (or reading them in place: first_arg kNoIndex)
  kCheck = 3,         // input record: a planned node read again
  kLeaf = 4,          // input record: an operation evaluated by Process()
  kGraphEnter = 5,    // graph record: start of a graph's target
  kGraphExit = 6,     // graph record: end of a graph's target
};
inline constexpr unsigned kPlanEventShift = 29;
inline constexpr PlanIndex kPlanIndexMask = (1u << kPlanEventShift) - 1;

// Returns the event word of `op` with `index`.
constexpr PlanIndex MakeEvent(PlanEvent op, PlanIndex index) noexcept {
  return (static_cast<PlanIndex>(op) << kPlanEventShift) | index;
}
// Returns the kind of event `event`.
constexpr PlanEvent EventOp(PlanIndex event) noexcept {
  return static_cast<PlanEvent>(event >> kPlanEventShift);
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
  // kLeaf: `op` is on the walk's own path here (a node whose inputs are
  // being planned, a graph whose target is): evaluating it reports a cycle.
  bool on_path;
};

// A graph planned through: its target's events sit between its kGraphEnter
// and kGraphExit, and the target's value is the graph's.
struct PlanGraph {
  GraphState* graph;      // owned by a consumer node or by the caller
  std::uint64_t version;  // the graph's target version when planned
  Operation* target;      // the planned target (valid while versions match)
  PlanIndex dest;         // slot of the graph's value
  PlanIndex hold;         // slot holding the target while it is evaluated
  PlanIndex enter_event;  // index of the kGraphEnter
  PlanIndex exit_event;   // index of the kGraphExit
  PlanIndex parent;       // enclosing frame; kNoIndex: a root
};

// What writes one argument of a step, or a root's value.
enum class SourceKind : std::uint8_t {
  kConstant,  // the node's own constant input `index`
  kStep,      // step `index`, at its first reach
  kCheck,     // step `index`, read again (a kCheck event)
  kLeaf,      // the leaf of input record `index`
  kNothing,   // a nullptr root
};
// The kind in the top bits of one word, as in an event word, the index
// below (0 for kNothing).
class PlanSource {
 public:
  constexpr PlanSource() noexcept : PlanSource(SourceKind::kNothing, 0) {}
  constexpr PlanSource(SourceKind kind, PlanIndex index) noexcept
      : word_((static_cast<PlanIndex>(kind) << kPlanEventShift) | index) {}
  constexpr SourceKind kind() const noexcept {
    return static_cast<SourceKind>(word_ >> kPlanEventShift);
  }
  constexpr PlanIndex index() const noexcept { return word_ & kPlanIndexMask; }
  // Returns whether a step writes it (first reached, or read again).
  constexpr bool IsStep() const noexcept {
    return kind() == SourceKind::kStep || kind() == SourceKind::kCheck;
  }

 private:
  PlanIndex word_;
};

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
  // The data flow (see the top of the file): where each step's sources
  // start in `sources`, indexed like `steps`, and what writes each root's
  // value.
  std::vector<PlanIndex> first_source;
  std::vector<PlanSource> sources;
  std::vector<PlanSource> root_sources;
  PlanIndex num_outputs = 0;
  PlanIndex num_slots = 0;
  // One clock and no graph events: may run unchecked.
  bool may_run_unchecked = false;
  // Some kLeaf event: an operation evaluated through its own Process().
  bool has_leaves = false;

  // Returns the sources of step `s`, one per input of its node.
  std::span<const PlanSource> SourcesOf(PlanIndex s) const noexcept {
    return {sources.data() + first_source[s],
            EvalAccess::NumInputs(*steps[s].node)};
  }
  // Lays out the readers of every step, from the sources: only schedulers
  // that run steps out of order need them, so they are made on the first
  // call (which must not overlap another use of the plan).
  void LinkReaders() const;
  // Returns the steps that read step `s`, one entry per use; LinkReaders
  // must have been called.
  std::span<const PlanIndex> ReadersOf(PlanIndex s) const noexcept {
    return {readers_.data() + first_reader_[s],
            first_reader_[s + 1] - first_reader_[s]};
  }

  // Set when a planned graph's target was found changed: the owner of the
  // plan rebuilds it before its next use.
  bool IsStale() const noexcept { return stale_; }
  void MarkStale() const noexcept { stale_ = true; }

  // Returns the plan's bytes on the heap (the arrays and its slots).
  std::size_t HeapBytes() const noexcept;

 private:
  friend class SerialWalk;
  mutable bool stale_ = false;
  // The slots of one execution at a time, kept from run to run.
  mutable std::unique_ptr<Value[]> scratch_;
  mutable bool scratch_busy_ = false;
  // The readers (LinkReaders): where each step's start, and one more.
  mutable std::vector<PlanIndex> first_reader_;
  mutable std::vector<PlanIndex> readers_;
};

// Builds the plan that evaluates `roots` in order (each a node, a graph, a
// caller's operation or nullptr), as Run(ops) does after advancing the run
// number. Follows node inputs and graph targets without recursion.
VORL_EXPORT std::shared_ptr<const Plan> BuildPlan(
    std::span<Operation* const> roots);

}  // namespace vorl::internal

#endif  // VORL_EVAL_PLAN_H_
