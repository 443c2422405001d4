// vorl/plan.cc - building and running evaluation plans (see
// vorl/internal/plan.h for their layout and the two ways they run).

#include "vorl/internal/plan.h"

#include <algorithm>
#include <stdexcept>
#include <string>
#include <utility>

#include "vorl/internal/operation_access.h"
#include "vorl/vorl.h"

namespace vorl::internal {
namespace {

constexpr std::uint32_t kOnPath = 0x80000000u;

}  // namespace

// ---- Building ---------------------------------------------------------------

// Walks the roots depth-first with an explicit stack, as the evaluator would
// with every node stale, and writes down what it does in one pass. A step is
// numbered when its call is written down, so steps come in post-order; its
// kEnter event is written when the node is first reached and patched then.
// Where a frame's value goes and which frame opened it follow from the frame
// below it on the stack (the input being planned there, the graph, or the
// root). Frames are named by the order in which they open while the plan is
// built and renamed (steps, graph records) at the end. Nodes are marked in
// their plan_mark_ while the plan is built (kOnPath, then 1 + their step),
// graphs and clocks in their planning_ flag; every mark is cleared before
// Build returns, also when it throws.
class PlanBuilder {
 public:
  explicit PlanBuilder(Plan& plan) : plan_(plan) {}
  PlanBuilder(const PlanBuilder&) = delete;
  PlanBuilder& operator=(const PlanBuilder&) = delete;
  ~PlanBuilder() {
    for (const PlanStep& s : plan_.steps) s.node->plan_mark_ = 0;
    for (RunClock* c : plan_.clocks) c->planning_ = false;
    for (const Frame& f : stack_) {
      if (IsGraphFrame(f)) {
        static_cast<Vorl*>(f.op)->planning_ = false;
      } else {
        static_cast<opHandler*>(f.op)->plan_mark_ = 0;
      }
    }
  }

  void Build(std::span<Operation* const> roots) {
    plan_.roots.assign(roots.begin(), roots.end());
    plan_.num_outputs = static_cast<PlanIndex>(roots.size());
    if (roots.size() >= kPlanIndexMask) TooLarge();
    top_ = plan_.num_outputs;
    max_ = top_;
    // As many steps as the first root's graph has made nodes, a good guess
    // for a plan of one graph: the arrays are then allocated once.
    std::size_t guess = 64;
    if (!roots.empty() && roots[0] != nullptr) {
      const RunClock* clock = nullptr;
      const OpKind kind = OperationAccess::Kind(*roots[0]);
      if (kind == OpKind::kFunction || kind == OpKind::kParameter) {
        clock = static_cast<opHandler*>(roots[0])->clock_.get();
      } else if (kind == OpKind::kGraph) {
        clock = static_cast<Vorl*>(roots[0])->clock_.get();
      }
      if (clock != nullptr) guess = std::max(guess, clock->nodes_made_ + 1);
    }
    plan_.events.reserve(2 * guess + roots.size());
    plan_.unchecked_events.reserve(guess + roots.size());
    plan_.steps.reserve(guess);
    stack_.reserve(guess);
    names_.reserve(guess);
    for (std::size_t r = 0; r < roots.size(); ++r) {
      if (roots[r] == nullptr) continue;
      root_ = static_cast<PlanIndex>(r);
      Descend(*roots[r], kNoIndex);
      Walk();
    }
    if (plan_.events.size() >= kPlanIndexMask ||
        plan_.steps.size() >= kGraphFrame - 1) {
      TooLarge();
    }
    plan_.num_slots = max_;
    Rename();
    plan_.may_run_unchecked = plan_.graphs.empty() && plan_.clocks.size() == 1;
    if (!plan_.may_run_unchecked) plan_.unchecked_events = {};
  }

 private:
  static constexpr PlanIndex kConstants = 0x80000000u;  // in Frame::next

  // A node whose inputs, or a graph whose target, are being planned.
  struct Frame {
    Operation* op;
    // Nodes: the next input to plan, with kConstants once a constant input
    // was seen; graphs: 0, then 1 once the target is planned.
    PlanIndex next;
    PlanIndex name;  // order of opening
    // Nodes: the first argument slot (kNoIndex until taken); graphs: the
    // graph record.
    PlanIndex first_arg;
  };

  [[noreturn]] static void TooLarge() {
    throw std::length_error("evaluation plan too large");
  }
  static bool IsGraphFrame(const Frame& f) noexcept {
    return OperationAccess::Kind(*f.op) == OpKind::kGraph;
  }

  void Emit(PlanOp op, PlanIndex index) {
    const PlanIndex event = MakeEvent(op, index);
    plan_.events.push_back(event);
    ++num_events_;
    if (op != PlanOp::kEnter) plan_.unchecked_events.push_back(event);
  }
  PlanIndex NextEvent() const { return num_events_; }

  PlanIndex Push(PlanIndex n) {
    const PlanIndex at = top_;
    top_ += n;
    max_ = std::max(max_, top_);
    return at;
  }

  // Returns the slot the value of what the frame at stack position `depth`
  // expands goes to (depth 0: a root), taking the argument range of the
  // consumer below it from the top of the slot stack if it has none yet.
  PlanIndex DestBelow(std::size_t depth) {
    if (depth == 0) return root_;
    Frame& below = stack_[depth - 1];
    if (IsGraphFrame(below)) return plan_.graphs[below.first_arg].dest;
    if (below.first_arg == kNoIndex) {
      below.first_arg = Push(static_cast<PlanIndex>(
          static_cast<opHandler*>(below.op)->num_inputs_));
    }
    return below.first_arg + (below.next & ~kConstants) - 1;
  }
  // Returns the name of the frame below stack position `depth`.
  PlanIndex ParentBelow(std::size_t depth) const {
    return depth == 0 ? kNoIndex : stack_[depth - 1].name;
  }

  PlanIndex Open(PlanIndex renamed) {
    names_.push_back(renamed);
    return num_names_++;
  }
  void PushFrame(const Frame& frame) {
    stack_.push_back(frame);
    ++depth_;
  }
  void PopFrame() {
    stack_.pop_back();
    --depth_;
  }

  void Leaf(PlanOp op, Operation& target, PlanIndex slot, PlanIndex frame,
            PlanIndex step) {
    plan_.inputs.push_back({&target, slot, frame, step, NextEvent()});
    Emit(op, static_cast<PlanIndex>(plan_.inputs.size() - 1));
  }

  // Plans the evaluation of `op`, reached from the frame named `parent` (on
  // top of the stack) or as a root: opens a frame for a node or graph to
  // expand, or writes down one event.
  void Descend(Operation& op, PlanIndex parent) {
    const std::size_t depth = depth_;
    const OpKind kind = OperationAccess::Kind(op);
    if (kind == OpKind::kFunction || kind == OpKind::kParameter) {
      auto& node = static_cast<opHandler&>(op);
      const std::uint32_t mark = node.plan_mark_;
      RunClock* clock = node.clock_.get();
      if (mark == 0 && clock != nullptr && !clock->use_reference_) {
        if (!clock->planning_) {
          clock->planning_ = true;
          plan_.clocks.push_back(clock);
        }
        node.plan_mark_ = kOnPath;
        // Until the step has its number its name stands for its kEnter.
        const PlanIndex name = Open(NextEvent());
        Emit(PlanOp::kEnter, 0);
        PushFrame({&node, 0, name, kNoIndex});
      } else if (mark == 0 || mark == kOnPath) {
        // Evaluated by itself: the reference's nodes; and a node reached
        // again while its inputs are being planned, a cycle, which calling
        // Process() reports as the evaluator always has.
        Leaf(PlanOp::kLeaf, op, DestBelow(depth), parent, kNoIndex);
      } else {
        Leaf(PlanOp::kCheck, op, DestBelow(depth), parent, mark - 1);
      }
      return;
    }
    if (kind == OpKind::kGraph) {
      auto& graph = static_cast<Vorl&>(op);
      Operation* target = graph.TargetPtr();
      if (target == nullptr || graph.planning_ ||
          graph.clock_->use_reference_) {
        Leaf(PlanOp::kLeaf, op, DestBelow(depth), parent, kNoIndex);
        return;
      }
      const PlanIndex slot = DestBelow(depth);
      const PlanIndex hold = Push(1);
      const auto g = static_cast<PlanIndex>(plan_.graphs.size());
      plan_.graphs.push_back({&graph, graph.target_version_, target, slot, hold,
                              NextEvent(), kNoIndex, parent});
      Emit(PlanOp::kGraphEnter, g);
      graph.planning_ = true;
      PushFrame({&graph, 0, Open(g | kGraphFrame), g});
      return;
    }
    Leaf(PlanOp::kLeaf, op, DestBelow(depth), parent, kNoIndex);
  }

  void Walk() {
    while (depth_ != 0) {
      const std::size_t depth = depth_;
      Frame& frame = stack_.back();
      if (IsGraphFrame(frame)) {
        const PlanIndex g = frame.first_arg;
        if (frame.next == 0) {
          frame.next = 1;
          Descend(*plan_.graphs[g].target, frame.name);
        } else {
          PlanGraph& record = plan_.graphs[g];
          record.exit_event = NextEvent();
          Emit(PlanOp::kGraphExit, g);
          top_ = record.hold;
          record.graph->planning_ = false;
          PopFrame();
        }
        continue;
      }
      const auto& node = static_cast<const opHandler&>(*frame.op);
      const Value* inputs = node.input_data();
      const std::size_t count = node.num_inputs_;
      for (;;) {
        const PlanIndex k = frame.next & ~kConstants;
        if (k >= count) break;
        ++frame.next;
        Operation* op = inputs[k].AsOperation();
        if (op == nullptr) {
          frame.next |= kConstants;
          continue;
        }
        Descend(*op, frame.name);
        if (depth_ != depth) break;  // `frame` may have moved
      }
      if (depth_ != depth) continue;  // a child to expand first
      Finish(depth);
      PopFrame();
    }
  }

  // Writes down the call of the node on top of the stack (at `depth`), all
  // of whose inputs are planned, and numbers its step.
  void Finish(std::size_t depth) {
    Frame& frame = stack_.back();
    auto& node = static_cast<opHandler&>(*frame.op);
    // No input produced an argument: they are all constants, which the call
    // reads in place from the node.
    const PlanIndex first_arg = frame.first_arg;
    const PlanIndex top = first_arg != kNoIndex ? first_arg : top_;
    const PlanIndex s = num_steps_++;
    const PlanIndex name = frame.name;
    plan_.events[names_[name]] = MakeEvent(PlanOp::kEnter, s);
    names_[name] = s;
    const PlanIndex compute = NextEvent();
    Emit((frame.next & kConstants) != 0 ? PlanOp::kComputeConst
                                        : PlanOp::kCompute,
         s);
    top_ = top;  // the arguments are consumed by the call
    const PlanIndex dest = DestBelow(depth - 1);  // may take the consumer's
    plan_.steps.push_back(
        {&node, first_arg, dest, compute, ParentBelow(depth - 1)});
    node.plan_mark_ = s + 1;
  }

  // Gives the frames their final names: steps and graph records.
  void Rename() {
    auto rename = [this](PlanIndex f) { return f == kNoIndex ? f : names_[f]; };
    for (PlanStep& s : plan_.steps) s.parent = rename(s.parent);
    for (PlanInput& in : plan_.inputs) in.frame = rename(in.frame);
    for (PlanGraph& g : plan_.graphs) g.parent = rename(g.parent);
  }

  Plan& plan_;
  std::vector<Frame> stack_;
  std::vector<PlanIndex> names_;  // final name of each frame, by opening
  // The sizes of stack_, names_, plan_.events and plan_.steps.
  std::size_t depth_ = 0;
  PlanIndex num_names_ = 0;
  PlanIndex num_events_ = 0;
  PlanIndex num_steps_ = 0;
  PlanIndex root_ = 0;  // the root being planned
  PlanIndex top_ = 0;
  PlanIndex max_ = 0;
};

Plan::~Plan() = default;

std::size_t Plan::HeapBytes() const noexcept {
  return (events.capacity() + unchecked_events.capacity()) * sizeof(PlanIndex) +
         steps.capacity() * sizeof(PlanStep) +
         inputs.capacity() * sizeof(PlanInput) +
         graphs.capacity() * sizeof(PlanGraph) +
         clocks.capacity() * sizeof(RunClock*) +
         roots.capacity() * sizeof(Operation*) +
         (scratch_ ? num_slots * sizeof(Value) : 0);
}

std::shared_ptr<const Plan> BuildPlan(std::span<Operation* const> roots) {
  auto plan = std::make_shared<Plan>();
  {
    PlanBuilder builder(*plan);
    builder.Build(roots);
  }
  // A plan lives as long as its graph keeps it: no more than an eighth of
  // an array is left unused.
  auto fit = [](auto& v) {
    if (v.capacity() - v.size() > v.size() / 8) v.shrink_to_fit();
  };
  fit(plan->events);
  fit(plan->unchecked_events);
  fit(plan->steps);
  fit(plan->inputs);
  fit(plan->graphs);
  fit(plan->clocks);
  return plan;
}

// ---- Running ----------------------------------------------------------------

// One run of a plan: its slots, its mode, and where it is while it calls out
// (`frame_`, the innermost open frame), which is what marking its open path
// and unwinding need.
class Execution {
 public:
  Execution(const Plan& plan, std::span<Value> outputs)
      : plan_(plan), outputs_(outputs.data()), num_outputs_(plan.num_outputs) {
    // Another evaluation on one of these clocks that runs unchecked must
    // mark its path first: this one may read the marks.
    bool unchecked = plan.may_run_unchecked;
    for (RunClock* c : plan.clocks) {
      if (c->unchecked_ != nullptr) SwitchAllToChecked(*c);
      if (c->open_ != 0 ||
          c->last_stamp_.load(std::memory_order_relaxed) == c->run_id_) {
        unchecked = false;
      }
    }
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
    for (RunClock* c : plan.clocks) ++c->open_;
    checked_ = !unchecked;
    if (unchecked) {
      RunClock& c = *plan.clocks.front();
      next_unchecked_ = c.unchecked_;
      c.unchecked_ = this;
      registered_ = true;
    }
  }

  Execution(const Execution&) = delete;
  Execution& operator=(const Execution&) = delete;

  ~Execution() {
    if (!done_) {
      // A throw: what the walk had open is open no more, and no slot keeps
      // a value.
      if (checked_) ClearOpenPath();
      for (PlanIndex i = num_outputs_; i < plan_.num_slots; ++i) {
        slots_[i].Clear();
      }
    }
    Unregister();
    for (RunClock* c : plan_.clocks) --c->open_;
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
  static void SwitchAllToChecked(RunClock& clock) noexcept {
    while (Execution* e = clock.unchecked_) {
      clock.unchecked_ = e->next_unchecked_;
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

  // Returns slot `i`: the caller's outputs come first.
  Value& Slot(PlanIndex i) noexcept {
    return i < num_outputs_ ? outputs_[i] : slots_[i];
  }

  // Computes step `s` (`index`), whose arguments are in its slots, and
  // passes its value on; the caller clears the node's mark when checked.
  void Compute(const PlanStep& s, PlanIndex index, Value* slots) {
    opHandler& node = *s.node;
    frame_ = index;
    Value* dest = s.dest < num_outputs_ ? outputs_ + s.dest : slots + s.dest;
    PlanAccess::Compute(
        node, std::span<Value>(slots + s.first_arg, node.num_inputs_), dest);
  }
  // Computes step `s` (`index`), some of whose inputs are constants.
  void ComputeConst(const PlanStep& s, PlanIndex index) {
    opHandler& node = *s.node;
    if (s.first_arg == kNoIndex) {
      frame_ = index;
      PlanAccess::ComputeInPlace(node, &Slot(s.dest));
      return;
    }
    const Value* inputs = node.input_data();
    Value* args = slots_ + s.first_arg;
    for (std::size_t k = 0; k < node.num_inputs_; ++k) {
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
    Slot(in.dest) = PlanAccess::Reference(static_cast<opHandler&>(*in.op));
  }
  [[gnu::noinline]] void Leaf(const PlanInput& in) {
    frame_ = in.frame;
    Slot(in.dest) = in.op->Process();
  }
  void Unregister() noexcept {
    if (registered_) {
      plan_.clocks.front()->unchecked_ = next_unchecked_;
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
    ForEachOpenFrame([](opHandler* node, Vorl* graph) {
      if (node != nullptr) node->evaluating_ = true;
      if (graph != nullptr) graph->processing_ = true;
    });
  }
  void ClearOpenPath() noexcept {
    ForEachOpenFrame([](opHandler* node, Vorl* graph) {
      if (node != nullptr) node->evaluating_ = false;
      if (graph != nullptr) graph->processing_ = false;
    });
  }

  const Plan& plan_;
  Value* outputs_;  // the caller's: slots [0, num_outputs_)
  PlanIndex num_outputs_;
  Value* slots_ = nullptr;  // the other slots (the first num_outputs_ unused)
  std::unique_ptr<Value[]> local_;
  // The innermost open frame, recorded before every call out.
  PlanIndex frame_ = kNoIndex;
  bool checked_ = true;
  bool registered_ = false;  // on its clock's list of unchecked executions
  bool done_ = false;
  Execution* next_unchecked_ = nullptr;
};

PlanIndex Execution::RunUnchecked() {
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
        s.node->evaluating_ = false;
        return s.compute_event + 1;
      }
      continue;
    }
    const PlanIndex index = EventIndex(event);
    switch (EventOp(event)) {
      case PlanOp::kComputeConst: {
        const PlanStep& s = steps[index];
        ComputeConst(s, index);
        if (checked_) {
          s.node->evaluating_ = false;
          return s.compute_event + 1;
        }
        break;
      }
      case PlanOp::kCheck: {
        const PlanInput& in = plan_.inputs[index];
        const auto& node = static_cast<const opHandler&>(*in.op);
        if (node.IsCurrent()) {
          ValueAccess::CopyIntoEmpty(Slot(in.dest), node.cache_);
          break;
        }
        CheckStale(in);
        return in.event + 1;
      }
      case PlanOp::kLeaf: {
        const PlanInput& in = plan_.inputs[index];
        Leaf(in);
        if (checked_) return in.event + 1;
        break;
      }
      case PlanOp::kCompute:
      case PlanOp::kEnter:
      case PlanOp::kGraphEnter:
      case PlanOp::kGraphExit:
        break;  // not in unchecked_events (kCompute: above)
    }
  }
  return static_cast<PlanIndex>(plan_.events.size());
}

void Execution::RunChecked(PlanIndex pc) {
  const PlanIndex* events = plan_.events.data();
  const PlanIndex num_events = static_cast<PlanIndex>(plan_.events.size());
  const PlanStep* steps = plan_.steps.data();
  for (; pc < num_events; ++pc) {
    const PlanIndex event = events[pc];
    const PlanIndex index = EventIndex(event);
    switch (EventOp(event)) {
      case PlanOp::kEnter: {
        const PlanStep& s = steps[index];
        opHandler& node = *s.node;
        if (node.IsCurrent()) {
          ValueAccess::CopyIntoEmpty(Slot(s.dest), node.cache_);
          pc = s.compute_event;  // nothing below a current node is visited
          break;
        }
        if (node.evaluating_) {
          frame_ = s.parent;
          throw UsageError(CycleMessage(node));
        }
        node.evaluating_ = true;
        break;
      }
      case PlanOp::kComputeConst:
        ComputeConst(steps[index], index);
        steps[index].node->evaluating_ = false;
        break;
      case PlanOp::kCompute:
        Compute(steps[index], index, slots_);
        steps[index].node->evaluating_ = false;
        break;
      case PlanOp::kCheck: {
        const PlanInput& in = plan_.inputs[index];
        const auto& node = static_cast<const opHandler&>(*in.op);
        if (node.IsCurrent()) {
          ValueAccess::CopyIntoEmpty(Slot(in.dest), node.cache_);
        } else {
          // Stale again (an empty value, or a run number that moved on):
          // the evaluator descends into it here.
          CheckStale(in);
        }
        break;
      }
      case PlanOp::kLeaf:
        Leaf(plan_.inputs[index]);
        break;
      case PlanOp::kGraphEnter: {
        const PlanGraph& g = plan_.graphs[index];
        Vorl& graph = *g.graph;
        frame_ = g.parent;
        if (graph.target_version_ != g.version) {
          // Its target changed since the plan was built.
          plan_.MarkStale();
          Slot(g.dest) = graph.Process();
          pc = g.exit_event;
          break;
        }
        if (graph.processing_) {
          throw UsageError("Cycle detected at operation " + graph.Name());
        }
        // Kept alive while it is evaluated, as Process() would.
        slots_[g.hold] = Value(graph.Target());
        graph.processing_ = true;
        break;
      }
      case PlanOp::kGraphExit: {
        const PlanGraph& g = plan_.graphs[index];
        g.graph->processing_ = false;
        slots_[g.hold].Clear();
        break;
      }
    }
  }
}

void RunPlan(const Plan& plan, std::span<Value> outputs) {
  Execution execution(plan, outputs);
  execution.Run();
}

void SetUseReference(RunClock& clock, bool use) noexcept {
  PlanAccess::UseReference(clock) = use;
}

bool FindNeeded(const Plan& plan, std::vector<bool>& needed) {
  needed.assign(plan.steps.size(), false);
  const PlanIndex num_events = static_cast<PlanIndex>(plan.events.size());
  for (PlanIndex pc = 0; pc < num_events; ++pc) {
    const PlanIndex event = plan.events[pc];
    const PlanIndex index = EventIndex(event);
    switch (EventOp(event)) {
      case PlanOp::kEnter: {
        const PlanStep& s = plan.steps[index];
        if (PlanAccess::IsCurrent(*s.node)) {
          pc = s.compute_event;
        } else if (PlanAccess::IsEvaluating(*s.node)) {
          return false;
        } else {
          needed[index] = true;
        }
        break;
      }
      case PlanOp::kCheck: {
        const PlanInput& in = plan.inputs[index];
        if (!PlanAccess::IsCurrent(*static_cast<opHandler*>(in.op)) &&
            !needed[in.step]) {
          return false;
        }
        break;
      }
      case PlanOp::kGraphEnter: {
        const PlanGraph& g = plan.graphs[index];
        if (PlanAccess::TargetVersion(*g.graph) != g.version ||
            PlanAccess::IsProcessing(*g.graph)) {
          return false;
        }
        break;
      }
      case PlanOp::kCompute:
      case PlanOp::kComputeConst:
      case PlanOp::kLeaf:
      case PlanOp::kGraphExit:
        break;
    }
  }
  return true;
}

Value EvaluateReference(opHandler& root) { return PlanAccess::Reference(root); }

std::uint64_t PlanAccess::TargetVersion(const Vorl& graph) noexcept {
  return graph.target_version_;
}

bool PlanAccess::IsProcessing(const Vorl& graph) noexcept {
  return graph.processing_;
}

void PlanAccess::SwitchToChecked(RunClock& clock) noexcept {
  Execution::SwitchAllToChecked(clock);
}

Value PlanAccess::ProcessDirect(opHandler& node) {
  RunClock& clock = *node.clock_;
  if (clock.use_reference_) return Reference(node);
  if (clock.direct_plan_ == nullptr || clock.direct_plan_->roots[0] != &node ||
      clock.direct_plan_->IsStale()) {
    if (clock.direct_candidate_ != &node) {
      // Processed directly for the first time in a row: a plan would cost
      // a walk of everything below the node, current or not, so the
      // reference evaluator does this one.
      clock.direct_candidate_ = &node;
      return Reference(node);
    }
    Operation* root = &node;
    clock.direct_plan_ = BuildPlan(std::span<Operation* const>(&root, 1));
  }
  const std::shared_ptr<const Plan> plan = clock.direct_plan_;
  Value out;
  RunPlan(*plan, std::span<Value>(&out, 1));
  return out;
}

Value PlanAccess::ProcessTarget(Vorl& graph, Operation& target) {
  const OpKind kind = OperationAccess::Kind(target);
  if (graph.clock_->use_reference_ || kind == OpKind::kCustom) {
    return target.Process();
  }
  if (kind != OpKind::kGraph) {
    auto& node = static_cast<opHandler&>(target);
    if (node.IsCurrent()) return node.cache_;
    if (node.clock_->use_reference_) return target.Process();
  }
  if (graph.target_plan_ == nullptr ||
      graph.target_plan_version_ != graph.target_version_ ||
      graph.target_plan_->IsStale()) {
    Operation* root = &target;
    graph.target_plan_ = BuildPlan(std::span<Operation* const>(&root, 1));
    graph.target_plan_version_ = graph.target_version_;
  }
  // Only this function replaces the target plan, and not while it runs:
  // the graph is marked as processing (Vorl::Process), so reaching it again
  // reports a cycle first. The plan is borrowed, not shared.
  Value out;
  RunPlan(*graph.target_plan_, std::span<Value>(&out, 1));
  return out;
}

void PlanAccess::RunOps(Vorl& graph,
                        std::span<const std::shared_ptr<Operation>> ops,
                        std::span<Value> results) {
  if (graph.clock_->use_reference_) {
    for (std::size_t i = 0; i < ops.size(); ++i) {
      if (ops[i]) results[i] = ops[i]->Process();
    }
    return;
  }
  // The plan of the list is kept while the same operations come in the
  // same order. The plan refers to them by weak references: a live
  // operation shares its control block with the one planned only when it
  // is that one, even where a new operation was made at the address of
  // one that died.
  bool same = graph.ops_plan_ != nullptr && !graph.ops_plan_->IsStale() &&
              graph.ops_roots_.size() == ops.size();
  for (std::size_t i = 0; same && i < ops.size(); ++i) {
    const std::weak_ptr<Operation>& planned = graph.ops_roots_[i];
    same = graph.ops_plan_->roots[i] == ops[i].get() &&
           !ops[i].owner_before(planned) && !planned.owner_before(ops[i]);
  }
  if (!same) {
    std::vector<Operation*> roots(ops.size());
    std::vector<std::weak_ptr<Operation>> refs(ops.size());
    for (std::size_t i = 0; i < ops.size(); ++i) {
      roots[i] = ops[i].get();
      refs[i] = ops[i];
    }
    graph.ops_plan_ = BuildPlan(roots);
    graph.ops_roots_ = std::move(refs);
  }
  const std::shared_ptr<const Plan> plan = graph.ops_plan_;
  RunPlan(*plan, results);
}

}  // namespace vorl::internal
