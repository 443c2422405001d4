// vorl/vorl.h - the graph, and the header that brings in the whole library.
//
// A graph creates nodes by operation name, holds named parameters, knows its
// output and runs; it is itself an Operation, so graphs nest:
//
//   vorl::Register("twice", twice);
//   std::shared_ptr<vorl::Vorl> g = vorl::New("g");
//   auto n = g->Op("twice", g->Param("x"));
//   g->SetParam("x", std::vector<float>{1, 2});
//   std::vector<vorl::Value> res = g->Run();   // [[2 4]]
//   std::cerr << *g;                           // the text tree

#ifndef VORL_VORL_H_
#define VORL_VORL_H_

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <iosfwd>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

// Up a layer: the header that brings in the whole library brings in ToDot
// too, which stands on the graph.
#include "vorl/dot.h"
#include "vorl/export.h"
#include "vorl/failure.h"
#include "vorl/internal/param_map.h"
#include "vorl/operation.h"
#include "vorl/prepared.h"
#include "vorl/registry.h"
#include "vorl/run_control.h"
#include "vorl/value.h"

namespace vorl {
namespace internal {
struct EvalAccess;
struct GraphState;
class NodeCopies;
}  // namespace internal

// A graph of operations. Nodes are created by name through a registry (the
// default one unless SetRegistry chose another), fed constants, parameter
// nodes, other nodes or graphs. Running advances the run number and
// evaluates the output; within one run every node computes at most once.
//
// Ownership: the graph holds its output, its last created node and every
// node it made (Nodes()); nodes hold their inputs and share the graph's run
// number, not the graph, so there is no cycle between a graph and its nodes
// and a node stays usable after its graph is destroyed. A parameter node
// read after its graph is destroyed throws UsageError. A cycle made by the
// caller (a graph used as an input of its own nodes, or a graph set as its own
// parameter) is a reference cycle like any other: break it with Clear().
//
// Not thread-safe: one graph is used from one thread at a time.
class VORL_EXPORT Vorl final : public Operation {
 public:
  // Makes an empty graph named `name`; prefer New.
  explicit Vorl(std::string name);
  // Releases the output, last node and parameters (without recursion
  // through long chains of nodes and graphs). Nodes held elsewhere live on.
  ~Vorl() override;

  // Makes nodes come from `registry` (nullptr: the default registry), which
  // must outlive every later Op. Throws UsageError("Cannot set registry after
  // operation added") and changes nothing while the graph has a last node
  // (LastOp()); only that node is tested, so a graph whose last Op failed
  // accepts a new registry.
  void SetRegistry(Registry* registry);

  // Creates a node of operation `name` with the given inputs (constants,
  // operations or graphs, each converted to a Value) and returns it; nullptr
  // when Err is already set or the node cannot be created, in which case Err
  // holds "Creating: NAME - REASON". Records the result as the last node.
  template <class... Inputs>
  std::shared_ptr<Operation> Op(std::string_view name, Inputs&&... inputs) {
    std::vector<Value> list;
    list.reserve(sizeof...(Inputs));
    (list.emplace_back(std::forward<Inputs>(inputs)), ...);
    return OpWithInputs(name, std::move(list));
  }
  // Like Op, with the inputs as a list.
  std::shared_ptr<Operation> OpWithInputs(std::string_view name,
                                          std::vector<Value> inputs);

  // Sets parameter `name` to `value`, replacing any earlier value. In an
  // incremental graph, a value that is the same object as the one held, or
  // equal to it and of the same type, is no change: the held one stays.
  void SetParam(std::string name, Value value);

  // Returns a new node that yields parameter `name` when processed (an empty
  // Value when it is not set); the parameter need not exist yet. Named
  // "param[NAME]". Ignores and keeps Err.
  std::shared_ptr<Operation> Param(std::string name);

  // Makes `operation` the graph's output (nullptr allowed).
  void SetOutput(std::shared_ptr<Operation> operation);

  // Drops the graph's own references: its output, its last node, the nodes
  // it made (Nodes()) and every parameter. Nodes held elsewhere and the run
  // number are untouched; Err stays. Afterwards a
  // new registry may be set. Use it to break a reference cycle the graph is
  // part of.
  void Clear();

  // Advances the run number and returns a one-element list: Process().
  std::vector<Value> Run();
  // Advances the run number once and returns each operation's Process(), in
  // the order given (an empty Value for a nullptr operation). An empty list
  // is no operations given: the same as Run().
  std::vector<Value> Run(std::span<const std::shared_ptr<Operation>> ops);
  template <class... Ops>
  requires(sizeof...(Ops) > 0 &&
           (std::convertible_to<const Ops&, std::shared_ptr<Operation>> &&
            ...)) std::vector<Value> Run(const Ops&... ops) {
    const std::shared_ptr<Operation> list[] = {ops...};
    return Run(std::span<const std::shared_ptr<Operation>>(list));
  }

  // Returns a handle that runs `ops` (operations of this graph, or any
  // that Run(ops) takes) again and again with their evaluation planned
  // once (see PreparedRun): after `auto all = g->Prepare(g->Nodes())`,
  // `all.Run()` computes every node the graph made. The handle holds the
  // operations and must not outlive the graph.
  PreparedRun Prepare(std::vector<std::shared_ptr<Operation>> ops);

  // Run() and Run(ops) with `options`: a stop requested through
  // options.stop cancels the run (no further node of this graph starts, the
  // run throws Cancelled); one requested before the run throws before any
  // function is called and leaves the run number as it was.
  // (Templates only so that `Run({})` still means an empty list.)
  template <class Options>
  requires std::same_as<Options, RunOptions> std::vector<Value> Run(
      const Options& options) {
    return RunWithOptions({}, options);
  }
  template <class Options>
  requires std::same_as<Options, RunOptions> std::vector<Value> Run(
      std::span<const std::shared_ptr<Operation>> ops, const Options& options) {
    return RunWithOptions(ops, options);
  }
  // Attaches `observer` (not null: UsageError) to the graph: it hears every
  // run of the graph and every call of its nodes, in the order they happen
  // (see Observer). Several may be attached; they are told in the order
  // they were. Not while the graph runs. Clone attaches them to the copy
  // too, so the copies that nodes calling this graph run (RegisterGraph)
  // are heard.
  void AddObserver(std::shared_ptr<Observer> observer);
  // Detaches `observer`; nothing when it is not attached.
  void RemoveObserver(const std::shared_ptr<Observer>& observer);
  // Calls the graph like a function: sets each parameter named in `params` to
  // the value at the same position in `args`, runs the graph (advancing its
  // run number) and returns its value, Run()'s one element. The parameters
  // keep those values afterwards. Calls of one graph take turns, from any
  // number of threads, so each call sees its own parameters (nothing else
  // on the graph is locked: Run, SetParam and the rest still belong to one
  // thread at a time). A call that would wait for ever (the graph's call on
  // another thread waits, maybe through other graphs' calls, for a call this
  // thread holds) runs on a copy of the graph instead (Clone), whose run
  // number is its own. Throws UsageError "Invalid number of params expected:
  // N got M" when the counts differ, and "Cycle detected at operation NAME"
  // (NAME being Name()) when the graph is called again from within its own
  // call on this thread, directly or through other graphs' calls.
  Value Call(std::span<const std::string> params, std::span<const Value> args);

  // Evaluates the target (the output, else the last node) without advancing
  // the run number. With no target, sets Err to "Empty operation" and
  // returns an empty Value.
  Value Process() override;

  // Describes the graph: name "vorl", no input types, the target's output
  // type. With no target, sets Err to "Empty operation" and returns the
  // empty description.
  OpSpec Spec() override;

  // Returns a new graph named `name`: the same registry, the same
  // parameters (their values shared), a copy of every node of this graph
  // that it made (Nodes()) or that its output, its last node or a parameter
  // reaches (the same functions and constants, the same structure, no
  // cache), the copies of the output and last node as its own and the
  // copies of Nodes() as its Nodes(), in the same order; a run number of 0
  // of its own;
  // incremental when this graph is; the same observers.
  // Inputs that are nodes of other graphs, graphs (this one included) and
  // callers' own operations stay shared references. A copy and its original
  // may run on two threads at once when what they share does not change.
  // Copies chains of any length on a bounded stack.
  std::shared_ptr<Vorl> Clone(std::string name) const;

  // What Clone(name, options) copies besides.
  struct CloneOptions {
    // Copies each node's value, with what an incremental graph keeps of
    // its last computation, and the run number: the copy holds the values
    // the original holds, and in an incremental graph its next run calls
    // only what was changed in it or in the original since the original's
    // last run. A run of what the original ran last (its target, or the
    // copies of the same list) visits nothing else; a run of anything else
    // visits every node it reaches once, calling those whose arguments
    // changed.
    bool values = false;
  };
  // A copy of a graph, with the map from the original's nodes to theirs.
  class Cloned {
   public:
    std::shared_ptr<Vorl> graph;
    // Returns the copy of `original`; nullptr when it was not copied (a
    // node of another graph, a caller's own operation: shared as they are).
    // The map holds every copy it knows.
    std::shared_ptr<Operation> CopyOf(const Operation& original) const;

   private:
    friend class Vorl;
    std::shared_ptr<const internal::NodeCopies> copies_;
  };
  // Clone(name) with `options`, returning the copy and its map: a what-if
  // copy of a live model.
  //
  //   vorl::Vorl::Cloned what_if = sheet->Clone("what_if", {.values = true});
  //   what_if.graph->SetParam("rate", 0.07);
  //   what_if.graph->Run(what_if.CopyOf(*total));  // recomputes what "rate"
  //   reaches
  Cloned Clone(std::string name, const CloneOptions& options) const;

  // Turns incremental runs on or off. An incremental graph recomputes at
  // each run only what changed since its last run: a node calls its
  // function when it holds no value (never computed, or its last call
  // threw), was invalidated, is volatile (RegisterVolatile), or when one of
  // its inputs holds a different value than at its last computation;
  // otherwise it keeps its value and counts as computed in this run. A
  // recomputed node whose value equals the one it held keeps the old one
  // (vorl::CompareByValue says which types compare by operator==), so that
  // what reads it does not recompute on its account. A run in which nothing
  // changed costs the same at any graph size. Functions must depend on
  // their arguments only, or be registered volatile. Turning it on makes the
  // next run recompute every node once.
  void SetIncremental(bool on);
  // Returns whether the graph runs incrementally.
  bool Incremental() const noexcept { return clock_->Incremental(); }
  // Makes node `op` of this graph recompute at the next run of an
  // incremental graph, and what reads it as its value changes (for a
  // function whose result depends on something it cannot see). Throws
  // UsageError when `op` is not a node of this graph; nothing else in a
  // graph that is not incremental, where every run recomputes every node.
  void Invalidate(const std::shared_ptr<Operation>& op);
  // Returns the last node of this graph whose function threw since the
  // graph's last run started (Run, Run(ops), RunParallel, a prepared run),
  // whoever evaluated it: its operation, label, graph name, message and
  // exception, and the node itself when it is among Nodes(). The exception
  // still leaves the run as it was thrown; observers hear it too. Empty
  // when none threw.
  std::optional<FailedNode> LastFailure() const;
  // Returns every node of this graph whose function threw since the graph's
  // last run started, in the order they threw: the failures a keep-going
  // run (RunOptions::keep_going) kept going past. At most 4096 are kept.
  std::vector<FailedNode> Failures() const;

  // Returns the graph's name followed by "_vorl".
  std::string Name() const;

  // Returns the text tree: one "Param[NAME] - VALUE" line per parameter,
  // then the output and, below each function node, its inputs, each level
  // indented by two more spaces.
  std::string String() override;

  // Returns the output set by SetOutput (nullptr when none).
  const std::shared_ptr<Operation>& Output() const noexcept { return output_; }
  // Returns the node most recently returned by Op (nullptr when none or
  // when the last Op failed).
  const std::shared_ptr<Operation>& LastOp() const noexcept { return last_op_; }
  // Returns every node the graph made and holds, in the order made: the
  // nodes Op returned (not nullptr) and those Param returned. The graph
  // keeps them alive until Clear() or its destruction, reached by the
  // output or not, so that a whole-graph run is
  // `graph->Prepare(graph->Nodes()).Run()`.
  const std::vector<std::shared_ptr<Operation>>& Nodes() const noexcept {
    return made_;
  }
  // Returns the parameters, ordered by name.
  const std::map<std::string, Value, std::less<>>& Params() const noexcept {
    return *params_;
  }

  // Returns the current run number (0 before the first Run).
  std::int64_t RunID() const noexcept { return clock_->RunID(); }

  // Returns the run clock shared with this graph's nodes, for factories
  // that build their own opHandler nodes.
  const std::shared_ptr<RunClock>& Clock() const noexcept { return clock_; }

  // The graph's first failure to create a node, or "Empty operation"; while
  // set, Op creates nothing. Callers read it and may clear it.
  Error Err;

 private:
  friend struct internal::EvalAccess;

  void TakeOwned(std::vector<Value>& out) noexcept override;
  // Clone(name, options); with `every_node` false, only what the output,
  // the last node and the parameters reach is copied, and the copy lists no
  // Nodes() (the copies graph calls run).
  Cloned CloneReached(std::string name, const CloneOptions& options,
                      bool every_node) const;
  std::vector<Value> RunWithOptions(
      std::span<const std::shared_ptr<Operation>> ops,
      const RunOptions& options);
  // Records that the target may have changed: plans through this graph are
  // rechecked.
  void TargetChanged() noexcept;
  void AppendTree(std::string& out);

  std::string name_;
  Registry* registry_ = nullptr;
  std::shared_ptr<internal::ParamMap> params_;
  std::shared_ptr<Operation> output_;
  std::shared_ptr<Operation> last_op_;
  // Every node made by Op and Param (Nodes()).
  std::vector<std::shared_ptr<Operation>> made_;
  std::shared_ptr<RunClock> clock_;
  // Set while Spec() or String() runs: reaching the same call again on this
  // graph means a cycle.
  bool describing_ = false;
  bool rendering_ = false;
  // What evaluation keeps for the graph (vorl/eval/graph_state.h).
  std::unique_ptr<internal::GraphState> state_;
};

// Returns a new, empty graph named `name`.
VORL_EXPORT std::shared_ptr<Vorl> New(std::string name);

// Returns the value `op` holds from the current run of its graph, empty when
// it was not computed in that run (nor, in an incremental graph, kept as
// still valid): a function or parameter node's value, or a graph's target's.
// Empty for a caller's own operation, which keeps no value. Beside what
// Run returns, this reads any node a run computed:
//
//   g->Run();
//   vorl::Value total = vorl::ValueOf(*sum);  // empty unless the run reached
//   it
VORL_EXPORT Value ValueOf(const Operation& op);

// The most parameters RegisterGraph binds.
inline constexpr std::size_t kMaxGraphParams = 16;

// Registers `graph` in `registry` under `name` as an operation with one
// input per name in `params`, so that the graph can be used like a function:
//
//   auto affine = vorl::New("affine");          // x * w + b
//   affine->SetOutput(affine->Op("add", affine->Op("mul", affine->Param("x"),
//                                affine->Param("w")), affine->Param("b")));
//   vorl::RegisterGraph(registry, "affine", affine, {"x", "w", "b"});
//   auto n = g->Op("affine", g->Param("x"), 2.0, 1.0);
//
// A node of it is an ordinary function node of the graph that creates it,
// and a call site with a copy of `graph` of its own (Clone), made at its
// first call and made again at the first call after `graph`'s target or
// parameters changed (calls see `graph` live): when processed it evaluates
// its inputs, sets the named parameters of its copy to them, runs the copy
// and caches its value for the rest of its own graph's run. `graph` itself
// is not run: its run number and parameters stay. Calls from different
// nodes share no lock and run side by side; a node that keeps a copy of a
// graph reaching that node is a reference cycle until `graph` changes. A node's
// description has one vorl.Value input per parameter, the operation's name and
// `graph`'s output type at the time it is asked; node creation checks the input
// count ("Invalid number of params expected: %d got %d"). A run of `graph` that
// reaches the node calling it, or calls `graph` again, throws UsageError
// ("Cycle detected at operation ..."). The registry and every node keep `graph`
// alive. Returns ErrNotFunc for a null graph, and an error (registering
// nothing) for a parameter named twice or more than kMaxGraphParams parameters.
VORL_EXPORT Error RegisterGraph(Registry& registry, std::string name,
                                std::shared_ptr<Vorl> graph,
                                std::vector<std::string> params);

// Registers `graph` as an operation in the default registry, as above.
VORL_EXPORT Error RegisterGraph(std::string name, std::shared_ptr<Vorl> graph,
                                std::vector<std::string> params);

// One operation met by VisitOperations, and how it was first reached.
struct VisitedOperation {
  Operation& operation;           // the operation met
  OpKind kind;                    // function node, parameter node, graph...
  std::span<const Value> inputs;  // a node's inputs; empty for the others
  Vorl* graph;                    // the operation when it is a graph
  // What led to it first: the node whose input it is, or the graph whose
  // target it is; nullptr for the target of the graph being walked.
  Operation* consumer;
  std::size_t input;       // its position among the consumer's inputs, else 0
  std::size_t depth;       // 0 for the target, else the consumer's depth + 1
  std::string_view label;  // Label(operation): empty when it has none
  // For a node calling a graph registered with RegisterGraph: that graph
  // (whose operations VisitOptions::into_calls visits); else nullptr.
  Vorl* called = nullptr;
  // True for a graph visited as the inside of a call (into_calls): its
  // `consumer` is the node calling it, `input` that node's input count.
  bool inside_call = false;
};

// How VisitOperations walks.
struct VisitOptions {
  // Walks into graph calls too: after a calling node's inputs, the graph it
  // calls is visited (inside_call set) and walked like a graph met.
  bool into_calls = false;
};

// Calls `visit` once for every operation that the target of `graph` (its
// output, else its last node) reaches: the target first, then depth-first
// through every function or parameter node's inputs in order, and through
// every graph met to its own target. An operation reached again is not
// visited again, and `graph` itself is never visited; a caller's own
// operations are visited but not entered. Walks with a stack of its own, so
// chains of any length and depth are fine. Keeps what it walks alive while
// it walks; `visit` must not change the graphs being walked. With
// `options.into_calls`, a node calling a registered graph leads into that
// graph as well, once however many nodes call it.
//
//   vorl::VisitOperations(*g, [](const vorl::VisitedOperation& v) {
//     if (v.kind == vorl::OpKind::kFunction) std::cout << v.operation.Spec();
//   });
VORL_EXPORT void VisitOperations(
    Vorl& graph, const std::function<void(const VisitedOperation&)>& visit,
    VisitOptions options = {});

// Gives `op`, a function or parameter node or a graph, the label `label`,
// replacing any earlier one (an empty label removes it), so that 64 nodes of
// one operation can be told apart: errors raised while the node runs name it
// beside the operation and graph (operation "blur" [tile 3,4] of graph
// tiles_vorl: ...), ToDot draws it and VisitOperations reports it; the text
// tree (String()) stays as it is. Vorl::Clone copies the labels of the graph
// and of the nodes it copies. A node without a label costs nothing more; a
// label costs its text and an entry in a table its graph keeps. May be
// called while the graph runs on other threads (the run then sees the old
// label or the new one). Throws UsageError "Cannot label a null operation"
// for a null `op`, and "Cannot label operation NAME: only nodes and graphs
// carry labels" for a caller's own Operation subclass or a node made
// without a run clock.
VORL_EXPORT void SetLabel(const std::shared_ptr<Operation>& op,
                          std::string label);

// Returns the label of `op` (SetLabel), empty when none was set. The view
// stays valid until the label of `op` is set again or `op` is destroyed.
VORL_EXPORT std::string_view Label(const Operation& op);

// Writes the text tree of `graph`.
VORL_EXPORT std::ostream& operator<<(std::ostream& os, Vorl& graph);

}  // namespace vorl

#endif  // VORL_VORL_H_
