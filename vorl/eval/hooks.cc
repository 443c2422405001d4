// vorl/eval/hooks.cc - observers, stop tokens and worker indices (see
// vorl/eval/hooks.h), and Cancelled.

#include "vorl/eval/hooks.h"

#include <algorithm>
#include <chrono>
#include <exception>
#include <utility>

#include "vorl/eval/clock_state.h"
#include "vorl/eval/errors.h"
#include "vorl/eval/eval_access.h"
#include "vorl/eval/failures.h"
#include "vorl/eval/this_thread.h"
#include "vorl/internal/value_impl.h"

namespace vorl {

// Builds the message of a cancelled run and manages what a graph's clock does around its
// computing. Changes to the observer list go through Replace, which installs a new list and then
// calls Update, so that the clock points at its hooks only while one is of use. HookedRun brackets
// a run: its constructor tells the observers and installs the stop token, and its destructor
// undoes this in reverse.
Cancelled::Cancelled(std::string graph)
    : graph_(std::move(graph)),
      message_("Run of graph " + graph_ + " was cancelled") {}

namespace internal {
namespace {

RunHooks& HooksOf(RunClock& clock) noexcept { return StateOf(clock).hooks; }

// Points `clock` at its hooks while they have something to do.
void Update(RunClock& clock) noexcept {
  RunHooks& hooks = HooksOf(clock);
  // keep_going alone leaves the pointer null; only check_upstream, observers or a stop token set
  // it.
  EvalAccess::Hooks(clock) = hooks.observers == nullptr &&
                                     hooks.stop == nullptr &&
                                     !hooks.check_upstream
                                 ? nullptr
                                 : &hooks;
}

// Makes `observers` the list of `graph`'s observers (none when empty).
void Replace(GraphState& graph, RunHooks::Observers observers) {
  RunHooks& hooks = HooksOf(graph.clock);
  // Read before the list is moved from below.
  hooks.wants_times =
      std::any_of(observers.begin(), observers.end(),
                  [](const auto& o) { return o->WantsTimes(); });
  hooks.observers =
      observers.empty()
          ? nullptr
          : std::make_shared<const RunHooks::Observers>(std::move(observers));
  Update(graph.clock);
  // The copies made for the graph's callers (vorl/eval/calls.h) are made
  // again, with the observers.
  ++graph.target_version;
}

// Returns the observers of `hooks` (an empty list when none).
const RunHooks::Observers& ListOf(const RunHooks& hooks) noexcept {
  static const RunHooks::Observers none;
  return hooks.observers != nullptr ? *hooks.observers : none;
}

}  // namespace

void SetKeepGoing(RunClock& clock, bool on, bool check_upstream) noexcept {
  RunHooks& hooks = HooksOf(clock);
  hooks.keep_going = on;
  hooks.check_upstream = on && check_upstream;
  Update(clock);
}

void AddObserver(GraphState& graph, std::shared_ptr<Observer> observer) {
  if (!observer) throw UsageError("Cannot add a null observer");
  RunHooks::Observers observers = ListOf(HooksOf(graph.clock));
  observers.push_back(std::move(observer));
  Replace(graph, std::move(observers));
}

void CopyObservers(GraphState& from, GraphState& to) {
  const std::shared_ptr<const RunHooks::Observers> observers =
      HooksOf(from.clock).observers;
  if (observers != nullptr) Replace(to, *observers);
}

void RemoveObserver(GraphState& graph, const Observer* observer) {
  RunHooks::Observers observers = ListOf(HooksOf(graph.clock));
  // Drops every entry of this observer, as AddObserver accepts the same one twice.
  std::erase_if(observers,
                [observer](const auto& o) { return o.get() == observer; });
  Replace(graph, std::move(observers));
}

std::size_t CurrentWorker() noexcept { return ThisThread().worker; }

WorkerScope::WorkerScope(std::size_t index) noexcept
    : saved_(ThisThread().worker) {
  ThisThread().worker = index;
}
WorkerScope::~WorkerScope() { ThisThread().worker = saved_; }

HookedRun::HookedRun(GraphState& graph, const std::stop_token* stop) {
  // A token that can never be stopped counts as none, so such a run without hooks returns on the
  // next line and leaves graph_ null for the destructor.
  if (stop != nullptr && !stop->stop_possible()) stop = nullptr;
  if (stop == nullptr && EvalAccess::Hooks(graph.clock) == nullptr) return;
  graph_ = &graph;
  RunHooks& hooks = HooksOf(graph.clock);
  exceptions_ = std::uncaught_exceptions();
  // This copy keeps the list alive if a hook replaces it during the loop.
  const std::shared_ptr<const RunHooks::Observers> observers = hooks.observers;
  const RunEvent event{graph.graph, graph.clock.GraphName(), false};
  if (observers != nullptr) {
    for (const auto& o : *observers) o->OnRunStart(event);
  }
  // Saved only after the observers were told: if OnRunStart throws, the destructor does not run,
  // and no token is left to put back. Without a token of its own, a nested run keeps the outer
  // one.
  saved_stop_ = hooks.stop;
  if (stop != nullptr) {
    hooks.stop = stop;
    Update(graph.clock);
  }
}

HookedRun::~HookedRun() noexcept(false) {
  if (graph_ == nullptr) return;
  RunHooks& hooks = HooksOf(graph_->clock);
  // Put back before any observer is told, since OnRunEnd may throw out of here.
  hooks.stop = saved_stop_;
  Update(graph_->clock);
  // Compares counts because the run may itself start during unwinding: 1 at the start and 1 now
  // means it succeeded, 2 now means it threw.
  const bool threw = std::uncaught_exceptions() > exceptions_;
  const std::shared_ptr<const RunHooks::Observers> observers = hooks.observers;
  if (observers == nullptr) return;
  const RunEvent event{graph_->graph, graph_->clock.GraphName(), threw};
  for (const auto& o : *observers) {
    if (!threw) {
      // An exception from here leaves the destructor, and the observers after this one are not
      // told.
      o->OnRunEnd(event);
      continue;
    }
    try {
      o->OnRunEnd(event);
    } catch (...) {  // the run's own exception is the one that leaves
    }
  }
}

}  // namespace internal
}  // namespace vorl
