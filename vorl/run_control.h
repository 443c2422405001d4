// vorl/run_control.h - seeing and steering a run: observers that hear every
// node computed and every run, a stop token that cancels a run, and the
// exception a cancelled run throws.
//
//   struct Counter : vorl::Observer {
//     std::atomic<int> calls{0};
//     void OnNodeEnd(const vorl::NodeEvent&) override { ++calls; }
//   };
//   auto counter = std::make_shared<Counter>();
//   g->AddObserver(counter);
//   g->Run();
//
//   std::stop_source stop;
//   vorl::RunOptions options;
//   options.stop = stop.get_token();
//   g->Run(options);  // throws vorl::Cancelled once stop.request_stop()

#ifndef VORL_RUN_CONTROL_H_
#define VORL_RUN_CONTROL_H_

#include <chrono>
#include <cstddef>
#include <exception>
#include <stop_token>
#include <string>
#include <string_view>

#include "vorl/export.h"

namespace vorl {

class Operation;

// What an observer hears of one node's call.
struct NodeEvent {
  // The node called (a function or parameter node, an opHandler).
  const Operation& node;
  // The name of the node's graph (Vorl::Name()); empty for a node made
  // without a graph's clock.
  std::string_view graph;
  // The thread that calls it: 0 for the caller's thread of a serial run,
  // the worker's index under RunParallel.
  std::size_t worker;
  // OnNodeEnd only: whether the call threw.
  bool threw;
  // When the call started, and (OnNodeEnd only) when it ended; read only
  // when an observer attached asks for them (Observer::WantsTimes), else
  // the epoch.
  std::chrono::steady_clock::time_point start;
  std::chrono::steady_clock::time_point end;
};

// What an observer hears of one run.
struct RunEvent {
  // The graph run (a Vorl).
  const Operation& graph;
  // Its name (Vorl::Name()).
  std::string_view name;
  // OnRunEnd only: whether the run threw.
  bool threw;
};

// Hears the runs of the graphs it is attached to (Vorl::AddObserver) and
// the calls of their nodes, whoever runs them: Run, Run(ops), Process, a
// graph calling or reading the graph, RunParallel (from its workers, so at
// the same time on several threads: an observer attached to a graph that
// runs in parallel must be safe to call concurrently). In an incremental
// graph only the nodes that call their function are heard.
//
// An exception thrown by OnNodeStart stops the node before its call and
// leaves the run as the function's own exception would; one thrown by
// OnNodeEnd or OnRunEnd after a successful call or run leaves the same way
// (the node keeps its value). While a call or run is already throwing,
// what the observers throw is dropped, so that the first exception is the
// one the caller gets.
class VORL_EXPORT Observer {
 public:
  virtual ~Observer() = default;
  // Before a node's function is called.
  virtual void OnNodeStart(const NodeEvent& event) { (void)event; }
  // After it returned or threw.
  virtual void OnNodeEnd(const NodeEvent& event) { (void)event; }
  // When a run of the graph starts (Run, Run(ops), RunParallel, a call of
  // the graph, Process).
  virtual void OnRunStart(const RunEvent& event) { (void)event; }
  // When it ends.
  virtual void OnRunEnd(const RunEvent& event) { (void)event; }
  // Whether the observer reads NodeEvent::start and end: the clock is read
  // twice per call only for observers that ask.
  virtual bool WantsTimes() const { return false; }
};

// The options of one Run or Run(ops).
struct RunOptions {
  // Once a stop is requested, no further node of the graph starts: the run
  // throws Cancelled. A stop requested before the run throws before any
  // function is called.
  std::stop_token stop{};
  // Keeps the run going past a function that throws: the node holds a
  // vorl::Failure naming it (vorl/failure.h) instead of the run throwing,
  // the nodes of the graph that read it, directly or not, hold the same
  // Failure without being called, every other node is computed, and the run
  // returns normally; Vorl::Failures() lists the nodes that threw. Nodes of
  // other graphs the run reaches still stop it when they throw.
  bool keep_going = false;
};

// What a run throws when a stop was requested (RunOptions::stop,
// ParallelOptions::stop): nodes already running finished, the others hold
// no value of this run, and the graph may be run again.
class VORL_EXPORT Cancelled : public std::exception {
 public:
  // For the graph named `graph` (Vorl::Name()).
  explicit Cancelled(std::string graph);
  // "Run of graph NAME was cancelled".
  const char* what() const noexcept override { return message_.c_str(); }
  // The name of the graph whose run was cancelled.
  const std::string& graph() const noexcept { return graph_; }

 private:
  std::string graph_;
  std::string message_;
};

}  // namespace vorl

#endif  // VORL_RUN_CONTROL_H_
