// vorl/parallel.cc - RunParallel: the nodes a run needs, computed on oneTBB's
// workers as soon as their inputs are ready.
//
// A graph keeps one plan per set of roots it was run with (its target, and
// the last list of operations): every function and parameter node the roots
// reach through such nodes, in depth-first post-order, with where each
// argument comes from (a constant, another step, or a leaf: a graph or a
// caller's own operation, which evaluates itself). Node inputs never change,
// so a plan stays valid as long as its roots are alive.
//
// A run then goes in three phases:
//  1. Discovery, on the caller's thread: the same depth-first walk as the
//     serial evaluator, from the roots, left to right, stopping at nodes
//     whose cache is current. Leaves are processed where the walk meets
//     them, with the walk's path marked as being evaluated, so that a cycle
//     through a leaf is reported as the serial evaluator reports it. The
//     nodes the walk passes through are the run's needed set; no function
//     of it has been called yet.
//  2. Execution: every needed step with no needed inputs is ready; a step
//     that finishes hands each consumer whose last input it was to a task of
//     its own, and goes on with one of them itself. A failure stops new
//     steps from starting.
//  3. The roots' values are collected.
//
// Whether a run goes parallel at all is decided per plan: plans whose shape
// leaves nothing to run side by side (chains), and plans whose last run took
// less time than handing work to other threads costs, run as Vorl::Run runs
// them, on the caller's thread.

#include "vorl/parallel.h"

#include <oneapi/tbb/task_arena.h>
#include <oneapi/tbb/task_group.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "vorl/internal/node_access.h"
#include "vorl/internal/operation_access.h"

namespace vorl {
namespace {

using internal::NodeAccess;
using SteadyClock = std::chrono::steady_clock;

constexpr std::uint32_t kNone = ~std::uint32_t{0};

// A run whose functions took less than this in total stays on the caller's
// thread: waking workers and handing them nodes costs a few microseconds,
// and a run this short cannot win that back.
constexpr std::int64_t kParallelMinNs = 8000;
// Parallel runs measured below this are measured on the caller's thread
// every kCheckEvery-th run (see Pacer).
constexpr std::int64_t kCheckBelowNs = 4 * kParallelMinNs;
constexpr unsigned kCheckEvery = 8;

std::string CycleMessage(Operation& op) {
  std::string name;
  try {
    name = op.Spec().Name;
  } catch (...) {
    name = "<unknown>";
  }
  return "Cycle detected at operation " + name;
}

std::int64_t NanosSince(SteadyClock::time_point start) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             SteadyClock::now() - start)
      .count();
}

// Where a step's argument, or a root's value, comes from.
struct Source {
  enum Kind : std::uint8_t { kConstant, kStep, kLeaf, kNothing };
  Kind kind;
  std::uint32_t index;    // kStep: the step; kLeaf: the leaf occurrence
  const Value* constant;  // kConstant: the node's own input
};

// One function or parameter node of a plan.
struct Step {
  opHandler* node;
  std::uint32_t first_source;  // into Plan::sources_, one per input
  std::uint32_t num_sources;
  std::uint32_t first_consumer;  // into Plan::consumers_, one per use
  std::uint32_t num_consumers;
  std::uint32_t first_slot;  // into Plan::slots_ when there are 2+ inputs
};

// Decides whether the next run of a plan whose shape allows it is worth
// handing to other threads, from the time its functions took last time:
// the wall time of a run on the caller's thread, or the sum of the steps'
// times of a parallel run. The sum also counts what contention and caches
// cold on other cores add, so a parallel run that looked barely worth it is
// measured on the caller's thread again now and then.
class Pacer {
 public:
  // Returns whether the next run goes parallel.
  bool Parallel() noexcept {
    if (work_ns_ < 0) return true;  // never measured: try it
    if (work_ns_ < kParallelMinNs) return false;
    if (!measured_in_parallel_ || work_ns_ >= kCheckBelowNs) return true;
    return ++parallel_runs_ % kCheckEvery != 0;
  }
  // Records that a run, parallel or not, did `ns` of work.
  void Record(std::int64_t ns, bool parallel) noexcept {
    work_ns_ = ns;
    measured_in_parallel_ = parallel;
    if (!parallel) parallel_runs_ = 0;
  }

 private:
  std::int64_t work_ns_ = -1;  // -1: never measured
  bool measured_in_parallel_ = false;
  unsigned parallel_runs_ = 0;
};

// How a run of a plan is carried out.
enum class Mode {
  kRun,       // Vorl::Run, untimed: nothing could run side by side
  kRunTimed,  // Vorl::Run, timed: too little work last time
  kInline,    // discovery, then every step on the caller's thread
  kParallel,  // discovery, then the steps on oneTBB's workers
};

// The plan of one set of roots, with the per-run state its runs reuse (so
// that a run allocates nothing once the plan exists). Used by one run at a
// time.
class Plan {
 public:
  // Plans the evaluation of `roots`. Throws UsageError on a cycle among
  // function nodes (which their fixed inputs make impossible; kept as a
  // guard).
  explicit Plan(std::span<const std::shared_ptr<Operation>> roots);
  Plan(const Plan&) = delete;
  Plan& operator=(const Plan&) = delete;

  // Returns whether this plan was made for exactly these roots: the same
  // objects, all still alive.
  bool Matches(std::span<const std::shared_ptr<Operation>> roots) const;

  // Chooses how the next run goes, given the most threads it may use.
  // Plans with leaves always go through the discovery, which reports a
  // cycle through a leaf before any function is called; without leaves
  // there can be no cycle, and a serial run is Vorl::Run itself.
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

  enum State : std::uint8_t { kUnvisited, kOnStack, kCurrent, kNeeded };

  // Marks the use of a step by a root rather than by an input.
  static constexpr std::uint32_t kRootUse = std::uint32_t{1} << 31;

  void Build(std::span<const std::shared_ptr<Operation>> roots);
  void Discover();
  const Value& Arg(const Source& src, std::uint32_t use, Value& scratch);
  void Compute(std::uint32_t s);

  // What the plan is for.
  std::vector<const Operation*> root_ptrs_;
  std::vector<std::weak_ptr<Operation>> root_refs_;
  std::vector<Source> roots_;
  // The plan proper.
  std::vector<Step> steps_;
  std::vector<Source> sources_;
  std::vector<std::uint32_t> consumers_;
  std::vector<Operation*> leaves_;  // one per occurrence, in source order
  bool leaf_inputs_ = false;        // some step has a leaf as input
  bool has_leaves_ = false;         // leaf_inputs_, or a root is a leaf
  bool wide_ = false;               // some steps could run side by side
  Pacer pacer_;

  // Per-run state, indexed like steps_ (and leaves_, for leaf_values_).
  std::unique_ptr<State[]> state_;
  std::unique_ptr<std::atomic<std::uint32_t>[]> pending_;
  // The use (input position in sources_, or kRootUse + root) through which
  // the discovery reached a step, and whether the step computed an empty
  // value: see Arg.
  std::unique_ptr<std::uint32_t[]> first_use_;
  std::unique_ptr<bool[]> empty_;
  std::mutex again_;  // one recomputation of an empty node at a time
  std::unique_ptr<Value[]> slots_;  // kept empty between calls
  std::unique_ptr<Value[]> leaf_values_;
  std::vector<std::uint32_t> needed_;  // in post-order
  std::vector<std::uint32_t> ready_;   // needed, with no needed input
  struct Frame {
    std::uint32_t step;
    std::uint32_t next;
  };
  std::vector<Frame> stack_;
};

Plan::Plan(std::span<const std::shared_ptr<Operation>> roots) {
  for (const auto& root : roots) {
    root_ptrs_.push_back(root.get());
    root_refs_.push_back(root);
  }
  Build(roots);
  const std::size_t n = steps_.size();
  state_ = std::make_unique<State[]>(n);
  pending_ = std::make_unique<std::atomic<std::uint32_t>[]>(n);
  first_use_ = std::make_unique<std::uint32_t[]>(n);
  empty_ = std::make_unique<bool[]>(n);
  std::size_t slots = 0;
  for (const Step& s : steps_) {
    if (s.num_sources >= 2) slots += s.num_sources;
  }
  slots_ = std::make_unique<Value[]>(slots);
  leaf_values_ = std::make_unique<Value[]>(leaves_.size());
  needed_.reserve(n);
  ready_.reserve(n);
}

bool Plan::Matches(std::span<const std::shared_ptr<Operation>> roots) const {
  if (roots.size() != root_ptrs_.size()) return false;
  for (std::size_t i = 0; i < roots.size(); ++i) {
    // A live object is the only one at its address.
    if (roots[i].get() != root_ptrs_[i]) return false;
    if (roots[i] && root_refs_[i].expired()) return false;
  }
  return true;
}

void Plan::Build(std::span<const std::shared_ptr<Operation>> roots) {
  // Post-order, iteratively: a node becomes a step once all its inputs have.
  std::unordered_map<const opHandler*, std::uint32_t> index;
  struct Visit {
    opHandler* node;
    std::size_t next;
  };
  std::vector<Visit> stack;
  std::vector<std::uint32_t> depth;  // longest path of steps ending here
  std::uint32_t longest = 0;
  auto add = [&](opHandler* root) -> std::uint32_t {
    if (auto it = index.find(root); it != index.end()) return it->second;
    index.emplace(root, kNone);
    stack.push_back({root, 0});
    while (!stack.empty()) {
      Visit& v = stack.back();
      const std::span<const Value> inputs = v.node->inputs();
      if (v.next < inputs.size()) {
        Operation* op = inputs[v.next++].AsOperation();
        if (op == nullptr || !internal::IsNode(*op)) continue;
        auto* child = static_cast<opHandler*>(op);
        auto [it, inserted] = index.try_emplace(child, kNone);
        if (inserted) {
          stack.push_back({child, 0});
        } else if (it->second == kNone) {
          throw UsageError(CycleMessage(*child));
        }
        continue;
      }
      const auto s = static_cast<std::uint32_t>(steps_.size());
      Step step{v.node,
                static_cast<std::uint32_t>(sources_.size()),
                static_cast<std::uint32_t>(inputs.size()),
                0,
                0,
                kNone};
      std::uint32_t d = 1;
      for (const Value& in : inputs) {
        Operation* op = in.AsOperation();
        if (op == nullptr) {
          sources_.push_back({Source::kConstant, 0, &in});
        } else if (internal::IsNode(*op)) {
          const std::uint32_t child = index[static_cast<opHandler*>(op)];
          sources_.push_back({Source::kStep, child, nullptr});
          d = std::max(d, depth[child] + 1);
        } else {
          sources_.push_back({Source::kLeaf,
                              static_cast<std::uint32_t>(leaves_.size()),
                              nullptr});
          leaves_.push_back(op);
          leaf_inputs_ = true;
        }
      }
      steps_.push_back(step);
      depth.push_back(d);
      longest = std::max(longest, d);
      index[v.node] = s;
      stack.pop_back();
    }
    return index[root];
  };
  for (const auto& root : roots) {
    Operation* op = root.get();
    if (op == nullptr) {
      roots_.push_back({Source::kNothing, 0, nullptr});
    } else if (internal::IsNode(*op)) {
      roots_.push_back(
          {Source::kStep, add(static_cast<opHandler*>(op)), nullptr});
    } else {
      roots_.push_back(
          {Source::kLeaf, static_cast<std::uint32_t>(leaves_.size()), nullptr});
      leaves_.push_back(op);
    }
  }
  has_leaves_ = !leaves_.empty();

  // Consumers, one entry per use, grouped by the step they use.
  for (const Source& src : sources_) {
    if (src.kind == Source::kStep) ++steps_[src.index].num_consumers;
  }
  std::uint32_t at = 0;
  std::uint32_t slot = 0;
  for (Step& step : steps_) {
    step.first_consumer = at;
    at += step.num_consumers;
    step.num_consumers = 0;
    if (step.num_sources >= 2) {
      step.first_slot = slot;
      slot += step.num_sources;
    }
  }
  consumers_.resize(at);
  for (std::uint32_t s = 0; s < steps_.size(); ++s) {
    const Step& step = steps_[s];
    for (std::uint32_t i = 0; i < step.num_sources; ++i) {
      const Source& src = sources_[step.first_source + i];
      if (src.kind != Source::kStep) continue;
      Step& producer = steps_[src.index];
      consumers_[producer.first_consumer + producer.num_consumers++] = s;
    }
  }

  // Worth running side by side when, on average, at least one and a half
  // steps could run at once along the longest path.
  const std::size_t n = steps_.size();
  wide_ = n >= 2 && 2 * n >= 3 * static_cast<std::size_t>(longest);
}

void Plan::Discover() {
  std::fill_n(state_.get(), steps_.size(), kUnvisited);
  needed_.clear();
  ready_.clear();
  // The walk's path is marked only when a leaf could look at it.
  struct Unmark {
    Plan& plan;
    ~Unmark() {
      if (plan.leaf_inputs_) {
        for (const Frame& f : plan.stack_) {
          NodeAccess::SetEvaluating(*plan.steps_[f.step].node, false);
        }
      }
      plan.stack_.clear();
    }
  } unmark{*this};
  auto enter = [this](std::uint32_t s, std::uint32_t use) {
    if (state_[s] != kUnvisited) return;
    opHandler& node = *steps_[s].node;
    if (NodeAccess::IsCurrent(node)) {
      state_[s] = kCurrent;
      return;
    }
    state_[s] = kOnStack;
    first_use_[s] = use;
    if (leaf_inputs_) NodeAccess::SetEvaluating(node, true);
    stack_.push_back({s, 0});
  };
  for (std::uint32_t r = 0; r < roots_.size(); ++r) {
    const Source& root = roots_[r];
    if (root.kind == Source::kLeaf) {
      leaf_values_[root.index] = leaves_[root.index]->Process();
      continue;
    }
    if (root.kind != Source::kStep) continue;
    enter(root.index, kRootUse + r);
    while (!stack_.empty()) {
      Frame& f = stack_.back();
      const Step& step = steps_[f.step];
      if (f.next < step.num_sources) {
        const std::uint32_t use = step.first_source + f.next++;
        const Source& src = sources_[use];
        if (src.kind == Source::kStep) {
          enter(src.index, use);
        } else if (src.kind == Source::kLeaf) {
          leaf_values_[src.index] = leaves_[src.index]->Process();
        }
        continue;
      }
      if (leaf_inputs_) NodeAccess::SetEvaluating(*step.node, false);
      state_[f.step] = kNeeded;
      needed_.push_back(f.step);
      stack_.pop_back();
    }
  }

  // Each needed step waits for its needed inputs, one count per use. The
  // release stores publish everything above to the steps' tasks.
  for (const std::uint32_t s : needed_) {
    const Step& step = steps_[s];
    std::uint32_t waits = 0;
    for (std::uint32_t i = 0; i < step.num_sources; ++i) {
      const Source& src = sources_[step.first_source + i];
      waits += src.kind == Source::kStep && state_[src.index] == kNeeded;
    }
    pending_[s].store(waits, std::memory_order_release);
    if (waits == 0) ready_.push_back(s);
  }
}

const Value& Plan::Arg(const Source& src, std::uint32_t use, Value& scratch) {
  static const Value kEmpty;
  switch (src.kind) {
    case Source::kConstant:
      return *src.constant;
    case Source::kLeaf:
      return leaf_values_[src.index];
    default:
      break;
  }
  opHandler& node = *steps_[src.index].node;
  if (state_[src.index] != kNeeded || !empty_[src.index]) return node.cache();
  // An empty value is never current, so the serial evaluator computes the
  // node again for every later use; so does this one, under a lock, as
  // the other uses may be running now. The first use takes the empty
  // value without reading the node, which another use may be computing.
  if (use == first_use_[src.index]) return kEmpty;
  std::lock_guard<std::mutex> lock(again_);
  scratch = node.Process();
  return scratch;
}

void Plan::Compute(std::uint32_t s) {
  const Step& step = steps_[s];
  opHandler& node = *step.node;
  // A leaf met later in the discovery may have computed the node already.
  if (leaf_inputs_ && NodeAccess::IsCurrent(node)) {
    empty_[s] = false;
    return;
  }
  const std::uint32_t first = step.first_source;
  if (step.num_sources == 0) {
    NodeAccess::Compute(node, {});
  } else if (step.num_sources == 1) {
    Value scratch;
    NodeAccess::Compute(node, {&Arg(sources_[first], first, scratch), 1});
  } else {
    Value* slots = &slots_[step.first_slot];
    struct Empty {
      Value* slots;
      std::uint32_t n;
      ~Empty() {
        for (std::uint32_t i = 0; i < n; ++i) slots[i].Clear();
      }
    } empty{slots, step.num_sources};
    for (std::uint32_t i = 0; i < step.num_sources; ++i) {
      Value scratch;
      const Value& arg = Arg(sources_[first + i], first + i, scratch);
      if (&arg == &scratch) {
        slots[i] = std::move(scratch);
      } else {
        internal::ValueAccess::CopyIntoEmpty(slots[i], arg);
      }
    }
    NodeAccess::Compute(node, {slots, step.num_sources});
  }
  empty_[s] = node.cache().IsEmpty();
}

// One run of a plan's needed steps on oneTBB's workers (phase 2).
class Execution {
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
        StartRange(ready.data(), ready.data() + ready.size());
        group_.wait();
      });
    };
    if (arena != nullptr) {
      arena->execute(body);
    } else {
      body();
    }
    // Pairs with every task's last act: what they wrote is visible now.
    (void)tasks_done_.load(std::memory_order_acquire);
    if (failed_.load(std::memory_order_acquire)) {
      std::rethrow_exception(error_);
    }
    return busy_ns_.load(std::memory_order_relaxed);
  }

 private:
  // Starts the steps in [first, last): halves of the range go to other
  // tasks, so that many ready steps are handed out in logarithmic depth.
  void StartRange(const std::uint32_t* first, const std::uint32_t* last) {
    while (last - first > 1) {
      const std::uint32_t* mid = first + (last - first) / 2;
      group_.run([this, mid, last] { StartRange(mid, last); });
      last = mid;
    }
    if (first != last) Chain(*first);
  }

  // Computes step `s`, then, as long as one of the consumers it made ready
  // can follow on this thread, that one; the others go to new tasks.
  void Chain(std::uint32_t s) {
    struct Done {
      Execution& run;
      ~Done() { run.tasks_done_.fetch_add(1, std::memory_order_acq_rel); }
    } done{*this};
    std::int64_t busy = 0;
    SteadyClock::time_point start = SteadyClock::now();
    while (s != kNone) {
      if (failed_.load(std::memory_order_relaxed)) break;
      // Pairs with the stores of the discovery and of every input's step.
      (void)plan_.pending_[s].load(std::memory_order_acquire);
      try {
        plan_.Compute(s);
      } catch (...) {
        Fail(std::current_exception());
        break;
      }
      const SteadyClock::time_point now = SteadyClock::now();
      busy += std::chrono::duration_cast<std::chrono::nanoseconds>(now - start)
                  .count();
      start = now;
      const Step& step = plan_.steps_[s];
      std::uint32_t next = kNone;
      for (std::uint32_t i = 0; i < step.num_consumers; ++i) {
        const std::uint32_t c = plan_.consumers_[step.first_consumer + i];
        if (plan_.state_[c] != Plan::kNeeded) continue;
        if (plan_.pending_[c].fetch_sub(1, std::memory_order_acq_rel) != 1) {
          continue;
        }
        if (next == kNone) {
          next = c;
        } else {
          group_.run([this, c] { Chain(c); });
        }
      }
      s = next;
    }
    busy_ns_.fetch_add(busy, std::memory_order_relaxed);
  }

  void Fail(std::exception_ptr e) noexcept {
    if (!error_claimed_.exchange(true, std::memory_order_acq_rel)) {
      error_ = std::move(e);
      failed_.store(true, std::memory_order_release);
    }
  }

  Plan& plan_;
  tbb::task_group group_;
  std::atomic<bool> failed_ = false;         // no new step starts
  std::atomic<bool> error_claimed_ = false;  // error_ is being written
  std::exception_ptr error_;                 // the first failure
  std::atomic<std::int64_t> busy_ns_ = 0;
  std::atomic<std::uint32_t> tasks_done_ = 0;
};

std::vector<Value> Plan::Run(bool parallel, tbb::task_arena* arena) {
  struct Release {
    Plan& plan;
    ~Release() {
      for (std::size_t i = 0; i < plan.leaves_.size(); ++i) {
        plan.leaf_values_[i].Clear();
      }
    }
  } release{*this};
  Discover();
  if (!parallel || needed_.size() <= 1) {
    // Nothing to share out: the caller's thread computes it.
    const SteadyClock::time_point start = SteadyClock::now();
    for (const std::uint32_t s : needed_) Compute(s);
    RecordSerialTime(NanosSince(start));
  } else {
    pacer_.Record(Execution(*this).Run(arena), true);
  }
  std::vector<Value> results;
  results.reserve(roots_.size());
  for (std::uint32_t r = 0; r < roots_.size(); ++r) {
    const Source& root = roots_[r];
    if (root.kind == Source::kNothing) {
      results.emplace_back();
    } else if (root.kind == Source::kLeaf) {
      results.push_back(std::move(leaf_values_[root.index]));
    } else {
      Value scratch;
      const Value& v = Arg(root, kRootUse + r, scratch);
      results.push_back(&v == &scratch ? std::move(scratch) : v);
    }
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
  CheckOptions(options);
  RunGuard guard(graph);
  if (ops.empty()) return graph.Run(ops);
  return RunWithPlan(graph, StateOf(graph).ops_plan, ops, false, options,
                     [&graph, ops] { return graph.Run(ops); });
}

}  // namespace vorl
