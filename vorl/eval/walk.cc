// vorl/eval/walk.cc - the serial walks of a plan (see vorl/eval/walk.h).

#include "vorl/eval/walk.h"

#include <algorithm>
#include <memory>

#include "vorl/eval/clock_state.h"
#include "vorl/eval/compute.h"
#include "vorl/eval/errors.h"
#include "vorl/eval/eval_access.h"
#include "vorl/eval/graph_state.h"
#include "vorl/eval/incremental.h"
#include "vorl/eval/plan_hold.h"
#include "vorl/eval/reference.h"
#include "vorl/internal/operation_access.h"
#include "vorl/internal/value_impl.h"

namespace vorl::internal {
namespace {

// Returns whether no node of `clock` was computed in this run yet and no
// value of an earlier run counts as current (an incremental run).
bool NothingComputed(RunClock& clock) noexcept {
  return EvalAccess::LastStamp(clock) != clock.RunID() &&
         EvalAccess::Floor(clock) >= clock.RunID();
}

// Returns whether no node of `clock` is current or being evaluated: no
// evaluation is under way there and nothing was computed (NothingComputed).
bool NothingCurrent(RunClock& clock) noexcept {
  return StateOf(clock).open == 0 && NothingComputed(clock);
}

}  // namespace

// One run of a plan: its slots, its mode, and where it is while it calls out
// (`frame_`, the innermost open frame), which is what marking its open path
// and unwinding need.
class SerialWalk {
 public:
  SerialWalk(const Plan& plan, std::span<Value> outputs)
      : plan_(plan),
        hold_(plan),
        outputs_(outputs.data()),
        num_outputs_(plan.num_outputs) {
    // The hold made another evaluation on one of these clocks that runs
    // unchecked mark its path: this one may read the marks. Such a plan has
    // one clock.
    const bool unchecked = plan.may_run_unchecked && hold_.Alone() &&
                           NothingComputed(*plan.clocks.front());
    if (plan.scratch_busy_) {
      local_ = std::make_unique<Value[]>(plan.num_slots);
      slots_ = local_.get();
    } else {
      if (!plan.scratch_) {
        plan.scratch_ = std::make_unique<Value[]>(plan.num_slots);
      }
      plan.scratch_busy_ = true;
      slots_ = plan.scratch_.get();
    }
    checked_ = !unchecked;
    if (unchecked) {
      ClockState& c = StateOf(*plan.clocks.front());
      next_unchecked_ = c.unchecked;
      c.unchecked = this;
      registered_ = true;
    }
  }

  SerialWalk(const SerialWalk&) = delete;
  SerialWalk& operator=(const SerialWalk&) = delete;

  ~SerialWalk() {
    if (!done_) {
      // A throw: what the walk had open is open no more, and no slot keeps
      // a value.
      if (checked_) ClearOpenPath();
      for (PlanIndex i = num_outputs_; i < plan_.num_slots; ++i) {
        slots_[i].Clear();
      }
    }
    Unregister();
    if (!local_) plan_.scratch_busy_ = false;
  }

  void Run() {
    PlanIndex pc = 0;
    if (!checked_) pc = RunUnchecked();
    RunChecked(pc);
    done_ = true;
  }

  // Makes every unchecked execution on `clock` mark its open path and
  // continue checked. Called when an evaluation starts on `clock`.
  static void SwitchAllToChecked(ClockState& clock) noexcept {
    while (SerialWalk* e = clock.unchecked) {
      clock.unchecked = e->next_unchecked_;
      e->registered_ = false;
      e->MarkOpenPath();
      e->checked_ = true;
    }
  }

 private:
  // Walks `unchecked_events` until the end or until the walk must continue
  // checked; returns where in `events` it continues.
  PlanIndex RunUnchecked();
  // Walks `events` from `pc` on.
  void RunChecked(PlanIndex pc);

  friend void SwitchToChecked(ClockState& clock) noexcept;

  // Returns slot `i`: the caller's outputs come first.
  Value& Slot(PlanIndex i) noexcept {
    return i < num_outputs_ ? outputs_[i] : slots_[i];
  }

  // Computes step `s` (`index`), whose arguments are in its slots, and
  // passes its value on; the caller clears the node's mark when checked.
  // Both inlined into the walks: they are the walks' inner loop.
  [[gnu::always_inline]] void Compute(const PlanStep& s, PlanIndex index,
                                      Value* slots) {
    opHandler& node = *s.node;
    frame_ = index;
    Value* dest = s.dest < num_outputs_ ? outputs_ + s.dest : slots + s.dest;
    internal::Compute(
        node,
        std::span<Value>(slots + s.first_arg, EvalAccess::NumInputs(node)),
        dest);
  }
  // Computes step `s` (`index`), some of whose inputs are constants.
  [[gnu::always_inline]] void ComputeConst(const PlanStep& s, PlanIndex index) {
    opHandler& node = *s.node;
    if (s.first_arg == kNoIndex) {
      frame_ = index;
      internal::ComputeInPlace(node, &Slot(s.dest));
      return;
    }
    const Value* inputs = EvalAccess::Inputs(node);
    Value* args = slots_ + s.first_arg;
    const std::size_t count = EvalAccess::NumInputs(node);
    for (std::size_t k = 0; k < count; ++k) {
      if (inputs[k].AsOperation() == nullptr) {
        ValueAccess::CopyIntoEmpty(args[k], inputs[k]);
      }
    }
    Compute(s, index, slots_);
  }
  // A kCheck whose node is not current: evaluated by the reference
  // evaluator, which reads the marks of the open path.
  [[gnu::noinline]] void CheckStale(const PlanInput& in) {
    frame_ = in.frame;
    if (!checked_) {
      Unregister();
      MarkOpenPath();
      checked_ = true;
    }
    Slot(in.dest) = EvaluateReference(static_cast<opHandler&>(*in.op));
  }
  [[gnu::noinline]] void Leaf(const PlanInput& in) {
    frame_ = in.frame;
    Slot(in.dest) = in.op->Process();
  }
  void Unregister() noexcept {
    if (registered_) {
      StateOf(*plan_.clocks.front()).unchecked = next_unchecked_;
      registered_ = false;
    }
  }

  // Calls `f` on every open frame from the innermost out.
  template <class F>
  void ForEachOpenFrame(F&& f) const noexcept {
    PlanIndex frame = frame_;
    while (frame != kNoIndex) {
      if ((frame & kGraphFrame) != 0) {
        const PlanGraph& g = plan_.graphs[frame & ~kGraphFrame];
        f(nullptr, g.graph);
        frame = g.parent;
      } else {
        const PlanStep& s = plan_.steps[frame];
        f(s.node, nullptr);
        frame = s.parent;
      }
    }
  }
  void MarkOpenPath() noexcept {
    ForEachOpenFrame([](opHandler* node, GraphState* graph) {
      if (node != nullptr) EvalAccess::SetEvaluating(*node, true);
      if (graph != nullptr) graph->processing = true;
    });
  }
  void ClearOpenPath() noexcept {
    ForEachOpenFrame([](opHandler* node, GraphState* graph) {
      if (node != nullptr) EvalAccess::SetEvaluating(*node, false);
      if (graph != nullptr) graph->processing = false;
    });
  }

  const Plan& plan_;
  // The walk marks the graphs it goes through itself, as it enters them.
  const PlanHold hold_;
  Value* outputs_;  // the caller's: slots [0, num_outputs_)
  PlanIndex num_outputs_;
  Value* slots_ = nullptr;  // the other slots (the first num_outputs_ unused)
  std::unique_ptr<Value[]> local_;
  // The innermost open frame, recorded before every call out.
  PlanIndex frame_ = kNoIndex;
  bool checked_ = true;
  bool registered_ = false;  // on its clock's list of unchecked executions
  bool done_ = false;
  SerialWalk* next_unchecked_ = nullptr;
};

PlanIndex SerialWalk::RunUnchecked() {
  const PlanIndex* events = plan_.unchecked_events.data();
  const PlanIndex num_events =
      static_cast<PlanIndex>(plan_.unchecked_events.size());
  const PlanStep* steps = plan_.steps.data();
  const auto num_steps = static_cast<PlanIndex>(plan_.steps.size());
  constexpr PlanIndex kPrefetch = 8;
  const bool prefetch = num_steps > (1u << 14);
  Value* const slots = slots_;
  for (PlanIndex i = 0; i < num_events; ++i) {
    const PlanIndex event = events[i];
    if (__builtin_expect(event <= kPlanIndexMask, 1)) {
      // kCompute: the event is the step. In a plan too large for the
      // caches, a node a few steps on is fetched meanwhile: nodes are
      // spread over the heap, steps are not.
      if (prefetch && event + kPrefetch < num_steps) {
        const opHandler* ahead = steps[event + kPrefetch].node;
        __builtin_prefetch(ahead);
        __builtin_prefetch(reinterpret_cast<const char*>(ahead) + 64);
      }
      const PlanStep& s = steps[event];
      Compute(s, event, slots);
      if (__builtin_expect(checked_, 0)) {
        // A function that started an evaluation here made this walk
        // checked from now on, and marked this node too.
        EvalAccess::SetEvaluating(*s.node, false);
        return s.compute_event + 1;
      }
      continue;
    }
    const PlanIndex index = EventIndex(event);
    switch (EventOp(event)) {
      case PlanEvent::kComputeConst: {
        const PlanStep& s = steps[index];
        ComputeConst(s, index);
        if (checked_) {
          EvalAccess::SetEvaluating(*s.node, false);
          return s.compute_event + 1;
        }
        break;
      }
      case PlanEvent::kCheck: {
        const PlanInput& in = plan_.inputs[index];
        const auto& node = static_cast<const opHandler&>(*in.op);
        if (EvalAccess::IsCurrent(node)) {
          ValueAccess::CopyIntoEmpty(Slot(in.dest), EvalAccess::Cache(node));
          break;
        }
        CheckStale(in);
        return in.event + 1;
      }
      case PlanEvent::kLeaf: {
        const PlanInput& in = plan_.inputs[index];
        Leaf(in);
        if (checked_) return in.event + 1;
        break;
      }
      case PlanEvent::kCompute:
      case PlanEvent::kEnter:
      case PlanEvent::kGraphEnter:
      case PlanEvent::kGraphExit:
        break;  // not in unchecked_events (kCompute: above)
    }
  }
  return static_cast<PlanIndex>(plan_.events.size());
}

void SerialWalk::RunChecked(PlanIndex pc) {
  const PlanIndex* events = plan_.events.data();
  const PlanIndex num_events = static_cast<PlanIndex>(plan_.events.size());
  const PlanStep* steps = plan_.steps.data();
  for (; pc < num_events; ++pc) {
    const PlanIndex event = events[pc];
    const PlanIndex index = EventIndex(event);
    switch (EventOp(event)) {
      case PlanEvent::kEnter: {
        const PlanStep& s = steps[index];
        opHandler& node = *s.node;
        if (EvalAccess::IsCurrent(node)) {
          ValueAccess::CopyIntoEmpty(Slot(s.dest), EvalAccess::Cache(node));
          pc = s.compute_event;  // nothing below a current node is visited
          break;
        }
        if (EvalAccess::IsEvaluating(node)) {
          frame_ = s.parent;
          ThrowNodeCycle(node);
        }
        EvalAccess::SetEvaluating(node, true);
        break;
      }
      case PlanEvent::kComputeConst:
        ComputeConst(steps[index], index);
        EvalAccess::SetEvaluating(*steps[index].node, false);
        break;
      case PlanEvent::kCompute:
        Compute(steps[index], index, slots_);
        EvalAccess::SetEvaluating(*steps[index].node, false);
        break;
      case PlanEvent::kCheck: {
        const PlanInput& in = plan_.inputs[index];
        const auto& node = static_cast<const opHandler&>(*in.op);
        if (EvalAccess::IsCurrent(node)) {
          ValueAccess::CopyIntoEmpty(Slot(in.dest), EvalAccess::Cache(node));
        } else {
          // Stale again (an empty value, or a run number that moved on):
          // the evaluator descends into it here.
          CheckStale(in);
        }
        break;
      }
      case PlanEvent::kLeaf:
        Leaf(plan_.inputs[index]);
        break;
      case PlanEvent::kGraphEnter: {
        const PlanGraph& g = plan_.graphs[index];
        GraphState& graph = *g.graph;
        frame_ = g.parent;
        if (graph.target_version != g.version) {
          // Its target changed since the plan was built.
          plan_.MarkStale();
          Slot(g.dest) = graph.graph.Process();
          pc = g.exit_event;
          break;
        }
        if (graph.processing) ThrowCycle(graph.clock.GraphName());
        // Kept alive while it is evaluated, as Process() would.
        slots_[g.hold] = Value(TargetOf(graph));
        graph.processing = true;
        break;
      }
      case PlanEvent::kGraphExit: {
        const PlanGraph& g = plan_.graphs[index];
        g.graph->processing = false;
        slots_[g.hold].Clear();
        break;
      }
    }
  }
}

void RunPlan(const Plan& plan, std::span<Value> outputs) {
  SerialWalk walk(plan, outputs);
  walk.Run();
}

void SwitchToChecked(ClockState& clock) noexcept {
  SerialWalk::SwitchAllToChecked(clock);
  if (clock.pushing) SettlePush(clock);
}

bool AllNeeded(const Plan& plan) noexcept {
  // Such a plan has one clock.
  return plan.may_run_unchecked && !plan.has_leaves &&
         NothingCurrent(*plan.clocks.front());
}

bool FindNeeded(const Plan& plan, std::span<StepState> state,
                std::vector<PlanIndex>& needed) {
  return FindNeeded(plan, OwnMarks{plan}, state, needed);
}

}  // namespace vorl::internal
