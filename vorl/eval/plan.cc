// vorl/eval/plan.cc - the plan compiler (see vorl/eval/plan.h for the layout
// of a plan).

#include "vorl/eval/plan.h"

#include <algorithm>
#include <stdexcept>
#include <string>
#include <utility>

#include "vorl/eval/clock_state.h"
#include "vorl/eval/eval_access.h"
#include "vorl/eval/graph_state.h"
#include "vorl/internal/operation_access.h"

namespace vorl::internal {
namespace {

// In a node's plan mark while its inputs are being planned.
constexpr std::uint32_t kMarkOnPath = 0x80000000u;

std::uint32_t& MarkOf(Operation& node) noexcept {
  return EvalAccess::PlanMark(static_cast<opHandler&>(node));
}
std::size_t NumInputsOf(const Operation& node) noexcept {
  return EvalAccess::NumInputs(static_cast<const opHandler&>(node));
}

}  // namespace

// Walks the roots depth-first with an explicit stack, as the evaluator would
// with every node stale, and writes down what it does in one pass. A step is
// numbered when its call is written down, so steps come in post-order; its
// kEnter event is written when the node is first reached and patched then.
// Where a frame's value goes and which frame opened it follow from the frame
// below it on the stack (the input being planned there, the graph, or the
// root). Frames are named by the order in which they open while the plan is
// built and renamed (steps, graph records) at the end. Nodes are marked in
// their plan mark while the plan is built (kMarkOnPath, then 1 + their
// step), graphs and clocks in their planning flag; every mark is cleared
// before Build returns, also when it throws. The data flow is written down
// on the way: `writer_` says what last wrote each slot, so when a step is
// numbered its argument slots name its sources.
class PlanBuilder {
 public:
  explicit PlanBuilder(Plan& plan) : plan_(plan) {}
  PlanBuilder(const PlanBuilder&) = delete;
  PlanBuilder& operator=(const PlanBuilder&) = delete;
  ~PlanBuilder() {
    for (const PlanStep& s : plan_.steps) EvalAccess::PlanMark(*s.node) = 0;
    for (RunClock* c : plan_.clocks) StateOf(*c).planning = false;
    for (const BuildFrame& f : stack_) {
      if (IsGraphFrame(f)) {
        StateOf(*f.op).planning = false;
      } else {
        MarkOf(*f.op) = 0;
      }
    }
  }

  void Build(std::span<Operation* const> roots) {
    plan_.roots.assign(roots.begin(), roots.end());
    plan_.num_outputs = static_cast<PlanIndex>(roots.size());
    if (roots.size() >= kPlanIndexMask) TooLarge();
    top_ = plan_.num_outputs;
    max_ = top_;
    writer_.assign(max_, {SourceKind::kNothing, 0});
    // As many steps as the first root's graph has made nodes, a good guess
    // for a plan of one graph: the arrays are then allocated once.
    std::size_t guess = 64;
    if (!roots.empty() && roots[0] != nullptr) {
      RunClock* clock = nullptr;
      const OpKind kind = OperationAccess::Kind(*roots[0]);
      if (IsNode(*roots[0])) {
        clock = EvalAccess::ClockOf(static_cast<opHandler&>(*roots[0]));
      } else if (kind == OpKind::kGraph) {
        clock = &StateOf(*roots[0]).clock;
      }
      if (clock != nullptr) {
        guess = std::max(guess, StateOf(*clock).nodes_made + 1);
      }
    }
    plan_.events.reserve(2 * guess + roots.size());
    plan_.unchecked_events.reserve(guess + roots.size());
    plan_.steps.reserve(guess);
    plan_.first_source.reserve(guess);
    plan_.sources.reserve(guess);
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
    plan_.root_sources.resize(roots.size(), {SourceKind::kNothing, 0});
    for (std::size_t r = 0; r < roots.size(); ++r) {
      if (roots[r] != nullptr) plan_.root_sources[r] = writer_[r];
    }
  }

 private:
  static constexpr PlanIndex kConstants = 0x80000000u;  // in BuildFrame::next

  // A node whose inputs, or a graph whose target, are being planned.
  struct BuildFrame {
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
  static bool IsGraphFrame(const BuildFrame& f) noexcept {
    return OperationAccess::Kind(*f.op) == OpKind::kGraph;
  }

  void Emit(PlanEvent op, PlanIndex index) {
    const PlanIndex event = MakeEvent(op, index);
    plan_.events.push_back(event);
    ++num_events_;
    if (op != PlanEvent::kEnter) plan_.unchecked_events.push_back(event);
  }
  PlanIndex NextEvent() const { return num_events_; }

  PlanIndex Push(PlanIndex n) {
    const PlanIndex at = top_;
    top_ += n;
    if (top_ > max_) {
      max_ = top_;
      writer_.resize(max_);
    }
    return at;
  }

  // Returns the slot the value of what the frame at stack position `depth`
  // expands goes to (depth 0: a root), taking the argument range of the
  // consumer below it from the top of the slot stack if it has none yet.
  PlanIndex DestBelow(std::size_t depth) {
    if (depth == 0) return root_;
    BuildFrame& below = stack_[depth - 1];
    if (IsGraphFrame(below)) return plan_.graphs[below.first_arg].dest;
    if (below.first_arg == kNoIndex) {
      below.first_arg = Push(static_cast<PlanIndex>(NumInputsOf(*below.op)));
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
  void PushFrame(const BuildFrame& frame) {
    stack_.push_back(frame);
    ++depth_;
  }
  void PopFrame() {
    stack_.pop_back();
    --depth_;
  }

  void Leaf(PlanEvent op, Operation& target, PlanIndex slot, PlanIndex frame,
            PlanIndex step, bool on_path = false) {
    plan_.inputs.push_back({&target, slot, frame, step, NextEvent(), on_path});
    const auto index = static_cast<PlanIndex>(plan_.inputs.size() - 1);
    Emit(op, index);
    if (op == PlanEvent::kLeaf) {
      writer_[slot] = {SourceKind::kLeaf, index};
      plan_.has_leaves = true;
    } else {
      writer_[slot] = {SourceKind::kCheck, step};
    }
  }

  // Plans the evaluation of `op`, reached from the frame named `parent` (on
  // top of the stack) or as a root: opens a frame for a node or graph to
  // expand, or writes down one event.
  void Descend(Operation& op, PlanIndex parent) {
    const std::size_t depth = depth_;
    const OpKind kind = OperationAccess::Kind(op);
    if (kind == OpKind::kFunction || kind == OpKind::kParameter) {
      auto& node = static_cast<opHandler&>(op);
      std::uint32_t& mark = EvalAccess::PlanMark(node);
      RunClock* clock = EvalAccess::ClockOf(node);
      ClockState* state = clock != nullptr ? &StateOf(*clock) : nullptr;
      if (mark == 0 && state != nullptr && !state->use_reference) {
        if (!state->planning) {
          state->planning = true;
          plan_.clocks.push_back(clock);
        }
        mark = kMarkOnPath;
        // Until the step has its number its name stands for its kEnter.
        const PlanIndex name = Open(NextEvent());
        Emit(PlanEvent::kEnter, 0);
        PushFrame({&node, 0, name, kNoIndex});
      } else if (mark == 0 || mark == kMarkOnPath) {
        // Evaluated by itself: the reference's nodes; and a node reached
        // again while its inputs are being planned, a cycle, which calling
        // Process() reports as the evaluator always has.
        Leaf(PlanEvent::kLeaf, op, DestBelow(depth), parent, kNoIndex,
             mark == kMarkOnPath);
      } else {
        Leaf(PlanEvent::kCheck, op, DestBelow(depth), parent, mark - 1);
      }
      return;
    }
    if (kind == OpKind::kGraph) {
      GraphState& graph = StateOf(op);
      Operation* target = TargetOf(graph).get();
      if (target == nullptr || graph.planning ||
          StateOf(graph.clock).use_reference) {
        Leaf(PlanEvent::kLeaf, op, DestBelow(depth), parent, kNoIndex,
             graph.planning);
        return;
      }
      const PlanIndex slot = DestBelow(depth);
      const PlanIndex hold = Push(1);
      const auto g = static_cast<PlanIndex>(plan_.graphs.size());
      plan_.graphs.push_back({&graph, graph.target_version, target, slot, hold,
                              NextEvent(), kNoIndex, parent});
      Emit(PlanEvent::kGraphEnter, g);
      graph.planning = true;
      PushFrame({&op, 0, Open(g | kGraphFrame), g});
      return;
    }
    Leaf(PlanEvent::kLeaf, op, DestBelow(depth), parent, kNoIndex);
  }

  void Walk() {
    while (depth_ != 0) {
      const std::size_t depth = depth_;
      BuildFrame& frame = stack_.back();
      if (IsGraphFrame(frame)) {
        const PlanIndex g = frame.first_arg;
        if (frame.next == 0) {
          frame.next = 1;
          Descend(*plan_.graphs[g].target, frame.name);
        } else {
          PlanGraph& record = plan_.graphs[g];
          record.exit_event = NextEvent();
          Emit(PlanEvent::kGraphExit, g);
          top_ = record.hold;
          record.graph->planning = false;
          PopFrame();
        }
        continue;
      }
      const auto& node = static_cast<const opHandler&>(*frame.op);
      const Value* inputs = EvalAccess::Inputs(node);
      const std::size_t count = EvalAccess::NumInputs(node);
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
    BuildFrame& frame = stack_.back();
    auto& node = static_cast<opHandler&>(*frame.op);
    // No input produced an argument: they are all constants, which the call
    // reads in place from the node.
    const PlanIndex first_arg = frame.first_arg;
    const PlanIndex top = first_arg != kNoIndex ? first_arg : top_;
    const PlanIndex s = num_steps_++;
    const PlanIndex name = frame.name;
    plan_.events[names_[name]] = MakeEvent(PlanEvent::kEnter, s);
    names_[name] = s;
    const PlanIndex compute = NextEvent();
    Emit((frame.next & kConstants) != 0 ? PlanEvent::kComputeConst
                                        : PlanEvent::kCompute,
         s);
    // Its sources: its constants, and what wrote its argument slots.
    const Value* inputs = EvalAccess::Inputs(node);
    const std::size_t count = EvalAccess::NumInputs(node);
    plan_.first_source.push_back(static_cast<PlanIndex>(plan_.sources.size()));
    for (std::size_t k = 0; k < count; ++k) {
      if (inputs[k].AsOperation() == nullptr) {
        plan_.sources.push_back(
            {SourceKind::kConstant, static_cast<PlanIndex>(k)});
        continue;
      }
      plan_.sources.push_back(writer_[first_arg + k]);
    }
    top_ = top;  // the arguments are consumed by the call
    const PlanIndex dest = DestBelow(depth - 1);  // may take the consumer's
    writer_[dest] = {SourceKind::kStep, s};
    plan_.steps.push_back(
        {&node, first_arg, dest, compute, ParentBelow(depth - 1)});
    EvalAccess::PlanMark(node) = s + 1;
  }

  // Gives the frames their final names: steps and graph records.
  void Rename() {
    auto rename = [this](PlanIndex f) { return f == kNoIndex ? f : names_[f]; };
    for (PlanStep& s : plan_.steps) s.parent = rename(s.parent);
    for (PlanInput& in : plan_.inputs) in.frame = rename(in.frame);
    for (PlanGraph& g : plan_.graphs) g.parent = rename(g.parent);
  }

  Plan& plan_;
  std::vector<BuildFrame> stack_;
  std::vector<PlanIndex> names_;  // final name of each frame, by opening
  // The sizes of stack_, names_, plan_.events and plan_.steps.
  std::size_t depth_ = 0;
  PlanIndex num_names_ = 0;
  PlanIndex num_events_ = 0;
  PlanIndex num_steps_ = 0;
  PlanIndex root_ = 0;  // the root being planned
  PlanIndex top_ = 0;
  PlanIndex max_ = 0;
  // What last wrote each slot.
  std::vector<PlanSource> writer_;
};

Plan::~Plan() = default;

void Plan::LinkReaders() const {
  if (!first_reader_.empty()) return;
  std::vector<PlanIndex> first(steps.size() + 1, 0);
  for (const PlanSource& src : sources) {
    if (src.IsStep()) ++first[src.index() + 1];
  }
  for (std::size_t s = 0; s < steps.size(); ++s) first[s + 1] += first[s];
  std::vector<PlanIndex> readers(first.back());
  std::vector<PlanIndex> at(first.begin(), first.end() - 1);
  for (PlanIndex s = 0; s < steps.size(); ++s) {
    for (const PlanSource& src : SourcesOf(s)) {
      if (src.IsStep()) readers[at[src.index()]++] = s;
    }
  }
  first_reader_ = std::move(first);
  readers_ = std::move(readers);
}

std::size_t Plan::HeapBytes() const noexcept {
  return (events.capacity() + unchecked_events.capacity() +
          first_source.capacity() + first_reader_.capacity() +
          readers_.capacity()) *
             sizeof(PlanIndex) +
         (sources.capacity() + root_sources.capacity()) * sizeof(PlanSource) +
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
  fit(plan->first_source);
  fit(plan->sources);
  return plan;
}

}  // namespace vorl::internal
