// vorl/eval/calls.h - call sites: the nodes that call a graph registered
// with RegisterGraph.
//
// Every such node is a call site with state of its own: a copy of the
// registered graph (Vorl::Clone) that only it runs. Calls from different
// call sites so share no lock and run side by side, on threads or on the
// parallel runner's workers. The copy follows the registered graph live:
// it is made at the site's first call and made again at the first call
// after the registered graph's target or parameters changed.

#ifndef VORL_EVAL_CALLS_H_
#define VORL_EVAL_CALLS_H_

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include "vorl/operation.h"
#include "vorl/value.h"

namespace vorl::internal {

// What the nodes calling one registered graph share.
struct GraphCall {
  std::shared_ptr<Operation> graph;  // the registered graph (a Vorl)
  std::vector<std::string> params;   // where the inputs go, in input order
};

// The state of one node calling a registered graph. Safe to call from
// several threads at once: calls of one site take turns on its copy.
class CallSite {
 public:
  explicit CallSite(std::shared_ptr<const GraphCall> call) noexcept
      : call_(std::move(call)) {}
  CallSite(const CallSite&) = delete;
  CallSite& operator=(const CallSite&) = delete;

  // Calls the registered graph with `args`, one per parameter: binds them
  // on the site's copy, runs it and returns its value. Throws UsageError
  // "Cycle detected at operation NAME" (NAME: the registered graph's name)
  // when a call of that graph is under way on this thread, before any copy
  // is made.
  Value Call(std::span<const Value> args);

 private:
  // Returns the site's copy, made again when the registered graph changed
  // since it was made.
  std::shared_ptr<Operation> CurrentCopy();

  const std::shared_ptr<const GraphCall> call_;
  std::mutex mutex_;  // guards what follows
  std::shared_ptr<Operation> copy_;
  std::uint64_t target_version_ = 0;  // of the registered graph, when copied
  std::uint64_t params_version_ = 0;
};

// Makes the function a call node of some arity runs, bound to `site`.
using CallExecutorMaker = Callable (*)(std::shared_ptr<CallSite> site);

// The description of a node calling a registered graph (one vorl.Value
// input per parameter, the registered name, the graph's output type at the
// time of asking), and what a copy of such a node needs to get a call site
// of its own.
struct CallDescription {
  std::shared_ptr<const GraphCall> call;
  std::string name;  // the registered name
  CallExecutorMaker make_executor;

  OpSpec operator()() const;
  // Returns the function of a new call site of this graph.
  Callable NewExecutor() const {
    return make_executor(std::make_shared<CallSite>(call));
  }
};

// Returns the call description of `node` when it calls a registered graph,
// else nullptr.
const CallDescription* CallOf(const opHandler& node) noexcept;

}  // namespace vorl::internal

#endif  // VORL_EVAL_CALLS_H_
