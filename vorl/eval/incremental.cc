// vorl/eval/incremental.cc - incremental runs (see vorl/eval/incremental.h).

#include "vorl/eval/incremental.h"

#include <algorithm>
#include <utility>

#include "vorl/eval/clock_state.h"
#include "vorl/eval/errors.h"
#include "vorl/eval/eval_access.h"
#include "vorl/eval/failures.h"
#include "vorl/eval/graph_state.h"
#include "vorl/eval/hooks.h"
#include "vorl/eval/parameter.h"
#include "vorl/eval/plan_cache.h"
#include "vorl/internal/operation_access.h"
#include "vorl/internal/value_impl.h"

namespace vorl::internal {
namespace {

IncrementalClock& IncrementalOf(RunClock& clock) noexcept {
  return *StateOf(clock).incremental;
}

// Returns whether every leaf of `plan` is a caller's own operation, met off
// the walk's path. Such an operation cannot say what it reads, so the rule
// for it is that of a volatile node: it is evaluated at every run, and the
// steps that read it are pushed at every run (ReadsOwnOperation), so that
// a change of its value reaches its readers and nothing else is visited.
// Any other leaf (a graph without a target, a cycle) keeps the plan from
// being tracked.
bool LeavesAreOwnOperations(const Plan& plan) noexcept {
  for (const PlanInput& in : plan.inputs) {
    if (in.step != kNoIndex) continue;  // a kCheck, not a leaf
    if (in.on_path || OperationAccess::Kind(*in.op) != OpKind::kCustom) {
      return false;
    }
  }
  return true;
}

// Returns whether a plan may be tracked: all its steps are nodes of
// `clock`, it holds no graph planned through and no leaf but callers' own
// operations, so that the push through its readers reaches every node a
// change can reach.
bool Trackable(const Plan& plan, const RunClock& clock) noexcept {
  return plan.clocks.size() == 1 && plan.clocks.front() == &clock &&
         plan.graphs.empty() && LeavesAreOwnOperations(plan);
}

// Returns whether step `s` reads a leaf (a caller's own operation, in a
// tracked plan): then it is pushed at every run, like a volatile step.
bool ReadsOwnOperation(const Plan& plan, PlanIndex s) noexcept {
  for (const PlanSource& source : plan.SourcesOf(s)) {
    if (source.kind() == SourceKind::kLeaf) return true;
  }
  return false;
}

void Uncover(IncrementalClock& inc) noexcept {
  if (inc.tracked) {
    for (const PlanStep& s : inc.tracked->steps) {
      EvalAccess::Flags(*s.node) &= ~EvalAccess::kCovered;
    }
  }
  inc.tracked.reset();
  inc.param_steps.clear();
  inc.volatile_steps.clear();
  inc.step_of.clear();
  inc.seen.clear();
}

// Tracks `entry`'s plan from now on, keeping its roots alive.
void Track(IncrementalClock& inc, const PlanEntry& entry) {
  std::vector<std::shared_ptr<Operation>> roots;
  roots.reserve(entry.refs.size());
  for (const std::weak_ptr<Operation>& ref : entry.refs) {
    roots.push_back(ref.lock());
    if (!roots.back()) return;  // not a plan to run again
  }
  const Plan& plan = *entry.plan;
  inc.tracked = entry.plan;
  inc.tracked_roots = std::move(roots);
  for (PlanIndex s = 0; s < plan.steps.size(); ++s) {
    opHandler& node = *plan.steps[s].node;
    std::uint8_t& flags = EvalAccess::Flags(node);
    flags |= EvalAccess::kCovered;
    if ((flags & EvalAccess::kVolatile) != 0 ||
        (plan.has_leaves && ReadsOwnOperation(plan, s))) {
      inc.volatile_steps.push_back(s);
    }
    if (OperationAccess::Kind(node) == OpKind::kParameter) {
      if (const std::string* name = ParameterName(node)) {
        inc.param_steps[*name].push_back(s);
      }
    }
  }
  inc.seen.assign(plan.steps.size(), 0);
  inc.push = 0;
  plan.LinkReaders();
}

// Marks step `s` of the tracked plan and every step that reads it,
// transitively, dirty.
void Push(IncrementalClock& inc, PlanIndex s) {
  const Plan& plan = *inc.tracked;
  inc.work.push_back(s);
  while (!inc.work.empty()) {
    const PlanIndex t = inc.work.back();
    inc.work.pop_back();
    if (inc.seen[t] == inc.push) continue;
    inc.seen[t] = inc.push;
    EvalAccess::Flags(*plan.steps[t].node) |= EvalAccess::kDirty;
    for (const PlanIndex r : plan.ReadersOf(t)) {
      if (inc.seen[r] != inc.push) inc.work.push_back(r);
    }
  }
}

// The push of the changes since the last run through the tracked plan.
void PushChanges(IncrementalClock& inc) {
  if (++inc.push == 0) {  // the marks wrapped around: forget them
    std::fill(inc.seen.begin(), inc.seen.end(), 0);
    inc.push = 1;
  }
  for (const std::string& name : inc.changed_params) {
    const auto it = inc.param_steps.find(name);
    if (it == inc.param_steps.end()) continue;
    for (const PlanIndex s : it->second) Push(inc, s);
  }
  if (!inc.invalidated.empty()) {
    if (inc.step_of.empty()) {
      const auto& steps = inc.tracked->steps;
      for (PlanIndex s = 0; s < steps.size(); ++s) {
        inc.step_of.emplace(steps[s].node, s);
      }
    }
    for (const std::shared_ptr<Operation>& op : inc.invalidated) {
      const auto it = inc.step_of.find(static_cast<const opHandler*>(op.get()));
      if (it != inc.step_of.end()) Push(inc, it->second);
    }
  }
  for (const PlanIndex s : inc.volatile_steps) Push(inc, s);
}

}  // namespace

void SetIncremental(GraphState& graph, bool on) {
  RunClock& clock = graph.clock;
  ClockState& state = StateOf(clock);
  if (on == clock.Incremental()) return;
  if (on) {
    state.incremental = std::make_unique<IncrementalClock>();
    state.incremental->since = clock.RunID() + 1;
    EvalAccess::Floor(clock) = clock.RunID() + 1;
    return;
  }
  std::vector<Value> roots;
  ForgetTracked(clock, roots);
  EvalAccess::Floor(clock) = EvalAccess::kNoFloor;
  state.incremental.reset();
}

void SetParameter(GraphState& graph, std::string name, Value value) {
  graph.params_version.fetch_add(1, std::memory_order_release);
  if (!graph.clock.Incremental()) {
    graph.params.insert_or_assign(std::move(name), std::move(value));
    return;
  }
  const auto it = graph.params.find(name);
  if (it != graph.params.end()) {
    if (ValueAccess::SameValue(it->second, value)) return;
    it->second = std::move(value);
  } else {
    graph.params.emplace(name, std::move(value));
  }
  IncrementalClock& inc = IncrementalOf(graph.clock);
  if (inc.changed_params.size() < IncrementalClock::kMaxChanges) {
    inc.changed_params.push_back(std::move(name));
  } else {
    inc.overflow = true;
  }
}

void Invalidate(GraphState& graph, const std::shared_ptr<Operation>& op) {
  if (!op || !IsNode(*op) ||
      EvalAccess::ClockOf(static_cast<const opHandler&>(*op)) != &graph.clock) {
    ThrowNotANodeOf(op.get(), graph.clock.GraphName());
  }
  if (!graph.clock.Incremental()) return;  // every run recomputes it anyway
  auto& node = static_cast<opHandler&>(*op);
  EvalAccess::Flags(node) |= EvalAccess::kInvalidated | EvalAccess::kDirty;
  IncrementalClock& inc = IncrementalOf(graph.clock);
  if (inc.invalidated.size() < IncrementalClock::kMaxChanges) {
    inc.invalidated.push_back(op);
  } else {
    inc.overflow = true;
  }
}

void BeginIncremental(GraphState& graph, PlanEntry* entry) {
  RunClock& clock = graph.clock;
  IncrementalClock& inc = IncrementalOf(clock);
  const Plan* plan = entry != nullptr ? entry->plan.get() : nullptr;
  const bool same = plan != nullptr && inc.tracked.get() == plan &&
                    !inc.overflow &&
                    !inc.untracked.load(std::memory_order_relaxed);
  // Changes that reach much of the plan are cheaper to find by visiting
  // every step (a raised floor, the plan still tracked) than by the push.
  const std::size_t changes =
      inc.changed_params.size() + inc.invalidated.size();
  if (same && changes * 8 <= plan->steps.size()) {
    PushChanges(inc);
  } else if (same) {
    EvalAccess::Floor(clock) = clock.RunID();
  } else {
    EvalAccess::Floor(clock) = clock.RunID();
    if (plan == nullptr || inc.tracked.get() != plan) {
      std::vector<Value> roots;
      ForgetTracked(clock, roots);
      if (plan != nullptr && !plan->IsStale() && Trackable(*plan, clock)) {
        Track(inc, *entry);
      }
    }
  }
  inc.changed_params.clear();
  inc.invalidated.clear();
  inc.overflow = false;
  inc.untracked.store(false, std::memory_order_relaxed);
}

bool NothingChanged(GraphState& graph, const PlanEntry& entry) noexcept {
  const IncrementalClock& inc = IncrementalOf(graph.clock);
  const Plan* plan = entry.plan.get();
  return plan != nullptr && inc.tracked.get() == plan && !plan->has_leaves &&
         inc.volatile_steps.empty() && inc.changed_params.empty() &&
         inc.invalidated.empty() && !inc.overflow &&
         !inc.untracked.load(std::memory_order_relaxed);
}

void CopyIncrementalStart(RunClock& original, RunClock& copy) noexcept {
  IncrementalOf(copy).since = IncrementalOf(original).since;
  IncrementalOf(copy).untracked.store(true, std::memory_order_relaxed);
  EvalAccess::Floor(copy) = EvalAccess::Floor(original);
}

void EndIncremental(GraphState& graph, bool threw) noexcept {
  if (threw) {
    IncrementalOf(graph.clock).untracked.store(true, std::memory_order_relaxed);
  }
}

void ForgetTracked(RunClock& clock, std::vector<Value>& out) noexcept {
  ClockState& state = StateOf(clock);
  if (!state.incremental) return;
  IncrementalClock& inc = *state.incremental;
  Uncover(inc);
  for (std::shared_ptr<Operation>& root : inc.tracked_roots) {
    if (root) out.emplace_back(std::move(root));
  }
  inc.tracked_roots.clear();
  // The nodes invalidated since the last run hold the clock that holds
  // them.
  for (std::shared_ptr<Operation>& op : inc.invalidated) {
    out.emplace_back(std::move(op));
  }
  inc.invalidated.clear();
}

IncrementalRun::IncrementalRun(GraphState& graph, PlanEntry* entry)
    : graph_(graph.clock.Incremental() ? &graph : nullptr) {
  if (graph_ == nullptr) return;  // every run of other graphs comes here
  exceptions_ = std::uncaught_exceptions();
  BeginIncremental(graph, entry);
}

IncrementalRun::~IncrementalRun() {
  if (graph_ != nullptr) {
    EndIncremental(*graph_, std::uncaught_exceptions() > exceptions_);
  }
}

const Value& EvalAccess::ComputeIncremental(opHandler& node,
                                            std::span<Value> args, Value* dest,
                                            bool release) {
  RunClock& clock = *node.clock_;
  IncrementalClock& inc = IncrementalOf(clock);
  const std::int64_t run = clock.run_id_;
  std::uint8_t& flags = node.flags_;
  if ((flags & opHandler::kCovered) == 0 &&
      !inc.untracked.load(std::memory_order_relaxed)) {
    inc.untracked.store(true, std::memory_order_relaxed);
  }
  Value old = std::move(node.cache_);
  node.cache_.Clear();
  // A value from before incremental mode has no record of its arguments. A
  // Failure a keep-going run left is no value for a run that does not keep
  // going: the node calls, and throws again.
  const bool known = !old.IsEmpty() && node.run_id_ >= inc.since &&
                     ((clock.hooks_ != nullptr && clock.hooks_->keep_going) ||
                      !IsFailure(old));
  bool call = !known ||
              (flags & (opHandler::kVolatile | opHandler::kInvalidated)) != 0 ||
              OperationAccess::Kind(node) == OpKind::kParameter;
  const Value* inputs = node.input_data();
  const std::size_t count = node.num_inputs_;
  Value* last = node.last_args_.get();
  for (std::size_t k = 0; k < count && !call; ++k) {
    if (inputs[k].AsOperation() == nullptr) continue;  // a constant
    call = last == nullptr || !ValueAccess::SameValue(last[k], args[k]);
  }
  node.run_id_ = run;
  clock.NoteStamp(run);
  if (!call) {
    // No input changed: the value stays, confirmed at this run.
    node.cache_ = std::move(old);
    flags &= ~opHandler::kDirty;
    if (release) {
      for (Value& a : args) a.Clear();
    }
    if (dest != nullptr) *dest = node.cache_;
    return node.cache_;
  }
  // What the call is given, kept before the call may consume it.
  for (std::size_t k = 0; k < count; ++k) {
    if (inputs[k].AsOperation() == nullptr) continue;
    if (last == nullptr) {
      node.last_args_ = std::make_unique<Value[]>(count);
      last = node.last_args_.get();
    }
    last[k] = args[k];
  }
  try {
    try {
      Invoke(node, args, dest, release);
    } catch (const TypeMismatchError& error) {
      ThrowLocated(error, node, args);
    }
  } catch (...) {
    if (!HoldIfKeepingGoing(node, node.cache_, args, dest, release)) {
      NoteFailure(node);
      throw;
    }
  }
  flags &= ~(opHandler::kDirty | opHandler::kInvalidated);
  if (known && ValueAccess::SameValue(old, node.cache_)) {
    // Early cutoff: a value equal to the one held is no change, and the
    // object held stays, for what compares by identity.
    node.cache_ = std::move(old);
    if (dest != nullptr) *dest = node.cache_;
  }
  return node.cache_;
}

}  // namespace vorl::internal
