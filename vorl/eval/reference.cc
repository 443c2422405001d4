// vorl/eval/reference.cc - the depth-first evaluator.

#include "vorl/eval/reference.h"

#include "vorl/eval/clock_state.h"
#include "vorl/eval/errors.h"
#include "vorl/eval/eval_access.h"
#include "vorl/internal/operation_access.h"
#include "vorl/internal/value_impl.h"

namespace vorl::internal {
namespace {

// Marks `node` as being evaluated by the depth-first evaluator, and no
// longer; its clock counts the nodes open on it.
void Open(opHandler& node) noexcept {
  EvalAccess::SetEvaluating(node, true);
  ++StateOf(*EvalAccess::ClockOf(node)).open;
}
void Close(opHandler& node) noexcept {
  EvalAccess::SetEvaluating(node, false);
  --StateOf(*EvalAccess::ClockOf(node)).open;
}

}  // namespace

Value EvaluateReference(opHandler& root) {
  RunClock& root_clock = *EvalAccess::ClockOf(root);
  // A plan running unchecked on this clock marks its open path first.
  BeginEvaluation(root_clock);
  if (EvalAccess::IsEvaluating(root)) ThrowNodeCycle(root);

  // The node being worked on is held in locals; each frame is a node whose
  // inputs are suspended while one of them is evaluated. Every node has one
  // argument slot per input on a shared stack, and a computed child writes
  // its value straight into its parent's slot. The stacks are the clock's,
  // kept from run to run, unless an evaluation on this clock is already
  // under way further up the call stack (then they are local).
  EvalScratch& shared = StateOf(root_clock).scratch;
  EvalScratch local;
  EvalScratch& scratch = shared.busy ? local : shared;
  FrameStack& frames = scratch.frames;
  ArgStack& args = scratch.args;
  opHandler* node = &root;
  struct Unwind {
    EvalScratch& scratch;
    opHandler*& node;
    ~Unwind() {
      if (node != nullptr) Close(*node);
      for (Frame& f : scratch.frames) Close(*f.node);
      scratch.frames.clear();
      scratch.args.PopTo(0);
      scratch.busy = false;
    }
  } unwind{scratch, node};
  scratch.busy = true;

  Open(root);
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
        BeginEvaluation(*EvalAccess::ClockOf(*handler));
        if (EvalAccess::IsEvaluating(*handler)) ThrowNodeCycle(*handler);
        child = handler;
        break;
      }
    }
    if (child != nullptr) {
      frames.push_back({node, next, first});
      Open(*child);
      node = child;
      first = args.size();
      next = 0;
      args.Push(EvalAccess::NumInputs(*child));
      continue;
    }

    // Every input is ready: stamp, call, cache.
    const Value& value =
        EvalAccess::Compute(*node, std::span<Value>(slots, count));
    Close(*node);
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
