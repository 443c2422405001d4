// vorl/eval/hooks.h - what a run does besides computing: the observers of a
// graph (vorl/run_control.h), the stop token of the run under way, and the
// index of the worker thread that computes.
//
// A clock whose graph has observers, or whose run has a stop token, points
// at its hooks (RunClock::hooks_); EvalAccess::Compute then takes its slow
// path (EvalAccess::ComputeSlow), which checks the stop token before the
// node and tells the observers around the call. Without either, the
// pointer is null and a compute pays one compare for all of it.

#ifndef VORL_EVAL_HOOKS_H_
#define VORL_EVAL_HOOKS_H_

#include <cstddef>
#include <memory>
#include <stop_token>
#include <vector>

#include "vorl/eval/graph_state.h"
#include "vorl/export.h"
#include "vorl/operation.h"
#include "vorl/run_control.h"

namespace vorl::internal {

// The hooks of one clock.
struct RunHooks {
  using Observers = std::vector<std::shared_ptr<Observer>>;
  // Replaced whole, never changed in place: an event is told to the list
  // it started with, so that a hook may attach or detach observers (itself
  // included) while it is being told. Null when none are attached.
  std::shared_ptr<const Observers> observers;
  bool wants_times = false;  // some observer reads the times
  // The stop token of the run under way, or null.
  const std::stop_token* stop = nullptr;
  // The run under way keeps going past failing nodes (vorl/eval/failures.h),
  // and, once a node of the clock may hold a Failure, searches the
  // arguments of every node for one (which makes computes take the slow
  // path; before, a keep-going run costs nothing more).
  bool keep_going = false;
  bool check_upstream = false;
};

// Makes the run under way of `clock`'s graph keep going past failing nodes,
// searching arguments for Failures with `check_upstream`; or not. Only from
// the thread that runs the graph, or before workers start: computes read
// the hooks without a lock.
VORL_EXPORT void SetKeepGoing(RunClock& clock, bool on,
                              bool check_upstream) noexcept;

// Attaches `observer` to `graph`, or detaches it; from inside a hook too,
// the observers then heard from the next event on. Either counts as a
// change of the graph's target for the copies its callers run.
VORL_EXPORT void AddObserver(GraphState& graph,
                             std::shared_ptr<Observer> observer);
VORL_EXPORT void RemoveObserver(GraphState& graph, const Observer* observer);
// Attaches the observers of `from` to `to` too (Clone).
VORL_EXPORT void CopyObservers(GraphState& from, GraphState& to);

// Returns the index of the worker computing on this thread (0 outside the
// parallel runner's workers).
VORL_EXPORT std::size_t CurrentWorker() noexcept;
// Makes this thread compute as worker `index` for the scope.
class VORL_EXPORT WorkerScope {
 public:
  explicit WorkerScope(std::size_t index) noexcept;
  ~WorkerScope();
  WorkerScope(const WorkerScope&) = delete;
  WorkerScope& operator=(const WorkerScope&) = delete;

 private:
  std::size_t saved_;
};

// One run of `graph` for a scope: tells the observers that the run starts
// and makes `stop` (may be null) the run's stop token; at the end, tells
// them it ended (and whether it threw) and puts the former stop token back.
// A stop requested before the run is the caller's to refuse (RunGraph does,
// before it advances the run number).
class VORL_EXPORT HookedRun {
 public:
  HookedRun(GraphState& graph, const std::stop_token* stop);
  ~HookedRun() noexcept(false);
  HookedRun(const HookedRun&) = delete;
  HookedRun& operator=(const HookedRun&) = delete;

 private:
  GraphState* graph_ = nullptr;  // null: nothing to do
  const std::stop_token* saved_stop_ = nullptr;
  int exceptions_ = 0;
};

}  // namespace vorl::internal

#endif  // VORL_EVAL_HOOKS_H_
