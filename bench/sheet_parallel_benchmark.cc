// bench/sheet_parallel_benchmark.cc - the risk sheet of bench/sheet.h run
// incrementally with RunParallel: the peer of BM_SheetIncremental
// (bench/incremental_benchmark.cc), which runs the same ticks with Run.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <vector>

#include "sheet.h"
#include "vorl/parallel.h"
#include "vorl/vorl.h"

namespace vorl::bench {
namespace {

// Times one tick of the sheet: the given number of inputs change, then one RunParallel brings the
// graph up to date. The sheet is built and run twice before timing starts, and the cursor over the
// inputs carries on from tick to tick.
void BM_SheetIncrementalParallel(benchmark::State& state) {
  const std::int64_t changed = state.range(0);
  const std::int64_t cell_ns = state.range(1);
  // MakeSheet yields 5n + 1 cells for n inputs: 27001 without added work, 301 with it.
  const std::vector<SheetCell> cells =
      cell_ns == 0 ? MakeSheet(5400, 11) : MakeSheet(60, 3);
  const int inputs = static_cast<int>(
      std::count_if(cells.begin(), cells.end(),
                    [](const SheetCell& c) { return c.op == CellOp::kInput; }));
  GraphSheet sheet(cells, cell_ns, true);
  RunParallel(sheet.graph());
  RunParallel(sheet.graph());
  std::int64_t round = 0;
  int next = 0;
  for (auto _ : state) {
    for (std::int64_t k = 0; k < changed; ++k) {
      ++round;
      sheet.Set(next, 1.0 + static_cast<double>(round % 1000) / 1000);
      // With 60 inputs and 100 changes the cursor wraps, so 40 inputs are set twice in one tick.
      next = (next + 1) % inputs;
    }
    std::vector<Value> out = RunParallel(sheet.graph());
    benchmark::DoNotOptimize(out.data());
  }
  state.counters["cells"] = static_cast<double>(cells.size());
}

BENCHMARK(BM_SheetIncrementalParallel)
    ->ArgNames({"changed", "cell_ns"})
    ->ArgsProduct({{1, 10, 100}, {0, 50000}})
    ->UseRealTime();

}  // namespace
}  // namespace vorl::bench
