// vorl/eval/reference.cc - the depth-first evaluator.

#include "vorl/eval/reference.h"

#include "vorl/eval/clock_state.h"
#include "vorl/eval/compute.h"
#include "vorl/eval/errors.h"
#include "vorl/eval/eval_access.h"
#include "vorl/internal/operation_access.h"
#include "vorl/internal/value_impl.h"

namespace vorl::internal {
namespace {

// Marks nodes as being evaluated by the depth-first evaluator, and no
// longer; their clocks count the nodes open on them. Most nodes are of the
// root's graph, whose state is at hand.
class Marks {
 public:
  explicit Marks(RunClock& root)
      : root_(&root), root_state_(internal::StateOf(root)) {}
  void Open(opHandler& node) noexcept {
    EvalAccess::SetEvaluating(node, true);
    ++StateOf(node).open;
  }
  void Close(opHandler& node) noexcept {
    EvalAccess::SetEvaluating(node, false);
    --StateOf(node).open;
  }
  // Tells unchecked walks on `node`'s clock that an evaluation starts
  // there. Not needed on the root's clock once the root is open: no walk
  // runs unchecked on a clock with nodes open.
  void Begin(opHandler& node) noexcept {
    RunClock* clock = EvalAccess::ClockOf(node);
    if (clock != root_) BeginEvaluation(*clock);
  }
  ClockState& root_state() const noexcept { return root_state_; }

 private:
  ClockState& StateOf(opHandler& node) const noexcept {
    RunClock* clock = EvalAccess::ClockOf(node);
    return clock == root_ ? root_state_ : internal::StateOf(*clock);
  }
  RunClock* root_;
  ClockState& root_state_;
};

}  // namespace

Value EvaluateReference(opHandler& root) {
  RunClock& root_clock = *EvalAccess::ClockOf(root);
  // A plan running unchecked on this clock marks its open path first.
  BeginEvaluation(root_clock);
  if (EvalAccess::IsEvaluating(root)) ThrowNodeCycle(root);
  Marks marks(root_clock);

  // The node being worked on is held in locals; each frame is a node whose
  // inputs are suspended while one of them is evaluated. Every node has one
  // argument slot per input on a shared stack, and a computed child writes
  // its value straight into its parent's slot. The stacks are the clock's,
  // kept from run to run, unless an evaluation on this clock is already
  // under way further up the call stack (then they are local).
  EvalScratch& shared = marks.root_state().scratch;
  EvalScratch local;
  EvalScratch& scratch = shared.busy ? local : shared;
  if (!shared.busy) {
    // A chain of the graph's nodes needs a frame and a slot per node: made
    // room for at once instead of growing in steps.
    const std::size_t nodes = marks.root_state().nodes_made;
    scratch.frames.Reserve(nodes);
    scratch.args.Reserve(nodes + 1);
  }
  FrameStack& frames = scratch.frames;
  ArgStack& args = scratch.args;
  opHandler* node = &root;
  struct Unwind {
    EvalScratch& scratch;
    opHandler*& node;
    Marks& marks;
    ~Unwind() {
      if (node != nullptr) marks.Close(*node);
      for (Frame& f : scratch.frames) marks.Close(*f.node);
      scratch.frames.clear();
      scratch.args.PopTo(0);
      scratch.busy = false;
    }
  } unwind{scratch, node, marks};
  scratch.busy = true;

  marks.Open(root);
  std::size_t first = args.size();  // the node's first argument slot
  std::size_t next = 0;             // the node's next input
  args.Push(EvalAccess::NumInputs(root));
  for (;;) {
    const Value* inputs = EvalAccess::Inputs(*node);
    const std::size_t count = EvalAccess::NumInputs(*node);
    Value* slots = args.data() + first;
    opHandler* child = nullptr;
    for (; next < count; ++next) {
      const Value& input = inputs[next];
      Operation* op = input.AsOperation();
      if (op == nullptr) {
        ValueAccess::CopyIntoEmpty(slots[next], input);
      } else if (!IsNode(*op)) {
        // Graphs and callers' own operations evaluate themselves. This
        // recurses once per such operation on the path, so a chain that
        // passes through a graph at every step is bounded by the call
        // stack, not by memory: some 20,000 nested graphs fit in 8 MiB.
        // (Plans go through graphs without recursion.)
        slots[next] = op->Process();
      } else {
        auto* handler = static_cast<opHandler*>(op);
        if (EvalAccess::IsCurrent(*handler)) {
          ValueAccess::CopyIntoEmpty(slots[next], EvalAccess::Cache(*handler));
          continue;
        }
        marks.Begin(*handler);
        if (EvalAccess::IsEvaluating(*handler)) ThrowNodeCycle(*handler);
        child = handler;
        break;
      }
    }
    if (child != nullptr) {
      frames.push_back({node, next, first});
      marks.Open(*child);
      node = child;
      first = args.size();
      next = 0;
      args.Push(EvalAccess::NumInputs(*child));
      continue;
    }

    // Every input is ready: stamp, call, cache.
    const Value& value = Compute(*node, std::span<Value>(slots, count));
    marks.Close(*node);
    args.PopTo(first);
    if (frames.empty()) {
      node = nullptr;
      return value;
    }
    const Frame parent = frames.back();
    frames.pop_back();
    // The slot is empty: every slot above the stack top is.
    ValueAccess::CopyIntoEmpty(args[parent.first_arg + parent.next_input],
                               value);
    node = parent.node;
    first = parent.first_arg;
    next = parent.next_input + 1;
  }
}

}  // namespace vorl::internal
