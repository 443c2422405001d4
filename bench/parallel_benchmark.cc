// bench/parallel_benchmark.cc - RunParallel: a fan-out of independent
// branches through Run, through RunParallel and through hand-written
// tbb::task_group code doing the same work without vorl, and a chain, which
// RunParallel must keep as cheap as Run.
//
//   source ─┬─> work ─┐
//           ├─> work ─┤
//           │   ...   ├─> sum    (14 branches)
//           └─> work ─┘
//
// Each branch spins a calibrated busy loop for work_ns nanoseconds; all
// three rows do exactly the same loops on the same inputs.

#include <benchmark/benchmark.h>
#include <oneapi/tbb/task_group.h>

#include <array>
#include <cstdint>
#include <memory>
#include <vector>

#include "busy_work.h"
#include "graphs.h"
#include "vorl/parallel.h"
#include "vorl/vorl.h"

namespace vorl::bench {
namespace {

constexpr int kBranches = 14;

std::int64_t Sum14(std::int64_t a, std::int64_t b, std::int64_t c,
                   std::int64_t d, std::int64_t e, std::int64_t f,
                   std::int64_t g, std::int64_t h, std::int64_t i,
                   std::int64_t j, std::int64_t k, std::int64_t l,
                   std::int64_t m, std::int64_t n) {
  return a + b + c + d + e + f + g + h + i + j + k + l + m + n;
}

// The fan-out graph over a registry of its own: "source" yields the seed,
// "work" spins from source + branch, "sum" adds the 14 branches.
class FanOut {
 public:
  explicit FanOut(std::int64_t work_ns) : rounds_(RoundsFor(work_ns)) {
    registry_.Register("source", [] { return std::int64_t{7}; });
    registry_.Register(
        "work", [rounds = rounds_](std::int64_t source, std::int64_t branch) {
          return Spin(source + branch, rounds);
        });
    registry_.Register("sum", Sum14);
    graph_->SetRegistry(&registry_);
    auto source = graph_->Op("source");
    std::vector<Value> branches;
    for (std::int64_t b = 0; b < kBranches; ++b) {
      branches.emplace_back(graph_->Op("work", source, b));
    }
    graph_->SetOutput(graph_->OpWithInputs("sum", std::move(branches)));
  }
  FanOut(const FanOut&) = delete;
  FanOut& operator=(const FanOut&) = delete;

  Vorl& graph() const { return *graph_; }
  std::int64_t rounds() const { return rounds_; }

  // Returns what the graph computes, computed directly.
  std::int64_t Expected() const {
    std::int64_t total = 0;
    for (std::int64_t b = 0; b < kBranches; ++b) total += Spin(7 + b, rounds_);
    return total;
  }

 private:
  std::int64_t rounds_;
  Registry registry_;
  std::shared_ptr<Vorl> graph_ = New("fanout");
};

void Report(benchmark::State& state, const FanOut& f) {
  state.counters["work_rounds"] = static_cast<double>(f.rounds());
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) *
                          kBranches);
}

// Fails the benchmark unless `got` holds exactly `want`.
bool Check(benchmark::State& state, const std::vector<Value>& got,
           std::int64_t want) {
  if (got.size() == 1 && got[0].Is<std::int64_t>() &&
      got[0].Get<std::int64_t>() == want) {
    return true;
  }
  state.SkipWithError("the graph computed a wrong value");
  return false;
}

// The fan-out through Run, on the caller's thread.
void BM_SerialFanOut(benchmark::State& state) {
  FanOut f(state.range(1));
  if (!Check(state, f.graph().Run(), f.Expected())) return;
  for (auto _ : state) {
    std::vector<Value> result = f.graph().Run();
    benchmark::DoNotOptimize(result.data());
  }
  Report(state, f);
}

// The fan-out through RunParallel.
void BM_ParallelFanOut(benchmark::State& state) {
  FanOut f(state.range(1));
  if (!Check(state, RunParallel(f.graph()), f.Expected())) return;
  for (auto _ : state) {
    std::vector<Value> result = RunParallel(f.graph());
    benchmark::DoNotOptimize(result.data());
  }
  if (!Check(state, RunParallel(f.graph()), f.Expected())) return;
  Report(state, f);
}

// The same work written by hand with a tbb::task_group: the source, then
// one task per branch, then the sum.
void BM_TbbFanOut(benchmark::State& state) {
  const FanOut f(state.range(1));
  const std::int64_t rounds = f.rounds();
  std::int64_t total = 0;
  for (auto _ : state) {
    // The source, a value the branches read, as the graph's source node is.
    std::int64_t source = 7;
    benchmark::DoNotOptimize(source);
    std::array<std::int64_t, kBranches> out{};
    tbb::task_group group;
    for (int b = 0; b < kBranches; ++b) {
      group.run(
          [&out, b, source, rounds] { out[b] = Spin(source + b, rounds); });
    }
    group.wait();
    total = 0;
    for (const std::int64_t v : out) total += v;
    benchmark::DoNotOptimize(total);
  }
  if (total != f.Expected()) {
    state.SkipWithError("the task group computed a wrong value");
    return;
  }
  Report(state, f);
}

// A chain of 1 Ki "inc" nodes through RunParallel, beside BM_EvalChain: a
// chain has nothing to run side by side and runs on the caller's thread.
void BM_ParallelChain(benchmark::State& state) {
  const std::int64_t n = state.range(0);
  Graph graph("chain");
  BuildIntChain(graph, n);
  if (!Check(state, RunParallel(*graph), n)) return;
  for (auto _ : state) {
    std::vector<Value> result = RunParallel(*graph);
    benchmark::DoNotOptimize(result.data());
  }
  if (!Check(state, RunParallel(*graph), n)) return;
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) * n);
  // The console shows it with its unit; JSON holds seconds.
  state.counters["ns_per_node"] = benchmark::Counter(
      static_cast<double>(n), benchmark::Counter::kIsIterationInvariantRate |
                                  benchmark::Counter::kInvert);
}

void FanOutArgs(benchmark::internal::Benchmark* b) {
  b->ArgNames({"branches", "work_ns"});
  // At 0 (one round a branch) a run is too small to hand out: RunParallel
  // keeps it on the caller's thread, and the row shows what that costs
  // beside Run.
  for (const std::int64_t work_ns : {0, 1000, 10'000, 100'000, 1'000'000}) {
    b->Args({kBranches, work_ns});
  }
  b->UseRealTime();
}

BENCHMARK(BM_SerialFanOut)->Apply(FanOutArgs);
BENCHMARK(BM_ParallelFanOut)->Apply(FanOutArgs);
BENCHMARK(BM_TbbFanOut)->Apply(FanOutArgs);
BENCHMARK(BM_ParallelChain)->Arg(1 << 10)->UseRealTime();

}  // namespace
}  // namespace vorl::bench
