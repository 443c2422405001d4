// vorl/eval/run.cc - the run shell (see vorl/eval/run.h), and the node's own
// Process().

#include "vorl/eval/run.h"

#include <atomic>
#include <utility>

#include "vorl/eval/clock_state.h"
#include "vorl/eval/errors.h"
#include "vorl/eval/eval_access.h"
#include "vorl/eval/failures.h"
#include "vorl/eval/hooks.h"
#include "vorl/eval/incremental.h"
#include "vorl/eval/reference.h"
#include "vorl/eval/this_thread.h"
#include "vorl/eval/walk.h"
#include "vorl/internal/operation_access.h"

namespace vorl {
namespace internal {

void RunContext::ThrowAlreadyRunning(const GraphState& graph) {
  throw UsageError("Graph " + graph.clock.GraphName() +
                   " is already running in parallel");
}

bool RunContext::PreparedUnchanged(GraphState& graph, const RunRequest& request,
                                   const PreparedPlan& prepared) {
  return prepared.complete && graph.clock.Incremental() &&
         prepared.entry.plan != nullptr && !prepared.entry.plan->IsStale() &&
         (request.keep_going ||
          !StateOf(graph.clock)
               .failures.held.load(std::memory_order_relaxed)) &&
         NothingChanged(graph, prepared.entry);
}

Value RunContext::RunTarget() {
  GraphState& graph = graph_;
  target_ = TargetOf(graph);
  if (!target_) {
    graph.err = Error(kEmptyOperation);
    return Value();
  }
  const std::shared_ptr<Operation>& target = target_;
  processing_.emplace(graph.processing, graph.clock.GraphName());
  ClockState& clock = StateOf(graph.clock);
  const OpKind kind = OperationAccess::Kind(*target);
  // An incremental graph always runs a plan when there is one to track:
  // what is current is known only once the changes are pushed.
  const bool incremental = graph.clock.Incremental();
  if (clock.use_reference || kind == OpKind::kCustom) {
    const IncrementalRun untracked(graph);
    return target->Process();
  }
  // The first serial run of a node target that reaches no graph (nor
  // anything else that evaluates itself, through which the reference would
  // recurse) is the reference evaluator's; the plan comes with the second.
  bool defer = false;
  if (kind != OpKind::kGraph && !incremental) {
    auto& node = static_cast<opHandler&>(*target);
    if (EvalAccess::IsCurrent(node) && !request_.scheduler_decides_current) {
      return EvalAccess::Cache(node);
    }
    if (StateOf(*EvalAccess::ClockOf(node)).use_reference) {
      return target->Process();
    }
    defer = request_.scheduler == nullptr && !EvalAccess::ReachesLeaf(node);
  }
  // Only a run of this graph's target replaces the target's plan, and not
  // while one runs: the graph is marked as processing, so reaching it again
  // reports a cycle first. The plan is borrowed, not shared.
  PlanEntry* planned = clock.plans.Target(target, defer);
  if (planned == nullptr) {
    Value out = EvaluateReference(static_cast<opHandler&>(*target));
    // The runs after this one use the plan: a deep graph's stacks are not
    // kept for them.
    clock.scratch.ReleaseAbove(4096);
    return out;
  }
  Value out;
  RunPlanned(*planned, std::span<Value>(&out, 1), incremental);
  return out;
}

std::vector<Value> RunGraph(GraphState& graph,
                            std::span<const std::shared_ptr<Operation>> ops,
                            const RunRequest& request) {
  RunContext run(graph, request, RunContext::Start::kRun);
  if (ops.empty()) {  // no operations given: the target
    std::vector<Value> results;
    results.push_back(run.RunTarget());
    return results;
  }
  std::vector<Value> results(ops.size());
  ClockState& clock = StateOf(graph.clock);
  if (clock.use_reference) {
    const IncrementalRun untracked(graph);
    for (std::size_t i = 0; i < ops.size(); ++i) {
      if (ops[i]) results[i] = ops[i]->Process();
    }
    return results;
  }
  // The list's plan may be replaced by a function that runs another list
  // meanwhile: this run keeps its own.
  PlanEntry& entry = clock.plans.Ops(ops);
  run.RunPlanned(entry, results, graph.clock.Incremental());
  return results;
}

void RunPrepared(GraphState& graph, PreparedPlan& prepared,
                 std::vector<Value>& results, const RunRequest& request) {
  RunContext run(graph, request, RunContext::Start::kRun, &prepared);
  PlanEntry& entry = prepared.entry;
  const std::size_t count = prepared.roots.size();
  if (StateOf(graph.clock).use_reference) {
    prepared.complete = false;
    const IncrementalRun untracked(graph);
    results.assign(count, Value());
    for (std::size_t i = 0; i < count; ++i) {
      if (prepared.roots[i]) results[i] = prepared.roots[i]->Process();
    }
    return;
  }
  if (entry.plan == nullptr || entry.plan->IsStale()) {
    std::vector<Operation*> raw(count);
    entry.refs.assign(prepared.roots.begin(), prepared.roots.end());
    for (std::size_t i = 0; i < count; ++i) raw[i] = prepared.roots[i].get();
    entry.extension.reset();
    entry.plan = BuildPlan(raw);
  }
  if (run.unchanged()) {
    KeepUnchanged(graph);
    return;
  }
  prepared.complete = false;
  results.assign(count, Value());
  run.RunPlanned(entry, results, graph.clock.Incremental());
  prepared.complete = true;
}

Value ProcessGraph(GraphState& graph) {
  RunContext run(graph, {}, RunContext::Start::kProcess);
  return run.RunTarget();
}

// Evaluates a stale `node` processed directly (not as the target of a
// graph): with the plan of the node when it was processed directly the
// time before, else with the reference evaluator.
Value ProcessNode(opHandler& node) {
  ClockState& clock = StateOf(*EvalAccess::ClockOf(node));
  if (clock.use_reference) return EvaluateReference(node);
  PlanEntry* entry = clock.plans.Direct(node);
  if (entry == nullptr) return EvaluateReference(node);
  const std::shared_ptr<const Plan> plan = entry->plan;
  Value out;
  RunPlan(*plan, std::span<Value>(&out, 1));
  return out;
}

}  // namespace internal

Value opHandler::Process() {
  if (internal::EvalAccess::IsCurrent(*this)) return cache_;
  return internal::ProcessNode(*this);
}

}  // namespace vorl
