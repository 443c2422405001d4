// vorl/eval/run.h - the run shell: what every way of running a graph has in
// common.
//
// Run(), Run(ops), Process(), Vorl::Call, RunParallel and a node processed
// directly all come through here. The shell advances the run number,
// chooses the target (the output, else the last node; "Empty operation"
// when there is none), guards against a graph reaching itself and against
// runs that must not overlap, takes the plan from the graph's one plan
// cache, and hands it to a scheduler: the serial one (the plan's walk on
// the caller's thread) or another, such as the parallel runner's.
//
// A run's state has one name, RunContext: the shell makes one per run, and
// it is what a scheduler is handed.

#ifndef VORL_EVAL_RUN_H_
#define VORL_EVAL_RUN_H_

#include <memory>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <vector>

#include "vorl/eval/errors.h"
#include "vorl/eval/failures.h"
#include "vorl/eval/graph_state.h"
#include "vorl/eval/hooks.h"
#include "vorl/eval/incremental.h"
#include "vorl/eval/plan_cache.h"
#include "vorl/eval/this_thread.h"
#include "vorl/eval/walk.h"
#include "vorl/export.h"
#include "vorl/operation.h"
#include "vorl/value.h"

namespace vorl::internal {

class RunContext;

// Carries out a plan. The serial scheduler is nullptr: RunPlan.
class VORL_EXPORT Scheduler {
 public:
  // Evaluates the roots of the plan of `run` (run.entry()), writing root
  // k's value to run.outputs()[k] (plan.num_outputs of them, all empty),
  // with the results, calls, caches and errors of RunPlan. The run number
  // has been advanced.
  virtual void Execute(RunContext& run) = 0;

 protected:
  ~Scheduler() = default;
};

// How a run goes.
struct RunRequest {
  Scheduler* scheduler = nullptr;  // nullptr: the serial walk
  // No other exclusive run of the graph may overlap this one (RunParallel):
  // a second one throws UsageError("Graph NAME is already running in
  // parallel").
  bool exclusive = false;
  // The run's stop token (vorl/run_control.h), or null.
  const std::stop_token* stop = nullptr;
  // The scheduler of the graph calls the run makes, and of the calls those
  // make in turn (nullptr: the serial walk), so that a call's inside runs
  // the way the run around it does.
  Scheduler* calls = nullptr;
  // The run keeps going past failing nodes of the graph
  // (vorl/eval/failures.h).
  bool keep_going = false;
  // The scheduler alone tells whether the target is current, so it gets the
  // target's plan even when this process finds the target current: the
  // ranks of mpi::Run each hold the values of their own nodes only, and
  // must all take the same way.
  bool scheduler_decides_current = false;
};

struct PreparedPlan;

// One run of a graph, from its start to its end: what the shell holds for
// it (the claim of an exclusive run, the run's frame among the calls and
// runs under way on this thread, the observers told and the stop token, a
// keep-going run, the scheduler of the calls it makes, the target and the
// graph marked as processing) and what a scheduler is handed (the graph,
// the request, the plan and where its values go). Everything it holds is
// given back when it is destroyed, however the run ends, in the reverse
// order of taking it.
class VORL_EXPORT RunContext {
 public:
  // How a run starts.
  enum class Start : unsigned char {
    // Run, Run(ops), a prepared run, RunParallel, mpi::Run: claims the graph
    // when the run is exclusive, refuses a stop requested already
    // (Cancelled), advances the run number, forgets the failures of the
    // last run, becomes this thread's innermost run, tells the observers,
    // keeps going past failures when asked and makes the calls it makes run
    // with request.calls.
    kRun,
    // Process: becomes this thread's innermost run and tells the observers;
    // the run number stays as it is.
    kProcess,
    // A call (CallGraph), whose frame the call itself holds: advances the
    // run number and tells the observers.
    kCall,
  };

  // Starts a run of `graph` as `request` asks; for a prepared run
  // (`prepared`, with Start::kRun), first finds whether anything changed
  // since its last complete run (unchanged()).
  RunContext(GraphState& graph, const RunRequest& request, Start start,
             const PreparedPlan* prepared = nullptr);
  // Ends the run: tells the observers (whose exception leaves when the run
  // did not throw), and gives back what the run held.
  ~RunContext() noexcept(false) = default;
  RunContext(const RunContext&) = delete;
  RunContext& operator=(const RunContext&) = delete;

  GraphState& graph() const noexcept { return graph_; }
  const RunRequest& request() const noexcept { return request_; }
  // The entry of the plan being run, and where its roots' values go; set
  // while a plan runs (RunPlanned).
  PlanEntry& entry() const noexcept { return *entry_; }
  std::span<Value> outputs() const noexcept { return outputs_; }
  // For a prepared run: whether, as found when the run started, an
  // incremental graph's prepared plan would find everything as its last
  // complete run left it (NothingChanged).
  bool unchanged() const noexcept { return unchanged_; }

  // Evaluates the graph's target and returns its value (an empty one, the
  // graph's Err set to "Empty operation", when it has none), the graph
  // marked as processing meanwhile: reaching it again is a cycle.
  Value RunTarget();
  // Runs the plan of `entry`, writing root k's value to outputs[k]: by the
  // incremental engine in an `incremental` graph, else by the serial walk
  // or the request's scheduler.
  void RunPlanned(PlanEntry& entry, std::span<Value> outputs, bool incremental);

 private:
  // Claims the graph for an exclusive run, with `claim`, for the scope.
  class Claim {
   public:
    Claim(GraphState& graph, bool claim);
    ~Claim();
    Claim(const Claim&) = delete;
    Claim& operator=(const Claim&) = delete;

   private:
    GraphState* graph_;  // nullptr: nothing claimed
  };
  // Makes the run this thread's innermost frame for the scope (nothing when
  // `thread` is null), so that calls made from inside it that reach the
  // graph again report the cycle there.
  class Frame {
   public:
    Frame(GraphState& graph, ThreadState* thread) noexcept;
    ~Frame();
    Frame(const Frame&) = delete;
    Frame& operator=(const Frame&) = delete;

   private:
    ThreadState* thread_;  // nullptr: nothing pushed
    CallFrame frame_;
  };
  // Makes the calls this thread makes run with `scheduler` for the scope
  // (nothing when `thread` is null).
  class CallScheduling {
   public:
    CallScheduling(Scheduler* scheduler, ThreadState* thread) noexcept;
    ~CallScheduling();
    CallScheduling(const CallScheduling&) = delete;
    CallScheduling& operator=(const CallScheduling&) = delete;

   private:
    ThreadState* thread_;  // nullptr: nothing set
    Scheduler* saved_;
  };

  // What a start does before the run's frame: returns unchanged().
  static bool Begin(GraphState& graph, const RunRequest& request, Start start,
                    const PreparedPlan* prepared);
  // The parts of a start every run does not need, out of line.
  [[noreturn]] static void ThrowAlreadyRunning(const GraphState& graph);
  static bool PreparedUnchanged(GraphState& graph, const RunRequest& request,
                                const PreparedPlan& prepared);

  GraphState& graph_;
  const RunRequest request_;
  // This thread's state, looked up once; null for a call, which keeps it
  // itself.
  ThreadState* const thread_;
  const Claim claim_;
  const bool unchanged_;
  const Frame frame_;
  const HookedRun hooked_;
  const std::optional<KeepGoingRun> keep_going_;
  const CallScheduling calls_;
  // Held while the target is evaluated: a function may change the graph's
  // output.
  std::shared_ptr<Operation> target_;
  std::optional<ReentryGuard> processing_;
  PlanEntry* entry_ = nullptr;
  std::span<Value> outputs_;
};

// Inline: every run pays for its start, which the compiler so fits to the
// start and request of each caller.

inline RunContext::Claim::Claim(GraphState& graph, bool claim)
    : graph_(claim ? &graph : nullptr) {
  if (graph_ != nullptr &&
      graph_->exclusive.exchange(true, std::memory_order_acquire)) {
    graph_ = nullptr;
    ThrowAlreadyRunning(graph);
  }
}

inline RunContext::Claim::~Claim() {
  if (graph_ != nullptr) {
    graph_->exclusive.store(false, std::memory_order_release);
  }
}

inline RunContext::Frame::Frame(GraphState& graph, ThreadState* thread) noexcept
    : thread_(thread), frame_{&graph, &graph, nullptr, 0} {
  if (thread_ == nullptr) return;
  // A run, not a call: it counts no call.
  frame_.outer = thread_->innermost;
  frame_.depth = frame_.outer != nullptr ? frame_.outer->depth : 0;
  thread_->innermost = &frame_;
}

inline RunContext::Frame::~Frame() {
  if (thread_ != nullptr) thread_->innermost = frame_.outer;
}

inline RunContext::CallScheduling::CallScheduling(Scheduler* scheduler,
                                                  ThreadState* thread) noexcept
    : thread_(thread), saved_(nullptr) {
  if (thread_ == nullptr) return;
  saved_ = thread_->scheduler;
  thread_->scheduler = scheduler;
}

inline RunContext::CallScheduling::~CallScheduling() {
  if (thread_ != nullptr) thread_->scheduler = saved_;
}

inline bool RunContext::Begin(GraphState& graph, const RunRequest& request,
                              Start start, const PreparedPlan* prepared) {
  if (start == Start::kProcess) return false;
  if (start == Start::kCall) {
    graph.clock.Advance();
    return false;
  }
  if (request.stop != nullptr && request.stop->stop_requested()) {
    throw Cancelled(graph.clock.GraphName());
  }
  // Asked before the run number moves, which takes the record of changes.
  const bool unchanged =
      prepared != nullptr && PreparedUnchanged(graph, request, *prepared);
  graph.clock.Advance();
  ClearFailures(graph.clock);
  return unchanged;
}

inline RunContext::RunContext(GraphState& graph, const RunRequest& request,
                              Start start, const PreparedPlan* prepared)
    : graph_(graph),
      request_(request),
      thread_(start != Start::kCall ? &ThisThread() : nullptr),
      claim_(graph, start == Start::kRun && request.exclusive),
      unchanged_(Begin(graph, request, start, prepared)),
      frame_(graph, thread_),
      hooked_(graph, start == Start::kRun ? request.stop : nullptr),
      keep_going_(start == Start::kRun
                      ? std::optional<KeepGoingRun>(
                            std::in_place, graph, request.keep_going,
                            request.scheduler != nullptr)
                      : std::nullopt),
      calls_(request.calls, start == Start::kRun ? thread_ : nullptr) {}

inline void RunContext::RunPlanned(PlanEntry& entry, std::span<Value> outputs,
                                   bool incremental) {
  entry_ = &entry;
  outputs_ = outputs;
  // Held for the run: a function may drop the graph's plans (Clear), or
  // prepare or run the same list again meanwhile.
  const std::shared_ptr<const Plan> plan = entry.plan;
  if (incremental) {
    RunIncremental(*this);
  } else if (request_.scheduler == nullptr) {
    RunPlan(*plan, outputs);
  } else {
    request_.scheduler->Execute(*this);
  }
}

// Runs `graph`: advances its run number once and returns its target's
// value as a one-element list when `ops` is empty (Run()), else one value
// per operation, in order (Run(ops)).
VORL_EXPORT std::vector<Value> RunGraph(
    GraphState& graph, std::span<const std::shared_ptr<Operation>> ops,
    const RunRequest& request = {});

// A list of operations of one graph planned once (Vorl::Prepare): the
// operations, held; the entry of their plan, kept here rather than in the
// graph's plan cache; and whether the last run of it returned normally.
struct PreparedPlan {
  std::vector<std::shared_ptr<Operation>> roots;
  PlanEntry entry;
  bool complete = false;
};

// Runs `graph` as RunGraph(graph, prepared.roots, request) does, with the
// prepared plan (built again only once a graph it went through changed its
// target), writing root k's value to results[k], one per root. In an
// incremental graph in which nothing changed since the prepared plan's last
// complete run, the results stay as they are: what the run costs does not
// grow with the length of the list.
VORL_EXPORT void RunPrepared(GraphState& graph, PreparedPlan& prepared,
                             std::vector<Value>& results,
                             const RunRequest& request = {});

// Evaluates the target of `graph` without advancing the run number
// (Vorl::Process).
VORL_EXPORT Value ProcessGraph(GraphState& graph);

// Evaluates `node`, which is not current, processed directly (not as the
// target of a graph): with the plan it had when it was processed directly
// the time before, else with the reference evaluator (opHandler::Process).
Value ProcessNode(opHandler& node);

}  // namespace vorl::internal

#endif  // VORL_EVAL_RUN_H_
