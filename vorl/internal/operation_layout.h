// vorl/internal/operation_layout.h - the private fields of the function node
// and of the run clock.
//
// IWYU pragma: private, include "vorl/operation.h"
//
// opHandler and RunClock keep their data in the bases below, so that
// vorl/operation.h shows what callers use. Everything here is private: the
// two classes and the library's doors (EvalAccess, LabelAccess) read and
// write it, nobody else. Installed with the public headers because
// callers' code needs the classes complete: it makes nodes
// (std::make_shared<opHandler>) and calls the inline accessors.
//
// This header only completes vorl/operation.h, which includes it after
// Operation and before RunClock.

#ifndef VORL_INTERNAL_OPERATION_LAYOUT_H_
#define VORL_INTERNAL_OPERATION_LAYOUT_H_

#ifndef VORL_OPERATION_H_
#error "include vorl/operation.h, not vorl/internal/operation_layout.h"
#endif

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

namespace vorl {

class RunClock;
class opHandler;

namespace internal {

class ClockState;
class LabelTable;
struct RunHooks;

// What a run clock holds: its run number, what incremental runs and
// observers need of it, the evaluation state of its graph and its labels.
class RunClockLayout {
  friend class vorl::RunClock;
  friend class vorl::opHandler;
  friend struct EvalAccess;
  friend struct LabelAccess;

 protected:
  // Takes the clock's evaluation state, for the graph named `graph_name`.
  RunClockLayout(std::unique_ptr<ClockState> state, std::string graph_name);
  ~RunClockLayout();

 private:
  // No floor: the clock's graph does not run incrementally.
  static constexpr std::int64_t kNoFloor = INT64_MAX;

  // Records that a node of this clock was stamped with `run`. Written only
  // when it changes, so that concurrent evaluators share the line.
  void NoteStamp(std::int64_t run) noexcept {
    if (last_stamp_.load(std::memory_order_relaxed) != run) {
      last_stamp_.store(run, std::memory_order_relaxed);
    }
  }
  // Record a node made on this clock, and one that dies (whose plans,
  // failures, id and label go with it).
  void NodeMade() noexcept;
  void NodeGone(const opHandler* node) noexcept;

  std::int64_t run_id_ = 0;
  // In an incremental graph, a node computed or confirmed at this run or
  // later holds a value that is still valid unless it is marked dirty or
  // volatile (vorl/eval/incremental.h); kNoFloor otherwise.
  std::int64_t floor_ = kNoFloor;
  // The observers and stop token of the clock's graph (vorl/eval/hooks.h)
  // while it has any; null otherwise.
  RunHooks* hooks_ = nullptr;
  // The latest run number a node of this clock was stamped with (-1: none);
  // no node is current while it differs from run_id_.
  std::atomic<std::int64_t> last_stamp_{-1};
  std::unique_ptr<ClockState> state_;
  std::string graph_name_;
  // The labels of the clock's graph and nodes, made with the first one set.
  std::once_flag labels_made_;
  std::shared_ptr<LabelTable> labels_;
};

// What a function node holds, in the order evaluation wants it: the fields
// it reads and writes come first, close together; `evaluating_`, `flags_`
// and `plan_mark_` sit in Operation's tail padding.
class NodeLayout : public Operation {
  friend class vorl::opHandler;
  friend struct EvalAccess;

 protected:
  // Takes the node's fields; opHandler's constructor then starts the member
  // of the input union that `num_inputs` selects.
  NodeLayout(std::size_t num_inputs, std::shared_ptr<RunClock> clock,
             Callable executor,
             std::shared_ptr<const std::function<OpSpec()>> op_spec)
      : num_inputs_(num_inputs),
        clock_(std::move(clock)),
        executor_(std::move(executor)),
        op_spec_(std::move(op_spec)) {}
  // Leaves the input union to opHandler's destructor, which ends the member
  // in use.
  ~NodeLayout() override {}

 private:
  // Bits of `flags_` (vorl/eval/incremental.h says what they mean).
  static constexpr std::uint8_t kDirty = 1;        // may have to recompute
  static constexpr std::uint8_t kVolatile = 2;     // recomputes every run
  static constexpr std::uint8_t kInvalidated = 4;  // recomputes next run
  static constexpr std::uint8_t kCovered = 8;      // in the tracked plan
  // Some input, or an input's input and so on, is an operation that
  // evaluates itself (a graph, a caller's own): fixed at construction, as
  // inputs never change.
  static constexpr std::uint8_t kReachesLeaf = 16;
  // Incremental runs: whether the node calls a registered graph, once
  // known (kCallKnown).
  static constexpr std::uint8_t kCallKnown = 32;
  static constexpr std::uint8_t kCallsGraph = 64;
  static constexpr std::uint8_t kStaleFlags = kDirty | kVolatile;

  // Moves the inputs, the last arguments and the cache into `out`.
  void TakeOwned(std::vector<Value>& out) noexcept override;

  const Value* input_data() const noexcept {
    return num_inputs_ <= 1 ? &one_input_ : many_inputs_.get();
  }
  Value* input_data() noexcept {
    return num_inputs_ <= 1 ? &one_input_ : many_inputs_.get();
  }

  bool evaluating_ = false;  // inputs or call in progress
  // What incremental runs know of the node (kDirty and the others above),
  // and kReachesLeaf.
  std::uint8_t flags_ = 0;
  // While a plan is built: 0 unvisited, else 1 + the node's step, with
  // kOnPath set while its inputs are being planned. 0 otherwise.
  std::uint32_t plan_mark_ = 0;
  std::int64_t run_id_ = 0;
  Value cache_;
  std::size_t num_inputs_;
  std::shared_ptr<RunClock> clock_;  // the graph's run number
  Callable executor_;
  // A node with at most one input keeps it inline (most nodes of a chain),
  // sparing an allocation and a cache miss; wider nodes use an array. The
  // member in use follows from num_inputs_.
  union {
    Value one_input_;
    std::unique_ptr<Value[]> many_inputs_;
  };
  // In an incremental graph: the arguments of the last computation, one per
  // input, that tell whether an input changed since (null until then).
  std::unique_ptr<Value[]> last_args_;
  std::shared_ptr<const std::function<OpSpec()>> op_spec_;
};

}  // namespace internal
}  // namespace vorl

#endif  // VORL_INTERNAL_OPERATION_LAYOUT_H_
