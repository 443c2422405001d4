// vorl/operation.cc - the node itself: construction, ownership and
// destruction, description. Evaluating it is vorl/eval/'s.

#include "vorl/operation.h"

#include <algorithm>
#include <ostream>
#include <string_view>
#include <typeinfo>

#include "vorl/internal/no_destructor.h"
#include "vorl/internal/operation_access.h"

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
    : NodeLayout(inputs.size(), std::move(clock), std::move(executor),
                 std::move(op_spec)) {
  if (num_inputs_ > 1) {
    ::new (static_cast<void*>(&many_inputs_))
        std::unique_ptr<Value[]>(std::make_unique<Value[]>(num_inputs_));
    std::move(inputs.begin(), inputs.end(), many_inputs_.get());
  } else {
    ::new (static_cast<void*>(&one_input_))
        Value(num_inputs_ == 1 ? std::move(inputs[0]) : Value());
  }
  internal::OperationAccess::SetKind(*this, OpKind::kFunction);
  if (clock_ != nullptr) clock_->NodeMade();
  for (const Value& input : this->inputs()) {
    const Operation* op = input.AsOperation();
    if (op == nullptr) continue;
    if (!internal::IsNode(*op) ||
        (internal::OperationAccess::SharedBits(*op) & kReachesLeaf) != 0) {
      flags_ |= kReachesLeaf;
      internal::OperationAccess::AddSharedBits(*this, kReachesLeaf);
    }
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

void internal::NodeLayout::TakeOwned(std::vector<Value>& out) noexcept {
  Value* inputs = input_data();
  for (std::size_t i = 0; i < num_inputs_; ++i) {
    out.push_back(std::move(inputs[i]));
  }
  if (last_args_) {
    for (std::size_t i = 0; i < num_inputs_; ++i) {
      if (!last_args_[i].IsEmpty()) out.push_back(std::move(last_args_[i]));
    }
    last_args_.reset();
  }
  if (num_inputs_ > 1) {
    many_inputs_.~unique_ptr();
    ::new (static_cast<void*>(&one_input_)) Value();
  }
  num_inputs_ = 0;
  if (!cache_.IsEmpty()) out.push_back(std::move(cache_));
}

opHandler::~opHandler() {
  // A plan kept for this node as a root, and its label, must not outlive
  // it: another node could be made at the same address.
  if (clock_ != nullptr) clock_->NodeGone(this);
  // A chain owns its upstream nodes through their inputs; releasing them one
  // by one would recurse once per node.
  if (num_inputs_ != 0 || cache_.AsOperation() != nullptr) {
    std::vector<Value> owned;
    TakeOwned(owned);
    DestroyOwned(std::move(owned));
  }
  one_input_.~Value();  // TakeOwned left the inline member in use
}

OpSpec opHandler::Spec() { return op_spec_ ? (*op_spec_)() : OpSpec{}; }

}  // namespace vorl
