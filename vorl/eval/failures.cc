// vorl/eval/failures.cc - the failure log and keep-going runs (see
// vorl/eval/failures.h).

#include "vorl/eval/failures.h"

#include <algorithm>
#include <ostream>
#include <string>
#include <unordered_map>

#include "vorl/eval/calls.h"
#include "vorl/eval/clock_state.h"
#include "vorl/eval/errors.h"
#include "vorl/eval/hooks.h"
#include "vorl/eval/incremental.h"
#include "vorl/eval/labels.h"

namespace vorl {

std::ostream& operator<<(std::ostream& os, const Failure& failure) {
  return os << failure.message;
}

namespace internal {
namespace {

// Returns what `exception` says, as a Failure's message ends; `located`
// tells whether it names its node already. One rethrow, the only way to
// learn its type.
std::string WhatWasThrown(const std::exception_ptr& exception, bool& located) {
  located = false;
  try {
    std::rethrow_exception(exception);
  } catch (const TypeMismatchError& e) {
    located = !e.node_name().empty();
    return e.what();
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown exception";
  }
}

void Release(std::span<Value> args, bool release) noexcept {
  if (!release) return;
  for (Value& a : args) a.Clear();
}

}  // namespace

// Returns the Failure of `node` for `exception`, which its call threw.
Value MakeFailure(opHandler& node, std::exception_ptr exception) {
  RunClock* clock = node.clock().get();
  Failure failure;
  failure.operation = OperationName(node);
  if (clock != nullptr) {
    failure.graph = clock->GraphName();
    failure.label = LabelAccess::Copy(*clock, node);
  }
  bool located = false;
  std::string what = WhatWasThrown(exception, located);
  failure.message =
      located ? std::move(what) : NodeLocation(node) + ": " + what;
  failure.exception = std::move(exception);
  return Value(std::move(failure));
}

namespace {

// Notes `failure` (empty: made when asked) of `node` in its clock's log.
void Note(opHandler& node, std::exception_ptr exception, Value failure) {
  RunClock* clock = node.clock().get();
  if (clock == nullptr) return;
  FailureLog& log = StateOf(*clock).failures;
  const std::lock_guard<std::mutex> lock(log.mutex);
  if (log.records.size() < FailureLog::kMaxRecords) {
    log.where.emplace(&node, log.records.size());
    log.records.push_back({&node, std::move(exception), std::move(failure)});
    log.any.store(true, std::memory_order_relaxed);
  } else {
    ++log.dropped;
  }
}

}  // namespace

void NoteFailure(opHandler& node) noexcept {
  // Only what was thrown: describing the node now could wait for a graph
  // whose call this thread's run holds (a call node describes its graph).
  try {
    Note(node, std::current_exception(), Value());
  } catch (...) {  // no memory to note it: the exception itself goes on
  }
}

void ClearFailures(RunClock& clock) noexcept {
  FailureLog& log = StateOf(clock).failures;
  if (!log.any.load(std::memory_order_relaxed)) return;
  const std::lock_guard<std::mutex> lock(log.mutex);
  log.records.clear();
  log.where.clear();
  log.dropped = 0;
  log.any.store(false, std::memory_order_relaxed);
}

void ForgetFailures(RunClock& clock, const opHandler* node) noexcept {
  FailureLog& log = StateOf(clock).failures;
  if (!log.any.load(std::memory_order_relaxed)) return;
  const std::lock_guard<std::mutex> lock(log.mutex);
  const auto [first, last] = log.where.equal_range(node);
  for (auto it = first; it != last; ++it) {
    log.records[it->second] = FailureLog::Record{nullptr, nullptr, Value()};
  }
  log.where.erase(first, last);
}

namespace {

// Returns the failures of `records` (live ones, in order), each node looked
// up among `nodes`.
std::vector<FailedNode> FailuresIn(
    std::vector<FailureLog::Record> records,
    std::span<const std::shared_ptr<Operation>> nodes) {
  std::vector<FailedNode> out;
  if (records.empty()) return out;
  // The failing nodes found among `nodes`, by address: one pass over the
  // list, a search among the few that failed for each.
  std::vector<std::pair<const Operation*, const std::shared_ptr<Operation>*>>
      found;
  found.reserve(records.size());
  for (const FailureLog::Record& record : records) {
    found.emplace_back(record.node, nullptr);
  }
  std::sort(found.begin(), found.end());
  found.erase(std::unique(found.begin(), found.end()), found.end());
  const auto at = [&found](const Operation* op) {
    const auto it =
        std::lower_bound(found.begin(), found.end(), op,
                         [](const auto& entry, const Operation* key) {
                           return entry.first < key;
                         });
    return it != found.end() && it->first == op ? it : found.end();
  };
  std::size_t missing = found.size();
  for (const std::shared_ptr<Operation>& node : nodes) {
    if (missing == 0) break;
    const auto it = at(node.get());
    if (it != found.end() && it->second == nullptr) {
      it->second = &node;
      --missing;
    }
  }
  out.reserve(records.size());
  for (FailureLog::Record& record : records) {
    // The log holds no share of its nodes: a node noted is alive until it
    // tells its clock it dies (ForgetFailures).
    auto& node = const_cast<opHandler&>(*record.node);
    Value failure = record.failure.IsEmpty()
                        ? MakeFailure(node, record.exception)
                        : std::move(record.failure);
    const std::shared_ptr<Operation>* made = at(record.node)->second;
    out.push_back(
        {made != nullptr ? *made : nullptr, *failure.TryGet<Failure>()});
  }
  return out;
}

}  // namespace

std::vector<FailedNode> FailuresOf(
    GraphState& graph, std::span<const std::shared_ptr<Operation>> nodes) {
  FailureLog& log = StateOf(graph.clock).failures;
  std::vector<FailureLog::Record> records;
  {
    const std::lock_guard<std::mutex> lock(log.mutex);
    records.reserve(log.records.size());
    for (const FailureLog::Record& record : log.records) {
      if (record.node != nullptr) records.push_back(record);
    }
  }
  return FailuresIn(std::move(records), nodes);
}

std::optional<FailedNode> LastFailureOf(
    GraphState& graph, std::span<const std::shared_ptr<Operation>> nodes) {
  FailureLog& log = StateOf(graph.clock).failures;
  std::vector<FailureLog::Record> last;
  {
    const std::lock_guard<std::mutex> lock(log.mutex);
    for (auto it = log.records.rbegin(); it != log.records.rend(); ++it) {
      if (it->node != nullptr) {
        last.push_back(*it);
        break;
      }
    }
  }
  std::vector<FailedNode> out = FailuresIn(std::move(last), nodes);
  if (out.empty()) return std::nullopt;
  return std::move(out.front());
}

bool HoldUpstreamFailure(opHandler& node, Value& cache, std::span<Value> args,
                         Value* dest, bool release) {
  (void)node;
  for (const Value& a : args) {
    if (!IsFailure(a)) continue;
    Value failure = a;
    Release(args, release);
    cache = std::move(failure);
    if (dest != nullptr) *dest = cache;
    return true;
  }
  return false;
}

void HoldNewFailure(opHandler& node, Value& cache, std::span<Value> args,
                    Value* dest, bool release) {
  std::exception_ptr exception = std::current_exception();
  Value failure;
  try {
    failure = MakeFailure(node, exception);
    Note(node, std::move(exception), failure);
  } catch (...) {
    failure = Value();
  }
  if (failure.IsEmpty()) throw;  // not noted: it leaves as in any run
  StateOf(*node.clock()).failures.held.store(true, std::memory_order_relaxed);
  Release(args, release);
  cache = std::move(failure);
  if (dest != nullptr) *dest = cache;
}

bool HoldIfKeepingGoing(opHandler& node, Value& cache, std::span<Value> args,
                        Value* dest, bool release) {
  RunClock* clock = node.clock().get();
  if (clock == nullptr) return false;
  ClockState& state = StateOf(*clock);
  if (!state.hooks.keep_going) return false;
  HoldNewFailure(node, cache, args, dest, release);
  // From now on the nodes reading it must find it. A parallel run searched
  // from its start: its workers read the hooks without a lock.
  if (!state.hooks.check_upstream) SetKeepGoing(*clock, true, true);
  return true;
}

KeepGoingRun::KeepGoingRun(GraphState& graph, bool on, bool parallel) {
  RunClock& clock = graph.clock;
  ClockState& state = StateOf(clock);
  FailureLog& log = state.failures;
  if (!clock.Incremental()) {
    // Every node the run reaches computes again: no Failure is held.
    log.held.store(false, std::memory_order_relaxed);
  } else if (!on && log.held.load(std::memory_order_relaxed)) {
    // The nodes holding a Failure must throw again: the run visits every
    // node, and each of them recomputes (ComputeIncremental).
    state.incremental->untracked.store(true, std::memory_order_relaxed);
    log.held.store(false, std::memory_order_relaxed);
  }
  if (on && !state.hooks.keep_going) {
    SetKeepGoing(clock, true,
                 parallel || log.held.load(std::memory_order_relaxed));
    graph_ = &graph;
  }
}

KeepGoingRun::~KeepGoingRun() {
  if (graph_ != nullptr) SetKeepGoing(graph_->clock, false, false);
}

}  // namespace internal
}  // namespace vorl
