// vorl/eval/eval_access.h - the one door of evaluation into the private
// state of nodes, run clocks and graphs.
//
// opHandler, RunClock and Vorl name EvalAccess as their friend and no other
// evaluation class: everything under vorl/eval/ (and the parallel runner)
// reads and writes their private fields through here. It holds accessors
// only: computing a node is vorl/eval/compute.h's.

#ifndef VORL_EVAL_EVAL_ACCESS_H_
#define VORL_EVAL_EVAL_ACCESS_H_

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <utility>
#include <vector>

#include "vorl/export.h"
#include "vorl/operation.h"
#include "vorl/value.h"

namespace vorl::internal {

class ClockState;
struct GraphState;
struct RunHooks;

struct EvalAccess {
  // ---- Nodes ----
  // Returns whether `node` holds a non-empty value computed in the current
  // run of its own graph. In an incremental graph a value computed in an
  // earlier run is still this run's while nothing it depends on has changed
  // since.
  static bool IsCurrent(const opHandler& node) noexcept {
    const RunClock& clock = *node.clock_;
    return (node.run_id_ == clock.run_id_ ||
            (node.run_id_ >= clock.floor_ &&
             (node.flags_ & opHandler::kStaleFlags) == 0)) &&
           !node.cache_.IsEmpty();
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
    return (FixedFlags(node) & opHandler::kReachesLeaf) != 0;
  }
  // The mark the plan compiler keeps on a node while it builds a plan.
  static std::uint32_t& PlanMark(opHandler& node) noexcept {
    return node.plan_mark_;
  }
  static const Value& Cache(const opHandler& node) noexcept {
    return node.cache_;
  }
  // The cache and the run number of a node, for computing it
  // (vorl/eval/compute.h).
  static Value& MutableCache(opHandler& node) noexcept { return node.cache_; }
  static std::int64_t& Stamp(opHandler& node) noexcept { return node.run_id_; }
  // The arguments of the node's last call in an incremental graph, one per
  // input (null until then; vorl/eval/incremental.h).
  static std::unique_ptr<Value[]>& LastArgs(opHandler& node) noexcept {
    return node.last_args_;
  }
  // The node's inputs as arguments read in place (all of them constants).
  static std::span<Value> OwnInputs(opHandler& node) noexcept {
    return {node.input_data(), node.num_inputs_};
  }
  // The bits of a node's incremental flags (vorl/eval/incremental.h).
  static constexpr std::uint8_t kDirty = opHandler::kDirty;
  static constexpr std::uint8_t kVolatile = opHandler::kVolatile;
  static constexpr std::uint8_t kInvalidated = opHandler::kInvalidated;
  static constexpr std::uint8_t kCovered = opHandler::kCovered;
  static constexpr std::uint8_t kCallKnown = opHandler::kCallKnown;
  static constexpr std::uint8_t kCallsGraph = opHandler::kCallsGraph;
  // No floor: a clock whose graph is not incremental.
  static constexpr std::int64_t kNoFloor = RunClock::kNoFloor;
  // The node's incremental flags.
  static std::uint8_t& Flags(opHandler& node) noexcept { return node.flags_; }
  static std::uint8_t Flags(const opHandler& node) noexcept {
    return node.flags_;
  }
  // kVolatile and kReachesLeaf of the node, fixed before it was shared: safe
  // to read while another thread runs it.
  static std::uint8_t FixedFlags(const opHandler& node) noexcept {
    return OperationAccess::SharedBits(node) &
           (opHandler::kVolatile | opHandler::kReachesLeaf);
  }
  // Makes a node not yet shared recompute every run.
  static void MarkVolatile(opHandler& node) noexcept {
    node.flags_ |= kVolatile;
    OperationAccess::AddSharedBits(node, kVolatile);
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

  // Returns a new node on `clock` that calls what `node` calls, described
  // the same way, of the same kind, whose input k is `input_of(input k of
  // node)`: a copy of `node` (volatile when it is), no cache. The inputs
  // are written in place, with no list made for them.
  template <class InputOf>
  static std::shared_ptr<opHandler> CopyNode(const opHandler& node,
                                             std::shared_ptr<RunClock> clock,
                                             InputOf&& input_of) {
    auto copy = std::make_shared<opHandler>(
        std::move(clock), node.op_spec_, std::vector<Value>(), node.executor_);
    const std::size_t count = node.num_inputs_;
    if (count > 1) {
      copy->one_input_.~Value();
      ::new (static_cast<void*>(&copy->many_inputs_))
          std::unique_ptr<Value[]>(std::make_unique<Value[]>(count));
    }
    copy->num_inputs_ = count;
    const Value* from = node.input_data();
    Value* to = copy->input_data();
    for (std::size_t k = 0; k < count; ++k) to[k] = input_of(from[k]);
    // What follows from the inputs is the same: copies stand for originals.
    const std::uint8_t fixed = FixedFlags(node);
    copy->flags_ |= fixed;
    OperationAccess::AddSharedBits(*copy, fixed);
    OperationAccess::SetKind(*copy, OperationAccess::Kind(node));
    return copy;
  }

  // Makes `copy`, a fresh copy of `node` (CopyNode, or a call site of the
  // same graph), hold what `node` holds of its runs: its value and run
  // number, and in an incremental graph the arguments of its last
  // computation (with the called graph's version after them, for a call of
  // a registered graph) and whether it must recompute.
  static void CopyValue(const opHandler& node, opHandler& copy) {
    copy.cache_ = node.cache_;
    copy.run_id_ = node.run_id_;
    copy.flags_ |=
        node.flags_ & (opHandler::kDirty | opHandler::kInvalidated |
                       opHandler::kCallKnown | opHandler::kCallsGraph);
    if (node.last_args_) {
      // Arguments are kept only once the node knows whether it calls a
      // graph (kCallKnown).
      const std::size_t kept =
          node.num_inputs_ +
          ((node.flags_ & opHandler::kCallsGraph) != 0 ? std::size_t{1} : 0);
      copy.last_args_ = std::make_unique<Value[]>(kept);
      std::copy_n(node.last_args_.get(), kept, copy.last_args_.get());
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
  // Records that a node of `clock` was stamped with `run`.
  static void NoteStamp(RunClock& clock, std::int64_t run) noexcept {
    clock.NoteStamp(run);
  }
  // The floor of an incremental clock (vorl/eval/incremental.h), or
  // RunClock::kNoFloor.
  static std::int64_t& Floor(RunClock& clock) noexcept { return clock.floor_; }
  // The hooks a clock points at (vorl/eval/hooks.h), or null.
  static RunHooks*& Hooks(RunClock& clock) noexcept { return clock.hooks_; }
};

}  // namespace vorl::internal

#endif  // VORL_EVAL_EVAL_ACCESS_H_
