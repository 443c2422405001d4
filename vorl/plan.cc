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

std::string NodeCycleMessage(opHandler& node) {
  std::string name;
  try {
    name = node.Spec().Name;
  } catch (...) {
    name = "<unknown>";
  }
  return "Cycle detected at operation " + name;
}

}  // namespace

// ---- Building ---------------------------------------------------------------

// Walks the roots depth-first with an explicit stack, as the evaluator would
// with every node stale, and writes down what it does. Nodes are marked in
// their plan_mark_ while the plan is built (their step, and whether they are
// on the current path), graphs and clocks in their planning_ flag; every
// mark is cleared before Build returns, also when it throws.
class PlanBuilder {
 public:
  explicit PlanBuilder(Plan& plan) : plan_(plan) {}
  PlanBuilder(const PlanBuilder&) = delete;
  PlanBuilder& operator=(const PlanBuilder&) = delete;
  ~PlanBuilder() {
    for (const PlanStep& s : plan_.steps) s.node->plan_mark_ = 0;
    for (RunClock* c : plan_.clocks) c->planning_ = false;
    for (const Frame& f : stack_) {
      if ((f.id & kGraphFrame) != 0) {
        plan_.graphs[f.id & ~kGraphFrame].graph->planning_ = false;
      }
    }
  }

  void Build(std::span<Operation* const> roots) {
    plan_.roots.assign(roots.begin(), roots.end());
    plan_.num_outputs = Checked(roots.size());
    top_ = plan_.num_outputs;
    max_ = top_;
    for (std::size_t r = 0; r < roots.size(); ++r) {
      if (roots[r] == nullptr) continue;
      Descend(*roots[r], Dest{kNoIndex, static_cast<PlanIndex>(r)}, kNoIndex);
      Walk();
    }
    plan_.num_slots = max_;
    NumberStepsInPostOrder();
    plan_.may_run_unchecked = plan_.graphs.empty() && plan_.clocks.size() == 1;
    if (plan_.may_run_unchecked) {
      plan_.unchecked_events.reserve(plan_.events.size() - plan_.steps.size());
      for (const PlanIndex event : plan_.events) {
        if (EventOp(event) != PlanOp::kEnter) {
          plan_.unchecked_events.push_back(event);
        }
      }
    }
  }

 private:
  // Where a value goes: argument `index` of step `step`, or slot `index`
  // when `step` is kNoIndex.
  struct Dest {
    PlanIndex step;
    PlanIndex index;
  };
  // A node whose inputs, or a graph whose target, are being planned.
  struct Frame {
    PlanIndex id;    // step, or graph record | kGraphFrame
    PlanIndex next;  // next input to plan (graphs: 1 once the target is)
  };
  // What the builder keeps per step besides the step itself.
  struct StepInfo {
    Dest dest;
    bool allocated = false;
    bool has_constants = false;
  };

  static PlanIndex Checked(std::size_t n) {
    if (n >= kPlanIndexMask)
      throw std::length_error("evaluation plan too large");
    return static_cast<PlanIndex>(n);
  }

  void Emit(PlanOp op, PlanIndex index) {
    Checked(plan_.events.size());
    plan_.events.push_back(MakeEvent(op, index));
  }

  PlanIndex Push(PlanIndex n) {
    const PlanIndex at = top_;
    top_ += n;
    max_ = std::max(max_, top_);
    return at;
  }

  // Returns the slot of `dest`, taking the argument range of its step from
  // the top of the slot stack if it has none yet.
  PlanIndex Slot(Dest dest) {
    if (dest.step == kNoIndex) return dest.index;
    StepInfo& info = info_[dest.step];
    PlanStep& step = plan_.steps[dest.step];
    if (!info.allocated) {
      step.first_arg = Push(Checked(step.node->num_inputs_));
      info.allocated = true;
    }
    return step.first_arg + dest.index;
  }

  void Leaf(PlanOp op, Operation& target, Dest dest, PlanIndex frame,
            PlanIndex step) {
    const PlanIndex slot = Slot(dest);
    plan_.inputs.push_back(
        {&target, slot, frame, step, Checked(plan_.events.size())});
    Emit(op, Checked(plan_.inputs.size() - 1));
  }

  // Plans the evaluation of `op` whose value goes to `dest`, reached from
  // frame `parent`: pushes a frame for a node or graph to expand, or writes
  // down one event.
  void Descend(Operation& op, Dest dest, PlanIndex parent) {
    const OpKind kind = OperationAccess::Kind(op);
    if (kind == OpKind::kFunction || kind == OpKind::kParameter) {
      auto& node = static_cast<opHandler&>(op);
      RunClock* clock = node.clock_.get();
      if (clock == nullptr || clock->use_reference_) {
        Leaf(PlanOp::kLeaf, op, dest, parent, kNoIndex);
        return;
      }
      const std::uint32_t mark = node.plan_mark_;
      if (mark == 0) {
        const PlanIndex s = Checked(plan_.steps.size());
        if (s >= kGraphFrame - 1) {
          throw std::length_error("evaluation plan too large");
        }
        plan_.steps.push_back({&node, kNoIndex, kNoIndex, kNoIndex, parent});
        info_.push_back({dest});
        node.plan_mark_ = (s + 1) | kOnPath;
        if (!clock->planning_) {
          clock->planning_ = true;
          plan_.clocks.push_back(clock);
        }
        Emit(PlanOp::kEnter, s);
        stack_.push_back({s, 0});
      } else if ((mark & kOnPath) != 0) {
        // Reached again while its inputs are being planned: a cycle, which
        // calling Process() reports as the evaluator always has.
        Leaf(PlanOp::kLeaf, op, dest, parent, kNoIndex);
      } else {
        Leaf(PlanOp::kCheck, op, dest, parent, (mark & ~kOnPath) - 1);
      }
      return;
    }
    if (kind == OpKind::kGraph) {
      auto& graph = static_cast<Vorl&>(op);
      Operation* target = graph.TargetPtr();
      if (target == nullptr || graph.planning_ ||
          graph.clock_->use_reference_) {
        Leaf(PlanOp::kLeaf, op, dest, parent, kNoIndex);
        return;
      }
      const PlanIndex slot = Slot(dest);
      const PlanIndex hold = Push(1);
      const PlanIndex g = Checked(plan_.graphs.size());
      plan_.graphs.push_back({&graph, graph.target_version_, target, slot, hold,
                              Checked(plan_.events.size()), kNoIndex, parent});
      Emit(PlanOp::kGraphEnter, g);
      graph.planning_ = true;
      stack_.push_back({g | kGraphFrame, 0});
      return;
    }
    Leaf(PlanOp::kLeaf, op, dest, parent, kNoIndex);
  }

  void Walk() {
    while (!stack_.empty()) {
      const Frame frame = stack_.back();
      if ((frame.id & kGraphFrame) != 0) {
        const PlanIndex g = frame.id & ~kGraphFrame;
        if (frame.next == 0) {
          stack_.back().next = 1;
          PlanGraph& record = plan_.graphs[g];
          Descend(*record.target, Dest{kNoIndex, record.dest}, frame.id);
        } else {
          PlanGraph& record = plan_.graphs[g];
          record.exit_event = Checked(plan_.events.size());
          Emit(PlanOp::kGraphExit, g);
          top_ = record.hold;
          record.graph->planning_ = false;
          stack_.pop_back();
        }
        continue;
      }
      const PlanIndex s = frame.id;
      opHandler& node = *plan_.steps[s].node;
      const Value* inputs = node.input_data();
      const std::size_t count = node.num_inputs_;
      PlanIndex next = frame.next;
      const std::size_t depth = stack_.size();
      while (next < count && stack_.size() == depth) {
        const PlanIndex k = next++;
        Operation* op = inputs[k].AsOperation();
        if (op == nullptr) {
          info_[s].has_constants = true;
          continue;
        }
        stack_[depth - 1].next = next;
        Descend(*op, Dest{s, k}, s);
      }
      if (stack_.size() != depth) continue;  // a child to expand first
      Finish(s);
      stack_.pop_back();
    }
  }

  // Steps are numbered as they are reached; renumbers them in the order of
  // their calls, so that a step comes after the steps of its inputs.
  void NumberStepsInPostOrder() {
    std::vector<PlanIndex> order(plan_.steps.size());
    PlanIndex next = 0;
    for (const PlanIndex event : plan_.events) {
      const PlanOp op = EventOp(event);
      if (op == PlanOp::kCompute || op == PlanOp::kComputeConst) {
        order[EventIndex(event)] = next++;
      }
    }
    auto frame = [&order](PlanIndex f) {
      return f == kNoIndex || (f & kGraphFrame) != 0 ? f : order[f];
    };
    std::vector<PlanStep> steps(plan_.steps.size());
    for (std::size_t i = 0; i < steps.size(); ++i) {
      PlanStep& s = steps[order[i]];
      s = plan_.steps[i];
      s.parent = frame(s.parent);
    }
    plan_.steps = std::move(steps);
    for (PlanIndex& event : plan_.events) {
      const PlanOp op = EventOp(event);
      if (op == PlanOp::kEnter || op == PlanOp::kCompute ||
          op == PlanOp::kComputeConst) {
        event = MakeEvent(op, order[EventIndex(event)]);
      }
    }
    for (PlanInput& in : plan_.inputs) {
      in.frame = frame(in.frame);
      if (in.step != kNoIndex) in.step = order[in.step];
    }
    for (PlanGraph& g : plan_.graphs) g.parent = frame(g.parent);
  }

  // Writes down the call of step `s`, all of whose inputs are planned.
  void Finish(PlanIndex s) {
    Slot(Dest{s, 0});  // its range, if no input took it yet
    PlanStep& step = plan_.steps[s];
    StepInfo& info = info_[s];
    step.compute_event = Checked(plan_.events.size());
    Emit(info.has_constants ? PlanOp::kComputeConst : PlanOp::kCompute, s);
    top_ = step.first_arg;  // the arguments are consumed by the call
    step.dest = Slot(info.dest);
    step.node->plan_mark_ = s + 1;
  }

  Plan& plan_;
  std::vector<StepInfo> info_;
  std::vector<Frame> stack_;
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
  // Exact sizes: a plan lives as long as its graph keeps it.
  plan->events.shrink_to_fit();
  plan->steps.shrink_to_fit();
  plan->inputs.shrink_to_fit();
  plan->graphs.shrink_to_fit();
  plan->clocks.shrink_to_fit();
  return plan;
}

// ---- Running ----------------------------------------------------------------

// One run of a plan: its slots, its mode, and where it is while it calls out
// (`frame_`, the innermost open frame), which is what marking its open path
// and unwinding need.
class Execution {
 public:
  Execution(const Plan& plan, std::span<Value> outputs)
      : plan_(plan), outputs_(outputs) {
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
      for (PlanIndex i = 0; i < plan_.num_slots; ++i) slots_[i].Clear();
    }
    Unregister();
    for (RunClock* c : plan_.clocks) --c->open_;
    if (!local_) plan_.scratch_busy_ = false;
  }

  void Run() {
    PlanIndex pc = 0;
    if (!checked_) pc = RunUnchecked();
    RunChecked(pc);
    for (PlanIndex r = 0; r < plan_.num_outputs; ++r) {
      outputs_[r] = std::move(slots_[r]);
    }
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

  // Computes step `s` (`index`), whose arguments are in its slots.
  void Compute(const PlanStep& s, PlanIndex index) {
    opHandler& node = *s.node;
    Value* args = slots_ + s.first_arg;
    const std::size_t count = node.num_inputs_;
    frame_ = index;
    const Value& value =
        PlanAccess::Compute(node, std::span<const Value>(args, count));
    for (std::size_t k = 0; k < count; ++k) args[k].Clear();
    if (checked_) node.evaluating_ = false;
    ValueAccess::CopyIntoEmpty(slots_[s.dest], value);
  }
  // Copies the constant inputs of step `s` into its slots.
  void CopyConstants(const PlanStep& s) noexcept {
    const opHandler& node = *s.node;
    const Value* inputs = node.input_data();
    Value* args = slots_ + s.first_arg;
    for (std::size_t k = 0; k < node.num_inputs_; ++k) {
      if (inputs[k].AsOperation() == nullptr) {
        ValueAccess::CopyIntoEmpty(args[k], inputs[k]);
      }
    }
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
    slots_[in.dest] = PlanAccess::Reference(static_cast<opHandler&>(*in.op));
  }
  [[gnu::noinline]] void Leaf(const PlanInput& in) {
    frame_ = in.frame;
    slots_[in.dest] = in.op->Process();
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
  std::span<Value> outputs_;
  Value* slots_ = nullptr;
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
  for (PlanIndex i = 0; i < num_events; ++i) {
    const PlanIndex event = events[i];
    const PlanIndex index = EventIndex(event);
    switch (EventOp(event)) {
      case PlanOp::kComputeConst:
        CopyConstants(steps[index]);
        [[fallthrough]];
      case PlanOp::kCompute:
        Compute(steps[index], index);
        // A function that started an evaluation here made this walk
        // checked from now on.
        if (checked_) return steps[index].compute_event + 1;
        break;
      case PlanOp::kCheck: {
        const PlanInput& in = plan_.inputs[index];
        const auto& node = static_cast<const opHandler&>(*in.op);
        if (node.IsCurrent()) {
          ValueAccess::CopyIntoEmpty(slots_[in.dest], node.cache_);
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
      case PlanOp::kEnter:
      case PlanOp::kGraphEnter:
      case PlanOp::kGraphExit:
        break;  // not in unchecked_events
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
          ValueAccess::CopyIntoEmpty(slots_[s.dest], node.cache_);
          pc = s.compute_event;  // nothing below a current node is visited
          break;
        }
        if (node.evaluating_) {
          frame_ = s.parent;
          throw UsageError(NodeCycleMessage(node));
        }
        node.evaluating_ = true;
        break;
      }
      case PlanOp::kComputeConst:
        CopyConstants(steps[index]);
        [[fallthrough]];
      case PlanOp::kCompute:
        Compute(steps[index], index);
        break;
      case PlanOp::kCheck: {
        const PlanInput& in = plan_.inputs[index];
        const auto& node = static_cast<const opHandler&>(*in.op);
        if (node.IsCurrent()) {
          ValueAccess::CopyIntoEmpty(slots_[in.dest], node.cache_);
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
          slots_[g.dest] = graph.Process();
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
  const std::shared_ptr<const Plan> plan = graph.target_plan_;
  Value out;
  RunPlan(*plan, std::span<Value>(&out, 1));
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
  // The plan of the list is kept while the same operations, alive, come in
  // the same order; weak references tell a live operation from a new one
  // made at the address of one that died.
  bool same = graph.ops_plan_ != nullptr && !graph.ops_plan_->IsStale() &&
              graph.ops_roots_.size() == ops.size();
  for (std::size_t i = 0; same && i < ops.size(); ++i) {
    same = graph.ops_plan_->roots[i] == ops[i].get() &&
           (ops[i] == nullptr || !graph.ops_roots_[i].expired());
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
