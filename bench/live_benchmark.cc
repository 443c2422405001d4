// bench/live_benchmark.cc - what a live model costs: a function over a range
// of cells recomputed after one cell changed.
//
//   p0 ─┐
//   p1 ─┼ sum          (inputs parameters, one variadic node)
//   ... │
//   pN ─┘
//
// BM_VariadicSum changes one parameter and runs the incremental graph;
// BM_VariadicSumLoop does the same recalculation by hand: one value of an
// array changed, the array summed again.
//
// BM_PreparedUnchanged, BM_RunListUnchanged and BM_RunUnchanged run an
// incremental graph of `nodes` cells (a parameter and an inc node each) in
// which nothing changed: every node through a prepared run, every node
// through Run(ops), and the one output through Run().
//
// BM_SheetRun runs a sheet of 20,480 cells in full (not incremental):
// 10,240 divisions of a parameter by a constant, summed in rows of 64 and
// the rows summed. keep_going:0 is a plain run with no failing cell;
// keep_going:1 runs with RunOptions::keep_going and one cell divided by
// zero, which fails, and so do its row and the total.
// BM_SheetRunConstants is the same sheet with constant cells instead of
// parameters: a run without the parameters' reads, where what keep_going
// costs shows.
//
// BM_LastFailure asks a sheet of 20,480 cells run with keep_going, 1 or
// 4,096 of them failing, for its last failure; BM_DropFailedSheet destroys
// such a sheet (none or 4,096 failing).
//
// BM_CloneWhatIf copies the same sheet, incremental and run once, with its
// values (Vorl::Clone with CloneOptions::values), edits 480 cells of the
// copy and runs it. BM_CloneWhatIfByHand does the same with a hand-written
// sheet: a vector of cells (a name, an operation, the cells it reads, a
// value) copied, 480 inputs edited and every cell computed again in order.

#include <benchmark/benchmark.h>

#include <cstdint>
#include <memory>
#include <numeric>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

#include "alloc_counter.h"
#include "vorl/vorl.h"

namespace vorl::bench {
namespace {

double Sum(std::span<const double> xs) {
  double total = 0;
  for (const double x : xs) total += x;
  return total;
}

// Returns `prefix` and `k` (appended: g++ 12 warns falsely on operator+).
std::string Named(char prefix, std::int64_t k) {
  std::string name = std::to_string(k);
  name.insert(0, 1, prefix);
  return name;
}

// The names p0, p1, ... of `count` parameters.
std::vector<std::string> ParamNames(std::int64_t count) {
  std::vector<std::string> names;
  for (std::int64_t k = 0; k < count; ++k) {
    names.push_back(std::to_string(k));
    names.back().insert(0, 1, 'p');
  }
  return names;
}

void BM_VariadicSum(benchmark::State& state) {
  const std::int64_t inputs = state.range(0);
  Registry registry;
  registry.Register("sum", Sum);
  auto graph = New("sheet");
  graph->SetRegistry(&registry);
  graph->SetIncremental(true);
  const std::vector<std::string> names = ParamNames(inputs);
  std::vector<Value> cells;
  for (const std::string& name : names) {
    graph->SetParam(name, 1.0);
    cells.emplace_back(graph->Param(name));
  }
  graph->SetOutput(graph->OpWithInputs("sum", std::move(cells)));
  graph->Run();
  double next = 2;
  std::size_t cell = 0;
  for (auto _ : state) {
    graph->SetParam(names[cell], next);
    benchmark::DoNotOptimize(graph->Run());
    next += 1;
    cell = (cell + 97) % names.size();
  }
}
BENCHMARK(BM_VariadicSum)->ArgName("inputs")->Arg(4096);

void BM_VariadicSumLoop(benchmark::State& state) {
  std::vector<double> cells(static_cast<std::size_t>(state.range(0)), 1.0);
  double next = 2;
  std::size_t cell = 0;
  for (auto _ : state) {
    cells[cell] = next;
    benchmark::DoNotOptimize(cells.data());
    benchmark::DoNotOptimize(Sum(cells));
    next += 1;
    cell = (cell + 97) % cells.size();
  }
}
BENCHMARK(BM_VariadicSumLoop)->ArgName("inputs")->Arg(4096);

// An incremental sheet of `nodes` nodes: half parameters, half inc nodes
// reading one each; the last inc node is the output.
std::shared_ptr<Vorl> Sheet(Registry& registry, std::int64_t nodes) {
  registry.Register("inc", [](std::int64_t x) { return x + 1; });
  auto graph = New("sheet");
  graph->SetRegistry(&registry);
  graph->SetIncremental(true);
  const std::vector<std::string> names = ParamNames(nodes / 2);
  for (const std::string& name : names) {
    graph->SetParam(name, std::int64_t{1});
    graph->SetOutput(graph->Op("inc", graph->Param(name)));
  }
  return graph;
}

void BM_PreparedUnchanged(benchmark::State& state) {
  Registry registry;
  auto graph = Sheet(registry, state.range(0));
  PreparedRun all = graph->Prepare(graph->Nodes());
  all.Run();
  for (auto _ : state) benchmark::DoNotOptimize(&all.Run());
}
BENCHMARK(BM_PreparedUnchanged)->ArgName("nodes")->Arg(3300)->Arg(33000);

void BM_RunListUnchanged(benchmark::State& state) {
  Registry registry;
  auto graph = Sheet(registry, state.range(0));
  const std::vector<std::shared_ptr<Operation>> nodes = graph->Nodes();
  graph->Run(nodes);
  for (auto _ : state) benchmark::DoNotOptimize(graph->Run(nodes));
}
BENCHMARK(BM_RunListUnchanged)->ArgName("nodes")->Arg(3300)->Arg(33000);

void BM_RunUnchanged(benchmark::State& state) {
  Registry registry;
  auto graph = Sheet(registry, state.range(0));
  graph->Run();
  for (auto _ : state) benchmark::DoNotOptimize(graph->Run());
}
BENCHMARK(BM_RunUnchanged)->ArgName("nodes")->Arg(3300)->Arg(33000);

double Divide(double a, double b) {
  if (b == 0) throw std::domain_error("division by zero");
  return a / b;
}

// Runs the sheet of BM_SheetRun, its cells divisions of parameters
// (`params`) or of constants.
void SheetRun(benchmark::State& state, bool params) {
  const bool keep_going = state.range(0) != 0;
  constexpr std::int64_t kCells = 10240;
  constexpr std::int64_t kRow = 64;
  Registry registry;
  registry.Register("DIV", Divide);
  registry.Register("SUM", Sum);
  auto graph = New("sheet");
  graph->SetRegistry(&registry);
  const std::vector<std::string> names = ParamNames(kCells);
  std::vector<Value> rows;
  std::vector<Value> row;
  for (std::int64_t k = 0; k < kCells; ++k) {
    const double divisor = keep_going && k == kCells / 2 ? 0.0 : 2.0;
    if (params) {
      graph->SetParam(names[static_cast<std::size_t>(k)], 1.0 + k);
      row.emplace_back(graph->Op(
          "DIV", graph->Param(names[static_cast<std::size_t>(k)]), divisor));
    } else {
      row.emplace_back(graph->Op("DIV", 1.0 + static_cast<double>(k), divisor));
    }
    if (static_cast<std::int64_t>(row.size()) == kRow) {
      rows.emplace_back(graph->OpWithInputs("SUM", std::move(row)));
      row.clear();
    }
  }
  graph->SetOutput(graph->OpWithInputs("SUM", std::move(rows)));
  RunOptions options;
  options.keep_going = keep_going;
  graph->Run(options);
  for (auto _ : state) benchmark::DoNotOptimize(graph->Run(options));
}

void BM_SheetRun(benchmark::State& state) { SheetRun(state, true); }
BENCHMARK(BM_SheetRun)->ArgName("keep_going")->Arg(0)->Arg(1);

void BM_SheetRunConstants(benchmark::State& state) { SheetRun(state, false); }
BENCHMARK(BM_SheetRunConstants)->ArgName("keep_going")->Arg(0)->Arg(1);

// A sheet of 20,480 divisions run with keep_going, `failing` of them by
// zero.
std::shared_ptr<Vorl> FailedSheet(Registry& registry, std::int64_t failing) {
  registry.Register("DIV", Divide);
  auto graph = New("sheet");
  graph->SetRegistry(&registry);
  for (std::int64_t k = 0; k < 20480; ++k) {
    graph->Op("DIV", 1.0 + static_cast<double>(k),
              k >= 20480 - failing ? 0.0 : 2.0);
  }
  RunOptions options;
  options.keep_going = true;
  graph->Run(graph->Nodes(), options);
  return graph;
}

void BM_LastFailure(benchmark::State& state) {
  Registry registry;
  auto graph = FailedSheet(registry, state.range(0));
  for (auto _ : state) benchmark::DoNotOptimize(graph->LastFailure());
}
BENCHMARK(BM_LastFailure)->ArgName("failing")->Arg(1)->Arg(4096);

void BM_DropFailedSheet(benchmark::State& state) {
  Registry registry;
  for (auto _ : state) {
    state.PauseTiming();
    auto graph = FailedSheet(registry, state.range(0));
    state.ResumeTiming();
    graph.reset();
  }
}
BENCHMARK(BM_DropFailedSheet)
    ->ArgName("failing")
    ->Arg(0)
    ->Arg(4096)
    ->Unit(benchmark::kMicrosecond);

constexpr std::int64_t kWhatIfEdits = 480;

void BM_CloneWhatIf(benchmark::State& state) {
  constexpr std::int64_t kCells = 10240;
  constexpr std::int64_t kRow = 64;
  Registry registry;
  registry.Register("DIV", Divide);
  registry.Register("SUM", Sum);
  auto graph = New("sheet");
  graph->SetRegistry(&registry);
  graph->SetIncremental(true);
  const std::vector<std::string> names = ParamNames(kCells);
  std::vector<Value> rows;
  std::vector<Value> row;
  for (std::int64_t k = 0; k < kCells; ++k) {
    const std::string& name = names[static_cast<std::size_t>(k)];
    graph->SetParam(name, 1.0 + k);
    row.emplace_back(graph->Op("DIV", graph->Param(name), 2.0));
    if (static_cast<std::int64_t>(row.size()) == kRow) {
      rows.emplace_back(graph->OpWithInputs("SUM", std::move(row)));
      row.clear();
    }
  }
  graph->SetOutput(graph->OpWithInputs("SUM", std::move(rows)));
  graph->Run();
  const auto nodes = static_cast<double>(graph->Nodes().size());
  state.counters["nodes"] = nodes;
  double next = 0;
  std::int64_t copying = 0;  // allocations made by Clone
  std::int64_t running = 0;  // and by the copy's run after the edits
  for (auto _ : state) {
    const std::int64_t start = CurrentAllocStats().allocations;
    Vorl::Cloned copy = graph->Clone("what_if", {.values = true});
    const std::int64_t copied = CurrentAllocStats().allocations;
    for (std::int64_t e = 0; e < kWhatIfEdits; ++e) {
      copy.graph->SetParam(names[static_cast<std::size_t>(e * 21 % kCells)],
                           next += 1);
    }
    const std::int64_t edited = CurrentAllocStats().allocations;
    benchmark::DoNotOptimize(copy.graph->Run());
    running += CurrentAllocStats().allocations - edited;
    copying += copied - start;
  }
  const auto runs = static_cast<double>(state.iterations());
  state.counters["allocs_per_node"] =
      static_cast<double>(copying) / runs / nodes;
  state.counters["run_allocs"] = static_cast<double>(running) / runs;
}
BENCHMARK(BM_CloneWhatIf)->Unit(benchmark::kMicrosecond);

// One cell of the hand-written sheet.
struct HandCell {
  std::string name;
  int op;                   // 0: an input, 1: half of a cell, 2: a sum
  std::vector<int> inputs;  // the cells it reads
  double value;
};

void BM_CloneWhatIfByHand(benchmark::State& state) {
  constexpr int kCells = 10240;
  constexpr int kRow = 64;
  std::vector<HandCell> sheet;
  std::vector<int> rows;
  std::vector<int> row;
  for (int k = 0; k < kCells; ++k) {
    sheet.push_back({Named('p', k), 0, {}, 1.0 + k});
    sheet.push_back({Named('d', k), 1, {2 * k}, 0});
    row.push_back(2 * k + 1);
    if (static_cast<int>(row.size()) == kRow) {
      rows.push_back(static_cast<int>(sheet.size()));
      sheet.push_back({Named('r', static_cast<int>(rows.size())), 2, row, 0});
      row.clear();
    }
  }
  sheet.push_back({"total", 2, rows, 0});
  const auto recalculate = [](std::vector<HandCell>& cells) {
    for (HandCell& cell : cells) {
      if (cell.op == 1) {
        cell.value =
            Divide(cells[static_cast<std::size_t>(cell.inputs[0])].value, 2.0);
      } else if (cell.op == 2) {
        double total = 0;
        for (const int i : cell.inputs) {
          total += cells[static_cast<std::size_t>(i)].value;
        }
        cell.value = total;
      }
    }
  };
  recalculate(sheet);
  double next = 0;
  for (auto _ : state) {
    std::vector<HandCell> copy = sheet;
    for (int e = 0; e < kWhatIfEdits; ++e) {
      copy[static_cast<std::size_t>(2 * (e * 21 % kCells))].value = next += 1;
    }
    recalculate(copy);
    benchmark::DoNotOptimize(copy.back().value);
  }
}
BENCHMARK(BM_CloneWhatIfByHand)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace vorl::bench
