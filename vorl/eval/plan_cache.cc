// vorl/eval/plan_cache.cc - the plans a graph keeps.

#include "vorl/eval/plan_cache.h"

#include "vorl/eval/graph_state.h"

namespace vorl::internal {

// Keeps the last plan built for each use and hands it out again while it still fits the roots
// asked for. A lookup first tests the kept entry and builds a plan only on a mismatch, dropping
// the scheduler's extension as it does so. Target and list entries recognise their roots by weak
// reference, whereas the direct entry compares a bare address and so depends on Forget being
// called before a node's address can be reused.
bool PlanCache::Matches(const PlanEntry& entry,
                        std::span<const std::shared_ptr<Operation>> roots) {
  const Plan* plan = entry.plan.get();
  if (plan == nullptr || plan->IsStale() ||
      plan->roots.size() != roots.size()) {
    return false;
  }
  for (std::size_t i = 0; i < roots.size(); ++i) {
    if (plan->roots[i] != roots[i].get()) return false;
    // A live object is the only one with its control block.
    const std::weak_ptr<Operation>& planned = entry.refs[i];
    if (roots[i] &&
        (roots[i].owner_before(planned) || planned.owner_before(roots[i]))) {
      return false;
    }
  }
  return true;
}

void PlanCache::Rebuild(PlanEntry& entry,
                        std::span<const std::shared_ptr<Operation>> roots) {
  std::vector<Operation*> raw(roots.size());
  std::vector<std::weak_ptr<Operation>> refs(roots.size());
  for (std::size_t i = 0; i < roots.size(); ++i) {
    raw[i] = roots[i].get();
    refs[i] = roots[i];
  }
  // The extension goes first because it describes the old plan. The refs are stored only after
  // BuildPlan has returned, so if it throws, the old plan and its refs still belong together.
  entry.extension.reset();
  entry.plan = BuildPlan(raw);
  entry.refs = std::move(refs);
  ++builds_;
}

PlanEntry* PlanCache::Target(const std::shared_ptr<Operation>& target,
                             bool defer) {
  const std::span<const std::shared_ptr<Operation>> roots(&target, 1);
  if (!Matches(target_, roots)) {
    // With defer, a new target's first call records it and returns nullptr, and its second builds.
    // The candidate stays set afterwards, so a stale plan of that same target is rebuilt at once.
    if (defer && target_candidate_ != target.get()) {
      target_candidate_ = target.get();
      return nullptr;
    }
    Rebuild(target_, roots);
  }
  return &target_;
}

PlanEntry& PlanCache::Ops(std::span<const std::shared_ptr<Operation>> ops) {
  if (!Matches(ops_, ops)) Rebuild(ops_, ops);
  return ops_;
}

PlanEntry* PlanCache::Direct(opHandler& node) {
  const Plan* plan = direct_.plan.get();
  if (plan != nullptr && !plan->IsStale() && plan->roots[0] == &node) {
    return &direct_;
  }
  if (direct_candidate_ != &node) {
    direct_candidate_ = &node;
    return nullptr;
  }
  Operation* root = &node;
  direct_.extension.reset();
  direct_.plan = BuildPlan(std::span<Operation* const>(&root, 1));
  ++builds_;
  return &direct_;
}

const PlanEntry* PlanCache::EntryOf(const Plan& plan) const noexcept {
  if (target_.plan.get() == &plan) return &target_;
  if (ops_.plan.get() == &plan) return &ops_;
  return nullptr;
}

void PlanCache::Adopt(const PlanCache& original, const PlanEntry& entry,
                      std::shared_ptr<const Plan> plan,
                      std::span<const std::shared_ptr<Operation>> roots) {
  // The address of `entry` tells which place it holds, so it must be a reference into `original`,
  // not a copy.
  PlanEntry& to = &entry == &original.target_ ? target_ : ops_;
  to.extension.reset();
  to.plan = std::move(plan);
  to.refs.assign(roots.begin(), roots.end());
}

std::shared_ptr<const Plan> PlanCache::Runnable(PlanEntry& entry) {
  const std::shared_ptr<const Plan>& plan = entry.plan;
  for (const PlanGraph& g : plan->graphs) {
    // Planned at version 3 and now at 4, for example: the entry keeps its old plan, marked stale
    // so that Matches rejects it next time.
    if (g.graph->target_version != g.version) {
      plan->MarkStale();
      return BuildPlan(plan->roots);
    }
  }
  return plan;
}

void PlanCache::Forget(const opHandler* node) noexcept {
  // A candidate left behind would make a new node at this address look like a second request.
  if (target_candidate_ == node) target_candidate_ = nullptr;
  if (direct_candidate_ == node) direct_candidate_ = nullptr;
  if (direct_.plan != nullptr && direct_.plan->roots[0] == node) {
    direct_.plan.reset();
    direct_.extension.reset();
  }
}

void PlanCache::Clear() noexcept {
  target_candidate_ = nullptr;
  target_ = PlanEntry();
  ops_ = PlanEntry();
}

}  // namespace vorl::internal
