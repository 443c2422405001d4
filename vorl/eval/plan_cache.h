// vorl/eval/plan_cache.h - the plans a graph keeps from run to run.
//
// A graph keeps three plans at most, each for one set of roots: its target
// (Run(), Process()), the last list of operations given to Run(ops), and
// the node last processed directly. One rule says whether a kept plan may
// run again: it was built for exactly these roots (the same live objects, in
// the same order), and no graph it went through has changed its target
// since. Each entry also holds what a scheduler keeps beside the plan, which
// goes with it when the plan is built anew.

#ifndef VORL_EVAL_PLAN_CACHE_H_
#define VORL_EVAL_PLAN_CACHE_H_

#include <cstddef>
#include <memory>
#include <span>
#include <vector>

#include "vorl/eval/plan.h"
#include "vorl/export.h"
#include "vorl/operation.h"

namespace vorl::internal {

// What a scheduler keeps beside one plan (the parallel runner's links and
// per-run arrays); dropped with the plan.
class PlanExtension {
 public:
  virtual ~PlanExtension() = default;
};

// One kept plan, the roots it was built for and a scheduler's state for it.
struct PlanEntry {
  std::shared_ptr<const Plan> plan;
  // The roots, by weak reference: a live operation shares its control
  // block with the planned one only when it is that one, even where a new
  // operation was made at the address of one that died. Empty for the
  // direct plan, whose root tells the cache when it dies (Forget).
  std::vector<std::weak_ptr<Operation>> refs;
  // Shared, so that a run using it keeps it while a re-entrant run
  // replaces the entry.
  std::shared_ptr<PlanExtension> extension;
};

class VORL_EXPORT PlanCache {
 public:
  // Returns the entry whose plan evaluates `target`, building it when the
  // kept one may not run again. With `defer`, returns nullptr instead of
  // building the first time in a row `target` comes without a plan: a
  // target run once is cheaper to evaluate with the reference evaluator than
  // to plan.
  PlanEntry* Target(const std::shared_ptr<Operation>& target, bool defer);
  // Returns the entry whose plan evaluates `ops` in order, likewise.
  PlanEntry& Ops(std::span<const std::shared_ptr<Operation>> ops);
  // Returns the entry of the plan of `node` processed directly, or nullptr
  // the first time in a row the node is processed directly: then a plan
  // would cost a walk of everything below it, current or not, and the
  // reference evaluator does better.
  PlanEntry* Direct(opHandler& node);
  // Returns the entry of the target's or the list's plan when its plan is
  // `plan`, else nullptr.
  const PlanEntry* EntryOf(const Plan& plan) const noexcept;
  // Keeps `plan`, a copy of the plan of `original`'s `entry` (EntryOf) over
  // `roots`, the copies of its roots, in the same place as `original` does:
  // for the copy of a graph (vorl/eval/copy.h).
  void Adopt(const PlanCache& original, const PlanEntry& entry,
             std::shared_ptr<const Plan> plan,
             std::span<const std::shared_ptr<Operation>> roots);
  // Returns the plan of `entry` as it may run now, for a scheduler that
  // must know the whole of it before anything is called (the ranks of
  // mpi::Run agree on it first): the entry's own, or, when a graph it goes
  // through changed its target since it was built, a plan built now for
  // this run alone; the entry's is then stale, and the cache that holds it
  // builds it anew when asked next.
  static std::shared_ptr<const Plan> Runnable(PlanEntry& entry);
  // Drops what refers to `node`, which dies.
  void Forget(const opHandler* node) noexcept;
  // Drops every plan.
  void Clear() noexcept;
  // Returns how many plans this cache has built: tests see from it whether a
  // kept plan was used.
  std::size_t Builds() const noexcept { return builds_; }

 private:
  static bool Matches(const PlanEntry& entry,
                      std::span<const std::shared_ptr<Operation>> roots);
  void Rebuild(PlanEntry& entry,
               std::span<const std::shared_ptr<Operation>> roots);

  PlanEntry target_;
  PlanEntry ops_;
  PlanEntry direct_;
  const Operation* target_candidate_ = nullptr;
  const opHandler* direct_candidate_ = nullptr;
  std::size_t builds_ = 0;
};

}  // namespace vorl::internal

#endif  // VORL_EVAL_PLAN_CACHE_H_
