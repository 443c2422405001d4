// bench/pattern_first_run.cc - times the first RunParallel of this process
// and the runs after it, on one pattern's task graph; BM_PatternFirstRun
// starts it anew for every measurement.
//
//   vorl_pattern_first_run PATTERN WIDTH STEPS WORK_NS
//
// prints "first_ns F steady_ns S": the first run's time and the median of
// the next five runs' (nanoseconds), and fails if a run computed a wrong
// value or the arguments are wrong.

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <string_view>
#include <vector>

#include "busy_work.h"
#include "patterns.h"
#include "vorl/parallel.h"

int main(int argc, char** argv) {
  using vorl::bench::Pattern;
  using Clock = std::chrono::steady_clock;
  if (argc != 5) {
    std::fprintf(stderr, "usage: %s PATTERN WIDTH STEPS WORK_NS\n", argv[0]);
    return 2;
  }
  const Pattern patterns[] = {
      Pattern::kTrivial, Pattern::kNoComm,        Pattern::kStencil,
      Pattern::kFft,     Pattern::kTree,          Pattern::kNearest,
      Pattern::kSpread,  Pattern::kRandomNearest,
  };
  const Pattern* pattern =
      std::find_if(std::begin(patterns), std::end(patterns), [&](Pattern p) {
        return vorl::bench::PatternName(p) == std::string_view(argv[1]);
      });
  const int width = std::atoi(argv[2]);
  const int steps = std::atoi(argv[3]);
  if (pattern == std::end(patterns) || width < 1 || steps < 1) {
    std::fprintf(stderr, "%s: bad arguments\n", argv[0]);
    return 2;
  }
  // Calibrated and built before the first run, as a program would build
  // its graph: only the run is timed.
  const vorl::bench::TaskGraph shape(*pattern, width, steps);
  const vorl::bench::VorlTaskGraph g(
      shape, vorl::bench::RoundsFor(std::atoll(argv[4])));
  std::vector<double> times;
  for (int run = 0; run < 6; ++run) {
    const Clock::time_point start = Clock::now();
    const std::vector<vorl::Value> result =
        vorl::RunParallel(g.graph(), g.sinks());
    times.push_back(
        std::chrono::duration<double, std::nano>(Clock::now() - start).count());
    if (!g.Check(result)) {
      std::fprintf(stderr, "%s: a wrong value\n", argv[0]);
      return 1;
    }
  }
  std::vector<double> steady(times.begin() + 1, times.end());
  std::nth_element(steady.begin(), steady.begin() + steady.size() / 2,
                   steady.end());
  std::printf("first_ns %.0f steady_ns %.0f\n", times[0],
              steady[steady.size() / 2]);
  return 0;
}
