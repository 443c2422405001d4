// bench/render_benchmark.cc - "%v" of a large float vector and the text tree
// of a graph, in bytes of output per second, beside a plain std::to_chars
// loop over the same floats.

#include <benchmark/benchmark.h>

#include <charconv>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "graphs.h"
#include "vorl/vorl.h"

namespace vorl::bench {
namespace {

constexpr std::size_t kFloats = 1 << 20;

// The same floats for every row: uniform in [-1000, 1000), fixed seed.
std::vector<float> Floats() {
  std::mt19937 gen(42);
  std::uniform_real_distribution<float> dist(-1000.0f, 1000.0f);
  std::vector<float> v(kFloats);
  for (float& f : v) f = dist(gen);
  return v;
}

void ReportOutput(benchmark::State& state, std::int64_t items,
                  std::size_t bytes) {
  const auto iterations = static_cast<std::int64_t>(state.iterations());
  state.SetItemsProcessed(iterations * items);
  state.SetBytesProcessed(iterations * static_cast<std::int64_t>(bytes));
  state.counters["output_bytes"] = static_cast<double>(bytes);
}

// Value::String(): a new string per rendering.
void BM_RenderFloatsString(benchmark::State& state) {
  const vorl::Value v = Floats();
  std::size_t bytes = 0;
  for (auto _ : state) {
    std::string s = v.String();
    bytes = s.size();
    benchmark::DoNotOptimize(s.data());
  }
  ReportOutput(state, kFloats, bytes);
}
BENCHMARK(BM_RenderFloatsString);

// FormatTo("%v") into a string that keeps its capacity between renderings.
void BM_RenderFloatsFormatTo(benchmark::State& state) {
  const vorl::Value v = Floats();
  std::string out;
  for (auto _ : state) {
    out.clear();
    vorl::FormatTo(out, "%v", v);
    benchmark::DoNotOptimize(out.data());
  }
  ReportOutput(state, kFloats, out.size());
}
BENCHMARK(BM_RenderFloatsFormatTo);

// The peer: shortest std::to_chars of each float into one buffer, separated
// by spaces, inside brackets.
void BM_RenderFloatsToChars(benchmark::State& state) {
  const std::vector<float> floats = Floats();
  std::vector<char> buffer(floats.size() * 32 + 2);
  std::size_t bytes = 0;
  for (auto _ : state) {
    char* p = buffer.data();
    char* const end = buffer.data() + buffer.size();
    *p++ = '[';
    for (std::size_t i = 0; i < floats.size(); ++i) {
      if (i > 0) *p++ = ' ';
      p = std::to_chars(p, end, floats[i]).ptr;
    }
    *p++ = ']';
    bytes = static_cast<std::size_t>(p - buffer.data());
    benchmark::DoNotOptimize(buffer.data());
    benchmark::ClobberMemory();
  }
  ReportOutput(state, kFloats, bytes);
}
BENCHMARK(BM_RenderFloatsToChars);

// The text tree of a chain of 1 Ki "inc" nodes.
void BM_RenderGraphTree(benchmark::State& state) {
  const std::int64_t n = state.range(0);
  Graph graph("tree");
  BuildIntChain(graph, n);
  std::size_t bytes = 0;
  for (auto _ : state) {
    std::string s = graph->String();
    bytes = s.size();
    benchmark::DoNotOptimize(s.data());
  }
  ReportOutput(state, n, bytes);
}
BENCHMARK(BM_RenderGraphTree)->Arg(1 << 10);

}  // namespace
}  // namespace vorl::bench
