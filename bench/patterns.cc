// bench/patterns.cc - the task graphs of the pattern benchmarks.

#include "patterns.h"

#include <algorithm>
#include <utility>

#include "busy_work.h"

namespace vorl::bench {

std::string_view PatternName(Pattern p) {
  switch (p) {
    case Pattern::kTrivial:
      return "trivial";
    case Pattern::kNoComm:
      return "no_comm";
    case Pattern::kStencil:
      return "stencil_1d";
    case Pattern::kFft:
      return "fft";
    case Pattern::kTree:
      return "tree";
    case Pattern::kNearest:
      return "nearest";
    case Pattern::kSpread:
      return "spread";
    case Pattern::kRandomNearest:
      return "random_nearest";
  }
  return "?";
}

TaskGraph::TaskGraph(Pattern pattern, int width, int steps)
    : pattern_(pattern), width_(width), steps_(steps), log2_width_(0) {
  while ((2 << log2_width_) <= width_) ++log2_width_;
}

int TaskGraph::WidthAt(int t) const {
  if (pattern_ != Pattern::kTree || t >= 30) return width_;
  return std::min(width_, 1 << t);
}

namespace {

// A 64-bit mix of `x` (splitmix64's finaliser).
std::uint64_t Mix(std::uint64_t x) {
  x ^= x >> 30;
  x *= 0xBF58476D1CE4E5B9ull;
  x ^= x >> 27;
  x *= 0x94D049BB133111EBull;
  return x ^ (x >> 31);
}

}  // namespace

int TaskGraph::Deps(int t, int x, std::span<int, kMostDeps> out) const {
  if (t == 0) return 0;
  int n = 0;
  // Adds point d of row t - 1 if it exists and is not there yet (points
  // come in increasing order but for kSpread, which sorts after).
  auto add = [&](int d) {
    if (d < 0 || d >= WidthAt(t - 1)) return;
    for (int i = 0; i < n; ++i) {
      if (out[i] == d) return;
    }
    out[n++] = d;
  };
  switch (pattern_) {
    case Pattern::kTrivial:
      break;
    case Pattern::kNoComm:
      add(x);
      break;
    case Pattern::kStencil:
      add(x - 1);
      add(x);
      add(x + 1);
      break;
    case Pattern::kFft: {
      const int stride = log2_width_ == 0 ? 0 : 1 << (t % log2_width_);
      if (stride > 0) add(x - stride);
      add(x);
      if (stride > 0) add(x + stride);
      break;
    }
    case Pattern::kTree:
      add(x / 2);
      break;
    case Pattern::kNearest:
      for (int d = x - kMostDeps / 2; d <= x + kMostDeps / 2; ++d) add(d);
      break;
    case Pattern::kSpread: {
      const int stride = std::max(1, width_ / kMostDeps);
      for (int i = 0; i < kMostDeps; ++i) {
        add((x + i * stride + t) % width_);
      }
      std::sort(out.begin(), out.begin() + n);
      break;
    }
    case Pattern::kRandomNearest:
      // Each point of kNearest's with probability 1/2, the same for the
      // same (t, x, d) in every run and every process.
      for (int d = x - kMostDeps / 2; d <= x + kMostDeps / 2; ++d) {
        const std::uint64_t h = Mix((static_cast<std::uint64_t>(t) << 40) ^
                                    (static_cast<std::uint64_t>(x) << 20) ^
                                    static_cast<std::uint64_t>(d + kMostDeps));
        if ((h & 1) != 0) add(d);
      }
      break;
  }
  return n;
}

bool TaskGraph::HasReaders(int t, int x) const {
  if (t + 1 >= steps_) return false;
  int deps[kMostDeps];
  for (int r = 0; r < WidthAt(t + 1); ++r) {
    const int n = Deps(t + 1, r, deps);
    if (std::find(deps, deps + n, x) != deps + n) return true;
  }
  return false;
}

std::int64_t TaskGraph::Tasks() const {
  std::int64_t n = 0;
  for (int t = 0; t < steps_; ++t) n += WidthAt(t);
  return n;
}

std::int64_t PointValue(int t, int x) {
  const std::uint64_t h = Mix((static_cast<std::uint64_t>(t) << 32) |
                              static_cast<std::uint32_t>(x));
  return static_cast<std::int64_t>(h >> 2) | 1;
}

bool RunPoint(const TaskGraph& graph, int t, int x,
              std::span<const std::int64_t> inputs, std::int64_t rounds) {
  int deps[kMostDeps];
  const int n = graph.Deps(t, x, deps);
  bool ok = static_cast<std::size_t>(n) == inputs.size();
  for (int i = 0; ok && i < n; ++i)
    ok = inputs[i] == PointValue(t - 1, deps[i]);
  Spin(PointValue(t, x), rounds);
  return ok;
}

namespace {

// The kernels' names, by the number of points they read.
constexpr const char* kKernels[kMostDeps + 1] = {"p0", "p1", "p2",
                                                 "p3", "p4", "p5"};

// Registers "pN" in `registry`: the kernel of a point that reads N points,
// called with the point's row, its index and the N values; it returns the
// point's value, or 0 when an input is wrong (which fails every reader and
// the check of the result).
template <std::size_t N>
void RegisterKernel(Registry& registry, const TaskGraph* graph,
                    std::int64_t rounds) {
  [&]<std::size_t... I>(std::index_sequence<I...>) {
    registry.Register(
        kKernels[N], [graph, rounds](std::int64_t t, std::int64_t x,
                                     decltype((void)I, std::int64_t{})... in) {
          const std::int64_t inputs[N + 1] = {in..., 0};
          const int row = static_cast<int>(t);
          const int point = static_cast<int>(x);
          return RunPoint(*graph, row, point, std::span(inputs, N), rounds)
                     ? PointValue(row, point)
                     : std::int64_t{0};
        });
  }
  (std::make_index_sequence<N>{});
}

}  // namespace

VorlTaskGraph::VorlTaskGraph(const TaskGraph& graph, std::int64_t rounds)
    : shape_(graph) {
  RegisterKernel<0>(registry_, &shape_, rounds);
  RegisterKernel<1>(registry_, &shape_, rounds);
  RegisterKernel<2>(registry_, &shape_, rounds);
  RegisterKernel<3>(registry_, &shape_, rounds);
  RegisterKernel<4>(registry_, &shape_, rounds);
  RegisterKernel<5>(registry_, &shape_, rounds);
  graph_->SetRegistry(&registry_);
  std::vector<std::shared_ptr<Operation>> row;
  std::vector<std::shared_ptr<Operation>> next;
  for (int t = 0; t < shape_.steps(); ++t) {
    next.clear();
    for (int x = 0; x < shape_.WidthAt(t); ++x) {
      int deps[kMostDeps];
      const int n = shape_.Deps(t, x, deps);
      std::vector<Value> inputs = {Value(std::int64_t{t}),
                                   Value(std::int64_t{x})};
      for (int i = 0; i < n; ++i) inputs.emplace_back(row[deps[i]]);
      next.push_back(graph_->OpWithInputs(kKernels[n], std::move(inputs)));
      if (!shape_.HasReaders(t, x)) {
        sinks_.push_back(next.back());
        sink_values_.push_back(PointValue(t, x));
      }
    }
    std::swap(row, next);
  }
}

bool VorlTaskGraph::Check(const std::vector<Value>& values) const {
  if (values.size() != sink_values_.size()) return false;
  for (std::size_t i = 0; i < values.size(); ++i) {
    if (!values[i].Is<std::int64_t>() ||
        values[i].Get<std::int64_t>() != sink_values_[i]) {
      return false;
    }
  }
  return true;
}

}  // namespace vorl::bench
