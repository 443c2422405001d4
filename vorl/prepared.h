// vorl/prepared.h - a list of nodes of one graph, run again and again with
// its evaluation planned once.
//
//   vorl::PreparedRun sheet = g->Prepare(g->Nodes());
//   g->SetParam("rate", 0.05);
//   const std::vector<vorl::Value>& cells = sheet.Run();  // every node
//   vorl::Value c7 = cells[7];

#ifndef VORL_PREPARED_H_
#define VORL_PREPARED_H_

#include <memory>
#include <span>
#include <vector>

#include "vorl/export.h"
#include "vorl/operation.h"
#include "vorl/run_control.h"
#include "vorl/value.h"

namespace vorl {
namespace internal {
struct PreparedPlan;
}  // namespace internal

class Vorl;
struct ParallelOptions;
class PreparedRun;

// Runs `prepared` as PreparedRun::Run does, with the function nodes that do
// not depend on each other computed concurrently, as RunParallel(graph, ops)
// does (vorl/parallel.h, in vorl::parallel).
VORL_EXPORT const std::vector<Value>& RunParallel(
    PreparedRun& prepared, const ParallelOptions& options);

// A list of operations of one graph (Vorl::Prepare) whose evaluation is
// planned once: each Run does what graph.Run(ops) does, without looking the
// list's plan up again. In an incremental graph, a run in which nothing
// changed since the last one costs what graph.Run() costs then, whatever the
// list's length, and returns the values of that last run.
//
// Ownership: the handle holds the operations (and so every node upstream of
// them) and refers to its graph without owning it: use it while the graph
// lives. Move-only. Not thread-safe, like the graph.
class VORL_EXPORT PreparedRun {
 public:
  PreparedRun(PreparedRun&&) noexcept;
  PreparedRun& operator=(PreparedRun&&) noexcept;
  ~PreparedRun();

  // Advances the graph's run number once and evaluates the operations in
  // order, as graph.Run(ops) does: a node shared by several is computed
  // once, errors leave as they do from Run. Returns their values, element i
  // being that of operation i (an empty Value for nullptr); the list is the
  // handle's own, valid until its next run or its destruction. An empty
  // list evaluates nothing.
  const std::vector<Value>& Run();
  // Run() with `options`, as graph.Run(ops, options).
  const std::vector<Value>& Run(const RunOptions& options);

  // Returns the operations, in the order given to Prepare.
  std::span<const std::shared_ptr<Operation>> Operations() const noexcept;
  // Returns the values of the last run that returned normally (empty
  // before the first).
  const std::vector<Value>& Values() const noexcept { return results_; }

 private:
  friend class Vorl;
  friend const std::vector<Value>& RunParallel(PreparedRun& prepared,
                                               const ParallelOptions& options);

  PreparedRun(Vorl& graph, std::vector<std::shared_ptr<Operation>> ops);
  // Returns the plan; throws UsageError for a handle moved from.
  internal::PreparedPlan& Plan();

  Vorl* graph_;
  std::unique_ptr<internal::PreparedPlan> plan_;
  std::vector<Value> results_;
};

}  // namespace vorl

#endif  // VORL_PREPARED_H_
