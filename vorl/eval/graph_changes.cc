// vorl/eval/graph_changes.cc - change records of graphs, for their callers
// (see vorl/eval/graph_changes.h).

#include "vorl/eval/graph_changes.h"

#include <algorithm>
#include <unordered_set>
#include <utility>

#include "vorl/eval/calls.h"
#include "vorl/eval/clock_state.h"
#include "vorl/eval/eval_access.h"
#include "vorl/eval/graph_state.h"
#include "vorl/internal/operation_access.h"

namespace vorl::internal {

void GraphChanges::Note(bool shape) noexcept {
  // No caller has asked yet: nothing to compare with (a graph's own changes
  // and its callers' questions come from the thread that uses it).
  if (!seen_.load(std::memory_order_acquire)) return;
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
  seen_.store(true, std::memory_order_release);
}

CalleeView GraphChanges::See(GraphState& graph) {
  if (!seen_.load(std::memory_order_acquire)) {
    seen_.store(true, std::memory_order_release);
  }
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
  // What is left to walk, each with the clock of the graph whose target
  // reaches it.
  std::vector<std::pair<Operation*, const RunClock*>> todo;
  bool is_volatile = false;
  if (Operation* target = TargetOf(graph).get()) {
    todo.emplace_back(target, &graph.clock);
  }
  while (!todo.empty()) {
    const auto [op, owner] = todo.back();
    todo.pop_back();
    if (!visited.insert(op).second) continue;
    const OpKind kind = OperationAccess::Kind(*op);
    if (kind != OpKind::kFunction && kind != OpKind::kParameter) {
      // A caller's own operation cannot say what it reads; a graph read as
      // an input moves with its own runs, which are no change of this one.
      is_volatile = true;
      continue;
    }
    const auto& node = static_cast<const opHandler&>(*op);
    if (EvalAccess::ClockOf(node) != owner) {
      is_volatile = true;  // a node of another graph: the same
      continue;
    }
    if ((EvalAccess::FixedFlags(node) & EvalAccess::kVolatile) != 0) {
      // What it reads does not matter while it is there, and it goes only
      // with a change of a target already watched, which walks again.
      is_volatile = true;
      continue;
    }
    if (const CallDescription* call = CallOf(node)) {
      GraphState& callee = StateOf(*call->call->graph);
      const std::shared_ptr<GraphChanges>& changes =
          StateOf(callee.clock).changes;
      if (changes.get() != this && watched.insert(changes.get()).second) {
        changes->Watch(self);
      }
      if (Operation* target = TargetOf(callee).get()) {
        todo.emplace_back(target, &callee.clock);
      }
    }
    const Value* inputs = EvalAccess::Inputs(node);
    for (std::size_t k = 0; k < EvalAccess::NumInputs(node); ++k) {
      if (Operation* in = inputs[k].AsOperation()) todo.emplace_back(in, owner);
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
