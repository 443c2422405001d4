// vorl/vorl.cc - the graph.

#include "vorl/vorl.h"

#include <algorithm>
#include <mutex>
#include <ostream>
#include <unordered_set>
#include <utility>

#include "vorl/eval/calls.h"
#include "vorl/eval/clock_state.h"
#include "vorl/eval/copy.h"
#include "vorl/eval/errors.h"
#include "vorl/eval/failures.h"
#include "vorl/eval/graph_state.h"
#include "vorl/eval/hooks.h"
#include "vorl/eval/incremental.h"
#include "vorl/eval/labels.h"
#include "vorl/eval/parameter.h"
#include "vorl/eval/run.h"
#include "vorl/internal/operation_access.h"

namespace vorl {

internal::GraphState& internal::EvalAccess::Graph(Operation& graph) noexcept {
  return *static_cast<Vorl&>(graph).state_;
}

std::shared_ptr<Operation> internal::EvalAccess::CloneGraph(Operation& graph) {
  auto& original = static_cast<Vorl&>(graph);
  // A copy made to be called runs its target only: the nodes nothing
  // reaches are left out, so that one reading the node that calls the
  // graph does not keep the call site's copy alive for ever.
  return original.CloneReached(original.name_, {}, false).graph;
}

Vorl::Vorl(std::string name)
    : name_(std::move(name)),
      params_(std::make_shared<internal::ParamMap>()),
      clock_(std::make_shared<RunClock>(Name())),
      state_(std::make_unique<internal::GraphState>(*this, output_, last_op_,
                                                    *clock_, *params_, Err)) {
  internal::OperationAccess::SetKind(*this, OpKind::kGraph);
}

Vorl::~Vorl() {
  internal::LabelAccess::Forget(*clock_, *this);
  // Graphs can feed graphs: dismantled like node chains, without recursion.
  std::vector<Value> owned;
  TakeOwned(owned);
  DestroyOwned(std::move(owned));
}

void Vorl::TakeOwned(std::vector<Value>& out) noexcept {
  TargetChanged();
  internal::ForgetTracked(*clock_, out);
  if (output_) out.emplace_back(std::move(output_));
  if (last_op_) out.emplace_back(std::move(last_op_));
  for (std::shared_ptr<Operation>& node : made_)
    out.emplace_back(std::move(node));
  made_.clear();
  for (auto& entry : *params_) {
    if (!entry.second.IsEmpty()) out.push_back(std::move(entry.second));
  }
  params_->clear();
}

void Vorl::SetRegistry(Registry* registry) {
  if (last_op_) throw UsageError("Cannot set registry after operation added");
  registry_ = registry;
}

std::shared_ptr<Operation> Vorl::OpWithInputs(std::string_view name,
                                              std::vector<Value> inputs) {
  if (Err) return nullptr;
  const Registry& registry =
      registry_ != nullptr ? *registry_ : globalRegistry();
  auto [op, err] = registry.Get(name, *this, std::move(inputs));
  if (err) Err = Errorf("Creating: %s - %v", name, err);
  if (op) made_.push_back(op);
  last_op_ = op;
  TargetChanged();
  return op;
}

void Vorl::SetParam(std::string name, Value value) {
  internal::SetParameter(*state_, std::move(name), std::move(value));
}

void Vorl::SetIncremental(bool on) { internal::SetIncremental(*state_, on); }

void Vorl::Invalidate(const std::shared_ptr<Operation>& op) {
  internal::Invalidate(*state_, op);
}

std::shared_ptr<Operation> Vorl::Param(std::string name) {
  // The node reads the parameter table through a weak reference: a table
  // entry may hold the node itself, which must not keep the table alive.
  std::shared_ptr<Operation> node =
      internal::MakeParameterNode(clock_, params_, std::move(name));
  made_.push_back(node);
  return node;
}

void Vorl::SetOutput(std::shared_ptr<Operation> operation) {
  output_ = std::move(operation);
  TargetChanged();
}

void Vorl::Clear() {
  std::vector<Value> owned;
  TakeOwned(owned);
  internal::StateOf(*clock_).plans.Clear();  // not used again
  DestroyOwned(std::move(owned));
}

void Vorl::TargetChanged() noexcept {
  ++state_->target_version;
  internal::NoteGraphChange(*clock_, true);
}

std::vector<Value> Vorl::Run() { return internal::RunGraph(*state_, {}); }

std::vector<Value> Vorl::Run(std::span<const std::shared_ptr<Operation>> ops) {
  return internal::RunGraph(*state_, ops);
}

std::vector<Value> Vorl::RunWithOptions(
    std::span<const std::shared_ptr<Operation>> ops,
    const RunOptions& options) {
  return internal::RunGraph(
      *state_, ops,
      {nullptr, false, &options.stop, nullptr, options.keep_going});
}

void Vorl::AddObserver(std::shared_ptr<Observer> observer) {
  internal::AddObserver(*state_, std::move(observer));
}

void Vorl::RemoveObserver(const std::shared_ptr<Observer>& observer) {
  internal::RemoveObserver(*state_, observer.get());
}

Value Vorl::Call(std::span<const std::string> params,
                 std::span<const Value> args) {
  return internal::CallGraph(*state_, *state_, params, args);
}

Value Vorl::Process() { return internal::ProcessGraph(*state_); }

OpSpec Vorl::Spec() {
  // A graph whose target is a graph describes that graph's target, and so
  // on: followed with a loop, so that chains of graphs of any length are
  // described on a bounded stack. Each graph on the way is marked as being
  // described, as if each had asked the next.
  std::vector<Vorl*> marked;
  std::vector<std::shared_ptr<Operation>> held;  // targets, kept alive
  struct Unmark {
    std::vector<Vorl*>& marked;
    ~Unmark() {
      for (Vorl* g : marked) g->describing_ = false;
    }
  } unmark{marked};
  Vorl* graph = this;
  for (;;) {
    std::shared_ptr<Operation> target = internal::TargetOf(*graph->state_);
    if (!target) {
      graph->Err = Error(internal::kEmptyOperation);
      if (graph == this) return OpSpec{};
      return OpSpec{{}, "vorl", TypeDesc()};
    }
    if (graph->describing_) internal::ThrowCycle(graph->Name());
    graph->describing_ = true;
    marked.push_back(graph);
    if (internal::OperationAccess::Kind(*target) != OpKind::kGraph) {
      return OpSpec{{}, "vorl", target->Spec().OutputType};
    }
    graph = static_cast<Vorl*>(target.get());
    held.push_back(std::move(target));
  }
}

std::shared_ptr<Vorl> Vorl::Clone(std::string name) const {
  return Clone(std::move(name), CloneOptions{}).graph;
}

Vorl::Cloned Vorl::Clone(std::string name, const CloneOptions& options) const {
  return CloneReached(std::move(name), options, true);
}

Vorl::Cloned Vorl::CloneReached(std::string name, const CloneOptions& options,
                                bool every_node) const {
  auto copy = New(std::move(name));
  copy->registry_ = registry_;
  {
    const std::lock_guard<std::mutex> lock(state_->params_mutex);
    *copy->params_ = *params_;
  }
  // Every node of this graph reached from its output, its last node, its
  // parameters or the nodes it made is copied (vorl/eval/copy.h).
  auto copies = std::make_shared<internal::NodeCopies>(made_.size());
  internal::NodeCopier copier(*clock_, copy->clock_, copy->params_,
                              options.values, *copies);
  if (every_node) {
    // In the order they were made: inputs first, mostly, and memory read
    // in the order it was allocated.
    for (const std::shared_ptr<Operation>& node : made_) {
      copier.CopyFrom(node.get());
    }
  }
  copier.CopyFrom(output_.get());
  copier.CopyFrom(last_op_.get());
  for (const auto& entry : *copy->params_) {
    copier.CopyFrom(entry.second.AsOperation());
  }
  if (every_node) {
    copy->made_.reserve(made_.size());
    for (const std::shared_ptr<Operation>& node : made_) {
      // A factory may make an operation of its own: shared, not copied.
      const std::shared_ptr<Operation>* made = copies->Find(node.get());
      copy->made_.push_back(made != nullptr ? *made : node);
    }
  }
  for (auto& entry : *copy->params_)
    entry.second = copies->CopyOf(entry.second);
  if (output_) copy->output_ = copies->CopyOf(Value(output_)).SharedOperation();
  if (last_op_) {
    copy->last_op_ = copies->CopyOf(Value(last_op_)).SharedOperation();
  }
  if (internal::LabelAccess::Labelled(*this)) {
    internal::LabelAccess::Set(*copy->clock_, *copy,
                               internal::LabelAccess::Copy(*clock_, *this));
  }
  copy->TargetChanged();
  if (options.values) {
    // The copied values are of the original's runs: the copy counts on.
    internal::EvalAccess::RunNumber(*copy->clock_) = clock_->RunID();
  }
  copy->SetIncremental(Incremental());
  if (options.values && Incremental()) {
    internal::CopyIncrementalState(*state_, *copy->state_, *copies);
  }
  internal::CopyObservers(*state_, *copy->state_);
  Cloned cloned;
  cloned.graph = std::move(copy);
  cloned.copies_ = std::move(copies);
  return cloned;
}

std::shared_ptr<Operation> Vorl::Cloned::CopyOf(
    const Operation& original) const {
  const std::shared_ptr<Operation>* copy =
      copies_ != nullptr ? copies_->Find(&original) : nullptr;
  return copy != nullptr ? *copy : nullptr;
}

std::optional<FailedNode> Vorl::LastFailure() const {
  return internal::LastFailureOf(*state_, made_);
}

std::vector<FailedNode> Vorl::Failures() const {
  return internal::FailuresOf(*state_, made_);
}

std::string Vorl::Name() const { return name_ + "_vorl"; }

std::string Vorl::String() {
  // A graph reaching itself through targets or parameters is reported, not
  // recursed into for ever.
  const internal::ReentryGuard guard(rendering_, Name());
  std::string out;
  for (const auto& [name, value] : *params_) {
    FormatTo(out, "Param[%s] - %v\n", name, value);
  }
  AppendTree(out);
  return out;
}

void Vorl::AppendTree(std::string& out) {
  // Depth-first with an explicit stack, so deep chains cannot overflow the
  // call stack. A function node's inputs are its children.
  struct Item {
    const Value* value;
    std::size_t depth;
  };
  const Value root(output_);
  std::vector<Item> stack{{&root, 0}};
  std::string prefix;
  while (!stack.empty()) {
    const Item item = stack.back();
    stack.pop_back();
    prefix.assign(item.depth * 2, ' ');
    Operation* op = item.value->AsOperation();
    if (op == nullptr) {
      FormatTo(out, "%s <- Val: %v\n", prefix, *item.value);
      continue;
    }
    const OpSpec description = op->Spec();
    FormatTo(out, "%s <- Name: %s (output: %v)\n", prefix, description.Name,
             description.OutputType);
    if (internal::IsNode(*op)) {
      const std::span<const Value> inputs =
          static_cast<opHandler&>(*op).inputs();
      for (auto it = inputs.rbegin(); it != inputs.rend(); ++it) {
        stack.push_back({&*it, item.depth + 1});
      }
    }
  }
}

static_assert(internal::kMaxCallInputs == kMaxGraphParams);

Error RegisterGraph(Registry& registry, std::string name,
                    std::shared_ptr<Vorl> graph,
                    std::vector<std::string> params) {
  if (!graph) return ErrNotFunc;
  if (params.size() > kMaxGraphParams) {
    return Errorf("A graph takes at most %d parameters", kMaxGraphParams);
  }
  for (std::size_t i = 0; i < params.size(); ++i) {
    for (std::size_t j = 0; j < i; ++j) {
      if (params[i] == params[j]) {
        return Errorf("Parameter %s is bound twice", params[i]);
      }
    }
  }
  const std::size_t count = params.size();
  auto call = std::make_shared<const internal::GraphCall>(
      internal::GraphCall{std::move(graph), std::move(params)});
  auto description = std::make_shared<const opHandler::SpecFunc>(
      internal::CallDescription{std::move(call), name});
  // Every node is a call site of its own (vorl/eval/calls.h).
  opFactory factory = [count, description](Vorl& g, std::vector<Value> inputs) {
    const auto& call = *description->target<internal::CallDescription>();
    return internal::FunctionNodeFactory(
        count, description, call.NewExecutor())(g, std::move(inputs));
  };
  return registry.Register(std::move(name), Value(std::move(factory)));
}

Error RegisterGraph(std::string name, std::shared_ptr<Vorl> graph,
                    std::vector<std::string> params) {
  return RegisterGraph(globalRegistry(), std::move(name), std::move(graph),
                       std::move(params));
}

std::shared_ptr<Vorl> New(std::string name) {
  return std::make_shared<Vorl>(std::move(name));
}

void VisitOperations(Vorl& graph,
                     const std::function<void(const VisitedOperation&)>& visit,
                     VisitOptions options) {
  // Depth-first with an explicit stack. An operation is marked when it is
  // visited, not when it is pushed, so the first path in depth-first order
  // is the one reported; the shared pointers keep everything pushed alive.
  struct Pending {
    std::shared_ptr<Operation> operation;
    Operation* consumer;
    std::size_t input;
    std::size_t depth;
    bool inside_call = false;
  };
  std::vector<Pending> stack;
  std::unordered_set<const Operation*> seen = {&graph};
  const auto push_target = [&stack, &seen](Vorl& g, Operation* consumer,
                                           std::size_t depth) {
    const std::shared_ptr<Operation>& target =
        internal::TargetOf(internal::StateOf(g));
    if (target && !seen.contains(target.get())) {
      stack.push_back({target, consumer, 0, depth});
    }
  };
  push_target(graph, nullptr, 0);
  while (!stack.empty()) {
    const Pending item = std::move(stack.back());
    stack.pop_back();
    Operation& op = *item.operation;
    if (!seen.insert(&op).second) continue;
    const OpKind kind = internal::OperationAccess::Kind(op);
    std::span<const Value> inputs;
    Vorl* as_graph = nullptr;
    std::shared_ptr<Operation> called;
    if (internal::IsNode(op)) {
      const auto& node = static_cast<const opHandler&>(op);
      inputs = node.inputs();
      if (const internal::CallDescription* call = internal::CallOf(node)) {
        called = call->call->graph;
      }
    } else if (kind == OpKind::kGraph) {
      as_graph = static_cast<Vorl*>(&op);
    }
    visit({op, kind, inputs, as_graph, item.consumer, item.input, item.depth,
           Label(op), static_cast<Vorl*>(called.get()), item.inside_call});
    if (as_graph != nullptr) {
      push_target(*as_graph, &op, item.depth + 1);
      continue;
    }
    // The inside of a call comes after the calling node's inputs.
    if (options.into_calls && called && !seen.contains(called.get())) {
      stack.push_back(
          {std::move(called), &op, inputs.size(), item.depth + 1, true});
    }
    for (std::size_t i = inputs.size(); i-- > 0;) {
      std::shared_ptr<Operation> input = inputs[i].SharedOperation();
      if (input && !seen.contains(input.get())) {
        stack.push_back({std::move(input), &op, i, item.depth + 1});
      }
    }
  }
}

namespace {

// Returns the run clock that keeps the label of `op`: a node's clock or a
// graph's own; nullptr for operations that carry no label.
RunClock* LabelClock(const Operation& op) noexcept {
  switch (internal::OperationAccess::Kind(op)) {
    case OpKind::kFunction:
    case OpKind::kParameter:
      return static_cast<const opHandler&>(op).clock().get();
    case OpKind::kGraph:
      return static_cast<const Vorl&>(op).Clock().get();
    case OpKind::kCustom:
      break;
  }
  return nullptr;
}

}  // namespace

void SetLabel(const std::shared_ptr<Operation>& op, std::string label) {
  if (!op) throw UsageError("Cannot label a null operation");
  RunClock* clock = LabelClock(*op);
  if (clock == nullptr) {
    throw UsageError("Cannot label operation " + internal::SpecName(*op) +
                     ": only nodes and graphs carry labels");
  }
  internal::LabelAccess::Set(*clock, *op, std::move(label));
}

std::string_view Label(const Operation& op) {
  if (!internal::LabelAccess::Labelled(op)) return {};
  return internal::LabelAccess::View(*LabelClock(op), op);
}

Value ValueOf(const Operation& op) {
  // A graph's value is its target's; a chain of graphs is followed with a
  // loop, and one that comes back to a graph already met holds nothing.
  std::vector<const Operation*> graphs;
  const Operation* at = &op;
  for (;;) {
    switch (internal::OperationAccess::Kind(*at)) {
      case OpKind::kFunction:
      case OpKind::kParameter: {
        const auto& node = static_cast<const opHandler&>(*at);
        if (node.clock() == nullptr || !internal::EvalAccess::IsCurrent(node)) {
          return Value();
        }
        return node.cache();
      }
      case OpKind::kGraph: {
        if (std::find(graphs.begin(), graphs.end(), at) != graphs.end()) {
          return Value();
        }
        graphs.push_back(at);
        const std::shared_ptr<Operation>& target =
            internal::TargetOf(internal::StateOf(const_cast<Operation&>(*at)));
        if (!target) return Value();
        at = target.get();
        break;
      }
      case OpKind::kCustom:
        return Value();
    }
  }
}

std::ostream& operator<<(std::ostream& os, Vorl& graph) {
  return os << graph.String();
}

}  // namespace vorl
