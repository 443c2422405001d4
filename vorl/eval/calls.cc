// vorl/eval/calls.cc - graphs called like functions (see vorl/eval/calls.h).

#include "vorl/eval/calls.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <thread>
#include <utility>

#include "vorl/eval/errors.h"
#include "vorl/eval/eval_access.h"
#include "vorl/eval/graph_state.h"
#include "vorl/eval/hooks.h"
#include "vorl/eval/incremental.h"
#include "vorl/eval/run.h"
#include "vorl/eval/this_thread.h"
#include "vorl/internal/operation_access.h"

namespace vorl::internal {
namespace {

// Returns how many calls are under way in `innermost` and the frames
// around it.
std::size_t CallDepth(const CallFrame* innermost) noexcept {
  return innermost != nullptr ? innermost->depth : 0;
}

// Returns whether this thread, which holds the calls in `mine` and waits for
// `wanted`, would wait for ever: the thread holding `wanted` waits for a
// graph whose holder waits ... for one this thread holds.
bool WaitsForItself(const ThreadState& mine, GraphState& wanted) noexcept {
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
bool TakeTurn(GraphState& graph, ThreadState& mine) {
  if (graph.call_mutex.try_lock()) return true;
  if (CallDepth(mine.innermost) == 0) {
    // This thread holds no call (at most runs), so no wait can come back
    // to it.
    graph.call_mutex.lock();
    return true;
  }
  mine.waiting.store(&graph);
  struct StopWaiting {
    ThreadState& mine;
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

// The function of a node calling a graph with sizeof...(I) inputs, bound to
// its call site: a function of that many vorl.Value parameters.
template <std::size_t>
using AnyArgument = const Value&;

template <std::size_t... I>
Callable CallOfArity(std::shared_ptr<CallSite> site,
                     std::index_sequence<I...> /*inputs*/) {
  return Callable([site](AnyArgument<I>... args) -> Value {
    const Value list[] = {args..., Value()};  // one more: never zero-sized
    return site->Call(std::span<const Value>(list, sizeof...(I)));
  });
}

// Makes the function a call node of some arity runs, bound to `site`.
using CallMaker = Callable (*)(std::shared_ptr<CallSite> site);

// Returns, for every arity up to the largest, the function that makes the
// function of that many inputs.
template <std::size_t... N>
constexpr auto CallMakers(std::index_sequence<N...> /*arities*/) {
  return std::array<CallMaker, sizeof...(N)>{
      [](std::shared_ptr<CallSite> site) {
        return CallOfArity(std::move(site), std::make_index_sequence<N>{});
      }...};
}

}  // namespace

Value CallGraph(GraphState& graph, const GraphState& origin,
                std::span<const std::string> params,
                std::span<const Value> args) {
  if (params.size() != args.size()) {
    ThrowParamCount(params.size(), args.size());
  }
  ThreadState& mine = ThisThread();
  ThrowIfCalled(origin);
  if (!TakeTurn(graph, mine)) {
    // Two calls would wait for each other for ever. This one runs on a copy
    // of the graph instead, which nobody else holds.
    const std::shared_ptr<Operation> copy = EvalAccess::CloneGraph(graph.graph);
    return CallGraph(StateOf(*copy), origin, params, args);
  }
  const std::lock_guard<std::recursive_mutex> lock(graph.call_mutex,
                                                   std::adopt_lock);
  const CallFrame frame{&origin, &graph, mine.innermost,
                        CallDepth(mine.innermost) + 1};
  mine.innermost = &frame;
  graph.holder_waits.store(&mine.waiting);
  struct Release {
    GraphState& graph;
    ThreadState& mine;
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
  RunRequest request;
  request.scheduler = mine.scheduler;
  RunContext run(graph, request, RunContext::Start::kCall);
  Value out = run.RunTarget();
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

void ThrowIfCalled(const GraphState& graph) {
  const CallFrame* innermost = ThisThread().innermost;
  for (const CallFrame* f = innermost; f != nullptr; f = f->outer) {
    if (f->graph == &graph) ThrowCycle(graph.clock.GraphName());
  }
  if (CallDepth(innermost) >= kMaxCallDepth) {
    ThrowTooDeep(kMaxCallDepth, graph.clock.GraphName());
  }
}

std::shared_ptr<Operation> CopyBetweenCalls(GraphState& graph) {
  if (!TakeTurn(graph, ThisThread())) {
    return EvalAccess::CloneGraph(graph.graph);
  }
  const std::lock_guard<std::recursive_mutex> lock(graph.call_mutex,
                                                   std::adopt_lock);
  return EvalAccess::CloneGraph(graph.graph);
}

CallContext CallsOfThisThread() noexcept {
  const ThreadState& mine = ThisThread();
  return {mine.innermost, mine.scheduler};
}

CallsOnBehalf::CallsOnBehalf(const CallContext& calls) noexcept
    : saved_(CallsOfThisThread()) {
  // Only where this thread has no calls of its own: a worker between tasks.
  if (saved_.innermost == nullptr) {
    ThreadState& mine = ThisThread();
    mine.innermost = static_cast<const CallFrame*>(calls.innermost);
    mine.scheduler = calls.scheduler;
  }
}

CallsOnBehalf::~CallsOnBehalf() {
  if (saved_.innermost == nullptr) {
    ThreadState& mine = ThisThread();
    mine.innermost = nullptr;
    mine.scheduler = saved_.scheduler;
  }
}

Value CallSite::Call(std::span<const Value> args) {
  GraphState& origin = StateOf(*call_->graph);
  // A graph reaching itself through calls stops here, before it is copied:
  // copies of copies never pile up.
  ThrowIfCalled(origin);
  const std::shared_ptr<Operation> copy = CurrentCopy();
  return CallGraph(StateOf(*copy), origin, call_->params, args);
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

Callable CallDescription::NewExecutor() const {
  static constexpr auto kMakers =
      CallMakers(std::make_index_sequence<kMaxCallInputs + 1>{});
  return kMakers[call->params.size()](std::make_shared<CallSite>(call));
}

const CallDescription* CallOf(const opHandler& node) noexcept {
  if (OperationAccess::Kind(node) != OpKind::kFunction) return nullptr;
  const opHandler::SpecFunc* description = EvalAccess::Description(node);
  return description != nullptr ? description->target<CallDescription>()
                                : nullptr;
}

}  // namespace vorl::internal
