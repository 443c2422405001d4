// vorl/operation.cc - the function node and its iterative evaluator.

#include "vorl/operation.h"

#include <algorithm>
#include <ostream>
#include <string_view>
#include <typeinfo>

#include "vorl/internal/no_destructor.h"
#include "vorl/internal/operation_access.h"
#include "vorl/internal/plan.h"

namespace vorl {
namespace internal {
namespace {

const std::string& OperationName() {
  static const NoDestructor<std::string> name("vorl.Operation");
  return *name;
}

void RenderOperation(std::string& out, const void* op) {
  out += static_cast<Operation*>(const_cast<void*>(op))->String();
}

}  // namespace

const TypeInfo kOperationInfo = {&typeid(Operation),
                                 &OperationName,
                                 &RenderOperation,
                                 Storage::kOperation,
                                 0,
                                 false,
                                 0,
                                 0,
                                 nullptr,
                                 nullptr};

}  // namespace internal

std::ostream& operator<<(std::ostream& os, const OpSpec& description) {
  std::string out = "{[";
  for (std::size_t i = 0; i < description.InputType.size(); ++i) {
    if (i > 0) out += ' ';
    internal::RenderTypeDesc(out, description.InputType[i]);
  }
  out += "] ";
  out += description.Name;
  out += ' ';
  internal::RenderTypeDesc(out, description.OutputType);
  out += '}';
  return os << out;
}

std::string Operation::String() { return "<operation " + Spec().Name + ">"; }

opHandler::opHandler(std::shared_ptr<RunClock> clock,
                     std::shared_ptr<const SpecFunc> op_spec,
                     std::vector<Value> inputs, Callable executor)
    : num_inputs_(inputs.size()),
      clock_(std::move(clock)),
      executor_(std::move(executor)),
      op_spec_(std::move(op_spec)) {
  internal::OperationAccess::SetKind(*this, OpKind::kFunction);
  if (clock_ != nullptr) ++clock_->nodes_made_;
  if (num_inputs_ == 1) {
    one_input_ = std::move(inputs[0]);
  } else if (num_inputs_ > 1) {
    many_inputs_ = std::make_unique<Value[]>(num_inputs_);
    std::move(inputs.begin(), inputs.end(), many_inputs_.get());
  }
}

void Operation::DestroyOwned(std::vector<Value> owned) noexcept {
  while (!owned.empty()) {
    Value v = std::move(owned.back());
    owned.pop_back();
    Operation* op = v.AsOperation();
    if (op == nullptr) continue;
    if (v.SharedOperation().use_count() != 2) continue;  // `v` and the copy
    op->TakeOwned(owned);
  }  // `v` dies here owning nothing, so its destructor does not recurse
}

void opHandler::TakeOwned(std::vector<Value>& out) noexcept {
  Value* inputs = input_data();
  for (std::size_t i = 0; i < num_inputs_; ++i) {
    out.push_back(std::move(inputs[i]));
  }
  num_inputs_ = 0;
  many_inputs_.reset();
  if (!cache_.IsEmpty()) out.push_back(std::move(cache_));
}

RunClock::RunClock() = default;
RunClock::RunClock(std::string graph_name)
    : graph_name_(std::move(graph_name)) {}
RunClock::~RunClock() = default;

opHandler::~opHandler() {
  if (clock_ != nullptr) {
    // A plan kept for this node as a root must not outlive it: another node
    // could be made at the same address.
    RunClock& clock = *clock_;
    if (clock.direct_candidate_ == this) clock.direct_candidate_ = nullptr;
    if (clock.direct_plan_ != nullptr && clock.direct_plan_->roots[0] == this) {
      clock.direct_plan_.reset();
    }
  }
  // A chain owns its upstream nodes through their inputs; releasing them one
  // by one would recurse once per node.
  if (num_inputs_ == 0 && cache_.AsOperation() == nullptr) return;
  std::vector<Value> owned;
  TakeOwned(owned);
  DestroyOwned(std::move(owned));
}

Value opHandler::Process() {
  if (IsCurrent()) return cache_;
  return internal::PlanAccess::ProcessDirect(*this);
}

OpSpec opHandler::Spec() { return op_spec_ ? (*op_spec_)() : OpSpec{}; }

namespace {

// Returns "parameter "NAME" of graph GRAPH is not set" when argument
// `position` of `node` is empty because the parameter node it reads gave
// nothing; otherwise an empty text.
std::string UnsetParameter(const opHandler& node, std::ptrdiff_t position,
                           std::span<const Value> args) {
  const std::span<const Value> inputs = node.inputs();
  if (position < 0 || static_cast<std::size_t>(position) >= args.size() ||
      static_cast<std::size_t>(position) >= inputs.size() ||
      !args[static_cast<std::size_t>(position)].IsEmpty()) {
    return {};
  }
  Operation* input = inputs[static_cast<std::size_t>(position)].AsOperation();
  if (input == nullptr ||
      internal::OperationAccess::Kind(*input) != OpKind::kParameter) {
    return {};
  }
  const auto& parameter = static_cast<opHandler&>(*input);
  std::string spec_name;
  try {
    spec_name = input->Spec().Name;
  } catch (...) {
    return {};
  }
  // Parameter nodes are named "param[NAME]".
  std::string_view name = spec_name;
  if (name.starts_with("param[") && name.ends_with(']')) {
    name = name.substr(6, name.size() - 7);
  }
  std::string text = Format("parameter \"%s\"", name);
  const std::string& graph = parameter.clock()->GraphName();
  if (!graph.empty()) FormatTo(text, " of graph %s", graph);
  text += " is not set";
  return text;
}

}  // namespace

// The one place where a node's function is called. Inline, so that the
// evaluator pays nothing for it while no error is thrown.
void opHandler::ThrowLocated(const TypeMismatchError& error, opHandler& node,
                             std::span<const Value> args) {
  // Raised further in, by a node of a graph this function ran: that one has
  // said where already.
  if (!error.node_name().empty()) throw;
  std::string name;
  try {
    name = node.Spec().Name;
  } catch (...) {
    name = "<unknown>";
  }
  const std::string& graph = node.clock_->GraphName();
  std::string message = Format("operation \"%s\"", name);
  if (!graph.empty()) FormatTo(message, " of graph %s", graph);
  message += ": ";
  const std::string unset = UnsetParameter(node, error.position(), args);
  if (unset.empty()) {
    message += error.what();
  } else {
    FormatTo(message, "argument %d of %v: %s", error.position(),
             node.executor_.Type(), unset);
  }
  throw TypeMismatchError(message, error.position(), error.expected(),
                          error.got(), std::move(name), graph);
}

std::string internal::CycleMessage(Operation& op) {
  std::string name;
  try {
    name = op.Spec().Name;
  } catch (...) {
    name = "<unknown>";
  }
  return "Cycle detected at operation " + name;
}

void internal::FrameStack::Grow() {
  const std::size_t capacity = std::max<std::size_t>(2 * capacity_, 16);
  auto data = std::make_unique<Frame[]>(capacity);
  std::copy(data_.get(), data_.get() + size_, data.get());
  data_ = std::move(data);
  capacity_ = capacity;
}

void internal::ArgStack::Grow(std::size_t n) {
  const std::size_t capacity = std::max(2 * capacity_, size_ + n);
  auto data = std::make_unique<Value[]>(capacity);
  for (std::size_t i = 0; i < size_; ++i) data[i] = std::move(data_[i]);
  data_ = std::move(data);
  capacity_ = capacity;
}

namespace {

// Marks `node` as being evaluated by the depth-first evaluator, and no
// longer; its clock counts the nodes open on it.
void Open(opHandler& node) noexcept {
  internal::PlanAccess::SetEvaluating(node, true);
  internal::PlanAccess::OpenOn(internal::PlanAccess::Clock(node), 1);
}
void Close(opHandler& node) noexcept {
  internal::PlanAccess::SetEvaluating(node, false);
  internal::PlanAccess::OpenOn(internal::PlanAccess::Clock(node), -1);
}

}  // namespace

Value internal::PlanAccess::Reference(opHandler& root) {
  return opHandler::Evaluate(root);
}

Value opHandler::Evaluate(opHandler& root) {
  // A plan running unchecked on this clock marks its open path first.
  internal::PlanAccess::BeginEvaluation(*root.clock_);
  if (root.evaluating_) throw UsageError(internal::CycleMessage(root));

  // The node being worked on is held in locals; each frame is a node whose
  // inputs are suspended while one of them is evaluated. Every node has one
  // argument slot per input on a shared stack, and a computed child writes
  // its value straight into its parent's slot. The stacks are the clock's,
  // kept from run to run, unless an evaluation on this clock is already
  // under way further up the call stack (then they are local).
  internal::EvalScratch& shared = root.clock_->scratch_;
  internal::EvalScratch local;
  internal::EvalScratch& scratch = shared.busy ? local : shared;
  internal::FrameStack& frames = scratch.frames;
  internal::ArgStack& args = scratch.args;
  opHandler* node = &root;
  struct Unwind {
    internal::EvalScratch& scratch;
    opHandler*& node;
    ~Unwind() {
      if (node != nullptr) Close(*node);
      for (internal::Frame& f : scratch.frames) Close(*f.node);
      scratch.frames.clear();
      scratch.args.PopTo(0);
      scratch.busy = false;
    }
  } unwind{scratch, node};
  scratch.busy = true;

  Open(root);
  std::size_t first = args.size();  // the node's first argument slot
  std::size_t next = 0;             // the node's next input
  args.Push(root.num_inputs_);
  for (;;) {
    const Value* inputs = node->input_data();
    const std::size_t count = node->num_inputs_;
    Value* slots = args.data() + first;
    opHandler* child = nullptr;
    for (; next < count; ++next) {
      const Value& input = inputs[next];
      Operation* op = input.AsOperation();
      if (op == nullptr) {
        internal::ValueAccess::CopyIntoEmpty(slots[next], input);
      } else if (!internal::IsNode(*op)) {
        // Graphs and callers' own operations evaluate themselves. This
        // recurses once per such operation on the path, so a chain that
        // passes through a graph at every step is bounded by the call
        // stack, not by memory: some 20,000 nested graphs fit in 8 MiB.
        // (Plans go through graphs without recursion.)
        slots[next] = op->Process();
      } else {
        auto* handler = static_cast<opHandler*>(op);
        if (handler->IsCurrent()) {
          internal::ValueAccess::CopyIntoEmpty(slots[next], handler->cache_);
          continue;
        }
        internal::PlanAccess::BeginEvaluation(*handler->clock_);
        if (handler->evaluating_)
          throw UsageError(internal::CycleMessage(*handler));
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
      args.Push(child->num_inputs_);
      continue;
    }

    // Every input is ready: stamp, call, cache.
    const Value& value =
        internal::PlanAccess::Compute(*node, std::span<Value>(slots, count));
    Close(*node);
    args.PopTo(first);
    if (frames.empty()) {
      node = nullptr;
      return value;
    }
    const internal::Frame parent = frames.back();
    frames.pop_back();
    // The slot is empty: every slot above the stack top is.
    internal::ValueAccess::CopyIntoEmpty(
        args[parent.first_arg + parent.next_input], value);
    node = parent.node;
    first = parent.first_arg;
    next = parent.next_input + 1;
  }
}

}  // namespace vorl
