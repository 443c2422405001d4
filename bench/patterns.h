// bench/patterns.h - task graphs of `steps` rows of `width` points with a
// dependency pattern between consecutive rows, and the compute-bound kernel
// each point runs: the workload of the pattern benchmarks, the same for vorl
// and for its oneTBB peer.
//
//   row t-1:  o   o   o   o        each point of row t reads the points of
//              \  |  /|\  |        row t-1 its pattern names (stencil: self
//   row t:    o   o   o   o        and the two beside it), checks their
//                                  values and spins work_ns nanoseconds.

#ifndef VORL_BENCH_PATTERNS_H_
#define VORL_BENCH_PATTERNS_H_

#include <cstdint>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

#include "vorl/vorl.h"

namespace vorl::bench {

// The dependency patterns between one row and the next.
enum class Pattern {
  kTrivial,        // no dependencies at all
  kNoComm,         // self
  kStencil,        // self and its two neighbours
  kFft,            // self and self ± 2^(t mod log2 width)
  kTree,           // x / 2; row t has min(width, 2^t) points
  kNearest,        // the 5 points around self
  kSpread,         // 5 points spread evenly over the width, turning with t
  kRandomNearest,  // a seeded random subset of kNearest's points
};

// The most points a point reads.
inline constexpr int kMostDeps = 5;

// Returns the pattern's name as the benchmarks spell it ("nearest").
std::string_view PatternName(Pattern p);

// A task graph: `steps` rows of at most `width` points.
class TaskGraph {
 public:
  TaskGraph(Pattern pattern, int width, int steps);

  Pattern pattern() const { return pattern_; }
  int width() const { return width_; }
  int steps() const { return steps_; }

  // Returns how many points row `t` has (all of them but for kTree).
  int WidthAt(int t) const;
  // Writes the points of row t - 1 that point x of row t reads, in
  // increasing order, to `out` and returns how many (none for t = 0).
  int Deps(int t, int x, std::span<int, kMostDeps> out) const;
  // Returns whether some point of row t + 1 reads point x of row t.
  bool HasReaders(int t, int x) const;
  // Returns the number of tasks.
  std::int64_t Tasks() const;

 private:
  Pattern pattern_;
  int width_;
  int steps_;
  int log2_width_;
};

// Returns the value point (t, x) computes: a hash of both, never 0.
std::int64_t PointValue(int t, int x);

// The kernel of point (t, x): checks that `inputs` are the values of the
// points it reads (returns false if not) and spins `rounds` rounds of a
// compute-bound loop, whose result it folds into nothing the check needs.
bool RunPoint(const TaskGraph& graph, int t, int x,
              std::span<const std::int64_t> inputs, std::int64_t rounds);

// A task graph as a vorl graph: a node per point, reading the nodes of the
// points it reads, each node a call of the point's kernel; run with the
// graph's sinks (the points no point reads) as the operations.
class VorlTaskGraph {
 public:
  // Builds `graph`'s nodes, whose kernels spin `rounds` rounds.
  VorlTaskGraph(const TaskGraph& graph, std::int64_t rounds);
  VorlTaskGraph(const VorlTaskGraph&) = delete;
  VorlTaskGraph& operator=(const VorlTaskGraph&) = delete;

  Vorl& graph() const { return *graph_; }
  // Returns the sinks, the operations a run computes.
  std::span<const std::shared_ptr<Operation>> sinks() const { return sinks_; }
  // Returns whether `values`, the result of a run, holds every sink's value.
  bool Check(const std::vector<Value>& values) const;

 private:
  TaskGraph shape_;
  Registry registry_;
  std::shared_ptr<Vorl> graph_ = New("pattern");
  std::vector<std::shared_ptr<Operation>> sinks_;
  std::vector<std::int64_t> sink_values_;
};

}  // namespace vorl::bench

#endif  // VORL_BENCH_PATTERNS_H_
