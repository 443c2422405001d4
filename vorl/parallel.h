// vorl/parallel.h - runs a graph with its independent nodes computed at the
// same time, on oneTBB's worker threads (library vorl::parallel).
//
// RunParallel is Vorl::Run with the function nodes that do not depend on
// each other computed concurrently. It gives the same values and calls each
// function that Run would call, once, after all of the node's inputs:
//
//   vorl::Register("blur", Blur);              // safe to call concurrently
//   std::shared_ptr<vorl::Vorl> g = vorl::New("g");
//   auto a = g->Op("blur", g->Param("left"));
//   auto b = g->Op("blur", g->Param("right"));
//   g->SetOutput(g->Op("stitch", a, b));       // a and b run side by side
//   std::vector<vorl::Value> res = vorl::RunParallel(*g);
//
// Chains and runs whose work is small stay on the caller's thread, where
// RunParallel costs what Run costs (docs/USAGE.md, "Parallel runs", says how
// the choice is made).

#ifndef VORL_PARALLEL_H_
#define VORL_PARALLEL_H_

#include <future>
#include <memory>
#include <span>
#include <stop_token>
#include <vector>

#include "vorl/export.h"
#include "vorl/vorl.h"

namespace vorl {

// How RunParallel may use threads.
struct ParallelOptions {
  // The most threads a run uses, the caller's included: 0 for oneTBB's
  // default (every core the process may use), 1 for the caller's thread
  // only (then RunParallel is Run); as many as the process may use, or
  // more, is taken as 0: the runs share the default arena's workers.
  // Negative values throw UsageError.
  int max_threads = 0;
  // Once a stop is requested, no further node of the graph starts: nodes
  // already running finish and the run throws Cancelled (nodes not computed
  // hold no value of this run; the graph may be run again). A stop requested
  // before the run throws before any function is called.
  std::stop_token stop{};
  // Keeps the run going past a function that throws, as
  // RunOptions::keep_going does.
  bool keep_going = false;
};

// Like graph.Run(): advances the graph's run number once and returns a
// one-element list holding the value of the graph's target (the output, else
// the last node); with no target, sets Err to "Empty operation" and returns
// a list holding an empty Value.
//
// Function and parameter nodes whose inputs are ready are computed at the
// same time on oneTBB's workers, so their functions must be safe to call
// concurrently (with each other and with themselves on other nodes).
// Everything else is as with Run: values are never modified, every node
// computes at most once per run of its own graph (and again for each
// further reader when its value is empty, which is never current), caches,
// run numbers and parameters behave the same. Graphs used as inputs are
// evaluated as Run evaluates them: their nodes are computed like the
// others, by their own graph's run number. The inside of a call of a graph
// registered with RegisterGraph is run in parallel too, on the same
// workers and with the same options, when it is worth it. A run that reaches a
// caller's own operation (or a graph without a target), which evaluates through
// its own Process() and may do anything there, is carried out as Run carries it
// out, on the caller's thread, in Run's order. Cycles throw UsageError("Cycle
// detected at operation NAME") as Run does; one that the graph builds itself (a
// graph or node that reaches itself) is reported before any function of the run
// is called.
//
// When a function throws, no further node starts, nodes already running
// finish, and the first exception is rethrown unchanged. Nodes that were not
// computed hold no value of this run; the graph stays usable.
//
// The graph must not be used in any other way while RunParallel runs it: a
// second RunParallel of it, from any thread, throws UsageError("Graph NAME is
// already running in parallel"); other uses (Run, Process, SetParam, the
// functions it calls evaluating its nodes) are not detected. Separate graphs
// that share no nodes may be run from separate threads at once.
VORL_EXPORT std::vector<Value> RunParallel(Vorl& graph,
                                           const ParallelOptions& options = {});

// Like graph.Run(ops): advances the graph's run number once and returns, for
// every operation in `ops`, its value (an empty Value for nullptr), element i
// being that of ops[i]; a node shared by several is computed once. An empty
// `ops` is no operations given: RunParallel(graph). Otherwise as
// RunParallel(graph).
VORL_EXPORT std::vector<Value> RunParallel(
    Vorl& graph, std::span<const std::shared_ptr<Operation>> ops,
    const ParallelOptions& options = {});

// Runs `prepared` (Vorl::Prepare) as RunParallel(graph, ops) runs its list,
// with the plan prepared once; returns the handle's values, as
// PreparedRun::Run does (first declared in vorl/prepared.h).
VORL_EXPORT const std::vector<Value>& RunParallel(
    PreparedRun& prepared, const ParallelOptions& options = {});

// Starts RunParallel(*graph, options) on a thread of its own and returns its
// result: the values, or the exception the run threw (a second run of the
// same graph while one is under way throws UsageError, as RunParallel
// does; a stop requested before it throws Cancelled). The run holds `graph`
// until it ends, so the caller may let go of it. The future never waits
// for the run in its destructor: dropped without get(), the run goes on and
// ends on its own, then lets go of the graph. Nothing else may use the
// graph until the run ended, and the process must not end (return from
// main) while a run is under way.
VORL_EXPORT std::future<std::vector<Value>> RunParallelAsync(
    std::shared_ptr<Vorl> graph, ParallelOptions options = {});

}  // namespace vorl

#endif  // VORL_PARALLEL_H_
