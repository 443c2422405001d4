// vorl/eval/failures.h - the record of the nodes whose functions threw, and
// runs that keep going past them.
//
// Every compute catches what a call throws (EvalAccess's StampAndCall and
// ComputeIncremental). Outside a keep-going run it notes the failure in the
// log of the node's clock (NoteFailure) and lets the exception go on. In a
// keep-going run (RunHooks::keep_going, set on the running graph's clock
// for the run) it makes the node hold a new Failure instead
// (HoldIfKeepingGoing) and turns on the search for Failures among the
// arguments of the nodes computed next (RunHooks::check_upstream, which
// EvalAccess::Invoke makes): a node whose argument holds a Failure is not
// called and holds that same Failure. Until a Failure was made, a
// keep-going run costs what a plain one does; a parallel run, whose workers
// read the hooks without a lock, searches from its start.
//
// Failure values live on in an incremental graph: a failed node keeps its
// Failure while its arguments stay the same, and recomputes once they
// change. A run that does not keep going treats a held Failure as no value
// (ComputeIncremental recomputes it, so that it throws), and its first run
// after a keep-going one visits every node (LeaveKeepGoing).

#ifndef VORL_EVAL_FAILURES_H_
#define VORL_EVAL_FAILURES_H_

#include <atomic>
#include <cstddef>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <unordered_map>
#include <utility>
#include <vector>

#include "vorl/eval/graph_state.h"
#include "vorl/export.h"
#include "vorl/failure.h"
#include "vorl/operation.h"
#include "vorl/value.h"

namespace vorl::internal {

// The failures noted on one clock since its graph's run started.
class FailureLog {
 public:
  // At most this many are kept; later ones are counted in `dropped`.
  static constexpr std::size_t kMaxRecords = 4096;

  // One node whose call threw: what it threw, and its Failure when a
  // keep-going run made one (else it is made when asked).
  struct Record {
    const opHandler* node;
    std::exception_ptr exception;
    Value failure;
  };
  std::mutex mutex;  // noted from the parallel runner's workers too
  // In the order noted; the record of a node that died is left in place
  // with a null node, so that a graph dying with many failures does not
  // search the log once per node.
  std::vector<Record> records;
  // Where each node's records are, by node.
  std::unordered_multimap<const opHandler*, std::size_t> where;
  std::size_t dropped = 0;
  // Whether `records` is not empty: read without the lock by dying nodes.
  std::atomic<bool> any{false};
  // Whether a node of the clock may hold a Failure value.
  std::atomic<bool> held{false};
};

// Returns whether `v` holds a Failure. Failures are made only here, in the
// library, so their descriptor is always this one: one compare, no lookup
// by name (which every argument of a keep-going run would pay).
inline bool IsFailure(const Value& v) noexcept {
  return ValueAccess::Info(v) == InfoOf<Failure>();
}

// Notes that `node`'s call threw the exception being handled. Only ever
// called from a handler; never throws (a failure to note is dropped).
VORL_EXPORT void NoteFailure(opHandler& node) noexcept;

// Returns the Failure value of `node` for `exception`, which its call threw.
Value MakeFailure(opHandler& node, std::exception_ptr exception);

// Forgets the failures noted on `clock` (the start of a run of its graph).
VORL_EXPORT void ClearFailures(RunClock& clock) noexcept;

// Forgets the failures of `node`, which dies.
void ForgetFailures(RunClock& clock, const opHandler* node) noexcept;

// Returns the failures noted on `graph`'s clock, in the order they were
// noted, each node looked up among `nodes`.
VORL_EXPORT std::vector<FailedNode> FailuresOf(
    GraphState& graph, std::span<const std::shared_ptr<Operation>> nodes);
// Returns the last of FailuresOf(graph, nodes), made alone; nullopt when
// none was noted.
VORL_EXPORT std::optional<FailedNode> LastFailureOf(
    GraphState& graph, std::span<const std::shared_ptr<Operation>> nodes);

// For a keep-going run (EvalAccess::Invoke), before `node`'s call, once a
// Failure was made on its clock: when one of `args` holds a Failure, makes the
// node's `cache` hold it, releases `args` with `release`, makes `*dest` (when
// not null) hold it too and returns true: the node is not called. Otherwise
// returns false.
bool HoldUpstreamFailure(opHandler& node, Value& cache, std::span<Value> args,
                         Value* dest, bool release);
// For a keep-going run, from the handler of what `node`'s call threw: makes
// `cache` hold a new Failure naming it, noted in the log, with `args` and
// `dest` as above. Rethrows what is handled when it cannot be noted.
void HoldNewFailure(opHandler& node, Value& cache, std::span<Value> args,
                    Value* dest, bool release);

// Makes a run of `graph` keep going past failing nodes for its scope (with
// `on`); without, makes the first run after a keep-going one that left
// Failures in an incremental graph visit every node.
class VORL_EXPORT KeepGoingRun {
 public:
  // `parallel`: the run computes on several threads, so arguments are
  // searched for Failures from its start.
  KeepGoingRun(GraphState& graph, bool on, bool parallel);
  ~KeepGoingRun();
  KeepGoingRun(const KeepGoingRun&) = delete;
  KeepGoingRun& operator=(const KeepGoingRun&) = delete;

 private:
  GraphState* graph_ = nullptr;  // null: nothing to undo
};

}  // namespace vorl::internal

#endif  // VORL_EVAL_FAILURES_H_
