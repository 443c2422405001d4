// vorl/operation.h - the contract of everything that sits in a graph, its
// description record, and the function node.
//
// Every node of a graph is an `Operation`: it can be evaluated (`Process`)
// and can describe itself (`Spec()`). Function nodes (`opHandler`) call a
// registered function with their evaluated inputs and cache the result for
// the rest of their graph's run:
//
//   std::shared_ptr<vorl::Operation> n = graph->Op("vecmul", a, b);
//   vorl::OpSpec description = n->Spec();
//   // description: {[[]float32 []float32] vecmul []float32}
//   vorl::Value v = n->Process();  // computed once per run

#ifndef VORL_OPERATION_H_
#define VORL_OPERATION_H_

#include <atomic>
#include <cstdint>
#include <functional>
#include <iosfwd>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "vorl/export.h"
#include "vorl/value.h"

namespace vorl {
namespace internal {
struct OperationAccess;
struct LabelAccess;
}  // namespace internal

// Describes an operation: its parameter types in order (empty for parameter
// nodes and graphs), its name, and the type of the value it produces (none
// when unknown). All three empty is the empty description.
struct OpSpec {
  std::vector<TypeDesc> InputType;
  std::string Name;
  TypeDesc OutputType;

  // Returns true for the empty description.
  bool IsEmpty() const noexcept {
    return InputType.empty() && Name.empty() && OutputType.IsNone();
  }

  friend bool operator==(const OpSpec&, const OpSpec&) = default;
};

// Writes `description` as "{[input types] name output}".
VORL_EXPORT std::ostream& operator<<(std::ostream& os,
                                     const OpSpec& description);

// What kind of node an operation is. Set by whoever creates the node and
// never changed afterwards.
enum class OpKind : unsigned char {
  kFunction,   // an opHandler built by a factory (a registered function)
  kParameter,  // an opHandler built by Vorl::Param
  kGraph,      // a Vorl
  kCustom,     // any other Operation subclass: a caller's own
};

// The interface of every node of a graph. Operations are shared through
// std::shared_ptr: a node lives as long as its graph, a consumer or a caller
// holds it. Not thread-safe: one graph is used from one thread at a time.
class VORL_EXPORT Operation {
 public:
  // Operations are shared, never copied.
  virtual ~Operation() = default;
  Operation(const Operation&) = delete;
  Operation& operator=(const Operation&) = delete;

  // Evaluates the operation and returns its value.
  virtual Value Process() = 0;
  // Describes the operation.
  virtual OpSpec Spec() = 0;
  // Returns the operation's "%v" rendering: a graph's is its text tree,
  // anything else renders as "<operation NAME>".
  virtual std::string String();

 protected:
  Operation() = default;

  // Destroys the operations in `owned` that nothing else holds, and what
  // they own in turn, with a work list instead of recursion, so that chains
  // of any length are destroyed on a bounded stack. For destructors.
  static void DestroyOwned(std::vector<Value> owned) noexcept;

 private:
  friend struct internal::OperationAccess;
  friend struct internal::LabelAccess;

  // Moves the values this operation owns (inputs, cached values, ...) into
  // `out`. Called on an operation nobody else holds, just before it dies.
  virtual void TakeOwned(std::vector<Value>& out) noexcept { (void)out; }

  OpKind kind_ = OpKind::kCustom;
  // What other threads may read while it runs, in what would be padding
  // (vorl/internal/operation_access.h): a label set, a node's fixed flags.
  std::atomic<std::uint8_t> shared_bits_{0};
};

}  // namespace vorl

#include "vorl/internal/operation_layout.h"  // IWYU pragma: export

namespace vorl {

// The run number a graph shares with the nodes it creates, starting at 0,
// together with the graph's name, for the messages of errors its nodes
// raise. Nodes hold it, not the graph. What evaluation keeps for the clock
// besides (the plans of its graph, scratch stacks, the evaluations under
// way) is private to it.
class VORL_EXPORT RunClock : public internal::RunClockLayout {
 public:
  // Starts at run 0, for a graph without a name.
  RunClock();
  // Starts at run 0, for the graph named `graph_name` (Vorl::Name()).
  explicit RunClock(std::string graph_name);
  // Shared, never copied.
  RunClock(const RunClock&) = delete;
  RunClock& operator=(const RunClock&) = delete;
  ~RunClock();

  // Returns the current run number.
  std::int64_t RunID() const noexcept { return run_id_; }
  // Advances the run number by one.
  void Advance() noexcept { ++run_id_; }
  // Returns whether the graph of this clock runs incrementally
  // (Vorl::SetIncremental).
  bool Incremental() const noexcept { return floor_ != kNoFloor; }
  // Returns the name of the graph the clock counts the runs of; empty when
  // it was made without one.
  const std::string& GraphName() const noexcept { return graph_name_; }
};

// The function node: calls `executor` with its evaluated inputs and keeps
// the first result as a cache for the rest of its graph's run.
//
// Evaluation is iterative, so chains of any depth are limited by memory
// only; inputs are evaluated depth-first, left to right, and a node is
// stamped with the run number after its inputs and before its call. A node
// that is reached again while it is being evaluated throws UsageError
// ("Cycle detected at operation NAME"). A TypeMismatchError raised by the
// call leaves with the node's operation name, label (SetLabel) and graph
// name (see TypeMismatchError::node_name); an empty argument that a parameter
// node produced is reported as that parameter not being set. A call that throws
// leaves the node without a cache, so it is recomputed on the next Process.
//
// Ownership: a node owns its inputs (and so every node upstream of it) and
// shares its graph's run number, never the graph itself: a node stays usable
// after its graph is gone. Destroying a long chain does not recurse.
class VORL_EXPORT opHandler final : public internal::NodeLayout {
 public:
  // Produces the node's description when asked.
  using SpecFunc = std::function<OpSpec()>;

  // Makes a fresh node (run 0, no cache). `clock` is the run clock of the
  // graph the node belongs to (Vorl::Clock()); `op_spec` may be shared by
  // all nodes of one registered function; `inputs` are constants or
  // operations in parameter order; `executor` computes the value.
  opHandler(std::shared_ptr<RunClock> clock,
            std::shared_ptr<const SpecFunc> op_spec, std::vector<Value> inputs,
            Callable executor);
  // Releases the inputs; a long chain is taken apart without recursion.
  ~opHandler() override;

  // Returns the cache when it was computed in the graph's current run and is
  // not empty; otherwise evaluates the inputs, calls the function and caches
  // its first result.
  Value Process() override;
  // Returns what the node's description function returns now.
  OpSpec Spec() override;

  // Returns the inputs, in parameter order.
  std::span<const Value> inputs() const noexcept {
    return {input_data(), num_inputs_};
  }
  // Returns the run number at which the cache was computed (0 when never).
  std::int64_t runID() const noexcept { return run_id_; }
  // Returns the last computed value (empty when never computed).
  const Value& cache() const noexcept { return cache_; }
  // Returns the run clock of the graph the node belongs to; all nodes of one
  // graph share it, and it outlives the graph while a node holds it.
  const std::shared_ptr<RunClock>& clock() const noexcept { return clock_; }
};

// The most graph calls (nodes calling a graph registered with
// RegisterGraph, and Vorl::Call) that may be under way at once on one
// thread, each inside the one before: a call beyond it throws UsageError
// "Calls nested deeper than 1000 at graph NAME" (NAME: the graph it would
// call) instead of exhausting the thread's stack.
inline constexpr std::size_t kMaxCallDepth = 1000;

}  // namespace vorl

#include "vorl/internal/operation_access.h"  // IWYU pragma: export

#endif  // VORL_OPERATION_H_
