// vorl/value.cc - the non-template parts of values, type descriptors,
// callables and errors.

#include "vorl/value.h"

#include <memory>
#include <ostream>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "vorl/internal/no_destructor.h"

namespace vorl {

TypeMismatchError::TypeMismatchError(const std::string& message,
                                     std::ptrdiff_t position,
                                     std::string expected, std::string got,
                                     std::string node_name,
                                     std::string graph_name,
                                     std::string node_label)
    : std::invalid_argument(message),
      position_(position),
      expected_(std::move(expected)),
      got_(std::move(got)),
      node_name_(std::move(node_name)),
      graph_name_(std::move(graph_name)),
      node_label_(std::move(node_label)) {}

TypeMismatchError::TypeMismatchError(const std::string& message,
                                     const TypeMismatchError& inner,
                                     std::string caller_name,
                                     std::string caller_graph,
                                     std::string caller_label)
    : std::invalid_argument(message),
      position_(inner.position_),
      expected_(inner.expected_),
      got_(inner.got_),
      node_name_(inner.node_name_),
      graph_name_(inner.graph_name_),
      node_label_(inner.node_label_),
      caller_name_(std::move(caller_name)),
      caller_graph_(std::move(caller_graph)),
      caller_label_(std::move(caller_label)) {}

const std::string& TypeDesc::Name() const {
  static const internal::NoDestructor<std::string> none;
  return info_ != nullptr ? info_->name() : *none;
}

std::shared_ptr<Operation> Value::SharedOperation() const noexcept {
  if (AsOperation() == nullptr) return nullptr;
  // The heap slot was made from a shared_ptr<Operation>, so its pointer is
  // the Operation's address.
  return std::shared_ptr<Operation>(
      heap_, static_cast<Operation*>(const_cast<void*>(heap_.get())));
}

Callable Value::AsCallable() const noexcept {
  const internal::TypeInfo* held = info();
  if (held == nullptr || held->storage != internal::Storage::kCallable) {
    return Callable();
  }
  return Callable(std::shared_ptr<const internal::CallableBase>(
      heap_, static_cast<const internal::CallableBase*>(heap_.get())));
}

void Value::AppendTo(std::string& out) const {
  internal::RenderValue(out, *this);
}

bool Value::HoldsSoleList() const noexcept {
  return OnHeap() && (info()->flags & internal::kValueListFlag) != 0 &&
         heap_.use_count() == 1;
}

std::vector<Value>& Value::SoleList() const noexcept {
  // The list was made non-const (see the Value constructor), and this value
  // holds its only share: it may be changed on its way out.
  return *static_cast<std::vector<Value>*>(const_cast<void*>(heap_.get()));
}

void Value::ReleaseLastShare() noexcept {
  if ((info()->flags & internal::kValueListFlag) == 0) {
    heap_.~shared_ptr();
    return;
  }
  // The lists this list alone holds are moved to a work list before it
  // dies, and each of them is emptied of its own the same way.
  std::vector<Value> pending;
  const auto take_lists = [&pending](std::vector<Value>& list) {
    for (Value& element : list) {
      if (element.HoldsSoleList()) pending.push_back(std::move(element));
    }
  };
  take_lists(SoleList());
  heap_.~shared_ptr();
  while (!pending.empty()) {
    Value next = std::move(pending.back());
    pending.pop_back();
    take_lists(next.SoleList());
  }  // `next` dies holding no list it alone holds: no recursion
}

std::string Value::String() const {
  std::string out;
  AppendTo(out);
  return out;
}

TypeDesc Callable::Type() const noexcept {
  return impl_ ? TypeDesc(impl_->signature()) : TypeDesc();
}

std::vector<Value> Callable::Invoke(std::span<const Value> args) const {
  if (!impl_) ThrowEmpty();
  std::vector<Value> results;
  results.reserve(impl_->signature()->num_out);
  impl_->CallAll(args, results);
  return results;
}

void Callable::ThrowEmpty() { throw UsageError("Invoke of an empty Callable"); }

std::ostream& operator<<(std::ostream& os, const TypeDesc& t) {
  std::string out;
  internal::RenderTypeDesc(out, t);
  return os << out;
}

std::ostream& operator<<(std::ostream& os, const Error& e) {
  std::string out;
  internal::RenderError(out, e);
  return os << out;
}

}  // namespace vorl
