// vorl/eval/testing.h - what the library's own tests tune and read of
// evaluation beyond the public interface. Not installed: nothing here is
// part of the interface, and any of it may change with the machinery it
// reaches.

#ifndef VORL_EVAL_TESTING_H_
#define VORL_EVAL_TESTING_H_

#include <cstddef>

#include "vorl/export.h"
#include "vorl/operation.h"

namespace vorl::internal {

// ---------------------------------------------------------------------------
// The serial walk and the plan cache (vorl/eval/run.cc, plan_cache.h).
// ---------------------------------------------------------------------------

// Makes every evaluation that starts from `clock`'s graph or one of its
// nodes use the reference evaluator (and makes its nodes and graph leaves of
// other graphs' plans); for tests that compare the two.
VORL_EXPORT void SetUseReference(RunClock& clock, bool use) noexcept;

// Returns how many plans the graph of `clock` has built (PlanCache::Builds).
VORL_EXPORT std::size_t PlanBuilds(RunClock& clock) noexcept;

}  // namespace vorl::internal

#endif  // VORL_EVAL_TESTING_H_
