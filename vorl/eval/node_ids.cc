// vorl/eval/node_ids.cc - numbers for the nodes of a run clock (see
// vorl/eval/node_ids.h).

#include "vorl/eval/node_ids.h"

#include <cstdint>

#include "vorl/eval/clock_state.h"
#include "vorl/internal/no_destructor.h"
#include "vorl/internal/operation_access.h"
#include "vorl/operation.h"

namespace vorl::internal {

std::uint64_t NodeIds::Of(const Operation& node) {
  const std::lock_guard<std::mutex> lock(mutex_);
  // Raised before the entry is made, so that once a node has its number, its Forget sees the flag
  // and drops it.
  used_.store(true, std::memory_order_release);
  // A known node keeps its entry: asking for A, B, A gives 1, 2, 1. Numbers of dropped nodes are
  // not handed out again.
  const auto [it, fresh] = ids_.try_emplace(&node, next_);
  if (fresh) ++next_;
  return it->second;
}

void NodeIds::Drop(const Operation& node) noexcept {
  const std::lock_guard<std::mutex> lock(mutex_);
  ids_.erase(&node);
}

NodeIdentity IdentityOf(const Operation& node) {
  if (IsNode(node)) {
    const std::shared_ptr<RunClock>& clock =
        static_cast<const opHandler&>(node).clock();
    if (clock != nullptr) {
      return {&clock, StateOf(*clock).ids.Of(node)};
    }
  }
  // Static, so that the returned pointer to an empty clock outlives the call.
  static const NoDestructor<std::shared_ptr<RunClock>> kNoClock;
  return {&*kNoClock, reinterpret_cast<std::uintptr_t>(&node)};
}

}  // namespace vorl::internal
