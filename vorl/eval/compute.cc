// vorl/eval/compute.cc - computing one node, observed or incremental (see
// vorl/eval/compute.h).

#include "vorl/eval/compute.h"

#include <chrono>
#include <cstdint>
#include <memory>

#include "vorl/eval/calls.h"
#include "vorl/eval/clock_state.h"
#include "vorl/eval/failures.h"
#include "vorl/eval/graph_changes.h"
#include "vorl/eval/graph_state.h"
#include "vorl/eval/hooks.h"
#include "vorl/eval/incremental.h"
#include "vorl/internal/operation_access.h"
#include "vorl/internal/value_impl.h"

namespace vorl::internal {
namespace {

// Returns what the node calling `call` compares between runs: the version
// of the registered graph, which moves with every change of it or of a graph
// in its reach (vorl/eval/graph_changes.h).
CalleeView SeeCalleeOf(const CallDescription& call) {
  return SeeCallee(StateOf(*call.call->graph));
}

// Returns the call description of `node` when it calls a registered graph,
// else nullptr; what it is is found once and kept in the node's flags.
const CallDescription* CallOfNode(opHandler& node) noexcept {
  std::uint8_t& flags = EvalAccess::Flags(node);
  if ((flags & EvalAccess::kCallKnown) == 0) {
    flags |= EvalAccess::kCallKnown |
             (CallOf(node) != nullptr ? EvalAccess::kCallsGraph : 0);
  }
  return (flags & EvalAccess::kCallsGraph) != 0 ? CallOf(node) : nullptr;
}

// Returns whether `node`, a call of a registered graph whose last call
// recorded the callee's version in `last[count]`, calls a graph changed
// since or one whose result is volatile.
bool CalleeChanged(opHandler& node, const Value* last, std::size_t count) {
  const CallDescription* call = CallOfNode(node);
  if (call == nullptr) return false;
  const auto* seen =
      last != nullptr ? last[count].TryGet<std::uint64_t>() : nullptr;
  const CalleeView callee = SeeCalleeOf(*call);
  return seen == nullptr || *seen != callee.version || callee.is_volatile;
}

}  // namespace

const Value& ComputeSlow(opHandler& node, std::span<Value> args, Value* dest,
                         bool release) {
  RunClock& clock = *EvalAccess::ClockOf(node);
  if (const RunHooks* hooks = EvalAccess::Hooks(clock);
      hooks != nullptr && hooks->stop != nullptr &&
      hooks->stop->stop_requested()) {
    throw Cancelled(clock.GraphName());
  }
  if (EvalAccess::Floor(clock) != EvalAccess::kNoFloor) {
    return ComputeIncremental(node, args, dest, release, nullptr);
  }
  return StampAndCall(node, args, dest, release,
                      [&] { Invoke(node, args, dest, release); });
}

void Invoke(opHandler& node, std::span<Value> args, Value* dest, bool release) {
  RunClock& clock = *EvalAccess::ClockOf(node);
  const RunHooks* hooks = EvalAccess::Hooks(clock);
  Value& cache = EvalAccess::MutableCache(node);
  if (hooks != nullptr && hooks->check_upstream) {
    // A keep-going run in which a Failure was made (vorl/eval/failures.h):
    // a node reading one holds it and is not called.
    for (const Value& a : args) {
      if (IsFailure(a)) {
        HoldUpstreamFailure(node, cache, args, dest, release);
        return;
      }
    }
  }
  if (hooks == nullptr || hooks->observers == nullptr) {
    ValueAccess::InvokeFirstInto(EvalAccess::Executor(node), args, cache, dest,
                                 release);
    return;
  }
  // The list this call starts with is told its end too, whatever a hook
  // attaches or detaches meanwhile.
  const std::shared_ptr<const RunHooks::Observers> held = hooks->observers;
  const RunHooks::Observers& observers = *held;
  using Clock = std::chrono::steady_clock;
  NodeEvent event{node, clock.GraphName(), CurrentWorker(), false, {}, {}};
  const bool times = hooks->wants_times;
  if (times) event.start = Clock::now();
  for (const auto& o : observers) o->OnNodeStart(event);
  try {
    ValueAccess::InvokeFirstInto(EvalAccess::Executor(node), args, cache, dest,
                                 release);
  } catch (...) {
    event.threw = true;
    if (times) event.end = Clock::now();
    for (const auto& o : observers) {
      try {
        o->OnNodeEnd(event);
      } catch (...) {  // the function's exception is the one that leaves
      }
    }
    throw;
  }
  if (times) event.end = Clock::now();
  for (const auto& o : observers) o->OnNodeEnd(event);
}

bool ComputeParameterFrom(opHandler& node, const Value& entry) {
  RunClock& clock = *EvalAccess::ClockOf(node);
  const std::int64_t run = clock.RunID();
  Value& cache = EvalAccess::MutableCache(node);
  std::int64_t& stamp = EvalAccess::Stamp(node);
  const bool known = !cache.IsEmpty() &&
                     stamp >= StateOf(clock).incremental->since &&
                     !IsFailure(cache);
  stamp = run;
  EvalAccess::NoteStamp(clock, run);
  EvalAccess::Flags(node) &= ~(EvalAccess::kDirty | EvalAccess::kInvalidated);
  if (known && ValueAccess::SameValue(cache, entry)) return false;
  cache = entry;
  return true;
}

const Value& ComputeIncremental(opHandler& node, std::span<Value> args,
                                Value* dest, bool release, bool* changed) {
  RunClock& clock = *EvalAccess::ClockOf(node);
  const std::int64_t run = clock.RunID();
  std::uint8_t& flags = EvalAccess::Flags(node);
  Value& cache = EvalAccess::MutableCache(node);
  std::int64_t since = 0;
  {
    // Not held across the call: a function may turn incremental mode off.
    IncrementalState& inc = *StateOf(clock).incremental;
    since = inc.since;
    if ((flags & EvalAccess::kCovered) == 0 &&
        !inc.untracked.load(std::memory_order_relaxed)) {
      inc.untracked.store(true, std::memory_order_relaxed);
    }
  }
  Value old = std::move(cache);
  cache.Clear();
  // A value from before incremental mode has no record of its arguments. A
  // Failure a keep-going run left is no value for a run that does not keep
  // going: the node calls, and throws again.
  std::int64_t& stamp = EvalAccess::Stamp(node);
  const RunHooks* hooks = EvalAccess::Hooks(clock);
  const bool known =
      !old.IsEmpty() && stamp >= since &&
      ((hooks != nullptr && hooks->keep_going) || !IsFailure(old));
  bool call =
      !known ||
      (flags & (EvalAccess::kVolatile | EvalAccess::kInvalidated)) != 0 ||
      OperationAccess::Kind(node) == OpKind::kParameter;
  const Value* inputs = EvalAccess::Inputs(node);
  const std::size_t count = EvalAccess::NumInputs(node);
  std::unique_ptr<Value[]>& last_args = EvalAccess::LastArgs(node);
  Value* last = last_args.get();
  for (std::size_t k = 0; k < count && !call; ++k) {
    if (inputs[k].AsOperation() == nullptr) continue;  // a constant
    call = last == nullptr || !ValueAccess::SameValue(last[k], args[k]);
  }
  if (!call) call = CalleeChanged(node, last, count);
  stamp = run;
  EvalAccess::NoteStamp(clock, run);
  if (!call) {
    // No input changed: the value stays, confirmed at this run.
    cache = std::move(old);
    flags &= ~EvalAccess::kDirty;
    if (release) {
      for (Value& a : args) a.Clear();
    }
    if (dest != nullptr) *dest = cache;
    if (changed != nullptr) *changed = false;
    return cache;
  }
  // What the call is given, kept before the call may consume it; a call of
  // a registered graph also keeps the graph's version, after the arguments.
  const CallDescription* callee = CallOfNode(node);
  const std::size_t kept = count + (callee != nullptr ? 1 : 0);
  for (std::size_t k = 0; k < count; ++k) {
    if (inputs[k].AsOperation() == nullptr) continue;
    if (last == nullptr) {
      last_args = std::make_unique<Value[]>(kept);
      last = last_args.get();
    }
    last[k] = args[k];
  }
  if (callee != nullptr) {
    if (last == nullptr) {
      last_args = std::make_unique<Value[]>(kept);
      last = last_args.get();
    }
    last[count] = Value(SeeCalleeOf(*callee).version);
  }
  // Cleared before the call: a function that invalidates its own node asks
  // for the next run.
  flags &= ~(EvalAccess::kDirty | EvalAccess::kInvalidated);
  if (CallLocated(node, cache, args, dest, release,
                  [&] { Invoke(node, args, dest, release); })) {
    if (changed != nullptr) *changed = true;
    return cache;
  }
  if (known && ValueAccess::SameValue(old, cache)) {
    // Early cutoff: a value the same as the one held is no change, and the
    // object held stays, for what compares by identity.
    cache = std::move(old);
    if (dest != nullptr) *dest = cache;
    if (changed != nullptr) *changed = false;
    return cache;
  }
  if (changed != nullptr) *changed = true;
  return cache;
}

}  // namespace vorl::internal
