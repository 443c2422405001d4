// vorl/parallel.cc - RunParallel: the nodes a run needs, computed on oneTBB's
// workers as soon as their inputs are ready.
//
// A graph keeps, for RunParallel, the compiled plan (vorl/internal/plan.h)
// of its target and of the last list of operations it was run with, and
// beside each plan what running its steps out of order needs: where every
// argument of every step comes from (a constant, another step, or a leaf:
// an operation that evaluates itself), found by replaying the plan's walk
// over its slots, and who reads every step. Node inputs never change, so
// this stays valid as long as the plan does.
//
// A run then goes in three phases:
//  1. Discovery, on the caller's thread: the plan's checked walk, calling
//     nothing. It skips what lies below a current node, reports cycles as
//     Vorl::Run does, and finds the run's needed steps. Leaves are
//     processed where the walk meets them, with the walk's open path marked
//     as being evaluated, as Vorl::Run has it then. With leaves, a first
//     walk that processes none finds whatever would make the run serial
//     before any leaf is processed.
//  2. Execution: every needed step with no needed input is ready; a step
//     that finishes hands each reader whose last input it was to a task of
//     its own (a reader with one needed input without counting), and goes
//     on with one of them itself; many readers are handed out in halves by
//     the threads that take them (Execution::Offer). A failure stops new
//     steps from starting.
//  3. The roots' values are collected.
//
// Whether a run goes parallel at all is decided per plan (Plan::Choose):
// plans whose shape leaves nothing to run side by side (chains), and plans
// whose recent runs took less time than handing work to other threads
// costs (Pacer), run as Vorl::Run runs them, on the caller's thread.

#include "vorl/parallel.h"

#include <oneapi/tbb/task_arena.h>
#include <oneapi/tbb/task_group.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <exception>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "vorl/internal/graph_access.h"
#include "vorl/internal/operation_access.h"
#include "vorl/internal/plan.h"

#if defined(__SANITIZE_THREAD__)
#define VORL_THREAD_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define VORL_THREAD_SANITIZER 1
#endif
#endif
#ifdef VORL_THREAD_SANITIZER
#include <sanitizer/tsan_interface.h>
#endif

namespace vorl {
namespace {

using SteadyClock = std::chrono::steady_clock;

constexpr std::uint32_t kNone = ~std::uint32_t{0};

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

// Tell ThreadSanitizer of an order that oneTBB makes, out of its sight: what
// this thread did before Released(p) happens before what a thread does
// after a later Acquired(p). Nothing without ThreadSanitizer.
void Released(const void* p) noexcept {
#ifdef VORL_THREAD_SANITIZER
  __tsan_release(const_cast<void*>(p));
#else
  (void)p;
#endif
}
void Acquired(const void* p) noexcept {
#ifdef VORL_THREAD_SANITIZER
  __tsan_acquire(const_cast<void*>(p));
#else
  (void)p;
#endif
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

// Where a step's argument, or a root's value, comes from.
struct Source {
  enum Kind : std::uint8_t {
    kConstant,  // the node's own constant input
    kStep,      // the value of step `index`, from its first reach
    kCheck,     // the value of step `index`, reached again
    kLeaf,      // the value of leaf input record `index`
    kNothing,   // a nullptr root
  };
  Kind kind;
  std::uint32_t index;
  const Value* constant;  // kConstant
};

// What the parallel runner keeps per plan step beyond the step itself.
struct StepLinks {
  std::uint32_t first_source;  // into sources_, one per input
  std::uint32_t num_sources;
  std::uint32_t first_consumer;  // into consumers_, one per use
  std::uint32_t num_consumers;
  std::uint32_t first_slot;  // into slots_, for wide steps (see Compute)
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
  kRun,       // Vorl::Run, untimed: nothing could run side by side
  kRunTimed,  // Vorl::Run, timed: too little work last time
  kInline,    // discovery, then every step on the caller's thread
  kParallel,  // discovery, then the steps on oneTBB's workers
};

// The compiled plan of one set of roots (vorl/internal/plan.h), with what
// running its steps out of order needs: where every argument comes from and
// who reads every step, and the per-run state its runs reuse (so that a run
// allocates nothing once the plan exists). Used by one run at a time.
class Plan {
 public:
  // Plans the evaluation of `roots`.
  explicit Plan(std::span<const std::shared_ptr<Operation>> roots);
  Plan(const Plan&) = delete;
  Plan& operator=(const Plan&) = delete;

  // Returns whether this plan was made for exactly these roots (the same
  // objects, all still alive) and is still valid.
  bool Matches(std::span<const std::shared_ptr<Operation>> roots) const;

  // Chooses how the next run goes, given the most threads it may use.
  // Plans with leaves always go through the discovery, which reports a
  // cycle met there before any function is called; without leaves a cycle
  // cannot be planned, and a serial run is Vorl::Run itself.
  Mode Choose(int max_threads) noexcept {
    const bool measured = max_threads != 1 && wide_;
    if (measured && pacer_.Parallel()) return Mode::kParallel;
    if (has_leaves_) return Mode::kInline;
    return measured ? Mode::kRunTimed : Mode::kRun;
  }
  // Records that a run on the caller's thread took `ns`.
  void RecordSerialTime(std::int64_t ns) noexcept { pacer_.Record(ns, false); }

  // Runs phases 1 to 3 (see the top of the file), phase 2 on the caller's
  // thread unless `parallel`, and then in `arena`, or in the current arena
  // when nullptr. The run number must have been advanced. Returns one value
  // per root.
  std::vector<Value> Run(bool parallel, tbb::task_arena* arena);

 private:
  friend class Execution;

  enum State : std::uint8_t { kUnvisited, kOnPath, kCurrent, kNeeded };

  void Link();
  bool Discover(bool process_leaves);
  void ClearMarks() noexcept;
  const Value& Arg(const Source& src, Value& scratch);
  void Compute(std::uint32_t s);
  opHandler& NodeOf(std::uint32_t s) const noexcept {
    return *plan_->steps[s].node;
  }

  // What the plan is for.
  std::vector<std::weak_ptr<Operation>> root_refs_;
  std::shared_ptr<const internal::Plan> plan_;
  // The links, indexed like plan_->steps.
  std::vector<StepLinks> links_;
  std::vector<Source> sources_;
  std::vector<Source> root_sources_;
  std::vector<std::uint32_t> consumers_;
  bool has_leaves_ = false;  // some kLeaf event
  bool wide_ = false;        // some steps could run side by side
  Pacer pacer_;

  // Per-run state, indexed like the steps (and leaf_values_ like the plan's
  // input records). The per-step arrays sit on lines of their own: `state_`
  // and `waits_` are only read while steps run, `pending_` is written by the
  // steps' inputs, `empty_` and `took_` by the steps.
  LineArray<State> state_;
  LineArray<std::uint32_t> waits_;  // needed inputs, one per use
  LineArray<std::atomic<std::uint32_t>> pending_;
  LineArray<bool> empty_;  // the step computed an empty value
  // What each step's parallel computation took, in nanoseconds (at most
  // what 32 bits hold).
  LineArray<std::uint32_t> took_;
  // Arguments of steps with more than kStackArgs inputs, one range each,
  // kept empty between calls.
  static constexpr std::uint32_t kStackArgs = 8;
  std::unique_ptr<Value[]> slots_;
  std::unique_ptr<Value[]> leaf_values_;
  std::vector<std::uint32_t> needed_;     // in post-order
  std::vector<std::uint32_t> ready_;      // needed, with no needed input
  std::vector<opHandler*> marked_nodes_;  // the walk's open path
  std::vector<Vorl*> marked_graphs_;
  // Set when a node read again may be stale without being needed (it sits
  // below a current node): its reader evaluates it, which only the
  // caller's thread may do while nothing else runs.
  bool inline_only_ = false;
  std::mutex again_;  // one recomputation of a stale node at a time
};

Plan::Plan(std::span<const std::shared_ptr<Operation>> roots) {
  std::vector<Operation*> raw;
  for (const auto& root : roots) {
    raw.push_back(root.get());
    root_refs_.push_back(root);
  }
  plan_ = internal::BuildPlan(raw);
  Link();
  const std::size_t n = plan_->steps.size();
  state_.Resize(n);
  waits_.Resize(n);
  pending_.Resize(n);
  empty_.Resize(n);
  took_.Resize(n);
  std::size_t slots = 0;
  for (const StepLinks& l : links_) {
    if (l.num_sources > kStackArgs) slots += l.num_sources;
  }
  slots_ = std::make_unique<Value[]>(slots);
  leaf_values_ = std::make_unique<Value[]>(plan_->inputs.size());
  needed_.reserve(n);
  ready_.reserve(n);
}

bool Plan::Matches(std::span<const std::shared_ptr<Operation>> roots) const {
  if (plan_->IsStale() || roots.size() != plan_->roots.size()) return false;
  for (std::size_t i = 0; i < roots.size(); ++i) {
    // A live object is the only one at its address.
    if (roots[i].get() != plan_->roots[i]) return false;
    if (roots[i] && root_refs_[i].expired()) return false;
  }
  return true;
}

void Plan::Link() {
  using internal::EventIndex;
  using internal::EventOp;
  using internal::PlanOp;
  const internal::Plan& plan = *plan_;
  // Replays the walk over the plan's slots, remembering what last wrote
  // each: when a step is computed, its argument slots hold its sources.
  std::vector<Source> writer(plan.num_slots, {Source::kNothing, 0, nullptr});
  links_.resize(plan.steps.size());
  std::vector<std::uint32_t> depth(plan.steps.size(), 1);
  std::uint32_t longest = 0;
  for (const internal::PlanIndex event : plan.events) {
    const internal::PlanIndex index = EventIndex(event);
    switch (EventOp(event)) {
      case PlanOp::kCompute:
      case PlanOp::kComputeConst: {
        const internal::PlanStep& step = plan.steps[index];
        const std::span<const Value> inputs = step.node->inputs();
        StepLinks& l = links_[index];
        l.first_source = static_cast<std::uint32_t>(sources_.size());
        l.num_sources = static_cast<std::uint32_t>(inputs.size());
        for (std::size_t k = 0; k < inputs.size(); ++k) {
          const Source src = inputs[k].AsOperation() == nullptr
                                 ? Source{Source::kConstant, 0, &inputs[k]}
                                 : writer[step.first_arg + k];
          sources_.push_back(src);
          if (src.kind == Source::kStep || src.kind == Source::kCheck) {
            depth[index] = std::max(depth[index], depth[src.index] + 1);
          } else if (src.kind == Source::kLeaf) {
            has_leaves_ = true;
          }
        }
        longest = std::max(longest, depth[index]);
        writer[step.dest] = {Source::kStep, index, nullptr};
        break;
      }
      case PlanOp::kCheck:
        writer[plan.inputs[index].dest] = {Source::kCheck,
                                           plan.inputs[index].step, nullptr};
        break;
      case PlanOp::kLeaf:
        writer[plan.inputs[index].dest] = {Source::kLeaf, index, nullptr};
        has_leaves_ = true;
        break;
      case PlanOp::kEnter:
      case PlanOp::kGraphEnter:
      case PlanOp::kGraphExit:
        break;
    }
  }
  for (std::size_t r = 0; r < plan.roots.size(); ++r) {
    root_sources_.push_back(plan.roots[r] == nullptr
                                ? Source{Source::kNothing, 0, nullptr}
                                : writer[r]);
  }

  // Consumers, one entry per use, grouped by the step they use.
  for (const Source& src : sources_) {
    if (src.kind == Source::kStep || src.kind == Source::kCheck) {
      ++links_[src.index].num_consumers;
    }
  }
  std::uint32_t at = 0;
  std::uint32_t slot = 0;
  for (StepLinks& l : links_) {
    l.first_consumer = at;
    at += l.num_consumers;
    l.num_consumers = 0;
    l.first_slot = kNone;
    if (l.num_sources > kStackArgs) {
      l.first_slot = slot;
      slot += l.num_sources;
    }
  }
  consumers_.resize(at);
  for (std::uint32_t s = 0; s < links_.size(); ++s) {
    const StepLinks& l = links_[s];
    for (std::uint32_t i = 0; i < l.num_sources; ++i) {
      const Source& src = sources_[l.first_source + i];
      if (src.kind != Source::kStep && src.kind != Source::kCheck) continue;
      StepLinks& producer = links_[src.index];
      consumers_[producer.first_consumer + producer.num_consumers++] = s;
    }
  }

  // Worth running side by side when, on average, at least one and a half
  // steps could run at once along the longest path.
  const std::size_t n = links_.size();
  wide_ = n >= 2 && 2 * n >= 3 * static_cast<std::size_t>(longest);
}

void Plan::ClearMarks() noexcept {
  for (opHandler* node : marked_nodes_) {
    internal::PlanAccess::SetEvaluating(*node, false);
  }
  for (Vorl* graph : marked_graphs_) {
    internal::GraphAccess::Processing(*graph) = false;
  }
  marked_nodes_.clear();
  marked_graphs_.clear();
}

// Walks the plan's events as the checked walk of Vorl::Run would, calling
// nothing but leaves (when `process_leaves`): skips the regions of current
// nodes, reports cycles as that walk does, and records the needed steps.
// While a leaf is processed, the walk's open path is marked as being
// evaluated, as it would be then. Returns false when a graph the plan goes
// through has a new target.
bool Plan::Discover(bool process_leaves) {
  using internal::EventIndex;
  using internal::EventOp;
  using internal::PlanAccess;
  using internal::PlanOp;
  const internal::Plan& plan = *plan_;
  for (std::size_t s = 0; s < plan.steps.size(); ++s) state_[s] = kUnvisited;
  needed_.clear();
  ready_.clear();
  inline_only_ = false;
  const bool mark = process_leaves && has_leaves_;
  struct Unmark {
    Plan& plan;
    ~Unmark() { plan.ClearMarks(); }
  } unmark{*this};
  const auto num_events = static_cast<internal::PlanIndex>(plan.events.size());
  for (internal::PlanIndex pc = 0; pc < num_events; ++pc) {
    const internal::PlanIndex event = plan.events[pc];
    const internal::PlanIndex index = EventIndex(event);
    switch (EventOp(event)) {
      case PlanOp::kEnter: {
        const internal::PlanStep& step = plan.steps[index];
        opHandler& node = *step.node;
        if (PlanAccess::IsCurrent(node)) {
          state_[index] = kCurrent;
          pc = step.compute_event;  // nothing below it is visited
        } else if (PlanAccess::IsEvaluating(node)) {
          throw UsageError(internal::CycleMessage(node));
        } else {
          state_[index] = kOnPath;
          if (mark) {
            PlanAccess::SetEvaluating(node, true);
            marked_nodes_.push_back(&node);
          }
        }
        break;
      }
      case PlanOp::kCompute:
      case PlanOp::kComputeConst:
        if (mark) {
          PlanAccess::SetEvaluating(*marked_nodes_.back(), false);
          marked_nodes_.pop_back();
        }
        state_[index] = kNeeded;
        needed_.push_back(index);
        break;
      case PlanOp::kLeaf:
        if (process_leaves) {
          leaf_values_[index] = plan.inputs[index].op->Process();
        }
        break;
      case PlanOp::kGraphEnter: {
        Vorl& graph = *plan.graphs[index].graph;
        if (PlanAccess::TargetVersion(graph) != plan.graphs[index].version) {
          return false;
        }
        if (PlanAccess::IsProcessing(graph)) {
          throw UsageError("Cycle detected at operation " + graph.Name());
        }
        if (mark) {
          internal::GraphAccess::Processing(graph) = true;
          marked_graphs_.push_back(&graph);
        }
        break;
      }
      case PlanOp::kGraphExit:
        if (mark) {
          internal::GraphAccess::Processing(*marked_graphs_.back()) = false;
          marked_graphs_.pop_back();
        }
        break;
      case PlanOp::kCheck:
        break;  // resolved when the reader computes (see Arg)
    }
  }

  // Each needed step waits for its needed inputs, one count per use. The
  // release stores publish everything above to the steps' tasks.
  for (const std::uint32_t s : needed_) {
    const StepLinks& l = links_[s];
    std::uint32_t waits = 0;
    for (std::uint32_t i = 0; i < l.num_sources; ++i) {
      const Source& src = sources_[l.first_source + i];
      if (src.kind != Source::kStep && src.kind != Source::kCheck) continue;
      const State state = state_[src.index];
      waits += state == kNeeded;
      inline_only_ |= state != kNeeded && state != kCurrent;
    }
    waits_[s] = waits;
    pending_[s].store(waits, std::memory_order_release);
    if (waits == 0) ready_.push_back(s);
  }
  return true;
}

const Value& Plan::Arg(const Source& src, Value& scratch) {
  static const Value kEmpty;
  switch (src.kind) {
    case Source::kConstant:
      return *src.constant;
    case Source::kLeaf:
      return leaf_values_[src.index];
    case Source::kNothing:
      return kEmpty;
    case Source::kStep:
    case Source::kCheck:
      break;
  }
  opHandler& node = NodeOf(src.index);
  const State state = state_[src.index];
  if (state == kCurrent || (state == kNeeded && !empty_[src.index])) {
    return node.cache();
  }
  // The step's first reach takes what it computed, an empty value.
  if (src.kind == Source::kStep) return kEmpty;
  // Reached again and not current (an empty value never is; nor, maybe, a
  // node below a current one): the serial walk evaluates it there with the
  // reference evaluator, and so does this one, under a lock, as other
  // readers may be doing the same now.
  std::lock_guard<std::mutex> lock(again_);
  if (internal::PlanAccess::IsCurrent(node)) {
    scratch = node.cache();
  } else {
    scratch = internal::PlanAccess::Reference(node);
  }
  return scratch;
}

void Plan::Compute(std::uint32_t s) {
  const StepLinks& l = links_[s];
  opHandler& node = NodeOf(s);
  // A leaf met later in the discovery may have computed the node already.
  if (has_leaves_ && internal::PlanAccess::IsCurrent(node)) {
    empty_[s] = false;
    return;
  }
  // Up to kStackArgs arguments go in a block on this thread's stack;
  // wider steps use their own range of slots_. Both stay off the cache
  // lines other threads write. Compute empties them once the function
  // returned; a throw leaves that to `empty`.
  const Source* sources = sources_.data() + l.first_source;
  Value local[kStackArgs];
  Value* slots = l.num_sources <= kStackArgs ? local : &slots_[l.first_slot];
  struct Empty {
    Value* slots;
    std::uint32_t n;
    ~Empty() {
      for (std::uint32_t i = 0; i < n; ++i) slots[i].Clear();
    }
  } empty{slots, l.num_sources};
  for (std::uint32_t i = 0; i < l.num_sources; ++i) {
    Value scratch;
    const Value& arg = Arg(sources[i], scratch);
    if (&arg == &scratch) {
      slots[i] = std::move(scratch);
    } else {
      internal::ValueAccess::CopyIntoEmpty(slots[i], arg);
    }
  }
  internal::PlanAccess::Compute(node, {slots, l.num_sources});
  empty_[s] = node.cache().IsEmpty();
}

// One run of a plan's needed steps on oneTBB's workers (phase 2).
class Execution {
  // A task handed to oneTBB: steps to offer (see Offer), or one step.
  // oneTBB copies it into a task of its own on the thread that hands it out
  // and calls it on the thread that takes it, and it recycles the memory of
  // tasks that ran. Under ThreadSanitizer the copy publishes itself and the
  // call receives it, and the call hands the memory back when it is done
  // with it: the installed oneTBB is not built for ThreadSanitizer, which
  // cannot see its hand-overs otherwise.
  class Task {
   public:
    Task(Execution& run, std::uint32_t step) : run_(&run), step_(step) {}
    Task(Execution& run, const std::uint32_t* first, const std::uint32_t* last)
        : run_(&run), first_(first), last_(last) {}
    Task(const Task& other) : Task(Reuse(this), other) {}
    Task& operator=(const Task&) = delete;

    void operator()() const {
      Receive(this);
      Execution& run = *run_;
      const std::uint32_t step = step_;
      const std::uint32_t* first = first_;
      const std::uint32_t* last = last_;
      Publish(this);  // the memory may go to another task now
      run.Chain(first == nullptr ? step : run.Offer(first, last));
    }

   private:
    struct Reused {};
    // Copies `other` into memory oneTBB reused.
    Task(Reused, const Task& other)
        : run_(other.run_),
          step_(other.step_),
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

    Execution* run_;
    std::uint32_t step_ = kNone;
    const std::uint32_t* first_ = nullptr;
    const std::uint32_t* last_ = nullptr;
  };

 public:
  explicit Execution(Plan& plan) : plan_(plan) {}

  // Runs every needed step, the caller's thread taking part, and returns the
  // total time the steps took. Rethrows the first exception a step threw.
  std::int64_t Run(tbb::task_arena* arena) {
    auto body = [this] {
      // Isolated: while it waits, this thread takes no task of an enclosing
      // run, which might be waiting for a lock this thread holds.
      tbb::this_task_arena::isolate([this] {
        const std::vector<std::uint32_t>& ready = plan_.ready_;
        Chain(Offer(ready.data(), ready.data() + ready.size()));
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
    std::int64_t busy = 0;
    for (const std::uint32_t s : plan_.needed_) busy += plan_.took_[s];
    return busy;
  }

 private:
  // Returns whether step `c`, an input of which just finished (or none, for
  // the steps ready from the start), may start now: its last needed input
  // starts it, and a step with one needed input needs no count for that.
  bool Ready(std::uint32_t c) noexcept {
    if (plan_.state_[c] != Plan::kNeeded) return false;
    return plan_.waits_[c] <= 1 ||
           plan_.pending_[c].fetch_sub(1, std::memory_order_acq_rel) == 1;
  }

  // Offers the steps in [first, last): halves of the range go to other
  // tasks (so that many steps are handed out in logarithmic depth, by many
  // threads), and the first step is returned when it may start, for this
  // thread to go on with; else kNone.
  std::uint32_t Offer(const std::uint32_t* first, const std::uint32_t* last) {
    while (last - first > 1) {
      const std::uint32_t* mid = first + (last - first) / 2;
      group_.run(Task(*this, mid, last));
      last = mid;
    }
    return first != last && Ready(*first) ? *first : kNone;
  }

  // Computes step `s` (kNone: nothing), then, as long as one of the readers
  // it made ready can follow on this thread, that one; the others go to new
  // tasks, through Offer when there are many.
  void Chain(std::uint32_t s) {
    struct Done {
      Execution& run;
      ~Done() { Released(&run.group_); }
    } done{*this};
    SteadyClock::time_point start = SteadyClock::now();
    while (s != kNone) {
      if (failed_.load(std::memory_order_relaxed)) break;
      try {
        plan_.Compute(s);
      } catch (...) {
        Fail(std::current_exception());
        break;
      }
      const SteadyClock::time_point now = SteadyClock::now();
      // Each step notes its own time: no line that all of them write.
      plan_.took_[s] = static_cast<std::uint32_t>(std::min<std::int64_t>(
          std::chrono::duration_cast<std::chrono::nanoseconds>(now - start)
              .count(),
          std::numeric_limits<std::uint32_t>::max()));
      start = now;
      const StepLinks& step = plan_.links_[s];
      const std::uint32_t* readers =
          plan_.consumers_.data() + step.first_consumer;
      if (step.num_consumers >= kOfferFrom) {
        s = Offer(readers, readers + step.num_consumers);
        continue;
      }
      std::uint32_t next = kNone;
      for (std::uint32_t i = 0; i < step.num_consumers; ++i) {
        if (!Ready(readers[i])) continue;
        if (next == kNone) {
          next = readers[i];
        } else {
          group_.run(Task(*this, readers[i]));
        }
      }
      s = next;
    }
  }

  void Fail(std::exception_ptr e) noexcept {
    if (!error_claimed_.exchange(true, std::memory_order_acq_rel)) {
      error_ = std::move(e);
      failed_.store(true, std::memory_order_release);
    }
  }

  // A step with this many readers offers them through Offer.
  static constexpr std::uint32_t kOfferFrom = 4;

  // What every step reads is kept off the lines that oneTBB's bookkeeping
  // in group_ writes.
  Plan& plan_;
  alignas(kLine) std::atomic<bool> failed_ = false;  // no new step starts
  std::atomic<bool> error_claimed_ = false;          // error_ is written
  std::exception_ptr error_;                         // the first failure
  alignas(kLine) tbb::task_group group_;
};

std::vector<Value> Plan::Run(bool parallel, tbb::task_arena* arena) {
  // Unchecked walks on the plan's clocks mark their open paths now (the
  // discovery reads the marks), and none starts while this run is under
  // way.
  for (RunClock* clock : plan_->clocks) {
    internal::PlanAccess::BeginEvaluation(*clock);
    internal::PlanAccess::OpenOn(*clock, 1);
  }
  struct Close {
    Plan& plan;
    ~Close() {
      for (RunClock* clock : plan.plan_->clocks) {
        internal::PlanAccess::OpenOn(*clock, -1);
      }
      for (std::size_t i = 0; i < plan.plan_->inputs.size(); ++i) {
        plan.leaf_values_[i].Clear();
      }
    }
  } close{*this};
  // With leaves, a first walk without them finds what would make the run
  // serial, before any leaf is processed.
  if ((has_leaves_ && !Discover(false)) || !Discover(true)) {
    // A graph on the way has a new target: the serial walk evaluates it,
    // and the plan is made again next time.
    std::vector<Value> results(plan_->num_outputs);
    internal::RunPlan(*plan_, results);
    return results;
  }
  if (!parallel || inline_only_ || needed_.size() <= 1) {
    // Nothing to share out: the caller's thread computes it.
    const SteadyClock::time_point start = SteadyClock::now();
    for (const std::uint32_t s : needed_) Compute(s);
    RecordSerialTime(NanosSince(start));
  } else {
    pacer_.Record(Execution(*this).Run(arena), true);
  }
  std::vector<Value> results;
  results.reserve(root_sources_.size());
  for (const Source& root : root_sources_) {
    Value scratch;
    const Value& v = Arg(root, scratch);
    results.push_back(&v == &scratch ? std::move(scratch) : v);
  }
  return results;
}

// What RunParallel keeps for a graph: the plans of its target and of the
// last list of operations it was run with, and the arena for a chosen
// number of threads.
class ParallelState final : public internal::GraphExtension {
 public:
  // Returns the plan of `roots`, kept in `slot`, made anew when `slot` holds
  // none or one for other roots.
  static Plan& PlanFor(std::unique_ptr<Plan>& slot,
                       std::span<const std::shared_ptr<Operation>> roots) {
    if (!slot || !slot->Matches(roots)) slot = std::make_unique<Plan>(roots);
    return *slot;
  }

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

  std::unique_ptr<Plan> target_plan;
  std::unique_ptr<Plan> ops_plan;

 private:
  std::unique_ptr<tbb::task_arena> arena_;
  int arena_threads_ = 0;
};

// Marks the graph as run by RunParallel for the scope; throws UsageError when
// it already is.
class RunGuard {
 public:
  explicit RunGuard(Vorl& graph)
      : busy_(internal::GraphAccess::ExtensionBusy(graph)) {
    if (busy_.exchange(true, std::memory_order_acquire)) {
      throw UsageError("Graph " + graph.Name() +
                       " is already running in parallel");
    }
  }
  ~RunGuard() { busy_.store(false, std::memory_order_release); }
  RunGuard(const RunGuard&) = delete;
  RunGuard& operator=(const RunGuard&) = delete;

 private:
  std::atomic<bool>& busy_;
};

// Marks the graph as evaluating its target, as Vorl::Process does, so that
// the graph reached again is reported as a cycle.
class ProcessingGuard {
 public:
  explicit ProcessingGuard(Vorl& graph)
      : processing_(internal::GraphAccess::Processing(graph)) {
    if (processing_) {
      throw UsageError("Cycle detected at operation " + graph.Name());
    }
    processing_ = true;
  }
  ~ProcessingGuard() { processing_ = false; }
  ProcessingGuard(const ProcessingGuard&) = delete;
  ProcessingGuard& operator=(const ProcessingGuard&) = delete;

 private:
  bool& processing_;
};

ParallelState& StateOf(Vorl& graph) {
  std::unique_ptr<internal::GraphExtension>& slot =
      internal::GraphAccess::Extension(graph);
  if (!slot) slot = std::make_unique<ParallelState>();
  return static_cast<ParallelState&>(*slot);
}

void CheckOptions(const ParallelOptions& options) {
  if (options.max_threads < 0) {
    throw UsageError("ParallelOptions::max_threads must not be negative");
  }
}

// Runs `roots` of `graph` with the plan kept in `slot`; `target` tells
// whether the roots are the graph's target (else a list of operations), and
// `run` is the matching Vorl::Run.
template <class SerialRun>
std::vector<Value> RunWithPlan(
    Vorl& graph, std::unique_ptr<Plan>& slot,
    std::span<const std::shared_ptr<Operation>> roots, bool target,
    const ParallelOptions& options, SerialRun run) {
  Plan& plan = ParallelState::PlanFor(slot, roots);
  const Mode mode = plan.Choose(options.max_threads);
  if (mode == Mode::kRun) return run();
  if (mode == Mode::kRunTimed) {
    const SteadyClock::time_point start = SteadyClock::now();
    std::vector<Value> results = run();
    plan.RecordSerialTime(NanosSince(start));
    return results;
  }
  graph.Clock()->Advance();
  std::optional<ProcessingGuard> processing;
  if (target) processing.emplace(graph);
  ParallelState& state = StateOf(graph);
  return plan.Run(mode == Mode::kParallel, state.Arena(options.max_threads));
}

}  // namespace

std::vector<Value> RunParallel(Vorl& graph, const ParallelOptions& options) {
  CheckOptions(options);
  RunGuard guard(graph);
  const std::shared_ptr<Operation> target =
      graph.Output() ? graph.Output() : graph.LastOp();
  if (!target) return graph.Run();  // "Empty operation"
  return RunWithPlan(graph, StateOf(graph).target_plan, {&target, 1}, true,
                     options, [&graph] { return graph.Run(); });
}

std::vector<Value> RunParallel(Vorl& graph,
                               std::span<const std::shared_ptr<Operation>> ops,
                               const ParallelOptions& options) {
  // No operations given: the graph's target, as graph.Run() would.
  if (ops.empty()) return RunParallel(graph, options);
  CheckOptions(options);
  RunGuard guard(graph);
  return RunWithPlan(graph, StateOf(graph).ops_plan, ops, false, options,
                     [&graph, ops] { return graph.Run(ops); });
}

}  // namespace vorl
