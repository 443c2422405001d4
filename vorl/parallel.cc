// vorl/parallel.cc - RunParallel: the nodes a run needs, computed on oneTBB's
// workers as soon as their inputs are ready.
//
// RunParallel is a scheduler of the run shell (vorl/eval/run.h): the shell
// advances the run number, picks the target and the plan from the graph's
// plan cache, and hands the plan here. The plan carries its data flow (what
// writes every argument of every step, and who reads every step), so all
// this file adds to it is what is about threads: per-run arrays on cache
// lines of their own, the pacing, and the tasks.
//
// A parallel run goes in three phases:
//  1. Finding the needed steps, on the caller's thread: FindNeeded
//     (vorl/eval/walk.h), the plan's checked walk calling nothing.
//     Whenever it cannot foresee the walk (a caller's own operation or a
//     graph without a target on the way, a stale node read again below a
//     current one, a graph whose target changed, a cycle), the run is the
//     serial walk instead, which calls, caches and reports exactly what Run
//     does. When nothing can be current (AllNeeded: one clock, no leaves,
//     no evaluation under way, nothing computed yet in this run), every
//     step is needed and FindNeeded, which would read every node while
//     the other threads wait, is skipped.
//  2. Execution (EagerRun): every needed step with no needed input is
//     ready; a step that finishes makes ready each reader whose last input
//     it was (a reader with one needed input without counting), and its
//     thread goes on with one of them itself. The others are handed to
//     tasks at once, where idle threads find them: a few one task each,
//     many as a range that the threads taking it halve, down to a grain
//     sized from the last run. A failure stops new steps from starting.
//     HalvingRun, an older runner, which handed the readers of a step with
//     many of them out unchecked, in halves, is kept as the reference the
//     tests compare EagerRun with.
//  3. The roots' values are collected.
//
// Whether a run goes parallel at all is decided per plan
// (StepSchedule::Choose): plans whose shape leaves nothing to run side by
// side (chains), and plans whose recent runs took less time than handing
// work to other threads costs (Pacer), run the serial walk on the caller's
// thread.

#include "vorl/parallel.h"

#include <oneapi/tbb/info.h>
#include <oneapi/tbb/task_arena.h>
#include <oneapi/tbb/task_group.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <exception>
#include <future>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "vorl/eval/calls.h"
#include "vorl/eval/clock_state.h"
#include "vorl/eval/compute.h"
#include "vorl/eval/eval_access.h"
#include "vorl/eval/graph_state.h"
#include "vorl/eval/hooks.h"
#include "vorl/eval/plan.h"
#include "vorl/eval/plan_cache.h"
#include "vorl/eval/plan_hold.h"
#include "vorl/eval/reference.h"
#include "vorl/eval/run.h"
#include "vorl/eval/sanitizer_order.h"
#include "vorl/eval/testing.h"
#include "vorl/eval/walk.h"
#include "vorl/internal/value_impl.h"

namespace vorl {

namespace {

using internal::Acquired;
using internal::EvalAccess;
using internal::kNoIndex;
using internal::Plan;
using internal::PlanIndex;
using internal::PlanSource;
using internal::Released;
using internal::SourceKind;
using internal::StepState;
using SteadyClock = std::chrono::steady_clock;

// A run whose functions took less than this in total stays on the caller's
// thread: waking workers and handing them nodes costs a few microseconds,
// and a run this short cannot win that back.
constexpr std::int64_t kParallelMinNs = 8000;
// A parallel run measured below this is measured again on the caller's
// thread (see Pacer): at once the first time, then ever more rarely.
constexpr std::int64_t kRecheckBelowNs = 8 * kParallelMinNs;
constexpr unsigned kMostRunsBetweenChecks = 1024;

std::int64_t NanosSince(SteadyClock::time_point start) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             SteadyClock::now() - start)
      .count();
}

// The cache line size threads are kept apart by: 64 bytes on x86-64. Not
// std::hardware_destructive_interference_size, whose every use g++ warns
// about (its value may change with -mtune).
constexpr std::size_t kLine = 64;

// An array of T whose memory starts and ends on cache lines of its own, so
// that threads writing it slow down no one reading something else next to
// it. T must fit a line a whole number of times.
template <class T>
class LineArray {
  static constexpr std::size_t kPerLine = kLine / sizeof(T);
  static_assert(kPerLine * sizeof(T) == kLine);
  struct alignas(kLine) Line {
    T items[kPerLine];
  };

 public:
  // Makes it hold `n` value-initialised elements (none at first).
  void Resize(std::size_t n) {
    lines_ = std::make_unique<Line[]>((n + kPerLine - 1) / kPerLine);
  }
  T& operator[](std::size_t i) noexcept {
    return lines_[i / kPerLine].items[i % kPerLine];
  }
  const T& operator[](std::size_t i) const noexcept {
    return lines_[i / kPerLine].items[i % kPerLine];
  }

 private:
  std::unique_ptr<Line[]> lines_;
};

// Decides whether the next run of a plan whose shape allows it is worth
// handing to other threads, from the time its functions took in the last
// two runs (the shorter, so that one run slowed down by something else
// changes nothing): the wall time of a run on the caller's thread, or the
// sum of the steps' times of a parallel run. That sum also counts what
// contention, caches cold on other cores and threads just woken add, so a
// parallel run that looked worth it by a small margin only is measured on the
// caller's thread again: the next run the first time, and then after twice as
// many parallel runs each time it is confirmed.
class Pacer {
 public:
  // Returns whether the next run goes parallel.
  bool Parallel() noexcept {
    if (work_ns_ < 0) return true;  // never measured: try it
    if (work_ns_ < kParallelMinNs) return false;
    if (!measured_in_parallel_ || work_ns_ >= kRecheckBelowNs) return true;
    return ++since_check_ < runs_between_checks_;
  }
  // Records that a run, parallel or not, did `ns` of work.
  void Record(std::int64_t ns, bool parallel) noexcept {
    work_ns_ = last_ns_ < 0 ? ns : std::min(ns, last_ns_);
    last_ns_ = ns;
    measured_in_parallel_ = parallel;
    if (parallel) return;
    since_check_ = 0;
    if (work_ns_ >= kParallelMinNs) {
      runs_between_checks_ =
          std::min(2 * runs_between_checks_, kMostRunsBetweenChecks);
    }
  }

 private:
  std::int64_t work_ns_ = -1;  // -1: never measured
  std::int64_t last_ns_ = -1;  // the last run's alone
  bool measured_in_parallel_ = false;
  unsigned since_check_ = 0;  // parallel runs since the last check
  unsigned runs_between_checks_ = 1;
};

// How a run of a plan is carried out.
enum class Mode {
  kSerial,       // the serial walk, untimed: nothing could run side by side
  kSerialTimed,  // the serial walk, timed: too little work last time
  kParallel,     // FindNeeded, then the steps on oneTBB's workers
};

// What RunParallel keeps beside one plan (vorl/eval/plan_cache.h): the
// pacing of its runs and the per-run state its parallel runs reuse, so that
// a run allocates nothing once the plan exists. Used by one run at a time.
class StepSchedule final : public internal::PlanExtension {
 public:
  explicit StepSchedule(const Plan& plan);

  // Chooses how the next run goes, given the most threads it may use;
  // `always_parallel` (tests) goes parallel whenever more than one thread
  // may be used.
  Mode Choose(int max_threads, bool always_parallel) noexcept {
    if (always_parallel) {
      return max_threads == 1 ? Mode::kSerial : Mode::kParallel;
    }
    const bool measured = max_threads != 1 && wide_;
    if (measured && pacer_.Parallel()) return Mode::kParallel;
    return measured ? Mode::kSerialTimed : Mode::kSerial;
  }
  // Records that a run on the caller's thread took `ns`.
  void RecordSerialTime(std::int64_t ns) noexcept { pacer_.Record(ns, false); }

  // Runs phases 1 to 3 (see the top of the file) of `plan`, the plan this
  // schedule was made for; phase 2 with `runner` in `arena` (nullptr: the
  // current arena) when `mode` is kParallel, else on the caller's thread.
  // The run number must have been advanced. Writes root k's value to
  // outputs[k].
  void Run(const Plan& plan, std::span<Value> outputs, Mode mode,
           const internal::ParallelTuning& tuning, tbb::task_arena* arena);

 private:
  friend class HalvingRun;
  friend class EagerRun;

  const Value& Arg(const Plan& plan, const PlanSource& src,
                   const opHandler* reader, Value& scratch);
  // Computes step `s`, whose sources are `sources`.
  void Compute(const Plan& plan, PlanIndex s,
               std::span<const PlanSource> sources);
  // Sets the needed inputs of every needed step and the steps ready from
  // the start, as the reference runner does: by looking at every source of
  // every needed step.
  void CountInputs(const Plan& plan);
  // The same for the eager runner: when every step is needed
  // (`all_needed`), from what the schedule knows of the plan.
  void CountInputsEager(const Plan& plan, bool all_needed);
  // Returns where the eager runner writes the readers of step `s` that it
  // made ready: a range of its own, as long as s's readers.
  std::uint32_t* ReadyReadersOf(const Plan& plan, PlanIndex s) noexcept {
    return ready_readers_.data() +
           (plan.ReadersOf(s).data() - plan.ReadersOf(0).data());
  }

  bool wide_ = false;  // some steps could run side by side
  Pacer pacer_;

  // Per-run state, indexed like the steps. The arrays the steps write sit
  // on lines of their own: `state_` and `waits_` are only read while steps
  // run, `pending_` is written by the steps' inputs, `empty_` and `took_` by
  // the steps.
  std::vector<StepState> state_;
  LineArray<std::uint32_t> waits_;  // needed inputs, one per use
  LineArray<std::atomic<std::uint32_t>> pending_;
  LineArray<bool> empty_;  // the step computed an empty value
  // What each step's parallel computation took, in nanoseconds (at most
  // what 32 bits hold).
  LineArray<std::uint32_t> took_;
  // Arguments of steps with more than kStackArgs inputs, one range each
  // (`wide_slot_`, kNoIndex for the others), kept empty between calls.
  static constexpr std::size_t kStackArgs = 8;
  std::unique_ptr<Value[]> slots_;
  std::vector<PlanIndex> wide_slot_;
  std::vector<PlanIndex> needed_;  // in post-order
  std::vector<PlanIndex> ready_;   // needed, with no needed input
  std::mutex again_;  // one recomputation of a stale node at a time

  // What the eager runner knows of the plan once and for all. The sources
  // of every step (Plan::SourcesOf, without reading the node).
  std::vector<std::span<const PlanSource>> sources_;
  // Every step's inputs computed by steps, one per use: its needed inputs
  // when every step is needed.
  LineArray<std::uint32_t> step_inputs_;
  std::vector<PlanIndex> starts_;   // steps with no such input
  std::vector<PlanIndex> counted_;  // steps with two or more
  // The needed inputs of this run: `waits_`, or `step_inputs_` when every
  // step is needed.
  const LineArray<std::uint32_t>* run_waits_ = &waits_;
  // Room for the ready readers of every step, one range per step.
  std::vector<PlanIndex> ready_readers_;
  // What one step of the last eager run took on average, in nanoseconds
  // (0: not measured yet).
  std::int64_t step_ns_ = 0;
  // What the eager runner keeps per thread slot of the arena, each slot on
  // a line of its own: the time its steps took, the steps it computed and
  // has not yet added to the run's count, and the step another thread
  // hands it while it waits for one (see EagerRun::AwaitStep).
  struct alignas(kLine) ThreadSlot {
    std::atomic<std::int64_t> busy_ns = 0;
    // Atomic, as is the rest: a thread outside the slots counted, or one
    // that finds its index taken, shares a slot.
    std::atomic<std::uint32_t> uncounted = 0;
    std::atomic<std::uint32_t> offer = kNoIndex;
  };
  std::unique_ptr<ThreadSlot[]> slots_of_threads_;
  std::size_t num_thread_slots_ = 0;
};

StepSchedule::StepSchedule(const Plan& plan) {
  plan.LinkReaders();
  const std::size_t n = plan.steps.size();
  state_.resize(n);
  waits_.Resize(n);
  pending_.Resize(n);
  empty_.Resize(n);
  took_.Resize(n);
  wide_slot_.assign(n, kNoIndex);
  PlanIndex slots = 0;
  for (std::size_t s = 0; s < n; ++s) {
    const std::size_t inputs = EvalAccess::NumInputs(*plan.steps[s].node);
    if (inputs > kStackArgs) {
      wide_slot_[s] = slots;
      slots += static_cast<PlanIndex>(inputs);
    }
  }
  slots_ = std::make_unique<Value[]>(slots);
  needed_.reserve(n);
  ready_.reserve(n);
  if (n > 0) {
    const std::span<const PlanIndex> last = plan.ReadersOf(n - 1);
    ready_readers_.resize(static_cast<std::size_t>(last.data() + last.size() -
                                                   plan.ReadersOf(0).data()));
  }
  sources_.reserve(n);
  step_inputs_.Resize(n);
  for (PlanIndex s = 0; s < n; ++s) {
    sources_.push_back(plan.SourcesOf(s));
    std::uint32_t inputs = 0;
    for (const PlanSource& src : sources_.back()) inputs += src.IsStep();
    step_inputs_[s] = inputs;
    if (inputs == 0) starts_.push_back(s);
    if (inputs >= 2) counted_.push_back(s);
  }
  // The longest path through the data flow (steps come after their
  // sources, so one pass finds it). Worth running side by side when, on
  // average, at least one and a half steps could run at once along it.
  std::vector<PlanIndex> path(n, 1);
  PlanIndex longest = 0;
  for (PlanIndex s = 0; s < n; ++s) {
    for (const PlanSource& src : plan.SourcesOf(s)) {
      if (src.IsStep()) path[s] = std::max(path[s], path[src.index()] + 1);
    }
    longest = std::max(longest, path[s]);
  }
  wide_ = n >= 2 && 2 * n >= 3 * static_cast<std::size_t>(longest);
}

const Value& StepSchedule::Arg(const Plan& plan, const PlanSource& src,
                               const opHandler* reader, Value& scratch) {
  static const Value kEmpty;
  switch (src.kind()) {
    case SourceKind::kConstant:
      return EvalAccess::Inputs(*reader)[src.index()];
    case SourceKind::kLeaf:  // never needed: FindNeeded gives up on leaves
    case SourceKind::kNothing:
      return kEmpty;
    case SourceKind::kStep:
    case SourceKind::kCheck:
      break;
  }
  opHandler& node = *plan.steps[src.index()].node;
  const StepState state = state_[src.index()];
  if (state == StepState::kCurrent ||
      (state == StepState::kNeeded && !empty_[src.index()])) {
    return EvalAccess::Cache(node);
  }
  // The step's first reach takes what it computed, an empty value.
  if (src.kind() == SourceKind::kStep) return kEmpty;
  // Read again and not current (an empty value never is): the serial walk
  // evaluates it there with the reference evaluator, and so does this one,
  // under a lock, as other readers may be doing the same now.
  std::lock_guard<std::mutex> lock(again_);
  if (EvalAccess::IsCurrent(node)) {
    scratch = EvalAccess::Cache(node);
  } else {
    scratch = internal::EvaluateReference(node);
  }
  return scratch;
}

void StepSchedule::Compute(const Plan& plan, PlanIndex s,
                           std::span<const PlanSource> sources) {
  opHandler& node = *plan.steps[s].node;
  // Up to kStackArgs arguments go in a block on this thread's stack;
  // wider steps use their own range of slots_. Both stay off the cache
  // lines other threads write. Compute empties them once the function
  // returned; a throw leaves that to `empty`.
  Value local[kStackArgs];
  Value* slots = sources.size() <= kStackArgs ? local : &slots_[wide_slot_[s]];
  struct Empty {
    Value* slots;
    std::size_t n;
    ~Empty() {
      for (std::size_t i = 0; i < n; ++i) slots[i].Clear();
    }
  } empty{slots, sources.size()};
  for (std::size_t i = 0; i < sources.size(); ++i) {
    Value scratch;
    const Value& arg = Arg(plan, sources[i], &node, scratch);
    if (&arg == &scratch) {
      slots[i] = std::move(scratch);
    } else {
      internal::ValueAccess::CopyIntoEmpty(slots[i], arg);
    }
  }
  const internal::WorkerScope worker(static_cast<std::size_t>(
      std::max(0, tbb::this_task_arena::current_thread_index())));
  internal::Compute(node, {slots, sources.size()});
  // Written only when it changes: the line holds the flags of steps other
  // threads compute.
  const bool is_empty = EvalAccess::Cache(node).IsEmpty();
  if (empty_[s] != is_empty) empty_[s] = is_empty;
}

void StepSchedule::CountInputs(const Plan& plan) {
  // Each needed step waits for its needed inputs, one count per use. The
  // release stores publish everything above to the steps' tasks.
  for (const PlanIndex s : needed_) {
    std::uint32_t waits = 0;
    for (const PlanSource& src : plan.SourcesOf(s)) {
      if (src.IsStep() && state_[src.index()] == StepState::kNeeded) {
        ++waits;
      }
    }
    waits_[s] = waits;
    pending_[s].store(waits, std::memory_order_release);
    if (waits == 0) ready_.push_back(s);
  }
  run_waits_ = &waits_;
}

void StepSchedule::CountInputsEager(const Plan& plan, bool all_needed) {
  if (!all_needed) {
    CountInputs(plan);
    return;
  }
  // Every step is needed (the usual run, where nothing was current): the
  // counts are those the schedule found in the plan, and only the steps
  // that count their inputs start from them again.
  for (const PlanIndex s : counted_) {
    pending_[s].store(step_inputs_[s], std::memory_order_release);
  }
  ready_ = starts_;
  run_waits_ = &step_inputs_;
}

// A task handed to oneTBB by a run of steps (HalvingRun, EagerRun): steps to
// offer (see their Offer), or one step. oneTBB copies it into a task of its
// own on the thread that hands it out and calls it on the thread that takes
// it, and it recycles the memory of tasks that ran. Under ThreadSanitizer
// the copy publishes itself and the call receives it, and the call hands
// the memory back when it is done with it: the installed oneTBB is not
// built for ThreadSanitizer, which cannot see its hand-overs otherwise.
template <class StepRun>
class StepTask {
 public:
  // `from` is the thread slot that hands it out, for runs that count what
  // each thread has on offer (kNoIndex: none).
  StepTask(StepRun& run, std::uint32_t step, std::uint32_t from = kNoIndex)
      : run_(&run), step_(step), from_(from) {}
  StepTask(StepRun& run, const std::uint32_t* first, const std::uint32_t* last,
           std::uint32_t from = kNoIndex)
      : run_(&run), from_(from), first_(first), last_(last) {}
  StepTask(const StepTask& other) : StepTask(Reuse(this), other) {}
  StepTask& operator=(const StepTask&) = delete;

  void operator()() const {
    Receive(this);
    StepRun& run = *run_;
    const std::uint32_t step = step_;
    const std::uint32_t from = from_;
    const std::uint32_t* first = first_;
    const std::uint32_t* last = last_;
    Publish(this);  // the memory may go to another task now
    if (from != kNoIndex) run.Taken(from);
    // The worker computes for the run's caller, and with its graph calls.
    const internal::CallsOnBehalf calls(run.calls_);
    run.Chain(first == nullptr ? step : run.Offer(first, last));
  }

 private:
  struct Reused {};
  // Copies `other` into memory oneTBB reused.
  StepTask(Reused, const StepTask& other)
      : run_(other.run_),
        step_(other.step_),
        from_(other.from_),
        first_(other.first_),
        last_(other.last_) {
    Publish(this);
  }
  static Reused Reuse(const void* memory) noexcept {
    Receive(memory);
    return {};
  }
  static void Publish(const void* memory) noexcept { Released(memory); }
  static void Receive(const void* memory) noexcept { Acquired(memory); }

  StepRun* run_;
  std::uint32_t step_ = kNoIndex;
  std::uint32_t from_ = kNoIndex;
  const std::uint32_t* first_ = nullptr;
  const std::uint32_t* last_ = nullptr;
};

// What both runs of steps share: the first failure, which stops new steps
// from starting, and the task group.
class StepRunBase {
 protected:
  StepRunBase(StepSchedule& schedule, const Plan& plan)
      : schedule_(schedule),
        plan_(plan),
        calls_(internal::CallsOfThisThread()) {}

  // Runs `start` on the caller's thread in `arena` (nullptr: the current
  // one), isolated, then waits for every task; rethrows the first exception
  // a step threw.
  template <class Start>
  void RunAll(tbb::task_arena* arena, Start start) {
    auto body = [this, &start] {
      // Isolated: while it waits, this thread takes no task of an enclosing
      // run, which might be waiting for a lock this thread holds.
      tbb::this_task_arena::isolate([this, &start] {
        start();
        group_.wait();
      });
    };
    if (arena != nullptr) {
      arena->execute(body);
    } else {
      body();
    }
    // oneTBB's wait orders every task before this; ThreadSanitizer is told.
    Acquired(&group_);
    if (failed_.load(std::memory_order_acquire)) {
      std::rethrow_exception(error_);
    }
  }

  // Records the first failure; the others are dropped.
  void Fail(std::exception_ptr e) noexcept {
    if (!error_claimed_.exchange(true, std::memory_order_acq_rel)) {
      error_ = std::move(e);
      failed_.store(true, std::memory_order_release);
    }
  }
  bool Failed() const noexcept {
    return failed_.load(std::memory_order_relaxed);
  }

  // Tells ThreadSanitizer, as a task ends, that what it did comes before
  // the end of the wait.
  struct Done {
    StepRunBase& run;
    ~Done() { Released(&run.group_); }
  };

  // A step with this many readers offers them through Offer.
  static constexpr std::uint32_t kOfferFrom = 4;

  // What every step reads is kept off the lines that oneTBB's bookkeeping
  // in group_ writes.
  StepSchedule& schedule_;
  const Plan& plan_;

 public:
  // The graph calls under way on the caller's thread, which waits for the
  // run, and their scheduler: the workers go on with them
  // (internal::CallsOnBehalf).
  const internal::CallContext calls_;

 protected:
  alignas(kLine) std::atomic<bool> failed_ = false;  // no new step starts
  std::atomic<bool> error_claimed_ = false;          // error_ is written
  std::exception_ptr error_;                         // the first failure
  alignas(kLine) tbb::task_group group_;
};

// One run of a plan's needed steps on oneTBB's workers (phase 2), as an
// older RunParallel did: the reference EagerRun is tested against. Every
// step is timed on its own.
class HalvingRun final : StepRunBase {
  using Task = StepTask<HalvingRun>;
  friend Task;

 public:
  HalvingRun(StepSchedule& schedule, const Plan& plan)
      : StepRunBase(schedule, plan) {}

  // Counts nothing: its tasks are handed out from no slot.
  static void Taken(std::uint32_t) noexcept {}

  // Runs every needed step, the caller's thread taking part, and returns the
  // total time the steps took. Rethrows the first exception a step threw.
  std::int64_t Run(tbb::task_arena* arena) {
    RunAll(arena, [this] {
      const std::vector<PlanIndex>& ready = schedule_.ready_;
      Chain(Offer(ready.data(), ready.data() + ready.size()));
    });
    std::int64_t busy = 0;
    for (const PlanIndex s : schedule_.needed_) busy += schedule_.took_[s];
    return busy;
  }

 private:
  // Returns whether step `c`, an input of which just finished (or none, for
  // the steps ready from the start), may start now: its last needed input
  // starts it, and a step with one needed input needs no count for that.
  bool Ready(std::uint32_t c) noexcept {
    if (schedule_.state_[c] != StepState::kNeeded) return false;
    return schedule_.waits_[c] <= 1 ||
           schedule_.pending_[c].fetch_sub(1, std::memory_order_acq_rel) == 1;
  }

  // Offers the steps in [first, last): halves of the range go to other
  // tasks (so that many steps are handed out in logarithmic depth, by many
  // threads), and the first step is returned when it may start, for this
  // thread to go on with; else kNoIndex.
  std::uint32_t Offer(const std::uint32_t* first, const std::uint32_t* last) {
    while (last - first > 1) {
      const std::uint32_t* mid = first + (last - first) / 2;
      group_.run(Task(*this, mid, last));
      last = mid;
    }
    return first != last && Ready(*first) ? *first : kNoIndex;
  }

  // Computes step `s` (kNoIndex: nothing), then, as long as one of the readers
  // it made ready can follow on this thread, that one; the others go to new
  // tasks, through Offer when there are many.
  void Chain(std::uint32_t s) {
    const Done done{*this};
    SteadyClock::time_point start = SteadyClock::now();
    while (s != kNoIndex) {
      if (Failed()) break;
      try {
        schedule_.Compute(plan_, s, plan_.SourcesOf(s));
      } catch (...) {
        Fail(std::current_exception());
        break;
      }
      const SteadyClock::time_point now = SteadyClock::now();
      // Each step notes its own time: no line that all of them write.
      schedule_.took_[s] = static_cast<std::uint32_t>(std::min<std::int64_t>(
          std::chrono::duration_cast<std::chrono::nanoseconds>(now - start)
              .count(),
          std::numeric_limits<std::uint32_t>::max()));
      start = now;
      const std::span<const PlanIndex> readers = plan_.ReadersOf(s);
      if (readers.size() >= kOfferFrom) {
        s = Offer(readers.data(), readers.data() + readers.size());
        continue;
      }
      std::uint32_t next = kNoIndex;
      for (std::size_t i = 0; i < readers.size(); ++i) {
        if (!Ready(readers[i])) continue;
        if (next == kNoIndex) {
          next = readers[i];
        } else {
          group_.run(Task(*this, readers[i]));
        }
      }
      s = next;
    }
  }
};

// One run of a plan's needed steps on oneTBB's workers (phase 2), the way
// RunParallel hands them out. A step that finishes looks at every reader at
// once: the readers it made ready (their last needed input; a reader with
// one needed input without counting) become tasks at once, where any idle
// thread can take them, but for one, which its thread computes next, in
// place, so that a lane of steps stays on one core and costs no hand-off.
// Many ready steps at once (the steps ready from the start, the readers of
// a wide step) go out as ranges halved by the threads that take them, down
// to a grain sized from the steps' times in the last run, so that steps of
// little work go out a few at a time. What a thread does between two
// hand-overs is timed as a whole, into a counter of its own, and the steps
// read their sources and their counts from the schedule's copies, never
// from the nodes.
class EagerRun final : StepRunBase {
  using Task = StepTask<EagerRun>;
  friend Task;

 public:
  // A run of the `num_needed` steps `schedule` found needed in `plan`, with
  // the waits and counts `tuning` asks for.
  EagerRun(StepSchedule& schedule, const Plan& plan, std::size_t num_needed,
           const internal::ParallelTuning& tuning)
      : StepRunBase(schedule, plan),
        waits_(*schedule.run_waits_),
        num_needed_(num_needed),
        await_tuned_ns_(tuning.await_ns),
        counts_(tuning.counts) {}

  // A counted task handed to oneTBB (Queue) starts: one fewer waits there.
  void Taken(std::uint32_t) noexcept {
    queued_.fetch_sub(1, std::memory_order_relaxed);
  }

  // Runs every needed step, the caller's thread taking part, and returns the
  // total time the steps took. Rethrows the first exception a step threw.
  std::int64_t Run(tbb::task_arena* arena) {
    RunAll(arena, [this] {
      PrepareSlots();
      const std::vector<PlanIndex>& ready = schedule_.ready_;
      const Timed timed(*this);
      RunRange(ready.data(), ready.data() + ready.size());
    });
    std::int64_t busy = 0;
    for (std::size_t i = 0; i < schedule_.num_thread_slots_; ++i) {
      busy += schedule_.slots_of_threads_[i].busy_ns.load(
          std::memory_order_relaxed);
    }
    return busy;
  }

 private:
  // A range of ready steps is handed out in steps of about this much work
  // (as the last run measured it), at least one step at a time.
  static constexpr std::int64_t kGrainNs = 2000;
  // Up to this many ready readers of a step go out one task each; more go
  // out as a range.
  static constexpr std::size_t kOneByOne = 4;

  // Times what the thread does from here to the end of the scope into its
  // slot's counter: one pair of clock reads per hand-over, not per step.
  class Timed {
   public:
    explicit Timed(EagerRun& run) : run_(run), start_(SteadyClock::now()) {}
    ~Timed() {
      run_.SlotState().busy_ns.fetch_add(NanosSince(start_),
                                         std::memory_order_relaxed);
    }
    Timed(const Timed&) = delete;
    Timed& operator=(const Timed&) = delete;

   private:
    EagerRun& run_;
    SteadyClock::time_point start_;
  };

  // Clears a slot for every thread slot of the current arena (made more
  // first when there are more slots than before) and sizes the grain.
  void PrepareSlots() {
    const auto slots =
        static_cast<std::size_t>(tbb::this_task_arena::max_concurrency());
    if (slots > schedule_.num_thread_slots_) {
      schedule_.slots_of_threads_ =
          std::make_unique<StepSchedule::ThreadSlot[]>(slots);
      schedule_.num_thread_slots_ = slots;
    }
    for (std::size_t i = 0; i < schedule_.num_thread_slots_; ++i) {
      StepSchedule::ThreadSlot& slot = schedule_.slots_of_threads_[i];
      slot.busy_ns.store(0, std::memory_order_relaxed);
      slot.uncounted.store(0, std::memory_order_relaxed);
      slot.offer.store(kNoIndex, std::memory_order_relaxed);
    }
    // Unmeasured, one step at a time; never so coarse that the steps ready
    // from the start make fewer than two ranges a thread.
    const std::int64_t step_ns = schedule_.step_ns_;
    const std::size_t by_time =
        step_ns <= 0 ? 1
                     : static_cast<std::size_t>(
                           kGrainNs / std::max<std::int64_t>(step_ns, 1));
    const std::size_t by_balance = schedule_.ready_.size() / (2 * slots);
    grain_ = std::max<std::size_t>(1, std::min(by_time, by_balance));
    // Waiting for a handed step is for the tests' tuning only: it keeps
    // coupled rows of small steps a quarter faster, but costs pipelines
    // whose threads had ranges to take 10 to 30 %, and the runner cannot yet
    // tell the two apart before the run.
    await_ns_ = std::max<std::int64_t>(await_tuned_ns_, 0);
  }

  // Returns this thread's own slot, or nullptr for a thread outside the
  // slots counted.
  StepSchedule::ThreadSlot* OwnSlot() const noexcept {
    const int index = tbb::this_task_arena::current_thread_index();
    return index >= 0 &&
                   static_cast<std::size_t>(index) < schedule_.num_thread_slots_
               ? &schedule_.slots_of_threads_[static_cast<std::size_t>(index)]
               : nullptr;
  }

  // Returns this thread's slot of counters.
  StepSchedule::ThreadSlot& SlotState() const noexcept {
    const int index = tbb::this_task_arena::current_thread_index();
    // A thread outside the slots counted (none, as a rule) shares the first.
    return schedule_
        .slots_of_threads_[index >= 0 && static_cast<std::size_t>(index) <
                                             schedule_.num_thread_slots_
                               ? static_cast<std::size_t>(index)
                               : 0];
  }

  // As HalvingRun::Ready, with the counts of this run, returning how many
  // needed inputs step `c` still waits for once the one that just finished
  // is counted: 0 when it may start now, kNoIndex when it is not needed.
  std::uint32_t Left(std::uint32_t c) noexcept {
    if (schedule_.state_[c] != StepState::kNeeded) return kNoIndex;
    if (waits_[c] <= 1) return 0;
    return schedule_.pending_[c].fetch_sub(1, std::memory_order_acq_rel) - 1;
  }

  // What a task does: run the range of ready steps it was handed, or the
  // one step, timed.
  std::uint32_t Offer(const std::uint32_t* first, const std::uint32_t* last) {
    const Timed timed(*this);
    RunRange(first, last);
    return kNoIndex;
  }
  void Chain(std::uint32_t s) {
    const Done done{*this};
    if (s == kNoIndex) return;
    const Timed timed(*this);
    RunChain(s);
  }

  // Runs the ready steps in [first, last): halves go to other tasks down to
  // the grain; of the steps left, each but the last is computed and hands
  // out every reader it made ready, and the last is followed by its chain.
  // A thread that handed out a range does not wait in the same task (see
  // RunChain).
  void RunRange(const std::uint32_t* first, const std::uint32_t* last) {
    const Done done{*this};
    bool ranged = false;
    while (static_cast<std::size_t>(last - first) > grain_) {
      const std::uint32_t* mid = first + (last - first) / 2;
      Queue(mid, last);
      ranged = true;
      last = mid;
    }
    for (; first != last && !Failed(); ++first) {
      if (first + 1 == last) {
        RunChain(*first, !ranged);
      } else if (ComputeStep(*first)) {
        ranged = HandOutReaders(*first, false).ranged || ranged;
      }
    }
    CountComputed();
  }

  // Computes step `s`, then, as long as it made a reader ready, the first of
  // them, the others handed out. When it made none ready but one waits for
  // no more than kSoonLeft other inputs (which other threads are computing,
  // and whose threads will have steps to hand out), the thread waits a
  // moment for a step one of them hands it (AwaitStep); a reader waiting
  // for many more (the join of a fan-out) is left to the thread of its
  // last input, and a step without readers ends the chain.
  // Ranges handed to oneTBB are not counted as queued (see Queue), so a
  // thread that handed one out (or whose caller did, `may_wait` false)
  // waits no more in this task: it goes back to oneTBB, where the range is,
  // instead of all threads waiting while it is queued. The steps computed
  // are counted for the run as the chain ends.
  void RunChain(std::uint32_t s, bool may_wait = true) {
    while (s != kNoIndex && !Failed()) {
      if (!ComputeStep(s)) break;
      const HandOut out = HandOutReaders(s, true);
      may_wait = may_wait && !out.ranged;
      s = out.next != kNoIndex || !out.soon || !may_wait ? out.next
                                                         : AwaitStep();
    }
    CountComputed();
  }

  // Adds the steps this thread computed since it last did to the run's
  // count, which only waiting threads read (no count when none may wait).
  void CountComputed() noexcept {
    if (await_ns_ <= 0) return;
    StepSchedule::ThreadSlot* const slot = OwnSlot();
    if (slot == nullptr) return;
    const std::uint32_t n =
        slot->uncounted.exchange(0, std::memory_order_relaxed);
    if (n != 0) done_.fetch_add(n, std::memory_order_relaxed);
  }

  // Hands a task of step `s` to oneTBB, counted until it starts (a thread
  // about to wait for a handed step takes such a task instead).
  void Queue(std::uint32_t s) {
    queued_.fetch_add(1, std::memory_order_relaxed);
    group_.run(Task(*this, s, 0));
  }
  // Hands a task of the steps in [first, last) to oneTBB, uncounted: the
  // steps ready from the start, and a wide step's many ready readers, go
  // out as ranges, many at once, where one shared count would cost each
  // range a line the others write.
  void Queue(const std::uint32_t* first, const std::uint32_t* last) {
    group_.run(Task(*this, first, last));
  }

  // Hands ready step `s` to a thread waiting in AwaitStep, if there is one;
  // returns whether one took it.
  bool GiveToWaiting(std::uint32_t s) noexcept {
    if (waiting_.load(std::memory_order_acquire) == 0) return false;
    for (std::size_t i = 0; i < schedule_.num_thread_slots_; ++i) {
      std::uint32_t expected = kWaiting;
      if (schedule_.slots_of_threads_[i].offer.compare_exchange_strong(
              expected, s, std::memory_order_acq_rel,
              std::memory_order_relaxed)) {
        if (counts_ != nullptr) ++counts_->handed;
        return true;
      }
    }
    return false;
  }

  // Waits, for up to await_ns_, for another thread to hand this one a
  // ready step (GiveToWaiting), and returns it; kNoIndex when none came,
  // when every step is computed, when a step failed, or when tasks wait in
  // oneTBB's queues, which this thread had better take instead. A handed
  // step costs one line each way, where a task costs a spawn and a steal
  // by a thread that may be looking elsewhere; the wait is not counted as
  // the steps' time.
  std::uint32_t AwaitStep() {
    if (await_ns_ <= 0) return kNoIndex;
    StepSchedule::ThreadSlot* const slot = OwnSlot();
    if (slot == nullptr) return kNoIndex;
    CountComputed();
    if (Finished() || queued_.load(std::memory_order_relaxed) != 0) {
      return kNoIndex;
    }
    // The slot is claimed for the wait: a thread sharing it (see
    // ThreadSlot) that waits already keeps it, and this one does not wait.
    std::uint32_t idle = kNoIndex;
    if (!slot->offer.compare_exchange_strong(idle, kWaiting,
                                             std::memory_order_seq_cst)) {
      return kNoIndex;
    }
    if (counts_ != nullptr) ++counts_->waits;
    const SteadyClock::time_point start = SteadyClock::now();
    waiting_.fetch_add(1, std::memory_order_acq_rel);
    std::uint32_t got = kNoIndex;
    for (unsigned spins = 1;; ++spins) {
      got = slot->offer.load(std::memory_order_acquire);
      if (got != kWaiting) break;
      const bool to_limit = spins % 16 == 0 && NanosSince(start) >= await_ns_;
      if (to_limit || Finished() || Failed()) {
        got = kWaiting;
        if (slot->offer.compare_exchange_strong(got, kNoIndex,
                                                std::memory_order_acq_rel)) {
          got = kNoIndex;
          if (to_limit && counts_ != nullptr) ++counts_->waits_to_limit;
        }
        break;
      }
      Pause();
    }
    slot->offer.store(kNoIndex, std::memory_order_relaxed);
    waiting_.fetch_sub(1, std::memory_order_acq_rel);
    slot->busy_ns.fetch_sub(NanosSince(start), std::memory_order_relaxed);
    return got;
  }

  // Returns whether every needed step has been counted as computed.
  bool Finished() const noexcept {
    return done_.load(std::memory_order_relaxed) == num_needed_;
  }

  // Tells the core a thread spins.
  static void Pause() noexcept {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#elif defined(__aarch64__)
    asm volatile("yield");
#endif
  }

  // Computes step `s`; returns false (the failure recorded) if it threw.
  bool ComputeStep(std::uint32_t s) {
    try {
      schedule_.Compute(plan_, s, schedule_.sources_[s]);
      if (await_ns_ <= 0) return true;  // counted only for waiting threads
      if (StepSchedule::ThreadSlot* const slot = OwnSlot()) {
        slot->uncounted.fetch_add(1, std::memory_order_relaxed);
      }
      return true;
    } catch (...) {
      Fail(std::current_exception());
      return false;
    }
  }

  // What HandOutReaders did: the reader kept (kNoIndex: none), whether a
  // reader not made ready waits for at most kSoonLeft more inputs, and
  // whether the ready readers went out as a range.
  struct HandOut {
    std::uint32_t next = kNoIndex;
    bool soon = false;
    bool ranged = false;
  };

  // Hands out every reader of step `s`, just computed, that it made ready,
  // but for one when `keep_one`, which it keeps. Every count is taken
  // first, the ready readers written to s's range of the schedule's list;
  // a few go out one task each (to a waiting thread when there is one),
  // more as one range.
  HandOut HandOutReaders(std::uint32_t s, bool keep_one) {
    HandOut done;
    const std::span<const PlanIndex> readers = plan_.ReadersOf(s);
    if (readers.empty()) return done;
    std::uint32_t* const out = schedule_.ReadyReadersOf(plan_, s);
    std::uint32_t* end = out;
    for (const PlanIndex r : readers) {
      const std::uint32_t left = Left(r);
      if (left == 0) {
        *end++ = r;
      } else {
        done.soon = done.soon || left <= kSoonLeft;
      }
    }
    done.next = keep_one && end != out ? *--end : kNoIndex;
    if (static_cast<std::size_t>(end - out) <= kOneByOne) {
      for (const std::uint32_t* r = out; r != end; ++r) {
        if (!GiveToWaiting(*r)) Queue(*r);
      }
    } else {
      Queue(out, end);
      done.ranged = true;
    }
    return done;
  }

  // What a slot's offer holds while its thread waits (else kNoIndex, or a
  // step handed to it).
  static constexpr std::uint32_t kWaiting = kNoIndex - 1;
  // A thread whose chain ended waits for a handed step for twice the time
  // of a step of the last run, within these bounds.
  // A chain that ends with a reader waiting for this many more inputs or
  // fewer waits for a handed step.
  static constexpr std::uint32_t kSoonLeft = 2;

  const LineArray<std::uint32_t>& waits_;
  const std::size_t num_needed_;
  std::size_t grain_ = 1;
  std::int64_t await_ns_ = 0;
  const std::int64_t await_tuned_ns_;          // 0: the runner's own
  internal::ParallelRunCounts* const counts_;  // nullptr: none
  // Written by threads as they hand out single steps, take them and wait,
  // not per step: the single steps handed to oneTBB that have not started,
  // the steps counted as computed, the threads waiting in AwaitStep.
  alignas(kLine) std::atomic<std::size_t> queued_ = 0;
  alignas(kLine) std::atomic<std::size_t> done_ = 0;
  alignas(kLine) std::atomic<std::size_t> waiting_ = 0;
};

void StepSchedule::Run(const Plan& plan, std::span<Value> outputs, Mode mode,
                       const internal::ParallelTuning& tuning,
                       tbb::task_arena* arena) {
  // Read before this run counts as an evaluation under way.
  const bool all_needed = mode == Mode::kParallel &&
                          tuning.runner == internal::ParallelRunner::kEager &&
                          plan.steps.size() >= 2 && internal::AllNeeded(plan);
  // Held before FindNeeded reads the marks, for the run.
  const internal::PlanHold hold(plan);
  needed_.clear();
  ready_.clear();
  if (all_needed) {
    // The usual parallel run, where nothing is current: no FindNeeded, which
    // would read every node before the first step starts.
    std::fill(state_.begin(), state_.end(), StepState::kNeeded);
  } else if (!internal::FindNeeded(plan, state_, needed_)) {
    // Reports a cycle the graph builds itself before anything is called.
    // What FindNeeded cannot foresee, the serial walk does as Run does.
    internal::RunPlan(plan, outputs);
    return;
  }
  const std::size_t num_needed =
      all_needed ? plan.steps.size() : needed_.size();
  if (mode != Mode::kParallel || num_needed <= 1) {
    // Nothing to share out: the caller's thread computes it, in the order
    // of the serial walk.
    const SteadyClock::time_point start = SteadyClock::now();
    for (const PlanIndex s : needed_) Compute(plan, s, plan.SourcesOf(s));
    if (mode != Mode::kSerial) RecordSerialTime(NanosSince(start));
  } else if (tuning.runner == internal::ParallelRunner::kHalving) {
    CountInputs(plan);
    pacer_.Record(HalvingRun(*this, plan).Run(arena), true);
  } else {
    CountInputsEager(plan, num_needed == plan.steps.size());
    const std::int64_t busy =
        EagerRun(*this, plan, num_needed, tuning).Run(arena);
    step_ns_ = busy / static_cast<std::int64_t>(num_needed);
    pacer_.Record(busy, true);
  }
  for (std::size_t r = 0; r < plan.root_sources.size(); ++r) {
    Value scratch;
    const Value& v = Arg(plan, plan.root_sources[r], nullptr, scratch);
    outputs[r] = &v == &scratch ? std::move(scratch) : v;
  }
}

// What RunParallel keeps for a graph: the arena for a chosen number of
// threads.
class ArenaHolder final : public internal::GraphExtension {
 public:
  // Returns an arena of `threads` threads (the caller's included), or
  // nullptr for oneTBB's default.
  tbb::task_arena* Arena(int threads) {
    if (threads == 0) return nullptr;
    if (!arena_ || arena_threads_ != threads) {
      arena_ = std::make_unique<tbb::task_arena>(threads);
      arena_threads_ = threads;
    }
    return arena_.get();
  }

 private:
  std::unique_ptr<tbb::task_arena> arena_;
  int arena_threads_ = 0;
};

// Returns the most threads a run may use: `requested`, or 0 ("oneTBB's
// default") for 0 and for what the process may use (oneTBB's default
// concurrency, which follows the process's CPU affinity) or more: the
// default arena's workers are those every run shares, started by the runs
// before, where an arena of the same size would have workers of its own,
// which join its first runs late.
int ClampThreads(int requested) {
  if (requested < 0) {
    throw UsageError("ParallelOptions::max_threads must not be negative");
  }
  return requested >= tbb::info::default_concurrency() ? 0 : requested;
}

// The scheduler of one RunParallel call, and of the graph calls it makes:
// a call's inside is run by the same workers, in the same arena, as the
// run around it (the call's plan choosing for itself, as any plan, whether
// it goes parallel).
class ParallelScheduler final : public internal::Scheduler {
 public:
  ParallelScheduler(internal::GraphState& graph, int max_threads,
                    const internal::ParallelTuning& tuning)
      : graph_(graph), max_threads_(max_threads), tuning_(tuning) {}

  void Execute(internal::RunContext& run) override {
    internal::PlanEntry& entry = run.entry();
    const std::span<Value> outputs = run.outputs();
    // The first plan comes on the caller's thread, which holds the graph
    // for the run: the run's own, or that of a call the caller's thread
    // makes first. Workers take part only in plans run here, after it.
    if (!has_arena_) {
      arena_ = ArenaOf(graph_, max_threads_);
      has_arena_ = true;
    }
    // Both kept for the run, whatever a function does to the entry.
    const std::shared_ptr<const Plan> plan = entry.plan;
    if (!entry.extension) {
      entry.extension = std::make_shared<StepSchedule>(*plan);
    }
    const std::shared_ptr<StepSchedule> schedule =
        std::static_pointer_cast<StepSchedule>(entry.extension);
    const Mode mode = schedule->Choose(max_threads_, tuning_.always_parallel);
    // A plan with leaves always goes through FindNeeded, which reports a
    // cycle met there before any function is called; without leaves a cycle
    // cannot be planned, and a serial run is the serial walk itself.
    if (mode == Mode::kParallel || plan->has_leaves) {
      // A call made on a worker of the arena enters it again, which
      // oneTBB runs in place.
      schedule->Run(*plan, outputs, mode, tuning_,
                    mode == Mode::kParallel ? arena_ : nullptr);
      return;
    }
    if (mode == Mode::kSerial) {
      internal::RunPlan(*plan, outputs);
      return;
    }
    const SteadyClock::time_point start = SteadyClock::now();
    internal::RunPlan(*plan, outputs);
    schedule->RecordSerialTime(NanosSince(start));
  }

 private:
  // Returns the arena of `threads` threads `graph` keeps for its parallel
  // runs (nullptr for 0: oneTBB's default).
  static tbb::task_arena* ArenaOf(internal::GraphState& graph, int threads) {
    if (threads == 0) return nullptr;
    std::unique_ptr<internal::GraphExtension>& slot = graph.extension;
    if (!slot) slot = std::make_unique<ArenaHolder>();
    return static_cast<ArenaHolder&>(*slot).Arena(threads);
  }

  internal::GraphState& graph_;
  int max_threads_;
  internal::ParallelTuning tuning_;
  tbb::task_arena* arena_ = nullptr;  // the run's (nullptr: the current one)
  bool has_arena_ = false;
};

}  // namespace

std::vector<Value> RunParallel(Vorl& graph, const ParallelOptions& options) {
  return RunParallel(graph, {}, options);
}

std::vector<Value> RunParallel(Vorl& graph,
                               std::span<const std::shared_ptr<Operation>> ops,
                               const ParallelOptions& options) {
  return internal::RunParallelTuned(graph, ops, options, {});
}

std::vector<Value> internal::RunParallelTuned(
    Vorl& graph, std::span<const std::shared_ptr<Operation>> ops,
    const ParallelOptions& options, const ParallelTuning& tuning) {
  internal::GraphState& state = internal::StateOf(graph);
  const int threads = ClampThreads(options.max_threads);
  ParallelScheduler scheduler(state, threads, tuning);
  // No operations given: the graph's target, as graph.Run() would.
  return internal::RunGraph(
      state, ops,
      {&scheduler, true, &options.stop, &scheduler, options.keep_going});
}

const std::vector<Value>& RunParallel(PreparedRun& prepared,
                                      const ParallelOptions& options) {
  internal::GraphState& state = internal::StateOf(*prepared.graph_);
  ParallelScheduler scheduler(state, ClampThreads(options.max_threads), {});
  internal::RunPrepared(
      state, prepared.Plan(), prepared.results_,
      {&scheduler, true, &options.stop, &scheduler, options.keep_going});
  return prepared.results_;
}

std::future<std::vector<Value>> RunParallelAsync(std::shared_ptr<Vorl> graph,
                                                 ParallelOptions options) {
  if (!graph) throw UsageError("Cannot run a null graph");
  std::promise<std::vector<Value>> promise;
  std::future<std::vector<Value>> result = promise.get_future();
  // A thread of its own, not std::async, whose future would wait for the
  // run in its destructor. The graph is let go before the result is
  // delivered, so that a caller who got it holds the last reference.
  std::thread([graph = std::move(graph), options = std::move(options),
               promise = std::move(promise)]() mutable {
    std::vector<Value> values;
    std::exception_ptr error;
    try {
      values = RunParallel(*graph, options);
    } catch (...) {
      error = std::current_exception();
    }
    graph.reset();
    if (error) {
      promise.set_exception(std::move(error));
    } else {
      promise.set_value(std::move(values));
    }
  }).detach();
  return result;
}

}  // namespace vorl
