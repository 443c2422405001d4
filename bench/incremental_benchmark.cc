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

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "graphs.h"
#include "sheet.h"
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

// ---- The risk sheet (bench/sheet.h) ------------------------------------

// A sheet of some 27,000 cells of no work of their own, or of some 300
// cells of `cell_ns` each.
std::vector<SheetCell> SheetFor(std::int64_t cell_ns) {
  return cell_ns == 0 ? MakeSheet(5400, 11) : MakeSheet(60, 3);
}

// Gives `changed` inputs, round robin, a value they have not had.
template <class Sheet>
void Tick(Sheet& sheet, int inputs, std::int64_t changed, std::int64_t& round,
          int& next) {
  for (std::int64_t k = 0; k < changed; ++k) {
    ++round;
    sheet.Set(next, 1.0 + static_cast<double>(round % 1000) / 1000);
    next = (next + 1) % inputs;
  }
}

int InputsOf(const std::vector<SheetCell>& cells) {
  return static_cast<int>(
      std::count_if(cells.begin(), cells.end(),
                    [](auto& c) { return c.op == CellOp::kInput; }));
}

void RunSheet(benchmark::State& state, bool incremental) {
  const std::int64_t changed = state.range(0);
  const std::int64_t cell_ns = state.range(1);
  const std::vector<SheetCell> cells = SheetFor(cell_ns);
  const int inputs = InputsOf(cells);
  GraphSheet sheet(cells, cell_ns, incremental);
  sheet.graph().Run();
  sheet.graph().Run();
  std::int64_t round = 0;
  int next = 0;
  for (auto _ : state) {
    Tick(sheet, inputs, changed, round, next);
    std::vector<Value> out = sheet.graph().Run();
    benchmark::DoNotOptimize(out.data());
  }
  state.counters["cells"] = static_cast<double>(cells.size());
}

// A tick of the incremental sheet: `changed` inputs, then Run().
void BM_SheetIncremental(benchmark::State& state) { RunSheet(state, true); }
// The same ticks on a plain graph: every cell recomputed.
void BM_SheetFull(benchmark::State& state) { RunSheet(state, false); }

// The same ticks on the hand-written engine.
void BM_SheetHand(benchmark::State& state) {
  const std::int64_t changed = state.range(0);
  const std::int64_t cell_ns = state.range(1);
  const std::vector<SheetCell> cells = SheetFor(cell_ns);
  const int inputs = InputsOf(cells);
  HandSheet sheet(cells, cell_ns);
  std::int64_t round = 0;
  int next = 0;
  for (auto _ : state) {
    Tick(sheet, inputs, changed, round, next);
    benchmark::DoNotOptimize(sheet.Recalc());
  }
  state.counters["cells"] = static_cast<double>(cells.size());
}

// ---- Chains of 2^20 nodes ------------------------------------------------

// A chain over parameter "x": a cell that cuts x down to 0 or 1, then
// `n` - 1 nodes adding one. Returns the nodes.
std::vector<std::shared_ptr<Operation>> CutChain(Vorl& g, Registry& reg,
                                                 std::int64_t n) {
  reg.Register("cut", [](std::int64_t x) { return std::int64_t{x > 0}; });
  reg.Register("inc1", [](std::int64_t x) { return x + 1; });
  g.SetRegistry(&reg);
  g.SetIncremental(true);
  g.SetParam("x", Value(std::int64_t{1}));
  std::vector<std::shared_ptr<Operation>> nodes{g.Op("cut", g.Param("x"))};
  for (std::int64_t i = 1; i < n; ++i)
    nodes.push_back(g.Op("inc1", nodes.back()));
  return nodes;
}

// The leaf parameter changes, the first node's value does not.
void BM_IncrementalChainCutoff(benchmark::State& state) {
  Registry reg;
  auto g = New("chain");
  const auto nodes = CutChain(*g, reg, state.range(0));
  g->Run();
  g->Run();
  std::int64_t x = 1;
  for (auto _ : state) {
    g->SetParam("x", Value(++x));
    std::vector<Value> out = g->Run();
    benchmark::DoNotOptimize(out.data());
  }
  if (g->Run()[0].Get<std::int64_t>() != state.range(0)) {
    state.SkipWithError("wrong");
  }
}

// One node in the middle invalidated, recomputing to the same value.
void BM_IncrementalChainInvalidateSame(benchmark::State& state) {
  Registry reg;
  auto g = New("chain");
  const auto nodes = CutChain(*g, reg, state.range(0));
  g->Run();
  g->Run();
  const std::shared_ptr<Operation> middle = nodes[nodes.size() / 2];
  for (auto _ : state) {
    g->Invalidate(middle);
    std::vector<Value> out = g->Run();
    benchmark::DoNotOptimize(out.data());
  }
  if (g->Run()[0].Get<std::int64_t>() != state.range(0)) {
    state.SkipWithError("wrong");
  }
}

// One volatile node (returning the same value), read by a chain of 1024:
// nothing else changes.
void BM_IncrementalVolatileOnly(benchmark::State& state) {
  Registry reg;
  reg.RegisterVolatile("one", [] { return std::int64_t{1}; });
  reg.Register("inc1", [](std::int64_t x) { return x + 1; });
  auto g = New("volatile");
  g->SetRegistry(&reg);
  g->SetIncremental(true);
  std::shared_ptr<Operation> node = g->Op("one");
  for (int i = 1; i < 1024; ++i) node = g->Op("inc1", node);
  g->Run();
  g->Run();
  for (auto _ : state) {
    std::vector<Value> out = g->Run();
    benchmark::DoNotOptimize(out.data());
  }
  if (g->Run()[0].Get<std::int64_t>() != 1024) state.SkipWithError("wrong");
}

// The first Run() of a chain of 2^16 "inc" nodes, incremental or not.
void RunFirst(benchmark::State& state, bool incremental) {
  for (auto _ : state) {
    state.PauseTiming();
    auto graph = std::make_unique<Graph>("chain");
    (*graph)->SetIncremental(incremental);
    BuildIntChain(*graph, 1 << 16);
    state.ResumeTiming();
    std::vector<Value> out = (*graph)->Run();
    benchmark::DoNotOptimize(out.data());
    state.PauseTiming();
    graph.reset();
    state.ResumeTiming();
  }
}
void BM_IncrementalFirstRun(benchmark::State& state) { RunFirst(state, true); }
void BM_PlainFirstRun(benchmark::State& state) { RunFirst(state, false); }

BENCHMARK(BM_SheetIncremental)
    ->ArgNames({"changed", "cell_ns"})
    ->ArgsProduct({{1, 10, 100}, {0, 50000}})
    ->UseRealTime();
BENCHMARK(BM_SheetHand)
    ->ArgNames({"changed", "cell_ns"})
    ->ArgsProduct({{1, 10, 100}, {0, 50000}})
    ->UseRealTime();
BENCHMARK(BM_SheetFull)
    ->ArgNames({"changed", "cell_ns"})
    ->ArgsProduct({{1, 100}, {0}})
    ->UseRealTime();
BENCHMARK(BM_IncrementalChainCutoff)->Arg(1 << 20)->UseRealTime();
BENCHMARK(BM_IncrementalChainInvalidateSame)->Arg(1 << 20)->UseRealTime();
BENCHMARK(BM_IncrementalVolatileOnly)->UseRealTime();
BENCHMARK(BM_IncrementalFirstRun)->UseRealTime();
BENCHMARK(BM_PlainFirstRun)->UseRealTime();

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
