// bench/busy_work.cc - calibrated busy loops.

#include "busy_work.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>

namespace vorl::bench {

std::int64_t Spin(std::int64_t seed, std::int64_t iterations) {
  // A xorshift state of zero stays zero, so the low bit is forced on; seeds 4 and 5 therefore give
  // the same result.
  auto x = static_cast<std::uint64_t>(seed) | 1;
  for (std::int64_t i = 0; i < iterations; ++i) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    benchmark::DoNotOptimize(x);
  }
  return static_cast<std::int64_t>(x >> 1);
}

std::int64_t RoundsFor(std::int64_t ns) {
  static const double rounds_per_ns = [] {
    using Clock = std::chrono::steady_clock;
    constexpr std::int64_t kRounds = 1 << 20;
    double best = 0;
    for (int attempt = 0; attempt < 5; ++attempt) {
      const Clock::time_point start = Clock::now();
      benchmark::DoNotOptimize(Spin(attempt, kRounds));
      const double took =
          std::chrono::duration<double, std::nano>(Clock::now() - start)
              .count();
      // Interruptions lower the measured rate, so the highest of the attempts is kept.
      best = std::max(best, static_cast<double>(kRounds) / took);
    }
    return best;
  }();
  // At 0.5 rounds per ns, 1000 ns gives 500 rounds, while 1 ns truncates to 0 and is raised to 1.
  return std::max<std::int64_t>(
      1, static_cast<std::int64_t>(rounds_per_ns * static_cast<double>(ns)));
}

}  // namespace vorl::bench
