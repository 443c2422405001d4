// vorl/profile.h - a ready observer that times every node call: a table of
// the slowest nodes and a Chrome trace-event file (Perfetto,
// chrome://tracing) of every call.
//
//   auto profile = std::make_shared<vorl::Profile>();
//   g->AddObserver(profile);
//   vorl::RunParallel(*g);
//   std::cout << profile->Table();
//   std::ofstream trace("trace.json");
//   profile->WriteChromeTrace(trace);

#ifndef VORL_PROFILE_H_
#define VORL_PROFILE_H_

#include <chrono>
#include <cstddef>
#include <iosfwd>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "vorl/export.h"
#include "vorl/run_control.h"

namespace vorl {

// Collects, for every node called while it is attached, how often it was
// called, for how long in all and at most, and on which worker, and keeps
// every call for the trace. Safe to attach to a graph run by RunParallel.
class VORL_EXPORT Profile final : public Observer {
 public:
  // The figures of one node.
  struct Node {
    std::string label;      // SetLabel's, empty when none
    std::string operation;  // its operation's name (Spec().Name)
    std::string graph;      // its graph's name (Vorl::Name())
    std::string inputs;     // its input types, comma separated
    std::size_t calls = 0;
    std::size_t threw = 0;  // calls that threw
    std::chrono::nanoseconds total{0};
    std::chrono::nanoseconds longest{0};
    std::size_t worker = 0;  // the worker of its last call
  };

  // Starts the profile's clock: the trace's times count from here.
  Profile();

  void OnNodeEnd(const NodeEvent& event) override;
  bool WantsTimes() const override { return true; }

  // Returns the figures of every node called, the longest total first.
  std::vector<Node> Nodes() const;
  // Returns the figures as a table, one line per node, the longest total
  // first: total and longest time in milliseconds, calls, worker, and the
  // node as `label` or `operation`, with its graph.
  std::string Table() const;
  // Writes every call as a Chrome trace event ("ph": "X", complete): name
  // (label, else operation), category "vorl", "ts" and "dur" in
  // microseconds, "pid" 1, "tid" the worker, and as arguments the graph,
  // the operation, the label, the input types and whether it threw. Opens in
  // Perfetto (ui.perfetto.dev) and chrome://tracing.
  void WriteChromeTrace(std::ostream& out) const;
  // Forgets everything collected.
  void Clear();

 private:
  struct Call {
    std::size_t node;
    std::chrono::nanoseconds start;
    std::chrono::nanoseconds duration;
    std::size_t worker;
    bool threw;
  };

  const std::chrono::steady_clock::time_point origin_;
  mutable std::mutex mutex_;
  std::unordered_map<const Operation*, std::size_t> index_;
  std::vector<Node> nodes_;
  std::vector<Call> calls_;
};

}  // namespace vorl

#endif  // VORL_PROFILE_H_
