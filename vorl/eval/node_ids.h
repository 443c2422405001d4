// vorl/eval/node_ids.h - numbers that tell the nodes of one run clock
// apart for as long as they live, for observers that keep figures per node.
//
// IWYU pragma: private
//
// An address is no name for a node: a node made after another died may get
// its very address. A node gets the next number of its clock when one is
// first asked for it, and its entry is dropped when it dies (the clock hears
// every node of it die), so a later node at the same address gets a new
// number. A clock where no number was asked for pays one flag read per node
// that dies.

#ifndef VORL_EVAL_NODE_IDS_H_
#define VORL_EVAL_NODE_IDS_H_

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <unordered_map>

#include "vorl/export.h"

namespace vorl {

class Operation;
class RunClock;

namespace internal {

// The numbers of the nodes of one run clock. Every member may be called from
// several threads at once.
class NodeIds {
 public:
  // Returns the number of `node`, giving it the next one (from 1) when it has
  // none.
  std::uint64_t Of(const Operation& node);
  // Drops the number of `node`, which is dying.
  void Forget(const Operation& node) noexcept {
    if (used_.load(std::memory_order_acquire)) Drop(node);
  }

 private:
  void Drop(const Operation& node) noexcept;

  std::atomic<bool> used_{false};
  std::mutex mutex_;
  std::unordered_map<const Operation*, std::uint64_t> ids_;
  std::uint64_t next_ = 1;
};

// Who a node is while it lives: its clock (the node's own reference to it,
// valid while the node lives) and its number there. No live node shares
// another's, and as long as the clock is held (weakly will do) no node made
// later has a dead node's.
struct NodeIdentity {
  const std::shared_ptr<RunClock>* clock;
  std::uint64_t number;
};

// Returns the identity of `node`: for a function or parameter node with a
// clock, that clock and its number there; for any other operation, an empty
// clock and its address, which is all there is to tell it by.
VORL_EXPORT NodeIdentity IdentityOf(const Operation& node);

}  // namespace internal
}  // namespace vorl

#endif  // VORL_EVAL_NODE_IDS_H_
