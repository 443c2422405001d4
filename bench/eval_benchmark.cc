// bench/eval_benchmark.cc - running graphs: chains, a diamond, a fan-out and
// a wide tree, in nanoseconds and heap allocations per evaluated node,
// beside a hand-written virtual chain and a oneTBB flow graph chain.

#include <benchmark/benchmark.h>

#include <cstdint>
#include <memory>
#include <vector>

#include "alloc_counter.h"
#include "graphs.h"
#include "vorl/profile.h"
#include "vorl/vorl.h"

#ifdef VORL_HAVE_TBB
#include <oneapi/tbb/flow_graph.h>
#endif

namespace vorl::bench {
namespace {

constexpr std::int64_t kSmall = 1 << 10;
constexpr std::int64_t kLarge = 1 << 20;

// Reports items (nodes) per second, time per node and heap
// allocations per node for `nodes` nodes evaluated in every iteration, with
// `allocations` counted over all iterations.
void ReportPerNode(benchmark::State& state, std::int64_t nodes,
                   std::int64_t allocations) {
  const auto iterations = static_cast<std::int64_t>(state.iterations());
  state.SetItemsProcessed(iterations * nodes);
  // The console shows it with its unit ("19.3ns"); JSON holds seconds.
  state.counters["ns_per_node"] =
      benchmark::Counter(static_cast<double>(nodes),
                         benchmark::Counter::kIsIterationInvariantRate |
                             benchmark::Counter::kInvert);
  state.counters["allocs_per_node"] =
      iterations > 0 ? static_cast<double>(allocations) /
                           static_cast<double>(iterations * nodes)
                     : 0.0;
  state.counters["allocs_per_run"] =
      iterations > 0
          ? static_cast<double>(allocations) / static_cast<double>(iterations)
          : 0.0;
}

// Fails the benchmark unless `got` holds exactly `want`.
template <class T>
bool Check(benchmark::State& state, const std::vector<vorl::Value>& got,
           T want) {
  if (got.size() == 1 && got[0].Is<T>() && got[0].Get<T>() == want) {
    return true;
  }
  state.SkipWithError("the graph computed a wrong value");
  return false;
}

// Times Run() of the graph's output; `want` is the expected result.
template <class T>
void RunGraph(benchmark::State& state, Graph& graph, std::int64_t nodes,
              T want) {
  if (!Check(state, graph->Run(), want)) return;
  const std::int64_t before = CurrentAllocStats().allocations;
  for (auto _ : state) {
    std::vector<vorl::Value> result = graph->Run();
    benchmark::DoNotOptimize(result.data());
  }
  const std::int64_t allocations = CurrentAllocStats().allocations - before;
  if (!Check(state, graph->Run(), want)) return;
  ReportPerNode(state, nodes, allocations);
}

// A chain of int64 "inc" nodes.
void BM_EvalChain(benchmark::State& state) {
  const std::int64_t n = state.range(0);
  Graph graph("chain");
  BuildIntChain(graph, n);
  RunGraph(state, graph, n, n);
}

// Counts node calls, the least an observer can do.
class CountingObserver final : public vorl::Observer {
 public:
  void OnNodeEnd(const vorl::NodeEvent&) override { ++calls_; }

 private:
  std::int64_t calls_ = 0;
};

// BM_EvalChain with an observer attached: what hearing every call costs.
void BM_EvalChainObserved(benchmark::State& state) {
  const std::int64_t n = state.range(0);
  Graph graph("chain");
  BuildIntChain(graph, n);
  graph->AddObserver(std::make_shared<CountingObserver>());
  RunGraph(state, graph, n, n);
}

// BM_EvalChain with a Profile attached: what timing every call and keeping
// it for the trace costs. The profile is cleared between runs (not timed),
// so that the calls it keeps do not pile up.
void BM_EvalChainProfiled(benchmark::State& state) {
  const std::int64_t n = state.range(0);
  Graph graph("chain");
  BuildIntChain(graph, n);
  auto profile = std::make_shared<vorl::Profile>();
  graph->AddObserver(profile);
  if (!Check(state, graph->Run(), n)) return;
  for (auto _ : state) {
    std::vector<vorl::Value> result = graph->Run();
    benchmark::DoNotOptimize(result.data());
    state.PauseTiming();
    profile->Clear();
    state.ResumeTiming();
  }
  graph->Run();
  if (profile->Nodes().size() != static_cast<std::size_t>(n)) {
    state.SkipWithError("the profile did not hear every node");
  }
  state.counters["ns_per_node"] = benchmark::Counter(
      static_cast<double>(n), benchmark::Counter::kIsIterationInvariantRate |
                                  benchmark::Counter::kInvert);
}

// The first Run() of a new chain of int64 "inc" nodes: building its plan
// and running it. Making and destroying the chain are not timed.
void BM_EvalChainFirstRun(benchmark::State& state) {
  const std::int64_t n = state.range(0);
  std::int64_t allocations = 0;
  for (auto _ : state) {
    state.PauseTiming();
    auto graph = std::make_unique<Graph>("chain");
    BuildIntChain(*graph, n);
    const std::int64_t before = CurrentAllocStats().allocations;
    state.ResumeTiming();

    std::vector<vorl::Value> result = (*graph)->Run();
    benchmark::DoNotOptimize(result.data());

    state.PauseTiming();
    allocations += CurrentAllocStats().allocations - before;
    const bool ok = result.size() == 1 && result[0].Is<std::int64_t>() &&
                    result[0].Get<std::int64_t>() == n;
    result.clear();
    graph.reset();
    state.ResumeTiming();
    if (!ok) {
      state.SkipWithError("the graph computed a wrong value");
      return;
    }
  }
  ReportPerNode(state, n, allocations);
}

// A chain of float "incf" nodes.
void BM_EvalChainFloat(benchmark::State& state) {
  const std::int64_t n = state.range(0);
  Graph graph("chain");
  BuildFloatChain(graph, n);
  RunGraph(state, graph, n, static_cast<float>(n));
}

// One node read by n consumers, summed pairwise: the shared node must be
// computed once per run.
void BM_EvalDiamond(benchmark::State& state) {
  const std::int64_t consumers = state.range(0);
  Graph graph("diamond");
  const std::int64_t nodes = BuildDiamond(graph, consumers);
  RunGraph(state, graph, nodes, 2 * consumers);
}

// One node read by n consumers, all of them run together with Run(ops).
void BM_EvalFanOut(benchmark::State& state) {
  const std::int64_t consumers = state.range(0);
  Graph graph("fanout");
  const std::vector<std::shared_ptr<vorl::Operation>> ops =
      BuildFanOut(graph, consumers);
  const std::int64_t before = CurrentAllocStats().allocations;
  for (auto _ : state) {
    std::vector<vorl::Value> results = graph->Run(ops);
    benchmark::DoNotOptimize(results.data());
  }
  const std::int64_t allocations = CurrentAllocStats().allocations - before;
  const std::vector<vorl::Value> results = graph->Run(ops);
  for (const vorl::Value& v : results) {
    if (!v.Is<std::int64_t>() || v.Get<std::int64_t>() != 2) {
      state.SkipWithError("the graph computed a wrong value");
      return;
    }
  }
  ReportPerNode(state, consumers + 1, allocations);
}

// Leaves summed eight at a time by nodes with eight node inputs.
void BM_EvalWide(benchmark::State& state) {
  const std::int64_t leaves = state.range(0);
  Graph graph("wide");
  const std::int64_t nodes = BuildWideTree(graph, leaves);
  RunGraph(state, graph, nodes, leaves);
}

// The floor: the same arithmetic through virtual calls on linked heap nodes.
template <class T>
void RunVirtualChain(benchmark::State& state) {
  const std::int64_t n = state.range(0);
  const VirtualChain<T> chain(n);
  const std::int64_t before = CurrentAllocStats().allocations;
  for (auto _ : state) {
    T v = chain.Run();
    benchmark::DoNotOptimize(v);
  }
  const std::int64_t allocations = CurrentAllocStats().allocations - before;
  if (chain.Run() != static_cast<T>(n)) {
    state.SkipWithError("the chain computed a wrong value");
    return;
  }
  ReportPerNode(state, n, allocations);
}

void BM_VirtualChain(benchmark::State& state) {
  RunVirtualChain<std::int64_t>(state);
}

void BM_VirtualChainFloat(benchmark::State& state) {
  RunVirtualChain<float>(state);
}

// The same chain evaluated from the tail by recursion, depth-first as a
// graph runs, for information (short chains only: one frame per node).
void BM_VirtualChainRecursive(benchmark::State& state) {
  const std::int64_t n = state.range(0);
  const VirtualChain<std::int64_t> chain(n);
  const std::int64_t before = CurrentAllocStats().allocations;
  for (auto _ : state) {
    std::int64_t v = chain.Pull();
    benchmark::DoNotOptimize(v);
  }
  const std::int64_t allocations = CurrentAllocStats().allocations - before;
  if (chain.Pull() != n) {
    state.SkipWithError("the chain computed a wrong value");
    return;
  }
  ReportPerNode(state, n, allocations);
}

#ifdef VORL_HAVE_TBB
// A oneTBB flow graph chain of n function nodes adding one, ended by a node
// that keeps the last value. Its allocations go through oneTBB's own
// allocator and are not all counted.
void BM_TbbChain(benchmark::State& state) {
  namespace flow = oneapi::tbb::flow;
  using Inc = flow::function_node<std::int64_t, std::int64_t>;
  using Sink = flow::function_node<std::int64_t, flow::continue_msg>;
  const std::int64_t n = state.range(0);
  flow::graph g;
  std::vector<std::unique_ptr<Inc>> nodes;
  nodes.reserve(static_cast<std::size_t>(n));
  for (std::int64_t i = 0; i < n; ++i) {
    nodes.push_back(std::make_unique<Inc>(
        g, flow::serial, [](std::int64_t x) { return x + 1; }));
    if (i > 0) flow::make_edge(*nodes[nodes.size() - 2], *nodes.back());
  }
  std::int64_t last = 0;
  Sink sink(g, flow::serial, [&last](std::int64_t x) {
    last = x;
    return flow::continue_msg();
  });
  flow::make_edge(*nodes.back(), sink);

  const std::int64_t before = CurrentAllocStats().allocations;
  for (auto _ : state) {
    nodes.front()->try_put(0);
    g.wait_for_all();
    benchmark::DoNotOptimize(last);
  }
  const std::int64_t allocations = CurrentAllocStats().allocations - before;
  if (last != n) {
    state.SkipWithError("the flow graph computed a wrong value");
    return;
  }
  ReportPerNode(state, n, allocations);
}
#endif

// Registered by size, each graph next to its peers, so that the rows that
// are compared run close together in time.
BENCHMARK(BM_EvalChain)->Arg(kSmall)->UseRealTime();
BENCHMARK(BM_EvalChainObserved)->Arg(kSmall)->UseRealTime();
BENCHMARK(BM_EvalChainProfiled)->Arg(kSmall)->UseRealTime();
BENCHMARK(BM_EvalChainFirstRun)->Arg(kSmall)->UseRealTime();
BENCHMARK(BM_EvalChainFloat)->Arg(kSmall)->UseRealTime();
BENCHMARK(BM_VirtualChain)->Arg(kSmall)->UseRealTime();
BENCHMARK(BM_VirtualChainFloat)->Arg(kSmall)->UseRealTime();
BENCHMARK(BM_VirtualChainRecursive)->Arg(kSmall)->UseRealTime();
#ifdef VORL_HAVE_TBB
BENCHMARK(BM_TbbChain)->Arg(kSmall)->UseRealTime();
#endif
BENCHMARK(BM_EvalChain)->Arg(kLarge)->UseRealTime();
BENCHMARK(BM_EvalChainFloat)->Arg(kLarge)->UseRealTime();
BENCHMARK(BM_VirtualChain)->Arg(kLarge)->UseRealTime();
BENCHMARK(BM_VirtualChainFloat)->Arg(kLarge)->UseRealTime();
#ifdef VORL_HAVE_TBB
BENCHMARK(BM_TbbChain)->Arg(kLarge)->UseRealTime();
#endif
BENCHMARK(BM_EvalDiamond)->Arg(kSmall)->UseRealTime();
BENCHMARK(BM_EvalFanOut)->Arg(kSmall)->UseRealTime();
BENCHMARK(BM_EvalWide)->Arg(8 * 8 * 8 * 8)->UseRealTime();

}  // namespace
}  // namespace vorl::bench
