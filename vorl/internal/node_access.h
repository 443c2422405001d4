// vorl/internal/node_access.h - what an evaluator outside opHandler needs of
// function nodes and graphs.
//
// IWYU pragma: private, include "vorl/vorl.h"
//
// The serial evaluator lives in opHandler itself. Other evaluators (the
// parallel runner, vorl/parallel.cc) compute nodes in an order of their own
// and need the same few steps: ask whether a node's cache is current, mark a
// node as being evaluated (so that a cycle through it is reported), and
// compute a node once its arguments are ready. For graphs they need the flag
// that reports a graph reaching itself, and a place to keep their own state.

#ifndef VORL_INTERNAL_NODE_ACCESS_H_
#define VORL_INTERNAL_NODE_ACCESS_H_

#include <atomic>
#include <memory>
#include <span>

#include "vorl/operation.h"
#include "vorl/value.h"
#include "vorl/vorl.h"

namespace vorl::internal {

struct NodeAccess {
  // Returns whether `node` holds a non-empty value computed in the current
  // run of its own graph.
  static bool IsCurrent(const opHandler& node) noexcept {
    return node.IsCurrent();
  }
  // Marks `node` as being evaluated, or no longer: the serial evaluator
  // reports a cycle when it reaches a marked node.
  static void SetEvaluating(opHandler& node, bool evaluating) noexcept {
    node.evaluating_ = evaluating;
  }
  // Computes `node` from `args`, one per input, as the serial evaluator does
  // once the inputs are ready: drops the old cache, stamps the node with its
  // graph's current run number, calls the function and caches its first
  // result, which it returns. A call that throws leaves no cache.
  static const Value& Compute(opHandler& node, std::span<const Value> args) {
    node.cache_.Clear();
    node.run_id_ = node.clock_->RunID();
    node.evaluating_ = true;
    struct Done {
      opHandler& node;
      ~Done() { node.evaluating_ = false; }
    } done{node};
    node.cache_ = node.executor_.InvokeFirst(args);
    return node.cache_;
  }
};

struct GraphAccess {
  // Returns the flag that is set while the graph evaluates its target; a
  // graph reached again while it is set reports a cycle.
  static bool& Processing(Vorl& graph) noexcept { return graph.processing_; }
  // Returns the flag that is set while an evaluator of another library runs
  // the graph; it guards Extension().
  static std::atomic<bool>& ExtensionBusy(Vorl& graph) noexcept {
    return graph.extension_busy_;
  }
  // Returns the state another library keeps for the graph (nullptr at
  // first); the graph owns it.
  static std::unique_ptr<GraphExtension>& Extension(Vorl& graph) noexcept {
    return graph.extension_;
  }
};

}  // namespace vorl::internal

#endif  // VORL_INTERNAL_NODE_ACCESS_H_
