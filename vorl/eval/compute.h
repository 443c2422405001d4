// vorl/eval/compute.h - computing one node: the one place where every
// evaluator stamps a node with its graph's run number, calls its function
// and caches its first result.
//
// Three ways, chosen per clock: plain (no observer, no stop token, not
// incremental: inline, the inner loop of every walk), observed (observers
// told around the call, the stop token checked before it) and incremental
// (the call made or spared by the rule of vorl/eval/incremental.h).

#ifndef VORL_EVAL_COMPUTE_H_
#define VORL_EVAL_COMPUTE_H_

#include <cstddef>
#include <span>

#include "vorl/eval/errors.h"
#include "vorl/eval/eval_access.h"
#include "vorl/export.h"
#include "vorl/operation.h"
#include "vorl/value.h"

namespace vorl::internal {

// Notes that `node`'s call threw the exception being handled
// (vorl/eval/failures.h).
VORL_EXPORT void NoteFailure(opHandler& node) noexcept;
// In a keep-going run, makes `node` hold a Failure for the exception being
// handled, as a call that returned it would (`args` released with
// `release`, `*dest` set), and returns true; otherwise returns false
// (vorl/eval/failures.h).
VORL_EXPORT bool HoldIfKeepingGoing(opHandler& node, Value& cache,
                                    std::span<Value> args, Value* dest,
                                    bool release);

// Computes `node` the observed or incremental way (see ComputeFrom):
// checks the stop token, then calls as Invoke does or by the incremental
// rule.
VORL_EXPORT const Value& ComputeSlow(opHandler& node, std::span<Value> args,
                                     Value* dest, bool release);

// Calls the node's function into its cache (ValueAccess::InvokeFirstInto),
// telling the observers of its clock around the call.
VORL_EXPORT void Invoke(opHandler& node, std::span<Value> args, Value* dest,
                        bool release);

// Computes `node` of an incremental clock: calls its function when it holds
// no value from incremental mode, is volatile, invalidated, a parameter
// node, calls a registered graph that changed since, or when an argument is
// not the same value (ValueAccess::SameValue) as at its last call; else
// keeps its value, confirmed at this run. A call whose result is the same
// as the value held keeps the old object (early cutoff). Sets `*changed`
// (when not null) to whether the value held now differs from the one held
// before.
VORL_EXPORT const Value& ComputeIncremental(opHandler& node,
                                            std::span<Value> args, Value* dest,
                                            bool release, bool* changed);

// Computes parameter node `node`, a step of the tracked plan of an
// incremental clock without hooks (EvalAccess::Hooks null), from `entry`,
// the entry of the graph's table it reads: what ComputeIncremental does for
// it, without looking the entry up by name. Returns whether its value
// changed; a value the same as the one held keeps the object held.
bool ComputeParameterFrom(opHandler& node, const Value& entry);

// Drops the node's cache, stamps it with its graph's current run number and
// runs `call`, which fills the cache from `args` (and `dest`, with `release`
// as for Compute); a TypeMismatchError leaves naming the node and its graph;
// in a keep-going run what the call throws leaves the node holding a Failure
// instead (vorl/eval/failures.h).
// Makes `call()` the call of `node` with `args`: a type error names the
// node of the graph and its inputs; any other exception is held as the
// node's Failure in a keep-going run (returns true; `cache`, `*dest` and
// `args` as HoldIfKeepingGoing leaves them), else noted and let go on.
// Returns false when the call returned.
template <class Call>
[[gnu::always_inline]] inline bool CallLocated(opHandler& node, Value& cache,
                                               std::span<Value> args,
                                               Value* dest, bool release,
                                               Call&& call) {
  try {
    try {
      call();
    } catch (const TypeMismatchError& error) {
      // Say which node of which graph the argument was meant for.
      ThrowLocated(error, node, args);
    }
  } catch (...) {
    if (!HoldIfKeepingGoing(node, cache, args, dest, release)) {
      NoteFailure(node);  // the graph tells where it came from
      throw;
    }
    return true;
  }
  return false;
}

template <class Call>
[[gnu::always_inline]] inline const Value& StampAndCall(opHandler& node,
                                                        std::span<Value> args,
                                                        Value* dest,
                                                        bool release,
                                                        Call&& call) {
  Value& cache = EvalAccess::MutableCache(node);
  cache.Clear();
  RunClock& clock = *EvalAccess::ClockOf(node);
  const std::int64_t run = clock.RunID();
  EvalAccess::Stamp(node) = run;
  EvalAccess::NoteStamp(clock, run);
  CallLocated(node, cache, args, dest, release, call);
  return cache;
}

// Computes `node` from `args` and releases `args` with `release`: the plain
// way inline (it is the inner loop of every walk), the others out of line.
[[gnu::always_inline]] inline const Value& ComputeFrom(opHandler& node,
                                                       std::span<Value> args,
                                                       Value* dest,
                                                       bool release) {
  RunClock& clock = *EvalAccess::ClockOf(node);
  if (EvalAccess::Floor(clock) != EvalAccess::kNoFloor ||
      EvalAccess::Hooks(clock) != nullptr) {
    return ComputeSlow(node, args, dest, release);
  }
  return StampAndCall(node, args, dest, release, [&] {
    ValueAccess::InvokeFirstInto(EvalAccess::Executor(node), args,
                                 EvalAccess::MutableCache(node), dest, release);
  });
}

// Computes `node` from `args`, one per input: drops the old cache (so that
// a call that throws leaves none), stamps the node with its graph's current
// run number, calls its function and caches the first result, which it
// returns. Once the function returned, releases `args` (leaves them empty)
// and, when `dest` is not null, makes `*dest` (empty, or one of `args`)
// hold the value too. A call that throws changes neither `args` nor
// `*dest`. Where every evaluator computes a node.
inline const Value& Compute(opHandler& node, std::span<Value> args,
                            Value* dest = nullptr) {
  return ComputeFrom(node, args, dest, true);
}

// Like Compute with the node's own inputs as the arguments (all of them
// constants), which are left as they are.
inline const Value& ComputeInPlace(opHandler& node, Value* dest = nullptr) {
  return ComputeFrom(node, EvalAccess::OwnInputs(node), dest, false);
}

}  // namespace vorl::internal

#endif  // VORL_EVAL_COMPUTE_H_
