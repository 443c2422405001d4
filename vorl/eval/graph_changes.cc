// vorl/eval/graph_changes.cc - change records of graphs, for their callers
// (see vorl/eval/graph_changes.h).

#include "vorl/eval/graph_changes.h"

#include <algorithm>
#include <unordered_set>

#include "vorl/eval/calls.h"
#include "vorl/eval/clock_state.h"
#include "vorl/eval/eval_access.h"
#include "vorl/eval/graph_state.h"
#include "vorl/internal/operation_access.h"

namespace vorl::internal {

void GraphChanges::Note(bool shape) noexcept {
  version_.fetch_add(1, std::memory_order_acq_rel);
  if (shape) shape_.fetch_add(1, std::memory_order_acq_rel);
  if (!watched_.load(std::memory_order_acquire)) return;
  const std::lock_guard<std::mutex> lock(mutex_);
  std::erase_if(watchers_, [shape](const std::weak_ptr<GraphChanges>& w) {
    const std::shared_ptr<GraphChanges> watcher = w.lock();
    if (!watcher) return true;
    // The shape first: a watcher that sees its version moved and asks
    // again finds its reach out of date.
    if (shape) watcher->shape_.fetch_add(1, std::memory_order_acq_rel);
    watcher->version_.fetch_add(1, std::memory_order_acq_rel);
    return false;
  });
}

void GraphChanges::Watch(const std::shared_ptr<GraphChanges>& watcher) {
  const std::lock_guard<std::mutex> lock(mutex_);
  for (const std::weak_ptr<GraphChanges>& w : watchers_) {
    if (!w.owner_before(watcher) && !watcher.owner_before(w)) return;
  }
  watchers_.push_back(watcher);
  watched_.store(true, std::memory_order_release);
}

CalleeView GraphChanges::See(GraphState& graph) {
  const std::uint64_t shape = shape_.load(std::memory_order_acquire);
  if (reach_shape_.load(std::memory_order_acquire) != shape) {
    FindReach(graph, shape);
  }
  return {version_.load(std::memory_order_acquire),
          reach_volatile_.load(std::memory_order_acquire)};
}

void GraphChanges::FindReach(GraphState& graph, std::uint64_t shape) {
  const std::shared_ptr<GraphChanges> self = shared_from_this();
  std::unordered_set<const Operation*> visited;
  std::unordered_set<GraphChanges*> watched;
  std::vector<Operation*> todo;
  bool is_volatile = false;
  // Watches the graph of `clock` (a graph in the reach).
  const auto watch = [&](RunClock* clock) {
    if (clock == nullptr) return;
    const std::shared_ptr<GraphChanges>& changes = StateOf(*clock).changes;
    if (changes.get() != this && watched.insert(changes.get()).second) {
      changes->Watch(self);
    }
  };
  const auto push = [&todo](const Value& v) {
    if (Operation* op = v.AsOperation()) todo.push_back(op);
  };
  if (Operation* target = TargetOf(graph).get()) todo.push_back(target);
  while (!todo.empty()) {
    Operation* op = todo.back();
    todo.pop_back();
    if (!visited.insert(op).second) continue;
    switch (OperationAccess::Kind(*op)) {
      case OpKind::kGraph: {  // a graph read as an input: its target
        GraphState& inner = StateOf(*op);
        watch(&inner.clock);
        if (Operation* target = TargetOf(inner).get()) todo.push_back(target);
        break;
      }
      case OpKind::kCustom:  // cannot say what it reads
        is_volatile = true;
        break;
      case OpKind::kFunction:
      case OpKind::kParameter: {
        const auto& node = static_cast<const opHandler&>(*op);
        watch(EvalAccess::ClockOf(node));  // a node of another graph
        if ((EvalAccess::Flags(node) & EvalAccess::kVolatile) != 0) {
          is_volatile = true;
        }
        if (const CallDescription* call = CallOf(node)) {
          GraphState& callee = StateOf(*call->call->graph);
          watch(&callee.clock);
          if (Operation* target = TargetOf(callee).get()) {
            todo.push_back(target);
          }
        }
        const Value* inputs = EvalAccess::Inputs(node);
        for (std::size_t k = 0; k < EvalAccess::NumInputs(node); ++k) {
          push(inputs[k]);
        }
        break;
      }
    }
  }
  reach_volatile_.store(is_volatile, std::memory_order_release);
  reach_shape_.store(shape, std::memory_order_release);
}

CalleeView SeeCallee(GraphState& callee) {
  return StateOf(callee.clock).changes->See(callee);
}

void NoteGraphChange(RunClock& clock, bool shape) noexcept {
  StateOf(clock).changes->Note(shape);
}

}  // namespace vorl::internal
