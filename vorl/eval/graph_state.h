// vorl/eval/graph_state.h - what evaluation knows of a graph.
//
// A Vorl holds one GraphState and evaluation sees the graph only through
// it: its target, the version of that target, the flags that report a graph
// reaching itself, its clock and name, the error it records, and what a
// scheduler keeps for it. Nothing here knows the Vorl class itself.

#ifndef VORL_EVAL_GRAPH_STATE_H_
#define VORL_EVAL_GRAPH_STATE_H_

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "vorl/eval/eval_access.h"
#include "vorl/eval/parameter.h"
#include "vorl/export.h"
#include "vorl/operation.h"
#include "vorl/value.h"

namespace vorl::internal {

// What a scheduler other than the serial one keeps for a graph (the parallel
// runner's arena). The graph owns it and never looks inside.
class GraphExtension {
 public:
  virtual ~GraphExtension() = default;
};

// The evaluator's view of one graph. Made by the graph with references to
// its own fields, which live exactly as long as the state does.
struct VORL_EXPORT GraphState {
  GraphState(Operation& graph, const std::shared_ptr<Operation>& output,
             const std::shared_ptr<Operation>& last_op, RunClock& clock,
             ParamMap& params, Error& err) noexcept
      : graph(graph),
        output(output),
        last_op(last_op),
        clock(clock),
        params(params),
        err(err) {}
  GraphState(const GraphState&) = delete;
  GraphState& operator=(const GraphState&) = delete;
  ~GraphState();

  Operation& graph;                           // the graph itself
  const std::shared_ptr<Operation>& output;   // set by SetOutput
  const std::shared_ptr<Operation>& last_op;  // the last node made by Op
  RunClock& clock;   // the graph's run number and name (GraphName())
  ParamMap& params;  // the graph's parameters
  Error& err;        // the graph's Err

  // Grows whenever the output or the last node changes: plans that went
  // through the graph compare it with the one they were built with.
  std::uint64_t target_version = 0;
  // Set while the graph evaluates its target; reaching it again is a cycle.
  bool processing = false;
  // On the path of the plan being built.
  bool planning = false;
  // Held for the whole of a Call, so that calls take turns (recursive: a
  // node calling this graph may describe itself during the call).
  std::recursive_mutex call_mutex;
  // While a Call holds `call_mutex`: where its thread says which graph it
  // waits for (vorl/eval/calls.cc), for the detection of calls waiting for
  // each other.
  std::atomic<std::atomic<GraphState*>*> holder_waits{nullptr};
  // Grows whenever a parameter is set, a node is invalidated or incremental
  // mode changes: call sites compare it with the one their copy of the graph
  // was made at (vorl/eval/calls.h).
  std::atomic<std::uint64_t> params_version{0};
  // Guards `params` against a Call binding them while another thread
  // copies the graph.
  std::mutex params_mutex;
  // Guards `err` against calls made on several workers that record what
  // they found (vorl/eval/calls.cc).
  std::mutex err_mutex;
  // Set while a run that allows no other (RunParallel) is under way.
  std::atomic<bool> exclusive{false};
  // A scheduler's own state for the graph.
  std::unique_ptr<GraphExtension> extension;
};

// Returns the target of a graph: its output, else its last node (nullptr
// when it has neither). The one statement of that rule.
inline const std::shared_ptr<Operation>& TargetOf(
    const GraphState& graph) noexcept {
  return graph.output ? graph.output : graph.last_op;
}

// Returns the state of `graph`, an operation of kind OpKind::kGraph.
inline GraphState& StateOf(Operation& graph) noexcept {
  return EvalAccess::Graph(graph);
}

}  // namespace vorl::internal

#endif  // VORL_EVAL_GRAPH_STATE_H_
