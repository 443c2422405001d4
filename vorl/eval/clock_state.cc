// vorl/eval/clock_state.cc - the run clock's private state.

#include "vorl/eval/clock_state.h"

#include <utility>

#include "vorl/eval/incremental.h"
#include "vorl/eval/labels.h"

namespace vorl {

// Builds and tears down a run clock around its own ClockState, and keeps that state current as
// nodes of the clock are made and destroyed.
RunClock::RunClock() : RunClock(std::string()) {}
RunClock::RunClock(std::string graph_name)
    : RunClockLayout(std::make_unique<internal::ClockState>(),
                     std::move(graph_name)) {}
RunClock::~RunClock() = default;

namespace internal {

RunClockLayout::RunClockLayout(std::unique_ptr<ClockState> state,
                               std::string graph_name)
    : state_(std::move(state)), graph_name_(std::move(graph_name)) {}
RunClockLayout::~RunClockLayout() = default;

void RunClockLayout::NodeMade() noexcept { ++state_->nodes_made; }

// The node must still exist here, since it is dereferenced to drop its id and label. nodes_made is
// not lowered: it counts nodes ever made.
void RunClockLayout::NodeGone(const opHandler* node) noexcept {
  state_->plans.Forget(node);
  ForgetFailures(static_cast<RunClock&>(*this), node);
  state_->ids.Forget(*node);
  LabelAccess::Forget(static_cast<RunClock&>(*this), *node);
}

}  // namespace internal
}  // namespace vorl
