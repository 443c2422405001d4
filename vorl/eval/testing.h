// vorl/eval/testing.h - what the library's own tests tune and read of
// evaluation beyond the public interface. Not installed: nothing here is
// part of the interface, and any of it may change with the machinery it
// reaches.

#ifndef VORL_EVAL_TESTING_H_
#define VORL_EVAL_TESTING_H_

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "vorl/export.h"
#include "vorl/operation.h"
#include "vorl/value.h"

namespace vorl {

class Vorl;
struct ParallelOptions;

namespace internal {

// ---------------------------------------------------------------------------
// The serial walk and the plan cache (vorl/eval/run.cc, plan_cache.h).
// ---------------------------------------------------------------------------

// Makes every evaluation that starts from `clock`'s graph or one of its
// nodes use the reference evaluator (and makes its nodes and graph leaves of
// other graphs' plans); for tests that compare the two.
VORL_EXPORT void SetUseReference(RunClock& clock, bool use) noexcept;

// Returns how many plans the graph of `clock` has built (PlanCache::Builds).
VORL_EXPORT std::size_t PlanBuilds(RunClock& clock) noexcept;

// ---------------------------------------------------------------------------
// The parallel runner (vorl/parallel.cc, built with vorl::parallel).
// ---------------------------------------------------------------------------

// How a parallel run hands its steps to threads. kEager is how RunParallel
// does it; kHalving, an older runner that hands out the readers of a step
// with many of them unchecked, in halves, and times every step on its own,
// is kept for the tests that compare the two.
enum class ParallelRunner { kEager, kHalving };

// What the eager runner did in the runs it was tuned for, added up.
struct ParallelRunCounts {
  // Ready steps handed straight to a thread waiting for one.
  std::atomic<std::int64_t> handed = 0;
  // Waits for a handed step begun, and those that ran to their time limit
  // (the others ended with a handed step, the run's last step or a
  // failure).
  std::atomic<std::int64_t> waits = 0;
  std::atomic<std::int64_t> waits_to_limit = 0;
};

// What tests may choose of a parallel run beyond ParallelOptions.
struct ParallelTuning {
  ParallelRunner runner = ParallelRunner::kEager;
  // Every run may go parallel, unpaced: whenever more than one thread may
  // be used and the run needs more than one step.
  bool always_parallel = false;
  // How long a thread of the eager runner waits for a handed step, in
  // nanoseconds; 0: it does not wait.
  std::int64_t await_ns = 0;
  // Where the eager runner adds up what it did (nullptr: nowhere).
  ParallelRunCounts* counts = nullptr;
};

// RunParallel(graph, ops, options), run as `tuning` says: the same values,
// calls and errors as RunParallel, by the runner `tuning` names.
VORL_EXPORT std::vector<Value> RunParallelTuned(
    Vorl& graph, std::span<const std::shared_ptr<Operation>> ops,
    const ParallelOptions& options, const ParallelTuning& tuning);

}  // namespace internal
}  // namespace vorl

#endif  // VORL_EVAL_TESTING_H_
