// vorl/eval/eval_access.h - the one door of evaluation into the private
// state of nodes, run clocks and graphs.
//
// opHandler, RunClock and Vorl name EvalAccess as their friend and no other
// evaluation class: everything under vorl/eval/ (and the parallel runner)
// reads and writes their private fields through here. `Compute` is where
// every evaluator computes a node.

#ifndef VORL_EVAL_EVAL_ACCESS_H_
#define VORL_EVAL_EVAL_ACCESS_H_

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <utility>
#include <vector>

#include "vorl/eval/errors.h"
#include "vorl/export.h"
#include "vorl/operation.h"
#include "vorl/value.h"

namespace vorl::internal {

class ClockState;
struct GraphState;
struct RunHooks;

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

struct EvalAccess {
  // ---- Nodes ----
  // Returns whether `node` holds a non-empty value computed in the current
  // run of its own graph.
  static bool IsCurrent(const opHandler& node) noexcept {
    return node.IsCurrent();
  }
  // Returns whether `node` is marked as being evaluated (reaching a marked
  // node is a cycle).
  static bool IsEvaluating(const opHandler& node) noexcept {
    return node.evaluating_;
  }
  static void SetEvaluating(opHandler& node, bool evaluating) noexcept {
    node.evaluating_ = evaluating;
  }
  // Returns whether evaluating `node` may reach an operation that evaluates
  // itself (a graph, a caller's own operation).
  static bool ReachesLeaf(const opHandler& node) noexcept {
    return (node.flags_ & opHandler::kReachesLeaf) != 0;
  }
  // The mark the plan compiler keeps on a node while it builds a plan.
  static std::uint32_t& PlanMark(opHandler& node) noexcept {
    return node.plan_mark_;
  }
  static const Value& Cache(const opHandler& node) noexcept {
    return node.cache_;
  }
  // The bits of a node's incremental flags (vorl/eval/incremental.h).
  static constexpr std::uint8_t kDirty = opHandler::kDirty;
  static constexpr std::uint8_t kVolatile = opHandler::kVolatile;
  static constexpr std::uint8_t kInvalidated = opHandler::kInvalidated;
  static constexpr std::uint8_t kCovered = opHandler::kCovered;
  // No floor: a clock whose graph is not incremental.
  static constexpr std::int64_t kNoFloor = RunClock::kNoFloor;
  // The node's incremental flags.
  static std::uint8_t& Flags(opHandler& node) noexcept { return node.flags_; }
  static std::uint8_t Flags(const opHandler& node) noexcept {
    return node.flags_;
  }
  // Returns the node's clock (nullptr for a node a caller built without one).
  static RunClock* ClockOf(const opHandler& node) noexcept {
    return node.clock_.get();
  }
  static const Value* Inputs(const opHandler& node) noexcept {
    return node.input_data();
  }
  static std::size_t NumInputs(const opHandler& node) noexcept {
    return node.num_inputs_;
  }
  static const Callable& Executor(const opHandler& node) noexcept {
    return node.executor_;
  }
  static const opHandler::SpecFunc* Description(
      const opHandler& node) noexcept {
    return node.op_spec_.get();
  }

  // Returns a new function node on `clock` that calls what `node` calls,
  // described the same way, with `inputs`: a copy of `node` (volatile when
  // it is), no cache.
  static std::shared_ptr<Operation> CopyNode(const opHandler& node,
                                             std::shared_ptr<RunClock> clock,
                                             std::vector<Value> inputs) {
    auto copy = std::make_shared<opHandler>(std::move(clock), node.op_spec_,
                                            std::move(inputs), node.executor_);
    copy->flags_ |= node.flags_ & opHandler::kVolatile;
    return copy;
  }

  // Makes `copy`, a fresh copy of `node` (CopyNode), hold what `node` holds
  // of its runs: its value and run number, and in an incremental graph the
  // arguments of its last computation and whether it must recompute.
  static void CopyValue(const opHandler& node, opHandler& copy) {
    copy.cache_ = node.cache_;
    copy.run_id_ = node.run_id_;
    copy.flags_ |= node.flags_ & (opHandler::kDirty | opHandler::kInvalidated);
    if (node.last_args_) {
      copy.last_args_ = std::make_unique<Value[]>(node.num_inputs_);
      std::copy_n(node.last_args_.get(), node.num_inputs_,
                  copy.last_args_.get());
    }
  }

  // ---- Graphs ----
  // Returns the state of `graph`, an operation of kind OpKind::kGraph.
  // Defined with the graph (vorl/vorl.cc).
  static GraphState& Graph(Operation& graph) noexcept;
  // Returns a copy of `graph` (Vorl::Clone) under the same name. Defined
  // with the graph.
  static std::shared_ptr<Operation> CloneGraph(Operation& graph);

  // ---- Clocks ----
  static ClockState& State(RunClock& clock) noexcept { return *clock.state_; }
  // The run number of a clock, for copies that count on from an original's.
  static std::int64_t& RunNumber(RunClock& clock) noexcept {
    return clock.run_id_;
  }
  static std::int64_t LastStamp(const RunClock& clock) noexcept {
    return clock.last_stamp_.load(std::memory_order_relaxed);
  }
  // The floor of an incremental clock (vorl/eval/incremental.h), or
  // RunClock::kNoFloor.
  static std::int64_t& Floor(RunClock& clock) noexcept { return clock.floor_; }
  // The hooks a clock points at (vorl/eval/hooks.h), or null.
  static RunHooks*& Hooks(RunClock& clock) noexcept { return clock.hooks_; }

  // Computes `node` from `args`, one per input: drops the old cache (so
  // that a call that throws leaves none), stamps the node with its graph's
  // current run number, calls its function and caches the first result,
  // which it returns. Once the function returned, releases `args` (leaves
  // them empty) and, when `dest` is not null, makes `*dest` (empty, or one
  // of `args`) hold the value too. A call that throws changes neither
  // `args` nor `*dest`. The one place where every evaluator computes a
  // node.
  static const Value& Compute(opHandler& node, std::span<Value> args,
                              Value* dest = nullptr) {
    return ComputeFrom(node, args, dest, true);
  }
  // Like Compute with the node's own inputs as the arguments (all of them
  // constants), which are left as they are.
  static const Value& ComputeInPlace(opHandler& node, Value* dest = nullptr) {
    return ComputeFrom(node,
                       std::span<Value>(node.input_data(), node.num_inputs_),
                       dest, false);
  }

 private:
  // What Compute and ComputeInPlace do; releases `args` with `release`.
  static const Value& ComputeFrom(opHandler& node, std::span<Value> args,
                                  Value* dest, bool release) {
    const RunClock& clock = *node.clock_;
    if (clock.floor_ != RunClock::kNoFloor || clock.hooks_ != nullptr) {
      return ComputeSlow(node, args, dest, release);
    }
    return StampAndCall(node, args, dest, release, [&] {
      ValueAccess::InvokeFirstInto(node.executor_, args, node.cache_, dest,
                                   release);
    });
  }
  // Drops the node's cache, stamps it with its graph's current run number
  // and runs `call`, which fills the cache from `args` (and `dest`, with
  // `release` as for Compute); a TypeMismatchError leaves naming the node
  // and its graph; in a keep-going run what the call throws leaves the node
  // holding a Failure instead.
  template <class Call>
  static const Value& StampAndCall(opHandler& node, std::span<Value> args,
                                   Value* dest, bool release, Call&& call) {
    node.cache_.Clear();
    RunClock& clock = *node.clock_;
    const std::int64_t run = clock.run_id_;
    node.run_id_ = run;
    clock.NoteStamp(run);
    try {
      try {
        call();
      } catch (const TypeMismatchError& error) {
        // Say which node of which graph the argument was meant for.
        ThrowLocated(error, node, args);
      }
    } catch (...) {
      if (!HoldIfKeepingGoing(node, node.cache_, args, dest, release)) {
        NoteFailure(node);  // the graph tells where it came from
        throw;
      }
    }
    return node.cache_;
  }
  // ComputeFrom on a clock with hooks (vorl/eval/hooks.h) or an
  // incremental one: checks the stop token, then computes as ComputeFrom or
  // ComputeIncremental does. Defined with the hooks.
  VORL_EXPORT static const Value& ComputeSlow(opHandler& node,
                                              std::span<Value> args,
                                              Value* dest, bool release);
  // Calls the node's function into its cache (InvokeFirstInto), telling the
  // observers of its clock around the call. Defined with the hooks.
  VORL_EXPORT static void Invoke(opHandler& node, std::span<Value> args,
                                 Value* dest, bool release);

  // ComputeFrom on an incremental clock: calls the function or keeps the
  // value by the rule of vorl/eval/incremental.h. Defined there.
  VORL_EXPORT static const Value& ComputeIncremental(opHandler& node,
                                                     std::span<Value> args,
                                                     Value* dest, bool release);
};

}  // namespace vorl::internal

#endif  // VORL_EVAL_EVAL_ACCESS_H_
