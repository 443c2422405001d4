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
namespace {

// Claims `graph` for an exclusive run for the scope.
class Exclusive {
 public:
  Exclusive(GraphState& graph, bool claim) : graph_(claim ? &graph : nullptr) {
    if (graph_ != nullptr &&
        graph_->exclusive.exchange(true, std::memory_order_acquire)) {
      graph_ = nullptr;
      throw UsageError("Graph " + graph.clock.GraphName() +
                       " is already running in parallel");
    }
  }
  ~Exclusive() {
    if (graph_ != nullptr) {
      graph_->exclusive.store(false, std::memory_order_release);
    }
  }
  Exclusive(const Exclusive&) = delete;
  Exclusive& operator=(const Exclusive&) = delete;

 private:
  GraphState* graph_;
};

// Makes the calls this thread makes, for the scope, run with `scheduler`.
class CallScheduling {
 public:
  explicit CallScheduling(Scheduler* scheduler) noexcept
      : saved_(ThisThread().scheduler) {
    ThisThread().scheduler = scheduler;
  }
  ~CallScheduling() { ThisThread().scheduler = saved_; }
  CallScheduling(const CallScheduling&) = delete;
  CallScheduling& operator=(const CallScheduling&) = delete;

 private:
  Scheduler* saved_;
};

// Makes `frame` this thread's innermost frame for the scope: a run (not a
// call) of `graph`, so that calls made from inside it that reach it again
// report the cycle there.
class RunFrame {
 public:
  explicit RunFrame(GraphState& graph) noexcept
      : calls_(ThisThread()),
        frame_{&graph, &graph, calls_.innermost,
               calls_.innermost != nullptr ? calls_.innermost->depth : 0} {
    calls_.innermost = &frame_;
  }
  ~RunFrame() { calls_.innermost = frame_.outer; }
  RunFrame(const RunFrame&) = delete;
  RunFrame& operator=(const RunFrame&) = delete;

 private:
  ThreadState& calls_;
  const CallFrame frame_;
};

}  // namespace

Value ProcessTarget(GraphState& graph, Scheduler* scheduler,
                    bool scheduler_decides) {
  // Held for the evaluation: a function may change the graph's output.
  const std::shared_ptr<Operation> target = TargetOf(graph);
  if (!target) {
    graph.err = Error(kEmptyOperation);
    return Value();
  }
  const ReentryGuard processing(graph.processing, graph.clock.GraphName());
  ClockState& clock = StateOf(graph.clock);
  const OpKind kind = OperationAccess::Kind(*target);
  // An incremental graph always runs a plan when there is one to track:
  // what is current is known only once the changes are pushed.
  const bool incremental = graph.clock.Incremental();
  if (clock.use_reference || kind == OpKind::kCustom) {
    const IncrementalRun run(graph);
    return target->Process();
  }
  // The first serial run of a node target that reaches no graph (nor
  // anything else that evaluates itself, through which the reference would
  // recurse) is the reference evaluator's; the plan comes with the second.
  bool defer = false;
  if (kind != OpKind::kGraph && !incremental) {
    auto& node = static_cast<opHandler&>(*target);
    if (EvalAccess::IsCurrent(node) && !scheduler_decides) {
      return EvalAccess::Cache(node);
    }
    if (StateOf(*EvalAccess::ClockOf(node)).use_reference) {
      return target->Process();
    }
    defer = scheduler == nullptr && !EvalAccess::ReachesLeaf(node);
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
  PlanEntry& entry = *planned;
  // Held for the run: a function may drop the graph's plans (Clear).
  const std::shared_ptr<const Plan> plan = entry.plan;
  Value out;
  if (incremental) {
    RunIncremental(graph, entry, std::span<Value>(&out, 1), scheduler,
                   scheduler_decides);
  } else if (scheduler == nullptr) {
    RunPlan(*plan, std::span<Value>(&out, 1));
  } else {
    scheduler->Execute(entry, std::span<Value>(&out, 1));
  }
  return out;
}

std::vector<Value> RunGraph(GraphState& graph,
                            std::span<const std::shared_ptr<Operation>> ops,
                            const RunRequest& request) {
  const Exclusive exclusive(graph, request.exclusive);
  if (request.stop != nullptr && request.stop->stop_requested()) {
    throw Cancelled(graph.clock.GraphName());
  }
  graph.clock.Advance();
  ClearFailures(graph.clock);
  const RunFrame frame(graph);
  const HookedRun hooked(graph, request.stop);
  const KeepGoingRun keep_going(graph, request.keep_going,
                                request.scheduler != nullptr);
  const CallScheduling calls(request.calls);
  if (ops.empty()) {  // no operations given: the target
    std::vector<Value> results;
    results.push_back(ProcessTarget(graph, request.scheduler,
                                    request.scheduler_decides_current));
    return results;
  }
  std::vector<Value> results(ops.size());
  ClockState& clock = StateOf(graph.clock);
  if (clock.use_reference) {
    const IncrementalRun run(graph);
    for (std::size_t i = 0; i < ops.size(); ++i) {
      if (ops[i]) results[i] = ops[i]->Process();
    }
    return results;
  }
  // The list's plan may be replaced by a function that runs another list
  // meanwhile: this run keeps its own.
  PlanEntry& entry = clock.plans.Ops(ops);
  if (graph.clock.Incremental()) {
    RunIncremental(graph, entry, results, request.scheduler,
                   request.scheduler_decides_current);
  } else if (request.scheduler == nullptr) {
    const std::shared_ptr<const Plan> plan = entry.plan;
    RunPlan(*plan, results);
  } else {
    request.scheduler->Execute(entry, results);
  }
  return results;
}

void RunPrepared(GraphState& graph, PreparedPlan& prepared,
                 std::vector<Value>& results, const RunRequest& request) {
  const Exclusive exclusive(graph, request.exclusive);
  if (request.stop != nullptr && request.stop->stop_requested()) {
    throw Cancelled(graph.clock.GraphName());
  }
  PlanEntry& entry = prepared.entry;
  // Asked before the run starts, which takes the record of changes.
  const bool unchanged =
      prepared.complete && graph.clock.Incremental() && entry.plan != nullptr &&
      !entry.plan->IsStale() &&
      (request.keep_going ||
       !StateOf(graph.clock).failures.held.load(std::memory_order_relaxed)) &&
      NothingChanged(graph, entry);
  graph.clock.Advance();
  ClearFailures(graph.clock);
  const RunFrame frame(graph);
  const HookedRun hooked(graph, request.stop);
  const KeepGoingRun keep_going(graph, request.keep_going,
                                request.scheduler != nullptr);
  const CallScheduling calls(request.calls);
  const std::size_t count = prepared.roots.size();
  if (StateOf(graph.clock).use_reference) {
    prepared.complete = false;
    const IncrementalRun run(graph);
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
  if (unchanged) {
    KeepUnchanged(graph);
    return;
  }
  prepared.complete = false;
  results.assign(count, Value());
  // Kept for the run: a function may prepare the list again meanwhile.
  const std::shared_ptr<const Plan> plan = entry.plan;
  if (graph.clock.Incremental()) {
    RunIncremental(graph, entry, results, request.scheduler);
  } else if (request.scheduler == nullptr) {
    RunPlan(*plan, results);
  } else {
    request.scheduler->Execute(entry, results);
  }
  prepared.complete = true;
}

Value ProcessGraph(GraphState& graph) {
  const RunFrame frame(graph);
  const HookedRun hooked(graph, nullptr);
  return ProcessTarget(graph, nullptr);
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
