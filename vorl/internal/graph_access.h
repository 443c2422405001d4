// vorl/internal/graph_access.h - what an evaluator outside the graph needs
// of it: the flag that reports a graph reaching itself, and a place to keep
// its own state.
//
// IWYU pragma: private, include "vorl/vorl.h"
//
// Nodes are computed through internal::PlanAccess (vorl/internal/plan.h);
// the parallel runner (vorl/parallel.cc) also marks the graphs on its open
// path as Vorl::Process would, and keeps its plans with the graph.

#ifndef VORL_INTERNAL_GRAPH_ACCESS_H_
#define VORL_INTERNAL_GRAPH_ACCESS_H_

#include <atomic>
#include <memory>

#include "vorl/vorl.h"

namespace vorl::internal {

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

#endif  // VORL_INTERNAL_GRAPH_ACCESS_H_
