// bench/demo_benchmark.cc - the demonstration's path: one Run() of a graph
// with one "vecmul" node, at the demonstration's size and at 1 Mi floats,
// beside calling vecmul and the kernel directly.

#include <benchmark/benchmark.h>

#include <cstdint>
#include <memory>
#include <vector>

#include "asm/simd_amd64_avx.h"
#include "vorl/vorl.h"
#include "vorl/x/testing/vecmul.h"

namespace vorl::bench {
namespace {

std::vector<float> Ramp(std::size_t n, float first, float step) {
  std::vector<float> v(n);
  for (std::size_t i = 0; i < n; ++i)
    v[i] = first + step * static_cast<float>(i % 64);
  return v;
}

// The inputs: 1, 2, 3 and 4, 3, 2 at the demonstration's size, ramps
// otherwise.
std::vector<float> InputA(std::size_t n) {
  return n == 3 ? std::vector<float>{1, 2, 3} : Ramp(n, 1.0f, 0.5f);
}
std::vector<float> InputB(std::size_t n) {
  return n == 3 ? std::vector<float>{4, 3, 2} : Ramp(n, 4.0f, -0.25f);
}

void ReportFloats(benchmark::State& state, std::size_t n) {
  const auto items = static_cast<std::int64_t>(state.iterations()) *
                     static_cast<std::int64_t>(n);
  state.SetItemsProcessed(items);
  state.SetBytesProcessed(items * 3 * static_cast<std::int64_t>(sizeof(float)));
}

// Run() of graph "f1" with one vecmul node over two constant vectors.
void BM_DemoRun(benchmark::State& state) {
  const auto n = static_cast<std::size_t>(state.range(0));
  vorl::Registry registry;
  registry.Register("vecmul", vorl::demo::vecmul);
  const std::shared_ptr<vorl::Vorl> graph = vorl::New("f1");
  graph->SetRegistry(&registry);
  graph->SetOutput(graph->Op("vecmul", InputA(n), InputB(n)));
  const std::vector<float> want = vorl::demo::vecmul(InputA(n), InputB(n));
  for (auto _ : state) {
    std::vector<vorl::Value> res = graph->Run();
    benchmark::DoNotOptimize(res.data());
  }
  const std::vector<vorl::Value> res = graph->Run();
  if (res.size() != 1 || !res[0].Is<std::vector<float>>() ||
      res[0].Get<std::vector<float>>() != want) {
    state.SkipWithError("the graph computed a wrong value");
    return;
  }
  ReportFloats(state, n);
}
BENCHMARK(BM_DemoRun)->Arg(3)->Arg(1 << 20);

// vecmul called directly: allocates its result like the graph's node does.
void BM_DemoVecmul(benchmark::State& state) {
  const auto n = static_cast<std::size_t>(state.range(0));
  const std::vector<float> a = InputA(n);
  const std::vector<float> b = InputB(n);
  for (auto _ : state) {
    std::vector<float> out = vorl::demo::vecmul(a, b);
    benchmark::DoNotOptimize(out.data());
  }
  ReportFloats(state, n);
}
BENCHMARK(BM_DemoVecmul)->Arg(3)->Arg(1 << 20);

// The kernel into a buffer allocated once.
void BM_DemoKernelOnly(benchmark::State& state) {
  const auto n = static_cast<std::size_t>(state.range(0));
  const std::vector<float> a = InputA(n);
  const std::vector<float> b = InputB(n);
  std::vector<float> out(n);
  for (auto _ : state) {
    vorl::simd::VecMulf32x8(a, b, out);
    benchmark::DoNotOptimize(out.data());
    benchmark::ClobberMemory();
  }
  ReportFloats(state, n);
}
BENCHMARK(BM_DemoKernelOnly)->Arg(3)->Arg(1 << 20);

}  // namespace
}  // namespace vorl::bench
