// vorl/eval/calls.h - graphs called like functions: Vorl::Call, and the
// nodes that call a graph registered with RegisterGraph.
//
// A call binds the graph's parameters, advances its run number and
// evaluates its target through the run shell (vorl/eval/run.h). Calls of one
// graph take turns. Each thread keeps the list of the calls under way on it
// (vorl/eval/this_thread.h): a call that reaches a graph already called
// further out on its thread reports a cycle, and a call that would wait for
// ever (the thread holding the graph waits, maybe through others, for a call
// this thread holds) runs on a copy of the graph instead.
//
// Every node calling a registered graph is a call site with state of its
// own: a copy of the registered graph (Vorl::Clone) that only it runs. Calls
// from different call sites so share no lock and run side by side, on
// threads or on the parallel runner's workers. The copy follows the
// registered graph live: it is made at the site's first call and made again
// at the first call after the registered graph's target or parameters
// changed.

#ifndef VORL_EVAL_CALLS_H_
#define VORL_EVAL_CALLS_H_

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include "vorl/export.h"
#include "vorl/operation.h"
#include "vorl/value.h"

namespace vorl::internal {

struct GraphState;
class Scheduler;

// The most inputs a node calling a registered graph takes: vorl.h's
// kMaxGraphParams (vorl.cc checks that they agree).
inline constexpr std::size_t kMaxCallInputs = 16;

// Calls `graph` like a function: binds each of `params` to the value at the
// same position in `args` (as many: else UsageError from ThrowParamCount),
// advances the run number, evaluates the target and returns its value.
// `origin` is the graph the caller called: `graph` itself (Vorl::Call), or
// the registered graph `graph` is a call site's copy of; cycles are told by
// it, and only `graph`'s parameters and run number change. Throws what
// ThrowIfCalled(origin) throws.
VORL_EXPORT Value CallGraph(GraphState& graph, const GraphState& origin,
                            std::span<const std::string> params,
                            std::span<const Value> args);

// Throws UsageError "Cycle detected at operation NAME" (NAME: the graph's
// name) when a call or run of `graph` is under way on this thread, and
// "Calls nested deeper than kMaxCallDepth at graph NAME" when as many calls
// are under way on it already.
VORL_EXPORT void ThrowIfCalled(const GraphState& graph);

// Returns a copy of `graph` (Vorl::Clone) made while no call of it is under
// way (calls change what a copy reads), waiting for the call under way
// when there is one; made at once instead when that wait would never end
// (the call waits, through others maybe, for a call this thread holds).
VORL_EXPORT std::shared_ptr<Operation> CopyBetweenCalls(GraphState& graph);

// The graph calls under way on a thread, and the scheduler the calls it
// makes run with.
struct CallContext {
  const void* innermost = nullptr;  // opaque; nullptr: no call
  Scheduler* scheduler = nullptr;   // nullptr: the serial walk
};

// Returns the calls under way on this thread and their scheduler.
VORL_EXPORT CallContext CallsOfThisThread() noexcept;

// Makes this thread, for its scope, go on with the calls `calls` of another
// thread (CallsOfThisThread there), which waits meanwhile for what this one
// does for it: the parallel runner's workers computing the nodes of a run
// that a call started. So a call they make of a graph already being called
// further out is a cycle, not a wait for ever, and it runs with the
// scheduler of that thread's run. A thread with calls of its own keeps
// them.
class VORL_EXPORT CallsOnBehalf {
 public:
  explicit CallsOnBehalf(const CallContext& calls) noexcept;
  ~CallsOnBehalf();
  CallsOnBehalf(const CallsOnBehalf&) = delete;
  CallsOnBehalf& operator=(const CallsOnBehalf&) = delete;

 private:
  // This thread's own; its innermost call is nullptr when the scope
  // applies `calls`.
  CallContext saved_;
};

// What the nodes calling one registered graph share.
struct GraphCall {
  std::shared_ptr<Operation> graph;  // the registered graph (a Vorl)
  std::vector<std::string> params;   // where the inputs go, in input order
};

// The state of one node calling a registered graph. Safe to call from
// several threads at once: calls of one site take turns on its copy.
class CallSite {
 public:
  explicit CallSite(std::shared_ptr<const GraphCall> call) noexcept
      : call_(std::move(call)) {}
  CallSite(const CallSite&) = delete;
  CallSite& operator=(const CallSite&) = delete;

  // Calls the registered graph with `args`, one per parameter: binds them
  // on the site's copy, runs it and returns its value. Throws UsageError
  // "Cycle detected at operation NAME" (NAME: the registered graph's name)
  // when a call of that graph is under way on this thread, before any copy
  // is made.
  Value Call(std::span<const Value> args);

 private:
  // Returns the site's copy, made again when the registered graph changed
  // since it was made.
  std::shared_ptr<Operation> CurrentCopy();

  const std::shared_ptr<const GraphCall> call_;
  std::mutex mutex_;  // guards what follows
  std::shared_ptr<Operation> copy_;
  std::uint64_t target_version_ = 0;  // of the registered graph, when copied
  std::uint64_t params_version_ = 0;
};

// The description of a node calling a registered graph (one vorl.Value
// input per parameter, the registered name, the graph's output type at the
// time of asking), and what a copy of such a node needs to get a call site
// of its own.
struct CallDescription {
  std::shared_ptr<const GraphCall> call;  // at most kMaxCallInputs params
  std::string name;                       // the registered name

  OpSpec operator()() const;
  // Returns the function of a new call site of this graph: a function of
  // one vorl.Value per parameter, so that it is invoked, counted and
  // described like any registered function.
  Callable NewExecutor() const;
};

// Returns the call description of `node` when it calls a registered graph,
// else nullptr.
const CallDescription* CallOf(const opHandler& node) noexcept;

}  // namespace vorl::internal

#endif  // VORL_EVAL_CALLS_H_
