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
#include <cstdint>
#include <iosfwd>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "vorl/export.h"
#include "vorl/run_control.h"

namespace vorl {

class RunClock;

// Collects, for every node called while it is attached, how often it was
// called, for how long in all and at most, and on which worker, and keeps
// every call for the trace. Safe to attach to a graph run by RunParallel.
// Nodes are told apart for as long as they live: a node made after another
// died, even at its address, is a node of its own (a node made without a
// graph's clock, or a caller's own Operation, is told by its address). A
// node is described (label, operation, inputs) when it is first heard,
// outside the profile's lock, so that a description that calls into graphs
// (that of a node calling a registered graph takes that graph's call lock)
// never waits while holding it.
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
  // first: total and longest time, each in the unit that fits it
  // (FormatDuration), calls, worker, and the node as `label` or
  // `operation`, with its graph, and "threw Nx" when calls threw.
  std::string Table() const;
  // Writes every call as a Chrome trace event ("ph": "X", complete): name
  // (label, else operation), category "vorl", "ts" and "dur" in
  // microseconds, "pid" 1, "tid" the worker, and as arguments the graph,
  // the operation, the label, the input types and whether it threw. Opens in
  // Perfetto (ui.perfetto.dev) and chrome://tracing. The file is valid
  // UTF-8 and valid JSON whatever the names and labels hold: control bytes
  // are escaped and byte sequences that are not UTF-8 are replaced by
  // U+FFFD.
  void WriteChromeTrace(std::ostream& out) const;
  // Forgets everything collected.
  void Clear();

  // Returns `duration` as the table shows it, in the unit that fits it:
  // "812 ns" below a microsecond, else "1.234 µs", "12.345 ms" or "3.000 s"
  // (three decimals, cut, not rounded, so that no time shows as the next
  // unit's 1000).
  static std::string FormatDuration(std::chrono::nanoseconds duration);

 private:
  struct Call {
    std::size_t node;
    std::chrono::nanoseconds start;
    std::chrono::nanoseconds duration;
    std::size_t worker;
    bool threw;
  };

  // The nodes heard of one clock, by their number there
  // (internal::IdentityOf). The clock is held weakly, so that no later clock
  // takes its place: a weak reference keeps its owner's identity.
  struct ClockNodes {
    std::weak_ptr<const void> clock;
    std::unordered_map<std::uint64_t, std::size_t> nodes;  // into nodes_
  };

  // Returns the nodes heard of `clock`, nullptr when none; under the lock.
  ClockNodes* FindClock(const std::shared_ptr<RunClock>& clock);

  // Counts one call of the node at `index` in nodes_; under the lock.
  void Record(std::size_t index, const NodeEvent& event,
              std::chrono::nanoseconds start,
              std::chrono::nanoseconds duration);

  const std::chrono::steady_clock::time_point origin_;
  mutable std::mutex mutex_;
  // One per clock heard: few, one per graph or call site's copy.
  std::vector<ClockNodes> clocks_;
  std::size_t last_clock_ = 0;  // where the last one was found
  std::vector<Node> nodes_;
  std::vector<Call> calls_;
};

}  // namespace vorl

#endif  // VORL_PROFILE_H_
