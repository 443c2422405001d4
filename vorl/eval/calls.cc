// vorl/eval/calls.cc - call sites (see vorl/eval/calls.h).

#include "vorl/eval/calls.h"

#include <utility>

#include "vorl/eval/eval_access.h"
#include "vorl/eval/graph_state.h"
#include "vorl/eval/run.h"
#include "vorl/internal/operation_access.h"

namespace vorl::internal {

Value CallSite::Call(std::span<const Value> args) {
  GraphState& origin = StateOf(*call_->graph);
  // A graph reaching itself through calls stops here, before it is copied:
  // copies of copies never pile up.
  ThrowIfCalled(origin);
  const std::shared_ptr<Operation> copy = CurrentCopy();
  return CallCopy(StateOf(*copy), origin, call_->params, args);
}

std::shared_ptr<Operation> CallSite::CurrentCopy() {
  GraphState& origin = StateOf(*call_->graph);
  // Read before copying: a change made meanwhile is seen by the next call.
  const std::uint64_t target = origin.target_version;
  const std::uint64_t params =
      origin.params_version.load(std::memory_order_acquire);
  {
    const std::lock_guard<std::mutex> lock(mutex_);
    if (copy_ != nullptr && target == target_version_ &&
        params == params_version_) {
      return copy_;
    }
  }
  // Copied between the graph's own calls, which change what a copy reads
  // (an incremental graph's flags); and without the site's lock, which
  // another thread may be waiting for while it holds what such a call
  // waits for.
  std::shared_ptr<Operation> copy = CopyBetweenCalls(origin);
  const std::lock_guard<std::mutex> lock(mutex_);
  copy_ = copy;
  target_version_ = target;
  params_version_ = params;
  return copy;
}

OpSpec CallDescription::operator()() const {
  OpSpec spec{std::vector<TypeDesc>(call->params.size(), TypeDesc::Of<Value>()),
              name, TypeDesc()};
  // The graph's parameters may be changing in a Call on another thread.
  const std::lock_guard<std::recursive_mutex> lock(
      StateOf(*call->graph).call_mutex);
  spec.OutputType = call->graph->Spec().OutputType;
  return spec;
}

const CallDescription* CallOf(const opHandler& node) noexcept {
  if (OperationAccess::Kind(node) != OpKind::kFunction) return nullptr;
  const opHandler::SpecFunc* description = EvalAccess::Description(node);
  return description != nullptr ? description->target<CallDescription>()
                                : nullptr;
}

}  // namespace vorl::internal
