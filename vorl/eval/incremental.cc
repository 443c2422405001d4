// vorl/eval/incremental.cc - incremental runs (see vorl/eval/incremental.h).

#include "vorl/eval/incremental.h"

#include <algorithm>
#include <chrono>
#include <exception>
#include <functional>
#include <utility>

#include "vorl/eval/calls.h"
#include "vorl/eval/clock_state.h"
#include "vorl/eval/compute.h"
#include "vorl/eval/errors.h"
#include "vorl/eval/eval_access.h"
#include "vorl/eval/graph_state.h"
#include "vorl/eval/hooks.h"
#include "vorl/eval/parameter.h"
#include "vorl/eval/plan_cache.h"
#include "vorl/eval/run.h"
#include "vorl/eval/walk.h"
#include "vorl/internal/operation_access.h"
#include "vorl/internal/value_impl.h"

namespace vorl::internal {

// The push of one run under way: where it is, so that changes made and
// evaluations started meanwhile know which steps it has passed.
class IncrementalPush {
 public:
  IncrementalPush(IncrementalClock& inc, const Plan& plan,
                  std::int64_t run) noexcept
      : inc(inc), plan(plan), run(run) {}

  IncrementalClock& inc;
  const Plan& plan;
  const std::int64_t run;
  PlanIndex position = 0;  // the step being computed
  bool settled = false;    // the rest of the run is a raised walk
};

namespace {

IncrementalClock& IncrementalOf(RunClock& clock) noexcept {
  return *StateOf(clock).incremental;
}

// Returns whether a plan may be tracked: all its steps are nodes of
// `clock`, and it holds no leaf and no graph planned through, so that the
// readers of its steps are every node a change can reach.
bool Trackable(const Plan& plan, const RunClock& clock) noexcept {
  return plan.clocks.size() == 1 && plan.clocks.front() == &clock &&
         plan.graphs.empty() && !plan.has_leaves;
}

void Uncover(IncrementalClock& inc) noexcept {
  if (inc.tracked) {
    for (const PlanStep& s : inc.tracked->steps) {
      EvalAccess::Flags(*s.node) &= ~EvalAccess::kCovered;
    }
  }
  inc.tracked.reset();
  inc.ready = false;
  inc.param_steps.clear();
  inc.volatile_steps.clear();
  inc.call_steps.clear();
  inc.step_of.clear();
  inc.seen.clear();
  inc.work.clear();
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
    if ((flags & EvalAccess::kVolatile) != 0) inc.volatile_steps.push_back(s);
    if (OperationAccess::Kind(node) == OpKind::kParameter) {
      if (const std::string* name = ParameterName(node)) {
        inc.param_steps[*name].push_back(s);
      }
    } else if (CallOf(node) != nullptr) {
      inc.call_steps.push_back(s);
    }
  }
  inc.seen.assign(plan.steps.size(), 0);
  inc.push = 0;
  plan.LinkReaders();
}

// Starts a new round of marks.
void NewMarks(IncrementalClock& inc) {
  if (++inc.push == 0) {  // the marks wrapped around: forget them
    std::fill(inc.seen.begin(), inc.seen.end(), 0);
    inc.push = 1;
  }
  inc.work.clear();
}

// Marks step `s` for the push: into the heap of marked steps, once.
void Mark(IncrementalClock& inc, PlanIndex s) {
  if (inc.seen[s] == inc.push) return;
  inc.seen[s] = inc.push;
  inc.work.push_back(s);
  std::push_heap(inc.work.begin(), inc.work.end(), std::greater<>());
}

const std::unordered_map<const opHandler*, PlanIndex>& StepsByNode(
    IncrementalClock& inc) {
  if (inc.step_of.empty()) {
    const auto& steps = inc.tracked->steps;
    for (PlanIndex s = 0; s < steps.size(); ++s) {
      inc.step_of.emplace(steps[s].node, s);
    }
  }
  return inc.step_of;
}

// Returns whether `node`, a step of the tracked plan, calls a registered graph
// changed since its last call (the version its call recorded).
bool CalleeMoved(opHandler& node) noexcept {
  const CallDescription* call = CallOf(node);
  const Value* last = EvalAccess::LastArgs(node).get();
  if (call == nullptr || last == nullptr) return true;
  const auto* seen = last[EvalAccess::NumInputs(node)].TryGet<std::uint64_t>();
  GraphState& callee = StateOf(*call->call->graph);
  return seen == nullptr ||
         *seen != callee.target_version +
                      callee.params_version.load(std::memory_order_acquire);
}

// Marks what changed since the last run: the steps of the parameters set,
// the nodes invalidated, the calls of changed graphs and the volatile steps.
void MarkChanges(IncrementalClock& inc) {
  NewMarks(inc);
  for (const std::string& name : inc.changed_params) {
    const auto it = inc.param_steps.find(name);
    if (it == inc.param_steps.end()) continue;
    for (const PlanIndex s : it->second) Mark(inc, s);
  }
  if (!inc.invalidated.empty()) {
    const auto& steps = StepsByNode(inc);
    for (const std::shared_ptr<Operation>& op : inc.invalidated) {
      const auto it = steps.find(static_cast<const opHandler*>(op.get()));
      if (it != steps.end()) Mark(inc, it->second);
    }
  }
  for (const PlanIndex s : inc.call_steps) {
    if (CalleeMoved(*inc.tracked->steps[s].node)) Mark(inc, s);
  }
  for (const PlanIndex s : inc.volatile_steps) Mark(inc, s);
}

void ForgetChanges(IncrementalClock& inc) noexcept {
  inc.changed_params.clear();
  inc.invalidated.clear();
  inc.overflow = false;
}

// Marks kDirty every step the marked ones reach through their readers, and
// empties the marks: the reference engine's push, after which a checked
// walk from the target finds what to recompute.
void MarkReadersDirty(IncrementalClock& inc) {
  const Plan& plan = *inc.tracked;
  std::vector<PlanIndex> todo;
  todo.swap(inc.work);
  NewMarks(inc);
  while (!todo.empty()) {
    const PlanIndex t = todo.back();
    todo.pop_back();
    if (inc.seen[t] == inc.push) continue;
    inc.seen[t] = inc.push;
    EvalAccess::Flags(*plan.steps[t].node) |= EvalAccess::kDirty;
    for (const PlanIndex r : plan.ReadersOf(t)) {
      if (inc.seen[r] != inc.push) todo.push_back(r);
    }
  }
  todo.clear();
  inc.work.swap(todo);
}

// Returns the number of steps the marked ones reach through their readers.
std::size_t Reach(IncrementalClock& inc) {
  const Plan& plan = *inc.tracked;
  std::vector<PlanIndex> todo = inc.work;
  const std::vector<PlanIndex> marked = inc.work;
  NewMarks(inc);
  std::size_t count = 0;
  while (!todo.empty()) {
    const PlanIndex t = todo.back();
    todo.pop_back();
    if (inc.seen[t] == inc.push) continue;
    inc.seen[t] = inc.push;
    ++count;
    for (const PlanIndex r : plan.ReadersOf(t)) {
      if (inc.seen[r] != inc.push) todo.push_back(r);
    }
  }
  // The marks again, as they were.
  NewMarks(inc);
  for (const PlanIndex s : marked) Mark(inc, s);
  return count;
}

// Confirms at the current run what counts as current without having been
// computed in it, when the tracked plan's values are those of this very
// run: a plain graph would have computed them in it. Returns whether it did
// (the changes recorded since then are still to be pushed).
bool Confirm(IncrementalClock& inc, RunClock& clock) noexcept {
  const std::int64_t run = clock.RunID();
  if (!inc.ready || inc.valid_at != run) return false;
  const std::int64_t floor = EvalAccess::Floor(clock);
  for (const PlanStep& s : inc.tracked->steps) {
    opHandler& node = *s.node;
    std::int64_t& stamp = EvalAccess::Stamp(node);
    if (stamp >= floor && stamp != run && !EvalAccess::Cache(node).IsEmpty() &&
        (EvalAccess::Flags(node) & EvalAccess::kVolatile) == 0) {
      stamp = run;
      EvalAccess::NoteStamp(clock, run);
    }
  }
  return true;
}

// Raises the floor to the current run, and tracks `entry`'s plan when it
// may be and is not yet.
void Raise(IncrementalClock& inc, RunClock& clock, PlanEntry* entry) {
  // Raised at the run the values are of (a graph's Process of another
  // target): the changes since wait for the next run.
  const bool keep = Confirm(inc, clock);
  EvalAccess::Floor(clock) = clock.RunID();
  const Plan* plan = entry != nullptr ? entry->plan.get() : nullptr;
  if (plan == nullptr || inc.tracked.get() != plan) {
    std::vector<Value> roots;
    ForgetTracked(clock, roots);
    if (plan != nullptr && !plan->IsStale() && Trackable(*plan, clock)) {
      Track(inc, *entry);
    }
  }
  inc.ready = false;
  if (!keep) ForgetChanges(inc);
  // Values confirmed outside the plan tracked from now on are not reached
  // by its push: the next run raises the floor again.
  inc.untracked.store(keep, std::memory_order_relaxed);
}

// Writes the roots' values of a push to `outputs`.
void WriteRoots(const Plan& plan, std::span<Value> outputs) {
  for (std::size_t k = 0; k < outputs.size(); ++k) {
    const PlanSource source = plan.root_sources[k];
    if (source.IsStep()) {
      outputs[k] = EvalAccess::Cache(*plan.steps[source.index()].node);
    }
  }
}

// Confirms at the run the steps `push` has passed without recomputing them:
// a plain run's walk has computed them by now.
void ConfirmPassed(const IncrementalPush& push) noexcept {
  const auto& steps = push.plan.steps;
  for (PlanIndex s = 0; s < push.position; ++s) {
    opHandler& node = *steps[s].node;
    std::int64_t& stamp = EvalAccess::Stamp(node);
    if (stamp != push.run && !EvalAccess::Cache(node).IsEmpty()) {
      stamp = push.run;
    }
  }
}

// Computes step `s` of a push from its inputs' values; returns whether its
// value changed.
bool ComputeStep(const Plan& plan, PlanIndex s) {
  opHandler& node = *plan.steps[s].node;
  const std::span<const PlanSource> sources = plan.SourcesOf(s);
  const std::size_t count = sources.size();
  bool changed = false;
  if (plan.steps[s].first_arg == kNoIndex) {  // constants only, read in place
    ComputeIncremental(node, EvalAccess::OwnInputs(node), nullptr, false,
                       &changed);
    return changed;
  }
  constexpr std::size_t kInline = 8;
  Value inline_args[kInline];
  std::vector<Value> wide;
  Value* args = inline_args;
  if (count > kInline) {
    wide.resize(count);
    args = wide.data();
  }
  const Value* inputs = EvalAccess::Inputs(node);
  for (std::size_t k = 0; k < count; ++k) {
    const PlanSource source = sources[k];
    const Value& from =
        source.kind() == SourceKind::kConstant
            ? inputs[source.index()]
            : EvalAccess::Cache(*plan.steps[source.index()].node);
    ValueAccess::CopyIntoEmpty(args[k], from);
  }
  ComputeIncremental(node, std::span<Value>(args, count), nullptr, true,
                     &changed);
  return changed;
}

// Recomputes the marked steps of the tracked plan in plan order, marking
// the readers of every step whose value changed. Returns false when the
// push was settled on the way: the caller finishes the run with a walk.
bool Push(IncrementalClock& inc, ClockState& state, RunClock& clock,
          std::size_t* calls) {
  const Plan& plan = *inc.tracked;
  IncrementalPush push(inc, plan, clock.RunID());
  struct UnderWay {
    IncrementalPush& push;
    ClockState& state;
    ~UnderWay() {
      if (!push.settled) {
        state.pushing = false;
        push.inc.under_way = nullptr;
      }
      --state.open;
    }
  } under_way{push, state};
  inc.under_way = &push;
  state.pushing = true;
  ++state.open;
  std::vector<PlanIndex>& heap = inc.work;
  const RunHooks* hooks = EvalAccess::Hooks(clock);
  const std::stop_token* stop = hooks != nullptr ? hooks->stop : nullptr;
  while (!heap.empty()) {
    std::pop_heap(heap.begin(), heap.end(), std::greater<>());
    const PlanIndex s = heap.back();
    heap.pop_back();
    push.position = s;
    if (stop != nullptr && stop->stop_requested()) {
      throw Cancelled(clock.GraphName());
    }
    bool changed = false;
    try {
      changed = ComputeStep(plan, s);
    } catch (...) {
      // A plain run has computed the steps before this one: those passed
      // unchanged are confirmed at the run, the rest is not current.
      if (!push.settled) ConfirmPassed(push);
      throw;
    }
    if (calls != nullptr) ++*calls;
    if (push.settled) return false;
    if (changed) {
      for (const PlanIndex r : plan.ReadersOf(s)) Mark(inc, r);
    }
  }
  return true;
}

// How wide and slow a marked set must be for RunParallel to use threads.
constexpr std::size_t kWideMarks = 2;
constexpr double kParallelNs = 200e3;

// Runs the tracked plan's marked steps: by the push on this thread, or, for
// `scheduler` when the marks reach far and the steps are slow, by marking
// their reach kDirty and handing the plan to the scheduler.
void RunMarked(IncrementalClock& inc, GraphState& graph, PlanEntry& entry,
               std::span<Value> outputs, Scheduler* scheduler) {
  RunClock& clock = graph.clock;
  ClockState& state = StateOf(clock);
  const Plan& plan = *entry.plan;
  using Clock = std::chrono::steady_clock;
  if (scheduler != nullptr && inc.work.size() >= kWideMarks &&
      inc.ns_per_call * static_cast<double>(inc.work.size()) >= kParallelNs) {
    const std::size_t reach = Reach(inc);
    const Clock::time_point start = Clock::now();
    MarkReadersDirty(inc);
    scheduler->Execute(entry, outputs);
    const std::chrono::duration<double, std::nano> took = Clock::now() - start;
    inc.ns_per_call = took.count() / static_cast<double>(reach);
    return;
  }
  const std::int64_t floor = EvalAccess::Floor(clock);
  // While the push runs, nothing a function evaluates meanwhile counts as
  // current unless this run computed it.
  EvalAccess::Floor(clock) = clock.RunID();
  std::size_t calls = 0;
  const bool timed = scheduler != nullptr;
  const Clock::time_point start = timed ? Clock::now() : Clock::time_point();
  bool pushed = false;
  try {
    pushed = Push(inc, state, clock, timed ? &calls : nullptr);
  } catch (...) {
    // The floor stays raised: the steps past the failure are not current.
    inc.work.clear();
    throw;
  }
  if (timed && calls > 0) {
    const std::chrono::duration<double, std::nano> took = Clock::now() - start;
    inc.ns_per_call = took.count() / static_cast<double>(calls);
  }
  if (!pushed) {
    // Settled: the rest is the plan's walk, as in a raised run.
    inc.work.clear();
    RunPlan(plan, outputs);
    return;
  }
  if (state.incremental.get() == &inc) EvalAccess::Floor(clock) = floor;
  WriteRoots(plan, outputs);
}

// The reference engine: kDirty down the readers of every change (or a raised
// floor when the changes are many), then the plan's walk.
void RunReference(IncrementalClock& inc, GraphState& graph, PlanEntry& entry,
                  std::span<Value> outputs, Scheduler* scheduler) {
  RunClock& clock = graph.clock;
  const Plan& plan = *entry.plan;
  const bool same = inc.tracked.get() == &plan && !inc.overflow &&
                    !inc.untracked.load(std::memory_order_relaxed);
  const std::size_t changes =
      inc.changed_params.size() + inc.invalidated.size();
  if (same && changes * 8 <= plan.steps.size()) {
    MarkChanges(inc);
    MarkReadersDirty(inc);
    ForgetChanges(inc);
  } else if (same) {
    EvalAccess::Floor(clock) = clock.RunID();
    ForgetChanges(inc);
  } else {
    Raise(inc, clock, &entry);
  }
  inc.untracked.store(false, std::memory_order_relaxed);
  if (outputs.size() == 1 && plan.root_sources[0].IsStep()) {
    const opHandler& root = *plan.steps[plan.root_sources[0].index()].node;
    if (EvalAccess::IsCurrent(root)) {
      outputs[0] = EvalAccess::Cache(root);
      return;
    }
  }
  if (scheduler == nullptr) {
    RunPlan(plan, outputs);
  } else {
    scheduler->Execute(entry, outputs);
  }
}

}  // namespace

void SetIncremental(GraphState& graph, bool on) {
  RunClock& clock = graph.clock;
  ClockState& state = StateOf(clock);
  if (on == clock.Incremental()) return;
  if (on) {
    state.incremental = std::make_shared<IncrementalClock>();
    state.incremental->since = clock.RunID() + 1;
    EvalAccess::Floor(clock) = clock.RunID() + 1;
    return;
  }
  if (state.pushing) SettlePush(state);
  // What counts as current at this run without having been computed in it
  // stays so for a plain graph.
  Confirm(*state.incremental, clock);
  std::vector<Value> roots;
  ForgetTracked(clock, roots);
  EvalAccess::Floor(clock) = EvalAccess::kNoFloor;
  state.incremental.reset();  // the run under way may hold it still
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
  if (IncrementalPush* push = inc.under_way) {
    // Inside a function of a push: the steps still ahead read the new
    // value in this run, those passed at the next.
    const auto steps = inc.param_steps.find(name);
    bool later = false;
    if (steps != inc.param_steps.end()) {
      for (const PlanIndex s : steps->second) {
        if (s > push->position &&
            EvalAccess::Stamp(*push->plan.steps[s].node) != push->run) {
          Mark(inc, s);
        } else {
          later = true;
        }
      }
    }
    if (!later) return;
  }
  if (inc.changed_params.size() < IncrementalClock::kMaxChanges) {
    inc.changed_params.push_back(std::move(name));
  } else {
    inc.overflow = true;
  }
}

void Invalidate(GraphState& graph, const std::shared_ptr<Operation>& op) {
  if (!op || !IsNode(*op) ||
      EvalAccess::ClockOf(static_cast<const opHandler&>(*op)) != &graph.clock) {
    throw UsageError("Invalidate: " +
                     (op ? SpecName(*op) : std::string("a null operation")) +
                     " is not a node of graph " + graph.clock.GraphName());
  }
  if (!graph.clock.Incremental()) return;  // every run recomputes it anyway
  auto& node = static_cast<opHandler&>(*op);
  EvalAccess::Flags(node) |= EvalAccess::kInvalidated;
  IncrementalClock& inc = IncrementalOf(graph.clock);
  if (IncrementalPush* push = inc.under_way) {
    const auto& steps = StepsByNode(inc);
    const auto it = steps.find(&node);
    if (it != steps.end() && it->second > push->position &&
        EvalAccess::Stamp(node) != push->run) {
      Mark(inc, it->second);  // still ahead: recomputed in this run
      return;
    }
  }
  if (inc.invalidated.size() < IncrementalClock::kMaxChanges) {
    inc.invalidated.push_back(op);
  } else {
    inc.overflow = true;
  }
}

void RunIncremental(GraphState& graph, PlanEntry& entry,
                    std::span<Value> outputs, Scheduler* scheduler) {
  RunClock& clock = graph.clock;
  ClockState& state = StateOf(clock);
  // Held for the run: a function may turn incremental mode off meanwhile.
  const std::shared_ptr<IncrementalClock> held = state.incremental;
  IncrementalClock& inc = *held;
  const std::shared_ptr<const Plan> plan = entry.plan;
  struct End {
    GraphState& graph;
    IncrementalClock& inc;
    int exceptions = std::uncaught_exceptions();
    ~End() {
      if (std::uncaught_exceptions() > exceptions) {
        inc.ready = false;
        inc.untracked.store(true, std::memory_order_relaxed);
      }
    }
  } end{graph, inc};
  if (state.pushing) SettlePush(state);  // a run inside a function of a push
  if (state.incremental_reference) {
    RunReference(inc, graph, entry, outputs, scheduler);
    return;
  }
  const bool same = inc.tracked == plan && inc.ready && !inc.overflow &&
                    !inc.untracked.load(std::memory_order_relaxed) &&
                    !plan->IsStale();
  if (same && inc.valid_at == clock.RunID()) {
    // The run number did not move (a graph's Process): every step holds
    // this run's value, and the changes wait for the next run.
    WriteRoots(*plan, outputs);
    return;
  }
  if (same) {
    MarkChanges(inc);
    ForgetChanges(inc);
    RunMarked(inc, graph, entry, outputs, scheduler);
    inc.valid_at = clock.RunID();
    return;
  }
  // Nothing computed in this run yet: the walk visits every step.
  const bool fresh = EvalAccess::LastStamp(clock) != clock.RunID();
  Raise(inc, clock, &entry);
  if (outputs.size() == 1 && plan->root_sources[0].IsStep()) {
    const opHandler& root = *plan->steps[plan->root_sources[0].index()].node;
    if (EvalAccess::IsCurrent(root)) {
      outputs[0] = EvalAccess::Cache(root);
      return;
    }
  }
  if (scheduler == nullptr) {
    RunPlan(*plan, outputs);
  } else {
    scheduler->Execute(entry, outputs);
  }
  inc.ready = fresh && inc.tracked == plan && clock.RunID() >= inc.since &&
              state.incremental == held;
  inc.valid_at = clock.RunID();
}

void SettlePush(ClockState& clock) noexcept {
  if (!clock.pushing) return;
  IncrementalClock& inc = *clock.incremental;
  IncrementalPush& push = *inc.under_way;
  ConfirmPassed(push);
  push.settled = true;
  inc.under_way = nullptr;
  clock.pushing = false;
}

void BeginIncremental(GraphState& graph) {
  RunClock& clock = graph.clock;
  ClockState& state = StateOf(clock);
  if (state.pushing) SettlePush(state);
  Raise(IncrementalOf(clock), clock, nullptr);
}

void EndIncremental(GraphState& graph, bool threw) noexcept {
  ClockState& state = StateOf(graph.clock);
  if (threw && state.incremental) {
    state.incremental->untracked.store(true, std::memory_order_relaxed);
  }
}

void SetIncrementalReference(RunClock& clock, bool use) noexcept {
  StateOf(clock).incremental_reference = use;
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

IncrementalRun::IncrementalRun(GraphState& graph)
    : graph_(graph.clock.Incremental() ? &graph : nullptr) {
  if (graph_ == nullptr) return;  // every run of other graphs comes here
  exceptions_ = std::uncaught_exceptions();
  BeginIncremental(graph);
}

IncrementalRun::~IncrementalRun() {
  if (graph_ != nullptr) {
    EndIncremental(*graph_, std::uncaught_exceptions() > exceptions_);
  }
}

}  // namespace vorl::internal
