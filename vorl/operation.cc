// vorl/operation.cc - the function node and its iterative evaluator.

#include "vorl/operation.h"

#include <ostream>
#include <typeinfo>

namespace vorl {
namespace internal {
namespace {

const std::string& OperationName() {
  static const std::string name = "vorl.Operation";
  return name;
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

std::ostream& operator<<(std::ostream& os, const OpSpec& spec) {
  std::string out = "{[";
  for (std::size_t i = 0; i < spec.InputType.size(); ++i) {
    if (i > 0) out += ' ';
    internal::RenderTypeDesc(out, spec.InputType[i]);
  }
  out += "] ";
  out += spec.Name;
  out += ' ';
  internal::RenderTypeDesc(out, spec.OutputType);
  out += '}';
  return os << out;
}

std::string Operation::String() { return "<operation " + Spec().Name + ">"; }

opHandler::opHandler(std::shared_ptr<const std::int64_t> run_number,
                     std::shared_ptr<const SpecFunc> op_spec,
                     std::vector<Value> inputs, Callable executor)
    : vorl_(std::move(run_number)),
      opSpec_(std::move(op_spec)),
      inputs_(std::move(inputs)),
      executor_(std::move(executor)) {}

opHandler::~opHandler() {
  // A chain owns its upstream nodes through their inputs; releasing them one
  // by one would recurse once per node. Instead, nodes that only this chain
  // still holds hand their inputs over to a work list before they die.
  if (inputs_.empty() && cache_.AsOperation() == nullptr) return;
  std::vector<Value> pending = std::move(inputs_);
  pending.push_back(std::move(cache_));
  while (!pending.empty()) {
    Value v = std::move(pending.back());
    pending.pop_back();
    Operation* op = v.AsOperation();
    if (op == nullptr || typeid(*op) != typeid(opHandler)) continue;
    std::shared_ptr<Operation> shared = v.SharedOperation();
    if (shared.use_count() != 2) continue;  // `v` and `shared` only
    auto& node = static_cast<opHandler&>(*op);
    for (Value& input : node.inputs_) pending.push_back(std::move(input));
    node.inputs_.clear();
    pending.push_back(std::move(node.cache_));
  }
}

Value opHandler::Process() {
  if (IsCurrent()) return cache_;
  return Evaluate(*this);
}

OpSpec opHandler::Spec() { return opSpec_ ? (*opSpec_)() : OpSpec{}; }

std::string opHandler::CycleMessage(opHandler& node) {
  std::string name;
  try {
    name = node.Spec().Name;
  } catch (...) {
    name = "<unknown>";
  }
  return "Cycle detected at operation " + name;
}

Value opHandler::Evaluate(opHandler& root) {
  if (root.evaluating_) throw UsageError(CycleMessage(root));

  // One frame per node whose inputs are being evaluated; the evaluated
  // arguments of all open frames share one stack of values.
  struct Frame {
    opHandler* node;
    std::size_t next_input;
    std::size_t first_arg;
  };
  std::vector<Frame> frames;
  std::vector<Value> args;
  struct Unwind {
    std::vector<Frame>& frames;
    ~Unwind() {
      for (Frame& f : frames) f.node->evaluating_ = false;
    }
  } unwind{frames};

  root.evaluating_ = true;
  frames.push_back({&root, 0, 0});
  for (;;) {
    Frame& top = frames.back();
    opHandler& node = *top.node;
    if (top.next_input < node.inputs_.size()) {
      const Value& input = node.inputs_[top.next_input++];
      Operation* op = input.AsOperation();
      if (op == nullptr) {
        args.push_back(input);
      } else if (typeid(*op) != typeid(opHandler)) {
        // Graphs and callers' own operations evaluate themselves; this
        // recurses once per such operation on the path.
        args.push_back(op->Process());
      } else {
        auto& child = static_cast<opHandler&>(*op);
        if (child.IsCurrent()) {
          args.push_back(child.cache_);
        } else if (child.evaluating_) {
          throw UsageError(CycleMessage(child));
        } else {
          child.evaluating_ = true;
          frames.push_back({&child, 0, args.size()});
        }
      }
      continue;
    }

    // Every input is ready: stamp, call, cache. The old cache goes first, so
    // a call that throws leaves nothing that could pass for this run's value.
    node.cache_ = Value();
    node.runID_ = *node.vorl_;
    const std::span<const Value> call_args(args.data() + top.first_arg,
                                           args.size() - top.first_arg);
    Value result = node.executor_.InvokeFirst(call_args);
    node.cache_ = result;
    node.evaluating_ = false;
    args.resize(top.first_arg);
    frames.pop_back();
    if (frames.empty()) return result;
    args.push_back(std::move(result));
  }
}

}  // namespace vorl
