// vorl/eval/clock_state.cc - the run clock's private state.

#include "vorl/eval/clock_state.h"

#include <utility>

#include "vorl/eval/incremental.h"

namespace vorl {

RunClock::RunClock() : state_(std::make_unique<internal::ClockState>()) {}
RunClock::RunClock(std::string graph_name)
    : state_(std::make_unique<internal::ClockState>()),
      graph_name_(std::move(graph_name)) {}
RunClock::~RunClock() = default;

void RunClock::NodeMade() noexcept { ++state_->nodes_made; }

void RunClock::NodeGone(const opHandler* node) noexcept {
  state_->plans.Forget(node);
  internal::ForgetFailures(*this, node);
  state_->ids.Forget(*node);
}

namespace internal {

void SetUseReference(RunClock& clock, bool use) noexcept {
  StateOf(clock).use_reference = use;
}

std::size_t PlanBuilds(RunClock& clock) noexcept {
  return StateOf(clock).plans.Builds();
}

}  // namespace internal
}  // namespace vorl
