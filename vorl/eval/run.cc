// vorl/eval/run.cc - the run shell (see vorl/eval/run.h), and the node's own
// Process().

#include "vorl/eval/run.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <utility>

#include "vorl/eval/clock_state.h"
#include "vorl/eval/errors.h"
#include "vorl/eval/eval_access.h"
#include "vorl/eval/failures.h"
#include "vorl/eval/hooks.h"
#include "vorl/eval/incremental.h"
#include "vorl/eval/reference.h"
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

// The calls under way on one thread, innermost first, and the graph the
// thread waits to call (nullptr: none), and the scheduler its calls run
// with. Beside the worker index of observers (vorl/eval/hooks.cc), this is
// the library's only state per thread: a thread's own calls are what tells
// a graph reaching itself through calls, and calls on two threads waiting
// for each other.
struct CallFrame {
  // The graph called or run (for a copy, the original): reaching it again
  // is a cycle.
  const GraphState* graph;
  // The graph whose target this frame evaluates: what the calls made from
  // it find wrong is recorded on it.
  GraphState* running;
  const CallFrame* outer;
  std::size_t depth;  // the calls under way, this one's included
};
struct ThreadCalls {
  const CallFrame* innermost = nullptr;
  std::atomic<GraphState*> waiting{nullptr};
  // The scheduler of the calls this thread makes: that of the run it
  // computes nodes for (RunRequest::calls).
  Scheduler* scheduler = nullptr;
};
ThreadCalls& ThisThreadsCalls() noexcept {
  thread_local ThreadCalls calls;
  return calls;
}

// Makes the calls this thread makes, for the scope, run with `scheduler`.
class CallScheduling {
 public:
  explicit CallScheduling(Scheduler* scheduler) noexcept
      : saved_(ThisThreadsCalls().scheduler) {
    ThisThreadsCalls().scheduler = scheduler;
  }
  ~CallScheduling() { ThisThreadsCalls().scheduler = saved_; }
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
      : calls_(ThisThreadsCalls()),
        frame_{&graph, &graph, calls_.innermost,
               calls_.innermost != nullptr ? calls_.innermost->depth : 0} {
    calls_.innermost = &frame_;
  }
  ~RunFrame() { calls_.innermost = frame_.outer; }
  RunFrame(const RunFrame&) = delete;
  RunFrame& operator=(const RunFrame&) = delete;

 private:
  ThreadCalls& calls_;
  const CallFrame frame_;
};

// Evaluates the target of `graph` with `scheduler`, the run number as it
// is; with `scheduler_decides`, a target found current here still goes to
// the scheduler (RunRequest::scheduler_decides_current).
Value ProcessTarget(GraphState& graph, Scheduler* scheduler,
                    bool scheduler_decides = false) {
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

}  // namespace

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

namespace {

// Returns how many calls are under way in `innermost` and the frames
// around it.
std::size_t CallDepth(const CallFrame* innermost) noexcept {
  return innermost != nullptr ? innermost->depth : 0;
}

// Returns whether this thread, which holds the calls in `mine` and waits for
// `wanted`, would wait for ever: the thread holding `wanted` waits for a
// graph whose holder waits ... for one this thread holds.
bool WaitsForItself(const ThreadCalls& mine, GraphState& wanted) noexcept {
  GraphState* graph = &wanted;
  // A chain of waits is at most as long as there are threads waiting; the
  // bound only stops a walk through a chain that changes under it.
  for (int hops = 0; hops < 1024; ++hops) {
    const std::atomic<GraphState*>* holder = graph->holder_waits.load();
    if (holder == nullptr) return false;
    if (holder == &mine.waiting) return true;
    graph = holder->load();
    if (graph == nullptr) return false;
  }
  return false;
}

// Takes `graph`'s turn to be called; returns false, having taken nothing,
// when waiting for it would never end (the thread holding it waits, through
// others maybe, for a call this thread holds).
bool TakeTurn(GraphState& graph, ThreadCalls& mine) {
  if (graph.call_mutex.try_lock()) return true;
  if (CallDepth(mine.innermost) == 0) {
    // This thread holds no call (at most runs), so no wait can come back
    // to it.
    graph.call_mutex.lock();
    return true;
  }
  mine.waiting.store(&graph);
  struct StopWaiting {
    ThreadCalls& mine;
    ~StopWaiting() { mine.waiting.store(nullptr); }
  } stop_waiting{mine};
  // Polled, with waits that grow to a millisecond: a timed lock is not
  // what every tool (ThreadSanitizer among them) understands.
  auto pause = std::chrono::microseconds(1);
  for (;;) {
    if (graph.call_mutex.try_lock()) return true;
    // In a real deadlock every thread of the cycle waits here, so the
    // chain the check follows stands still until one of them gives way.
    if (WaitsForItself(mine, graph)) return false;
    std::this_thread::sleep_for(pause);
    pause = std::min(2 * pause, std::chrono::microseconds(1000));
  }
}

// CallGraph on `graph`, a copy of `origin` or `origin` itself: cycles are
// told by `origin`.
Value CallGraphAs(GraphState& graph, const GraphState& origin,
                  std::span<const std::string> params,
                  std::span<const Value> args) {
  ThreadCalls& mine = ThisThreadsCalls();
  ThrowIfCalled(origin);
  if (!TakeTurn(graph, mine)) {
    // Two calls would wait for each other for ever. This one runs on a copy
    // of the graph instead, which nobody else holds.
    const std::shared_ptr<Operation> copy = EvalAccess::CloneGraph(graph.graph);
    return CallGraphAs(StateOf(*copy), origin, params, args);
  }
  const std::lock_guard<std::recursive_mutex> lock(graph.call_mutex,
                                                   std::adopt_lock);
  const CallFrame frame{&origin, &graph, mine.innermost,
                        CallDepth(mine.innermost) + 1};
  mine.innermost = &frame;
  graph.holder_waits.store(&mine.waiting);
  struct Release {
    GraphState& graph;
    ThreadCalls& mine;
    const CallFrame& frame;
    ~Release() {
      graph.holder_waits.store(nullptr);
      mine.innermost = frame.outer;
    }
  } release{graph, mine, frame};
  {
    const std::lock_guard<std::mutex> params_lock(graph.params_mutex);
    for (std::size_t i = 0; i < params.size(); ++i) {
      SetParameter(graph, params[i], args[i]);
    }
  }
  graph.clock.Advance();
  const HookedRun hooked(graph, nullptr);
  Value out = ProcessTarget(graph, mine.scheduler);
  // What a copy found wrong (no target) is the caller's to see: the copy is
  // nobody's to read.
  if (&graph != &origin && graph.err && frame.outer != nullptr) {
    GraphState& caller = *frame.outer->running;
    {
      const std::lock_guard<std::mutex> err_lock(caller.err_mutex);
      if (!caller.err) caller.err = graph.err;
    }
    graph.err = Error();
  }
  return out;
}

}  // namespace

std::shared_ptr<Operation> CopyBetweenCalls(GraphState& graph) {
  if (!TakeTurn(graph, ThisThreadsCalls())) {
    return EvalAccess::CloneGraph(graph.graph);
  }
  const std::lock_guard<std::recursive_mutex> lock(graph.call_mutex,
                                                   std::adopt_lock);
  return EvalAccess::CloneGraph(graph.graph);
}

CallContext CallsOfThisThread() noexcept {
  const ThreadCalls& mine = ThisThreadsCalls();
  return {mine.innermost, mine.scheduler};
}

CallsOnBehalf::CallsOnBehalf(const CallContext& calls) noexcept
    : saved_(CallsOfThisThread()) {
  // Only where this thread has no calls of its own: a worker between tasks.
  if (saved_.innermost == nullptr) {
    ThreadCalls& mine = ThisThreadsCalls();
    mine.innermost = static_cast<const CallFrame*>(calls.innermost);
    mine.scheduler = calls.scheduler;
  }
}

CallsOnBehalf::~CallsOnBehalf() {
  if (saved_.innermost == nullptr) {
    ThreadCalls& mine = ThisThreadsCalls();
    mine.innermost = nullptr;
    mine.scheduler = saved_.scheduler;
  }
}

void ThrowIfCalled(const GraphState& graph) {
  const CallFrame* innermost = ThisThreadsCalls().innermost;
  for (const CallFrame* f = innermost; f != nullptr; f = f->outer) {
    if (f->graph == &graph) ThrowCycle(graph.clock.GraphName());
  }
  if (CallDepth(innermost) >= kMaxCallDepth) {
    ThrowTooDeep(kMaxCallDepth, graph.clock.GraphName());
  }
}

Value CallCopy(GraphState& copy, const GraphState& origin,
               std::span<const std::string> params,
               std::span<const Value> args) {
  return CallGraphAs(copy, origin, params, args);
}

Value CallGraph(GraphState& graph, std::span<const std::string> params,
                std::span<const Value> args) {
  if (params.size() != args.size()) {
    ThrowParamCount(params.size(), args.size());
  }
  return CallGraphAs(graph, graph, params, args);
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
