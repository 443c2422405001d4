// vorl/eval/testing.cc - what tests tune and read of evaluation.

#include "vorl/eval/testing.h"

#include "vorl/eval/clock_state.h"

namespace vorl::internal {

void SetUseReference(RunClock& clock, bool use) noexcept {
  StateOf(clock).use_reference = use;
}

std::size_t PlanBuilds(RunClock& clock) noexcept {
  return StateOf(clock).plans.Builds();
}

}  // namespace vorl::internal
