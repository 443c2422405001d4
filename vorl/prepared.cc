// vorl/prepared.cc - prepared runs; the plan and its run are the run
// shell's (vorl/eval/run.h).

#include "vorl/prepared.h"

#include <utility>

#include "vorl/eval/graph_state.h"
#include "vorl/eval/run.h"
// Up a layer: a prepared run belongs to a graph and runs it.
#include "vorl/vorl.h"

namespace vorl {

PreparedRun::PreparedRun(Vorl& graph,
                         std::vector<std::shared_ptr<Operation>> ops)
    : graph_(&graph), plan_(std::make_unique<internal::PreparedPlan>()) {
  plan_->roots = std::move(ops);
}

PreparedRun::PreparedRun(PreparedRun&&) noexcept = default;
PreparedRun& PreparedRun::operator=(PreparedRun&&) noexcept = default;

// The roots' own destructors take long chains apart without recursion.
PreparedRun::~PreparedRun() = default;

internal::PreparedPlan& PreparedRun::Plan() {
  if (!plan_) throw UsageError("Cannot run a prepared run that was moved from");
  return *plan_;
}

const std::vector<Value>& PreparedRun::Run() {
  internal::RunPrepared(internal::StateOf(*graph_), Plan(), results_);
  return results_;
}

const std::vector<Value>& PreparedRun::Run(const RunOptions& options) {
  internal::RunPrepared(
      internal::StateOf(*graph_), Plan(), results_,
      {nullptr, false, &options.stop, nullptr, options.keep_going});
  return results_;
}

std::span<const std::shared_ptr<Operation>> PreparedRun::Operations()
    const noexcept {
  if (!plan_) return {};
  return plan_->roots;
}

PreparedRun Vorl::Prepare(std::vector<std::shared_ptr<Operation>> ops) {
  return PreparedRun(*this, std::move(ops));
}

}  // namespace vorl
