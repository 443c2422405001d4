// bench/incremental_benchmark.cc - incremental runs against full runs of the
// same graph, and the cost of a run in which nothing changed.
//
//   p0 -> work ─┐
//   p1 -> work ─┴ add ─┐
//   ...                ├ add ... -> output    (1024 parameters, 3071 nodes)
//   p1023 -> work ─────┘
//
// Each work node waits work_ns nanoseconds on the steady clock and returns
// twice its parameter; `changed` parameters get a new value before every
// Run(). BM_FullPipeline runs the same graph, not incremental.

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "graphs.h"
#include "vorl/vorl.h"

namespace vorl::bench {
namespace {

constexpr std::int64_t kParams = 1024;

// Waits `ns` nanoseconds, measured on the steady clock (so calibrated by
// construction), and returns 2 * x.
std::int64_t Work(std::int64_t x, std::int64_t ns) {
  if (ns > 0) {
    const auto end =
        std::chrono::steady_clock::now() + std::chrono::nanoseconds(ns);
    while (std::chrono::steady_clock::now() < end) {
    }
  }
  return 2 * x;
}

// The pipeline of the top of the file, on its own registry.
class Pipeline {
 public:
  Pipeline(std::int64_t work_ns, bool incremental) : graph_(New("pipeline")) {
    registry_.Register("work",
                       [work_ns](std::int64_t x) { return Work(x, work_ns); });
    registry_.Register("add",
                       [](std::int64_t a, std::int64_t b) { return a + b; });
    graph_->SetRegistry(&registry_);
    graph_->SetIncremental(incremental);
    std::vector<std::shared_ptr<Operation>> level;
    for (std::int64_t p = 0; p < kParams; ++p) {
      names_.push_back(std::to_string(p));
      names_.back().insert(0, 1, 'p');
      graph_->SetParam(names_.back(), Value(std::int64_t{1}));
      level.push_back(graph_->Op("work", graph_->Param(names_.back())));
    }
    while (level.size() > 1) {
      std::vector<std::shared_ptr<Operation>> next;
      for (std::size_t i = 0; i + 1 < level.size(); i += 2) {
        next.push_back(graph_->Op("add", level[i], level[i + 1]));
      }
      level = std::move(next);
    }
    graph_->SetOutput(level.front());
  }

  // Gives `count` parameters, round robin, a value they have not had, and
  // keeps the expected sum up to date.
  void Change(std::int64_t count) {
    for (std::int64_t i = 0; i < count; ++i) {
      const std::size_t p = next_++ % names_.size();
      ++round_;
      sum_ += 2 * (round_ - values_[p]);
      values_[p] = round_;
      graph_->SetParam(names_[p], Value(round_));
    }
  }

  Vorl& graph() { return *graph_; }
  std::int64_t expected() const { return sum_; }

 private:
  Registry registry_;
  std::shared_ptr<Vorl> graph_;
  std::vector<std::string> names_;
  std::vector<std::int64_t> values_ = std::vector<std::int64_t>(kParams, 1);
  std::size_t next_ = 0;
  std::int64_t round_ = 1;
  std::int64_t sum_ = 2 * kParams;
};

void RunPipeline(benchmark::State& state, bool incremental,
                 std::int64_t changed) {
  const std::int64_t work_ns = state.range(0);
  Pipeline pipeline(work_ns, incremental);
  pipeline.graph().Run();
  pipeline.graph().Run();  // the plan exists and is tracked
  for (auto _ : state) {
    pipeline.Change(changed);
    std::vector<Value> out = pipeline.graph().Run();
    if (out[0].Get<std::int64_t>() != pipeline.expected()) {
      state.SkipWithError("wrong sum");
      break;
    }
  }
  state.counters["nodes"] = 3 * kParams - 1;
}

void BM_IncrementalPipeline(benchmark::State& state) {
  RunPipeline(state, true, state.range(1));
}
// The peer of the rows that change 10 parameters.
void BM_FullPipeline(benchmark::State& state) { RunPipeline(state, false, 10); }
// The peer of the rows that change every parameter: the same SetParam calls.
void BM_FullPipelineAllChanged(benchmark::State& state) {
  RunPipeline(state, false, kParams);
}

// Run() of an incremental chain of `nodes` "inc" nodes in which nothing
// changed since the last run.
void BM_IncrementalNoChange(benchmark::State& state) {
  const std::int64_t n = state.range(0);
  Graph graph("chain");
  graph->SetIncremental(true);
  BuildIntChain(graph, n);
  graph->Run();
  graph->Run();
  for (auto _ : state) {
    std::vector<Value> out = graph->Run();
    benchmark::DoNotOptimize(out.data());
  }
  if (graph->Run()[0].Get<std::int64_t>() != n) state.SkipWithError("wrong");
}

BENCHMARK(BM_IncrementalPipeline)
    ->ArgNames({"work_ns", "changed"})
    ->ArgsProduct({{0, 1000}, {0, 10, 1024}})
    ->UseRealTime();
BENCHMARK(BM_FullPipeline)
    ->ArgNames({"work_ns"})
    ->Arg(0)
    ->Arg(1000)
    ->UseRealTime();
BENCHMARK(BM_FullPipelineAllChanged)
    ->ArgNames({"work_ns"})
    ->Arg(0)
    ->Arg(1000)
    ->UseRealTime();
BENCHMARK(BM_IncrementalNoChange)
    ->ArgNames({"nodes"})
    ->Arg(1 << 10)
    ->Arg(1 << 20)
    ->UseRealTime();

}  // namespace
}  // namespace vorl::bench
