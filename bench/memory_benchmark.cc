// bench/memory_benchmark.cc - what a chain of nodes costs in memory: heap
// bytes counted by the replaced operator new, and resident memory.

#include <benchmark/benchmark.h>
#include <malloc.h>

#include <cstdint>
#include <optional>

#include "alloc_counter.h"
#include "graphs.h"

namespace vorl::bench {
namespace {

constexpr std::int64_t kNodes = 1 << 20;

// Builds a chain of n nodes with `build` in every iteration, runs it twice
// (the first run of a target is the reference evaluator's, the second
// builds its evaluation plan, so that the plan exists) and reports, per node,
// the heap bytes still held then ("bytes_per_node", plan included;
// "plan_bytes_per_node" of them are the plan's), the bytes and allocations
// requested while building
// ("alloc_bytes_per_node", "allocs_per_node"), and the growth of resident
// memory ("rss_per_node"). Timing covers the building only.
template <class Build>
void MeasureChain(benchmark::State& state, Build build) {
  const std::int64_t n = state.range(0);
  double live = 0;
  double plan = 0;
  double requested = 0;
  double allocations = 0;
  double resident = 0;
  for (auto _ : state) {
    state.PauseTiming();
    malloc_trim(0);
    const AllocStats before = CurrentAllocStats();
    const std::int64_t rss_before = ResidentBytes();
    std::optional<Graph> graph;
    state.ResumeTiming();

    graph.emplace("memory");
    build(*graph, n);

    state.PauseTiming();
    const AllocStats after = CurrentAllocStats();
    (*graph)->Run();
    (*graph)->Run();
    const AllocStats planned = CurrentAllocStats();
    live += static_cast<double>(planned.live_bytes - before.live_bytes);
    plan += static_cast<double>(planned.live_bytes - after.live_bytes);
    requested += static_cast<double>(after.bytes - before.bytes);
    allocations += static_cast<double>(after.allocations - before.allocations);
    resident += static_cast<double>(ResidentBytes() - rss_before);
    graph.reset();
    state.ResumeTiming();
  }
  const double count =
      static_cast<double>(n) * static_cast<double>(state.iterations());
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) * n);
  state.counters["bytes_per_node"] = live / count;
  state.counters["plan_bytes_per_node"] = plan / count;
  state.counters["alloc_bytes_per_node"] = requested / count;
  state.counters["allocs_per_node"] = allocations / count;
  state.counters["rss_per_node"] = resident / count;
}

// A chain of int64 "inc" nodes.
void BM_MemoryChain(benchmark::State& state) {
  MeasureChain(state, &BuildIntChain);
}
BENCHMARK(BM_MemoryChain)->Arg(kNodes)->Iterations(1)->UseRealTime();

// A chain of float "incf" nodes.
void BM_MemoryChainFloat(benchmark::State& state) {
  MeasureChain(state, &BuildFloatChain);
}
BENCHMARK(BM_MemoryChainFloat)->Arg(kNodes)->Iterations(1)->UseRealTime();

}  // namespace
}  // namespace vorl::bench
