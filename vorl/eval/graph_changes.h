// vorl/eval/graph_changes.h - what the callers of a graph learn of its
// changes: one version that moves whenever anything its target's value
// depends on may have changed.
//
// A node calling a registered graph f (vorl/eval/calls.h) in an incremental
// graph keeps its value only while f's result cannot have changed. That
// result depends on f's parameters and target, and on those of every graph
// f's target reaches: the graphs it calls, the graphs it reads as inputs and
// the graphs of other graphs' nodes it reads, at any depth (its reach).
//
// Each clock holds one GraphChanges. Its version moves at every change of
// its own graph (a parameter set, the target changed, a node invalidated,
// incremental mode turned on or off) and at every change of
// a registered graph in its reach, which tells it so: the reach is found by
// walking what the target reads, again only after a target changed
// somewhere in it, and the graph then watches every registered graph met.
// Asking for the version so costs two atomic loads while nothing changed
// shape, and a change costs one increment per watcher.
//
// Some of what a target reads moves without any change of a graph: a
// volatile node, a caller's own operation (which cannot say what it reads),
// and what moves with another graph's runs (a node of another graph, a
// graph read as an input). A reach holding any of these makes the graph's
// result volatile: the nodes calling it recompute at every run.

#ifndef VORL_EVAL_GRAPH_CHANGES_H_
#define VORL_EVAL_GRAPH_CHANGES_H_

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "vorl/operation.h"

namespace vorl::internal {

struct GraphState;

// What a node calling a registered graph compares between runs.
struct CalleeView {
  std::uint64_t version;  // GraphChanges::Version of the callee
  bool is_volatile;       // its reach holds something volatile
};

// The change record of one clock's graph (held by its ClockState through a
// shared_ptr). Safe to use from several threads.
class GraphChanges : public std::enable_shared_from_this<GraphChanges> {
 public:
  // Records a change of the graph itself; `shape`: its target changed.
  // Every graph watching this one sees its version move.
  void Note(bool shape) noexcept;

  // Makes `watcher` see every change noted here from now on (once, however
  // often it is asked).
  void Watch(const std::shared_ptr<GraphChanges>& watcher);

  // Returns the version as it is, without finding the reach again: it
  // moves at every change noted here or by a graph watched.
  std::uint64_t Version() const noexcept {
    return version_.load(std::memory_order_acquire);
  }

  // Returns the view of `graph`, the graph of this record, finding its
  // reach again first when a target in it changed since it was last found.
  CalleeView See(GraphState& graph);

 private:
  // Walks what `graph`'s target reads, watches every graph met and records
  // whether something volatile was met, as of shape `shape`.
  void FindReach(GraphState& graph, std::uint64_t shape);

  // Moves at every change of the graph or of a graph in its reach;
  // `shape_` with it, only when a target changed.
  std::atomic<std::uint64_t> version_{0};
  std::atomic<std::uint64_t> shape_{0};
  // The shape the reach was last found at (kUnknown: never) and whether
  // it holds something volatile.
  static constexpr std::uint64_t kUnknown = ~std::uint64_t{0};
  std::atomic<std::uint64_t> reach_shape_{kUnknown};
  std::atomic<bool> reach_volatile_{false};
  std::atomic<bool> watched_{false};
  // Set once a caller asked for the version (See), or a graph started to
  // watch this one: until then a change has no one to tell.
  std::atomic<bool> seen_{false};
  std::mutex mutex_;  // guards watchers_
  std::vector<std::weak_ptr<GraphChanges>> watchers_;
};

// Returns the view of `callee`, a registered graph (GraphChanges::See).
CalleeView SeeCallee(GraphState& callee);

// Records a change of the graph of `clock` (GraphChanges::Note).
void NoteGraphChange(RunClock& clock, bool shape) noexcept;

}  // namespace vorl::internal

#endif  // VORL_EVAL_GRAPH_CHANGES_H_
