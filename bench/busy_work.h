// bench/busy_work.h - calibrated busy loops: the work of the nodes of the
// parallel benchmarks, the same for vorl and for its peers.

#ifndef VORL_BENCH_BUSY_WORK_H_
#define VORL_BENCH_BUSY_WORK_H_

#include <cstdint>

namespace vorl::bench {

// Returns the result of `iterations` rounds of a xorshift step on `seed`: a
// busy loop whose every round depends on the one before. The result is
// non-negative and below 2^63.
std::int64_t Spin(std::int64_t seed, std::int64_t iterations);

// Returns how many rounds of Spin take about `ns` nanoseconds here (at least
// one), from a rate measured once per process (the fastest of several tries
// of about 2 ms each).
std::int64_t RoundsFor(std::int64_t ns);

}  // namespace vorl::bench

#endif  // VORL_BENCH_BUSY_WORK_H_
