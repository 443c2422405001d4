// bench/alloc_counter.h - counts the program's heap allocations, for the
// benchmarks that report allocations and bytes per node.

#ifndef VORL_BENCH_ALLOC_COUNTER_H_
#define VORL_BENCH_ALLOC_COUNTER_H_

#include <cstdint>

namespace vorl::bench {

// Holds what the replaced global operator new and delete have seen so far,
// in the whole process. Allocations made with malloc directly are not
// included.
struct AllocStats {
  std::int64_t allocations;  // calls of any operator new
  std::int64_t bytes;        // bytes handed out, allocator slack included
  std::int64_t live_bytes;   // bytes handed out and not yet released
};

// Returns the counts up to now (relaxed reads: exact on one thread, a
// snapshot when other threads allocate too).
AllocStats CurrentAllocStats() noexcept;

// Returns the resident memory of the process in bytes, from /proc/self/statm
// (0 when it cannot be read).
std::int64_t ResidentBytes();

}  // namespace vorl::bench

#endif  // VORL_BENCH_ALLOC_COUNTER_H_
