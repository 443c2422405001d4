// bench/pattern_benchmark.cc - RunParallel on task graphs of every
// dependency pattern (bench/patterns.h), beside a hand-written
// tbb::flow::graph of the same shape, and the first RunParallel of a new
// process beside the runs after it.
//
//   BM_Pattern<P>/width:W/work_ns:N           a vorl graph, a node a task
//   BM_PatternFlowGraph<P>/width:W/work_ns:N  a continue_node a task
//   BM_PatternFirstRun/nearest                a new process's first run
//
// Both graphs are built once, before timing; each run computes every task
// (width x 100 rows), every task checks its inputs, and the results are
// checked after timing. VORL_PATTERN_WORK_NS (a comma-separated list of
// nanoseconds) replaces the task durations, and VORL_PATTERN_BUILD_EACH_RUN
// makes the vorl rows build their graph in every timed run, for
// bench/metg.py's sweeps.

#include <benchmark/benchmark.h>
#include <oneapi/tbb/flow_graph.h>
#include <oneapi/tbb/info.h>
#include <spawn.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "alloc_counter.h"
#include "busy_work.h"
#include "patterns.h"
#include "vorl/parallel.h"

extern char** environ;

namespace vorl::bench {
namespace {

constexpr int kSteps = 100;

// The same task graph as a tbb::flow::graph: a continue_node per task with
// an edge from each task it reads, the tasks that read none started by a
// broadcast_node. Each task's value sits on a cache line of its own.
class FlowTaskGraph {
 public:
  FlowTaskGraph(const TaskGraph& shape, std::int64_t rounds)
      : shape_(shape),
        values_(std::make_unique<Slot[]>(
            static_cast<std::size_t>(shape.steps()) * shape.width())) {
    for (int t = 0; t < shape_.steps(); ++t) {
      for (int x = 0; x < shape_.WidthAt(t); ++x) {
        nodes_.emplace_back(
            graph_, [this, t, x, rounds](const tbb::flow::continue_msg&) {
              int deps[kMostDeps];
              const int n = shape_.Deps(t, x, deps);
              std::int64_t inputs[kMostDeps];
              for (int i = 0; i < n; ++i) inputs[i] = Value(t - 1, deps[i]);
              Value(t, x) = RunPoint(shape_, t, x, std::span(inputs, n), rounds)
                                ? PointValue(t, x)
                                : 0;
            });
        Node& node = nodes_.back();
        int deps[kMostDeps];
        const int n = shape_.Deps(t, x, deps);
        if (n == 0) tbb::flow::make_edge(start_, node);
        for (int i = 0; i < n; ++i) {
          tbb::flow::make_edge(*index_[Index(t - 1, deps[i])], node);
        }
        index_.resize(std::max(index_.size(), Index(t, x) + 1));
        index_[Index(t, x)] = &node;
      }
    }
  }

  // Runs every task once and waits for all of them.
  void Run() {
    start_.try_put(tbb::flow::continue_msg{});
    graph_.wait_for_all();
  }

  // Returns whether every task holds its value, and forgets them.
  bool CheckAndClear() {
    bool ok = true;
    for (int t = 0; t < shape_.steps(); ++t) {
      for (int x = 0; x < shape_.WidthAt(t); ++x) {
        ok = ok && Value(t, x) == PointValue(t, x);
        Value(t, x) = 0;
      }
    }
    return ok;
  }

 private:
  using Node = tbb::flow::continue_node<tbb::flow::continue_msg>;
  struct alignas(64) Slot {
    std::int64_t value = 0;
  };

  std::size_t Index(int t, int x) const {
    return static_cast<std::size_t>(t) * shape_.width() + x;
  }
  std::int64_t& Value(int t, int x) { return values_[Index(t, x)].value; }

  TaskGraph shape_;
  std::unique_ptr<Slot[]> values_;
  tbb::flow::graph graph_;
  tbb::flow::broadcast_node<tbb::flow::continue_msg> start_{graph_};
  std::deque<Node> nodes_;
  std::vector<Node*> index_;
};

// Returns the CPU time of every thread of the process so far, in ns.
double ProcessCpuNs() {
  timespec t{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) * 1e9 + static_cast<double>(t.tv_nsec);
}

// Records, on destruction, the CPU time every thread of the process spent
// from its construction per task of `state`'s runs (core_ns_per_task:
// what a task costs the cores, work, waiting and searching for work
// included), and the heap allocations per task (allocs_per_task).
class CoreTime {
 public:
  CoreTime(benchmark::State& state, const TaskGraph& shape)
      : state_(state),
        tasks_(shape.Tasks()),
        start_(ProcessCpuNs()),
        allocations_(CurrentAllocStats().allocations) {}
  ~CoreTime() {
    const double runs = static_cast<double>(state_.iterations());
    if (runs > 0) {
      const double tasks = runs * static_cast<double>(tasks_);
      state_.counters["core_ns_per_task"] = (ProcessCpuNs() - start_) / tasks;
      state_.counters["allocs_per_task"] =
          static_cast<double>(CurrentAllocStats().allocations - allocations_) /
          tasks;
    }
  }
  CoreTime(const CoreTime&) = delete;
  CoreTime& operator=(const CoreTime&) = delete;

 private:
  benchmark::State& state_;
  std::int64_t tasks_;
  double start_;
  std::int64_t allocations_;
};

void Report(benchmark::State& state, const TaskGraph& shape) {
  const std::int64_t tasks = shape.Tasks();
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) *
                          tasks);
  state.counters["tasks"] = static_cast<double>(tasks);
  state.counters["cores"] = tbb::info::default_concurrency();
  state.counters["ns_per_task"] =
      benchmark::Counter(static_cast<double>(tasks),
                         benchmark::Counter::kIsIterationInvariantRate |
                             benchmark::Counter::kInvert);
}

// Returns whether every run of a vorl row builds its graph first
// (VORL_PATTERN_BUILD_EACH_RUN set): a graph built and run once.
bool BuildEachRun() {
  return std::getenv("VORL_PATTERN_BUILD_EACH_RUN") != nullptr;
}

// RunParallel of the pattern's vorl graph.
template <Pattern P>
void BM_Pattern(benchmark::State& state) {
  const TaskGraph shape(P, static_cast<int>(state.range(0)), kSteps);
  const std::int64_t rounds = RoundsFor(state.range(1));
  if (BuildEachRun()) {
    bool ok = true;
    for (auto _ : state) {
      const VorlTaskGraph once(shape, rounds);
      ok = ok && once.Check(RunParallel(once.graph(), once.sinks()));
    }
    if (!ok) state.SkipWithError("the graph computed a wrong value");
    Report(state, shape);
    return;
  }
  const VorlTaskGraph g(shape, rounds);
  if (!g.Check(RunParallel(g.graph(), g.sinks()))) {
    state.SkipWithError("the graph computed a wrong value");
    return;
  }
  {
    const CoreTime core_time(state, shape);
    for (auto _ : state) {
      std::vector<Value> result = RunParallel(g.graph(), g.sinks());
      benchmark::DoNotOptimize(result.data());
    }
  }
  if (!g.Check(RunParallel(g.graph(), g.sinks()))) {
    state.SkipWithError("the graph computed a wrong value");
    return;
  }
  Report(state, shape);
}

// The pattern's tbb::flow::graph.
template <Pattern P>
void BM_PatternFlowGraph(benchmark::State& state) {
  const TaskGraph shape(P, static_cast<int>(state.range(0)), kSteps);
  FlowTaskGraph g(shape, RoundsFor(state.range(1)));
  g.Run();
  if (!g.CheckAndClear()) {
    state.SkipWithError("the flow graph computed a wrong value");
    return;
  }
  {
    const CoreTime core_time(state, shape);
    for (auto _ : state) g.Run();
  }
  if (!g.CheckAndClear()) {
    state.SkipWithError("the flow graph computed a wrong value");
    return;
  }
  Report(state, shape);
}

// The task durations of the rows: VORL_PATTERN_WORK_NS, else 1, 10, 60 µs.
std::vector<std::int64_t> WorkNs() {
  std::vector<std::int64_t> out;
  if (const char* list = std::getenv("VORL_PATTERN_WORK_NS")) {
    std::stringstream in(list);
    std::string item;
    while (std::getline(in, item, ',')) {
      if (!item.empty()) out.push_back(std::stoll(item));
    }
  }
  if (out.empty()) out = {1000, 10'000, 60'000};
  return out;
}

void PatternArgs(benchmark::internal::Benchmark* b) {
  b->ArgNames({"width", "work_ns"});
  for (const std::int64_t width : {4, 16}) {
    for (const std::int64_t work_ns : WorkNs()) b->Args({width, work_ns});
  }
  b->UseRealTime();
}

// Trivial tasks of no work beside: what a task costs the runner itself.
void TrivialArgs(benchmark::internal::Benchmark* b) {
  PatternArgs(b);
  if (std::getenv("VORL_PATTERN_WORK_NS") == nullptr) b->Args({16, 0});
}

#define VORL_PATTERN(Name, P, Args)                                \
  void BM_Pattern##Name(benchmark::State& s) { BM_Pattern<P>(s); } \
  void BM_PatternFlowGraph##Name(benchmark::State& s) {            \
    BM_PatternFlowGraph<P>(s);                                     \
  }                                                                \
  BENCHMARK(BM_Pattern##Name)->Apply(Args);                        \
  BENCHMARK(BM_PatternFlowGraph##Name)->Apply(Args)

VORL_PATTERN(Trivial, Pattern::kTrivial, TrivialArgs);
VORL_PATTERN(NoComm, Pattern::kNoComm, PatternArgs);
VORL_PATTERN(Stencil, Pattern::kStencil, PatternArgs);
VORL_PATTERN(Fft, Pattern::kFft, PatternArgs);
VORL_PATTERN(Tree, Pattern::kTree, PatternArgs);
VORL_PATTERN(Nearest, Pattern::kNearest, PatternArgs);
VORL_PATTERN(Spread, Pattern::kSpread, PatternArgs);
VORL_PATTERN(RandomNearest, Pattern::kRandomNearest, PatternArgs);

#undef VORL_PATTERN

// Returns the path of the helper that times a new process's first run: the
// file beside this executable.
std::string FirstRunHelper() {
  std::string self(4096, '\0');
  const ssize_t n = readlink("/proc/self/exe", self.data(), self.size() - 1);
  if (n <= 0) return {};
  self.resize(static_cast<std::size_t>(n));
  return self.substr(0, self.rfind('/') + 1) + "vorl_pattern_first_run";
}

// Runs `helper` with `args` and returns what it wrote to its standard
// output (empty when it could not be run or failed).
std::string Capture(const std::string& helper,
                    const std::vector<std::string>& args) {
  int out[2];
  if (pipe(out) != 0) return {};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  posix_spawn_file_actions_addclose(&actions, out[0]);
  std::vector<char*> argv = {const_cast<char*>(helper.c_str())};
  for (const std::string& a : args)
    argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = 0;
  const int spawned = posix_spawn(&pid, helper.c_str(), &actions, nullptr,
                                  argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  close(out[1]);
  std::string text;
  char buffer[256];
  ssize_t got = 0;
  while (spawned == 0 && (got = read(out[0], buffer, sizeof buffer)) > 0) {
    text.append(buffer, static_cast<std::size_t>(got));
  }
  close(out[0]);
  int status = 0;
  if (spawned != 0 || waitpid(pid, &status, 0) != pid || !WIFEXITED(status) ||
      WEXITSTATUS(status) != 0) {
    return {};
  }
  return text;
}

// The first RunParallel of a new process (the helper's), 4 x 1000 tasks of
// 60 µs on nearest's pattern: the time is the first run's; the counter
// first_over_steady its ratio to the median of the helper's next runs.
void BM_PatternFirstRun(benchmark::State& state) {
  const std::string helper = FirstRunHelper();
  double ratios = 0;
  for (auto _ : state) {
    const std::string text = Capture(helper, {"nearest", "4", "1000", "60000"});
    double first_ns = 0;
    double steady_ns = 0;
    if (std::sscanf(text.c_str(), "first_ns %lf steady_ns %lf", &first_ns,
                    &steady_ns) != 2 ||
        steady_ns <= 0) {
      state.SkipWithError(("cannot run " + helper).c_str());
      return;
    }
    state.SetIterationTime(first_ns * 1e-9);
    ratios += first_ns / steady_ns;
  }
  state.counters["first_over_steady"] =
      ratios / static_cast<double>(state.iterations());
}

BENCHMARK(BM_PatternFirstRun)
    ->Name("BM_PatternFirstRun/nearest")
    ->UseManualTime()
    ->Iterations(10);

}  // namespace
}  // namespace vorl::bench
