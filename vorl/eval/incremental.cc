// vorl/eval/incremental.cc - incremental runs (see vorl/eval/incremental.h).

#include "vorl/eval/incremental.h"

#include <algorithm>
#include <bit>
#include <chrono>
#include <exception>
#include <functional>
#include <utility>

#include "vorl/eval/calls.h"
#include "vorl/eval/clock_state.h"
#include "vorl/eval/compute.h"
#include "vorl/eval/errors.h"
#include "vorl/eval/eval_access.h"
#include "vorl/eval/failures.h"
#include "vorl/eval/graph_changes.h"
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
  IncrementalPush(IncrementalState& inc, const Plan& plan,
                  std::int64_t run) noexcept
      : inc(inc), plan(plan), run(run) {}

  IncrementalState& inc;
  const Plan& plan;
  const std::int64_t run;
  PlanIndex position = 0;  // the step being computed
  bool settled = false;    // the rest of the run is a raised walk
};

namespace {

IncrementalState& IncrementalOf(RunClock& clock) noexcept {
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

void Uncover(IncrementalState& inc) noexcept {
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
  inc.callees.clear();
  inc.step_of.clear();
  // Released: the plan's size is not kept.
  std::vector<std::uint64_t>().swap(inc.marks);
  std::vector<std::uint64_t>().swap(inc.computed);
  std::vector<std::uint64_t>().swap(inc.summary);
  inc.marked = 0;
  inc.deferred.clear();
  inc.param_changes.clear();
}

// Tracks `entry`'s plan from now on, keeping its roots alive.
void Track(IncrementalState& inc, const PlanEntry& entry) {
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
        inc.param_steps[*name].steps.push_back(s);
      }
    } else if (const CallDescription* call = CallOf(node)) {
      inc.call_steps.push_back(s);
      const GraphChanges* changes =
          StateOf(StateOf(*call->call->graph).clock).changes.get();
      if (std::find(inc.callees.begin(), inc.callees.end(), changes) ==
          inc.callees.end()) {
        inc.callees.push_back(changes);
      }
    }
  }
  inc.marks.assign(plan.steps.size() / 64 + 1, 0);
  inc.computed.assign(inc.marks.size(), 0);
  inc.summary.assign(inc.marks.size() / 64 + 1, 0);
  inc.marked = 0;
  inc.lowest = kNoIndex;
  plan.LinkReaders();
}

// Marks step `s` of the tracked plan, to be recomputed.
void Mark(IncrementalState& inc, PlanIndex s) noexcept {
  const PlanIndex w = s >> 6;
  std::uint64_t& word = inc.marks[w];
  const std::uint64_t bit = std::uint64_t{1} << (s & 63);
  if ((word & bit) != 0) return;
  if (word == 0) inc.summary[w >> 6] |= std::uint64_t{1} << (w & 63);
  word |= bit;
  ++inc.marked;
  inc.lowest = std::min(inc.lowest, s);
}

// Unmarks every step.
void ClearMarks(IncrementalState& inc) noexcept {
  if (inc.marked != 0) {
    std::fill(inc.marks.begin(), inc.marks.end(), 0);
    std::fill(inc.summary.begin(), inc.summary.end(), 0);
  }
  inc.marked = 0;
  inc.lowest = kNoIndex;
  inc.param_changes.clear();
}

// Returns the first word of marks at or after word `w` that holds a mark,
// or the number of words when none does.
std::size_t NextMarkedWord(const IncrementalState& inc, std::size_t w) {
  std::size_t i = w >> 6;
  if (i >= inc.summary.size()) return inc.marks.size();
  std::uint64_t bits = inc.summary[i] & (~std::uint64_t{0} << (w & 63));
  while (bits == 0) {
    if (++i == inc.summary.size()) return inc.marks.size();
    bits = inc.summary[i];
  }
  return i * 64 + static_cast<std::size_t>(std::countr_zero(bits));
}

// Returns the marked steps, in plan order, and unmarks them.
std::vector<PlanIndex> TakeMarks(IncrementalState& inc) {
  std::vector<PlanIndex> out;
  out.reserve(inc.marked);
  for (std::size_t w = 0; w < inc.marks.size() && out.size() < inc.marked;
       ++w) {
    for (std::uint64_t bits = inc.marks[w]; bits != 0; bits &= bits - 1) {
      out.push_back(static_cast<PlanIndex>(w * 64 + std::countr_zero(bits)));
    }
  }
  ClearMarks(inc);
  return out;
}

const std::unordered_map<const opHandler*, PlanIndex>& StepsByNode(
    IncrementalState& inc) {
  if (inc.step_of.empty()) {
    const auto& steps = inc.tracked->steps;
    for (PlanIndex s = 0; s < steps.size(); ++s) {
      inc.step_of.emplace(steps[s].node, s);
    }
  }
  return inc.step_of;
}

// Returns whether `node`, a step of the tracked plan, calls a registered graph
// changed since its last call (the version its call recorded), or one whose
// result is volatile (vorl/eval/graph_changes.h).
bool CalleeMoved(opHandler& node) {
  const CallDescription* call = CallOf(node);
  const Value* last = EvalAccess::LastArgs(node).get();
  if (call == nullptr || last == nullptr) return true;
  const auto* seen = last[EvalAccess::NumInputs(node)].TryGet<std::uint64_t>();
  const CalleeView callee = SeeCallee(StateOf(*call->call->graph));
  return seen == nullptr || *seen != callee.version || callee.is_volatile;
}

// Marks what changes at every run: the calls of registered graphs changed
// since and the volatile steps (parameters and invalidated nodes are marked
// when they change).
void MarkRunChanges(IncrementalState& inc) {
  for (const PlanIndex s : inc.call_steps) {
    if (CalleeMoved(*inc.tracked->steps[s].node)) Mark(inc, s);
  }
  for (const PlanIndex s : inc.volatile_steps) Mark(inc, s);
}

// Returns the sum of the versions of the graphs the tracked plan calls: it
// moves whenever one of them changed.
std::uint64_t CalleeVersions(const IncrementalState& inc) noexcept {
  std::uint64_t sum = 0;
  for (const GraphChanges* changes : inc.callees) sum += changes->Version();
  return sum;
}

// Marks the calls after step `s` whose registered graph changed since
// their last call: a change made by a function of the push reaches the
// calls it has not passed in the same run, as in a plain run.
void MarkCallsAfter(IncrementalState& inc, PlanIndex s) {
  for (const PlanIndex t : inc.call_steps) {
    if (t > s && CalleeMoved(*inc.tracked->steps[t].node)) Mark(inc, t);
  }
}

// Calls `f` on every step the marked ones reach through their readers,
// the marked ones included, once each, and unmarks them.
template <class F>
void ForEachReached(IncrementalState& inc, F&& f) {
  const Plan& plan = *inc.tracked;
  std::vector<PlanIndex> todo = TakeMarks(inc);
  std::vector<bool> seen(plan.steps.size(), false);
  while (!todo.empty()) {
    const PlanIndex t = todo.back();
    todo.pop_back();
    if (seen[t]) continue;
    seen[t] = true;
    f(t);
    for (const PlanIndex r : plan.ReadersOf(t)) {
      if (!seen[r]) todo.push_back(r);
    }
  }
}

// Marks kDirty every step the marked ones reach: the reference engine's
// push, after which a checked walk from the target finds what to recompute.
void MarkReachDirty(IncrementalState& inc) {
  const Plan& plan = *inc.tracked;
  ForEachReached(inc, [&plan](PlanIndex t) {
    EvalAccess::Flags(*plan.steps[t].node) |= EvalAccess::kDirty;
  });
}

// Confirms at the current run what counts as current without having been
// computed in it, when the tracked plan's values are those of this very
// run: a plain graph would have computed them in it. Returns whether it did
// (the changes recorded since then are still to be pushed).
bool Confirm(IncrementalState& inc, RunClock& clock) noexcept {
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
void Raise(IncrementalState& inc, RunClock& clock, PlanEntry* entry) {
  // Raised at the run the values are of (a graph's Process of another
  // target): the changes since wait for the next run.
  const bool keep = Confirm(inc, clock);
  inc.deferred.clear();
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
  ClearMarks(inc);
  // Values confirmed outside the plan tracked from now on are not reached
  // by its push, nor are the changes since: the next run raises the floor
  // again.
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

// Computes step `s` of a push by the rule of ComputeIncremental, reading
// its inputs' values where they are held. An input that this push has not
// computed holds what it held at the node's last call (every change since
// would have marked the node, or raised the floor); the others are
// compared with the arguments of that call in place, and only those that
// are not the same are copied there, which is then what the function is
// called with. For a function node computed in incremental mode before,
// that reads no leaf and calls no registered graph, on a clock without
// hooks; returns false without doing anything for any other (then
// ComputeStep does it). Sets `*changed` to whether its value changed.
bool ComputeInPlace(const Plan& plan, PlanIndex s, std::int64_t since,
                    const std::vector<std::uint64_t>& computed, bool* changed) {
  opHandler& node = *plan.steps[s].node;
  Value* last = EvalAccess::LastArgs(node).get();
  const std::uint8_t flags = EvalAccess::Flags(node);
  Value& cache = EvalAccess::MutableCache(node);
  std::int64_t& stamp = EvalAccess::Stamp(node);
  if (last == nullptr || (flags & EvalAccess::kCallKnown) == 0 ||
      (flags & (EvalAccess::kCallsGraph | EvalAccess::kVolatile |
                EvalAccess::kInvalidated)) != 0 ||
      cache.IsEmpty() || stamp < since || IsFailure(cache) ||
      OperationAccess::Kind(node) != OpKind::kFunction) {
    return false;
  }
  const std::span<const PlanSource> sources = plan.SourcesOf(s);
  const std::size_t count = sources.size();
  if (plan.has_leaves) {
    for (const PlanSource source : sources) {
      if (source.kind() == SourceKind::kLeaf) return false;
    }
  }
  RunClock& clock = *EvalAccess::ClockOf(node);
  const std::int64_t run = clock.RunID();
  const Value* inputs = EvalAccess::Inputs(node);
  bool differs = false;
  for (std::size_t k = 0; k < count; ++k) {
    const PlanSource source = sources[k];
    if (source.kind() == SourceKind::kConstant) {
      // Kept with the arguments from the first call made here on.
      if (last[k].IsEmpty()) last[k] = inputs[source.index()];
      continue;
    }
    const PlanIndex from = source.index();
    if ((computed[from >> 6] & (std::uint64_t{1} << (from & 63))) == 0) {
      continue;  // not computed: the same
    }
    const Value& value = EvalAccess::Cache(*plan.steps[from].node);
    if (!ValueAccess::SameValue(last[k], value)) {
      last[k] = value;
      differs = true;
    }
  }
  stamp = run;
  EvalAccess::NoteStamp(clock, run);
  if (!differs) {
    // No input changed: the value stays, confirmed at this run.
    EvalAccess::Flags(node) &= ~EvalAccess::kDirty;
    *changed = false;
    return true;
  }
  Value old = std::move(cache);
  cache.Clear();
  EvalAccess::Flags(node) &= ~(EvalAccess::kDirty | EvalAccess::kInvalidated);
  const std::span<Value> args(last, count);
  // A keep-going run goes on with the node holding its Failure.
  CallLocated(node, cache, args, nullptr, false,
              [&] { Invoke(node, args, nullptr, false); });
  if (ValueAccess::SameValue(old, cache)) {
    cache = std::move(old);  // early cutoff: the object held stays
    *changed = false;
  } else {
    *changed = true;
  }
  return true;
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
    if (source.kind() == SourceKind::kLeaf) {
      // A caller's own operation, evaluated at every run (its readers are
      // pushed like volatile steps).
      args[k] = plan.inputs[source.index()].op->Process();
      continue;
    }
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
bool Push(IncrementalState& inc, ClockState& state, RunClock& clock,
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
  // Unmarks the steps computed, however the push ends (a Clear meanwhile
  // released the bits).
  struct Computed {
    IncrementalState& inc;
    ~Computed() {
      for (const PlanIndex s : inc.computed_list) {
        if ((s >> 6) < inc.computed.size()) {
          inc.computed[s >> 6] &= ~(std::uint64_t{1} << (s & 63));
        }
      }
      inc.computed_list.clear();
    }
  } computed{inc};
  inc.under_way = &push;
  state.pushing = true;
  ++state.open;
  const RunHooks* hooks = EvalAccess::Hooks(clock);
  const std::stop_token* stop = hooks != nullptr ? hooks->stop : nullptr;
  // Parameter steps whose parameter was set read its entry directly, when
  // no observer or option asks for the node's call to be seen.
  std::vector<IncrementalState::ParamChange>& params = inc.param_changes;
  const bool direct = hooks == nullptr;
  if (direct && params.size() > 1) {
    std::sort(params.begin(), params.end(),
              [](const auto& a, const auto& b) { return a.step < b.step; });
  }
  std::size_t next_param = 0;
  std::uint64_t callee_versions = CalleeVersions(inc);
  // Every new mark is ahead of the step that makes it: one scan forward,
  // over the words that hold marks.
  std::size_t word = 0;
  if (inc.marked != 0) word = NextMarkedWord(inc, inc.lowest >> 6);
  while (inc.marked != 0 && word < inc.marks.size()) {
    std::uint64_t& bits = inc.marks[word];
    if (bits == 0) {
      word = NextMarkedWord(inc, word + 1);
      continue;
    }
    const auto s = static_cast<PlanIndex>(word * 64 + std::countr_zero(bits));
    bits &= bits - 1;
    if (bits == 0) {
      inc.summary[word >> 6] &= ~(std::uint64_t{1} << (word & 63));
    }
    --inc.marked;
    push.position = s;
    if (stop != nullptr && stop->stop_requested()) {
      throw Cancelled(clock.GraphName());
    }
    bool changed = false;
    try {
      const Value* entry = nullptr;
      if (direct) {
        // In step order (a change made meanwhile may come unordered: then
        // it is not found, and the step reads its parameter by name).
        while (next_param < params.size() && params[next_param].step < s) {
          ++next_param;
        }
        if (next_param < params.size() && params[next_param].step == s) {
          entry = params[next_param].entry;
        }
      }
      if (entry != nullptr) {
        changed = ComputeParameterFrom(*plan.steps[s].node, *entry);
      } else if (!direct || plan.steps[s].first_arg == kNoIndex ||
                 !ComputeInPlace(plan, s, inc.since, inc.computed, &changed)) {
        // Constants only (read in place by ComputeStep), or another kind.
        changed = ComputeStep(plan, s);
      }
    } catch (...) {
      // A plain run has computed the steps before this one: those passed
      // unchanged are confirmed at the run, the rest is not current.
      if (!push.settled) ConfirmPassed(push);
      throw;
    }
    if (calls != nullptr) ++*calls;
    if (push.settled) return false;
    if (!inc.callees.empty()) {
      const std::uint64_t versions = CalleeVersions(inc);
      if (versions != callee_versions) {
        callee_versions = versions;
        MarkCallsAfter(inc, s);
      }
    }
    inc.computed[s >> 6] |= std::uint64_t{1} << (s & 63);
    inc.computed_list.push_back(s);
    if (changed) {
      for (const PlanIndex r : plan.ReadersOf(s)) Mark(inc, r);
    }
  }
  inc.lowest = kNoIndex;
  params.clear();
  // What changed inside the push for steps it had passed: the next run's.
  for (const PlanIndex s : inc.deferred) Mark(inc, s);
  inc.deferred.clear();
  return true;
}

// How wide and slow a marked set must be for RunParallel to use threads.
constexpr std::size_t kWideMarks = 2;
constexpr double kParallelNs = 200e3;

// Runs the tracked plan's marked steps: by the push on this thread, or, for
// `scheduler` when the marks reach far and the steps are slow (or when it
// alone decides, `scheduler_decides`), by marking their reach kDirty and
// handing the plan to the scheduler.
void RunMarked(IncrementalState& inc, RunContext& run) {
  GraphState& graph = run.graph();
  PlanEntry& entry = run.entry();
  const std::span<Value> outputs = run.outputs();
  Scheduler* const scheduler = run.request().scheduler;
  const bool scheduler_decides = run.request().scheduler_decides_current;
  RunClock& clock = graph.clock;
  ClockState& state = StateOf(clock);
  const Plan& plan = *entry.plan;
  using Clock = std::chrono::steady_clock;
  if (scheduler_decides ||
      (scheduler != nullptr && inc.marked >= kWideMarks &&
       inc.ns_per_call * static_cast<double>(inc.marked) >= kParallelNs)) {
    const Clock::time_point start = Clock::now();
    std::size_t reach = 0;
    const Plan& tracked = *inc.tracked;
    ForEachReached(inc, [&tracked, &reach](PlanIndex t) {
      EvalAccess::Flags(*tracked.steps[t].node) |= EvalAccess::kDirty;
      ++reach;
    });
    scheduler->Execute(run);
    const std::chrono::duration<double, std::nano> took = Clock::now() - start;
    if (reach > 0) {
      inc.ns_per_call = took.count() / static_cast<double>(reach);
    }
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
    ClearMarks(inc);
    inc.deferred.clear();
    throw;
  }
  if (timed && calls > 0) {
    const std::chrono::duration<double, std::nano> took = Clock::now() - start;
    inc.ns_per_call = took.count() / static_cast<double>(calls);
  }
  if (!pushed) {
    // Settled: the rest is the plan's walk, as in a raised run. The marks
    // left are done by it, or are changes made meanwhile for the next run.
    // (A Clear meanwhile dropped both the marks and the deferred changes.)
    for (const PlanIndex s : inc.deferred) Mark(inc, s);
    inc.deferred.clear();
    RunPlan(plan, outputs);
    return;
  }
  if (state.incremental.get() == &inc) EvalAccess::Floor(clock) = floor;
  WriteRoots(plan, outputs);
}

// The reference engine: kDirty down the readers of every change (or a raised
// floor when the changes are many), then the plan's walk.
void RunReference(IncrementalState& inc, RunContext& run) {
  GraphState& graph = run.graph();
  PlanEntry& entry = run.entry();
  const std::span<Value> outputs = run.outputs();
  Scheduler* const scheduler = run.request().scheduler;
  RunClock& clock = graph.clock;
  const Plan& plan = *entry.plan;
  const bool same = inc.tracked.get() == &plan &&
                    !inc.untracked.load(std::memory_order_relaxed);
  if (same && inc.marked * 8 <= plan.steps.size()) {
    MarkRunChanges(inc);
    MarkReachDirty(inc);
  } else if (same) {
    EvalAccess::Floor(clock) = clock.RunID();
    ClearMarks(inc);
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
    scheduler->Execute(run);
  }
}

}  // namespace

void SetIncremental(GraphState& graph, bool on) {
  RunClock& clock = graph.clock;
  ClockState& state = StateOf(clock);
  if (on == clock.Incremental()) return;
  // The graphs calling this one call a fresh copy, in the new mode.
  graph.params_version.fetch_add(1, std::memory_order_release);
  NoteGraphChange(clock, false);
  if (on) {
    state.incremental = std::make_shared<IncrementalState>();
    state.incremental->since = clock.RunID() + 1;
    EvalAccess::Floor(clock) = clock.RunID() + 1;
    return;
  }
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
    NoteGraphChange(graph.clock, false);
    return;
  }
  IncrementalState& inc = IncrementalOf(graph.clock);
  // A parameter the tracked plan reads is found once by name here; its
  // entry in the table is kept from then on.
  const auto slot = inc.param_steps.find(name);
  Value* entry = slot != inc.param_steps.end() ? slot->second.entry : nullptr;
  if (entry == nullptr) {
    auto it = graph.params.find(name);
    if (it != graph.params.end()) {
      if (ValueAccess::SameValue(it->second, value)) return;
      it->second = std::move(value);
    } else {
      it = graph.params.emplace(std::move(name), std::move(value)).first;
    }
    entry = &it->second;
    if (slot != inc.param_steps.end()) slot->second.entry = entry;
  } else {
    if (ValueAccess::SameValue(*entry, value)) return;
    *entry = std::move(value);
  }
  NoteGraphChange(graph.clock, false);
  if (slot == inc.param_steps.end()) return;  // not read by the plan
  const IncrementalPush* push = inc.under_way;
  for (const PlanIndex s : slot->second.steps) {
    // Inside a function of a push, a step it has passed reads the new value
    // at the next run.
    if (push != nullptr &&
        (s <= push->position ||
         EvalAccess::Stamp(*push->plan.steps[s].node) == push->run)) {
      inc.deferred.push_back(s);
    } else {
      Mark(inc, s);
      inc.param_changes.push_back({s, entry});
    }
  }
}

void Invalidate(GraphState& graph, const std::shared_ptr<Operation>& op) {
  if (!op || !IsNode(*op) ||
      EvalAccess::ClockOf(static_cast<const opHandler&>(*op)) != &graph.clock) {
    ThrowNotANodeOf(op.get(), graph.clock.GraphName());
  }
  // The graphs calling this one recompute their calls, on a fresh copy.
  graph.params_version.fetch_add(1, std::memory_order_release);
  NoteGraphChange(graph.clock, false);
  if (!graph.clock.Incremental()) return;  // every run recomputes it anyway
  auto& node = static_cast<opHandler&>(*op);
  EvalAccess::Flags(node) |= EvalAccess::kInvalidated;
  IncrementalState& inc = IncrementalOf(graph.clock);
  if (!inc.tracked) return;
  const auto& steps = StepsByNode(inc);
  const auto it = steps.find(&node);
  if (it == steps.end()) return;  // recomputed wherever it is next computed
  const IncrementalPush* push = inc.under_way;
  if (push != nullptr &&
      (it->second <= push->position || EvalAccess::Stamp(node) == push->run)) {
    inc.deferred.push_back(it->second);  // passed: the next run's
  } else {
    Mark(inc, it->second);
  }
}

void RunIncremental(RunContext& run) {
  GraphState& graph = run.graph();
  PlanEntry& entry = run.entry();
  const std::span<Value> outputs = run.outputs();
  Scheduler* const scheduler = run.request().scheduler;
  const bool scheduler_decides = run.request().scheduler_decides_current;
  RunClock& clock = graph.clock;
  ClockState& state = StateOf(clock);
  // Held for the run: a function may turn incremental mode off meanwhile.
  const std::shared_ptr<IncrementalState> held = state.incremental;
  IncrementalState& inc = *held;
  const std::shared_ptr<const Plan> plan = entry.plan;
  struct End {
    GraphState& graph;
    IncrementalState& inc;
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
    RunReference(inc, run);
    return;
  }
  const bool same = inc.tracked == plan && inc.ready &&
                    !inc.untracked.load(std::memory_order_relaxed) &&
                    !plan->IsStale();
  if (same && inc.valid_at == clock.RunID() && !scheduler_decides) {
    // The run number did not move (a graph's Process): every step holds
    // this run's value, and the changes wait for the next run.
    WriteRoots(*plan, outputs);
    return;
  }
  if (same) {
    MarkRunChanges(inc);
    RunMarked(inc, run);
    inc.valid_at = clock.RunID();
    return;
  }
  // Nothing computed in this run yet: the walk visits every step.
  const bool fresh = EvalAccess::LastStamp(clock) != clock.RunID();
  Raise(inc, clock, &entry);
  if (outputs.size() == 1 && plan->root_sources[0].IsStep() &&
      !scheduler_decides) {
    const opHandler& root = *plan->steps[plan->root_sources[0].index()].node;
    if (EvalAccess::IsCurrent(root)) {
      outputs[0] = EvalAccess::Cache(root);
      return;
    }
  }
  if (scheduler == nullptr) {
    RunPlan(*plan, outputs);
  } else {
    scheduler->Execute(run);
  }
  inc.ready = fresh && inc.tracked == plan && clock.RunID() >= inc.since &&
              state.incremental == held;
  inc.valid_at = clock.RunID();
}

void SettlePush(ClockState& clock) noexcept {
  if (!clock.pushing) return;
  IncrementalState& inc = *clock.incremental;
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

bool NothingChanged(GraphState& graph, const PlanEntry& entry) noexcept {
  const ClockState& state = StateOf(graph.clock);
  if (!state.incremental || state.incremental_reference || state.pushing) {
    return false;
  }
  const IncrementalState& inc = *state.incremental;
  const Plan* plan = entry.plan.get();
  return plan != nullptr && inc.tracked.get() == plan && inc.ready &&
         inc.valid_at == graph.clock.RunID() && !plan->has_leaves &&
         inc.volatile_steps.empty() && inc.call_steps.empty() &&
         inc.marked == 0 && inc.deferred.empty() &&
         !inc.untracked.load(std::memory_order_relaxed);
}

void KeepUnchanged(GraphState& graph) noexcept {
  IncrementalOf(graph.clock).valid_at = graph.clock.RunID();
}

void CopyIncrementalStart(
    RunClock& original, RunClock& copy, std::shared_ptr<const Plan> tracked,
    std::vector<std::shared_ptr<Operation>> tracked_roots) {
  const IncrementalState& from = IncrementalOf(original);
  IncrementalState& to = IncrementalOf(copy);
  to.since = from.since;
  EvalAccess::Floor(copy) = EvalAccess::Floor(original);
  if (!tracked) {
    to.untracked.store(true, std::memory_order_relaxed);
    return;
  }
  // The same plan over the copies: the same steps at the same indices, so
  // what the original records by step holds for the copy.
  to.untracked.store(from.untracked.load(std::memory_order_relaxed),
                     std::memory_order_relaxed);
  to.ready = from.ready;
  to.valid_at = from.valid_at;
  to.tracked = std::move(tracked);
  to.tracked_roots = std::move(tracked_roots);
  to.param_steps = from.param_steps;
  // The entries are the original's table's: the copy finds its own when a
  // parameter is set, and a pending change reads its parameter by name
  // (no param_changes).
  for (auto& [name, slot] : to.param_steps) slot.entry = nullptr;
  to.volatile_steps = from.volatile_steps;
  to.call_steps = from.call_steps;
  to.marks = from.marks;
  to.summary = from.summary;
  to.marked = from.marked;
  to.lowest = from.lowest;
  to.computed.assign(to.marks.size(), 0);
  to.ns_per_call = from.ns_per_call;
  for (const PlanStep& s : to.tracked->steps) {
    EvalAccess::Flags(*s.node) |= EvalAccess::kCovered;
  }
  to.tracked->LinkReaders();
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
  // Inside a function of a push (Clear): the rest of its run is a walk of
  // the plan it holds.
  if (state.pushing) SettlePush(state);
  IncrementalState& inc = *state.incremental;
  Uncover(inc);
  for (std::shared_ptr<Operation>& root : inc.tracked_roots) {
    if (root) out.emplace_back(std::move(root));
  }
  inc.tracked_roots.clear();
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
