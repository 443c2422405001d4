// vorl/profile.cc - the profile observer (see vorl/profile.h).

#include "vorl/profile.h"

#include <algorithm>
#include <cstdio>
#include <iterator>
#include <ostream>
#include <utility>

#include "vorl/eval/node_ids.h"
#include "vorl/internal/escape.h"
// Up a layer: a node's label and description are the graph's.
#include "vorl/vorl.h"

namespace vorl {
namespace {

// Returns `ns` in units of `per` (1e3: microseconds, 1e6: milliseconds)
// with three decimals.
std::string Scaled(std::chrono::nanoseconds ns, double per) {
  char text[32];
  // For example, 1234567 ns with `per` 1e3 gives "1234.567".
  std::snprintf(text, sizeof text, "%.3f",
                static_cast<double>(ns.count()) / per);
  return text;
}

}  // namespace

std::string Profile::FormatDuration(std::chrono::nanoseconds duration) {
  const long long ns = duration.count();
  char text[48];
  if (ns < 1000) {
    std::snprintf(text, sizeof text, "%lld ns", ns);
    return text;
  }
  struct Unit {
    long long per;
    const char* name;
  };
  // The first name is the micro sign in UTF-8, two bytes, followed by "s".
  static constexpr Unit kUnits[] = {
      {1000, "\xC2\xB5s"}, {1000000, "ms"}, {1000000000, "s"}};
  // Moves up while the next unit still fits at least once, so 999999 ns stays in microseconds as
  // 999.999 and 1000000 ns becomes 1.000 ms.
  std::size_t u = 0;
  while (u + 1 < std::size(kUnits) && ns >= kUnits[u + 1].per) ++u;
  const long long per = kUnits[u].per;
  // Integer division does the cutting: 12345678 ns in ms gives 12, and the remainder 345678 / 1000
  // gives 345, so "12.345 ms". The padding to three digits keeps 12.005 from reading as 12.5.
  std::snprintf(text, sizeof text, "%lld.%03lld %s", ns / per,
                ns % per / (per / 1000), kUnits[u].name);
  return text;
}

Profile::Profile() : origin_(std::chrono::steady_clock::now()) {}

// A known node takes the lock once, to be found and counted. A new one is looked up, described
// with the lock released, then looked up again and added under a second lock.
void Profile::OnNodeEnd(const NodeEvent& event) {
  const auto start = std::chrono::duration_cast<std::chrono::nanoseconds>(
      event.start - origin_);
  const auto duration = std::chrono::duration_cast<std::chrono::nanoseconds>(
      event.end - event.start);
  const internal::NodeIdentity identity = internal::IdentityOf(event.node);
  {
    const std::lock_guard<std::mutex> lock(mutex_);
    if (ClockNodes* known = FindClock(*identity.clock)) {
      if (const auto it = known->nodes.find(identity.number);
          it != known->nodes.end()) {
        Record(it->second, event, start, duration);
        return;
      }
    }
  }
  // First heard: described without the lock, since describing may call
  // into graphs. Described once: a node's description is fixed.
  Node node;
  node.label = Label(event.node);
  node.graph = event.graph;
  const OpSpec spec = const_cast<Operation&>(event.node).Spec();
  node.operation = spec.Name;
  for (std::size_t i = 0; i < spec.InputType.size(); ++i) {
    if (i > 0) node.inputs += ", ";
    node.inputs += spec.InputType[i].Name();
  }
  const std::lock_guard<std::mutex> lock(mutex_);
  // Another thread may have described it meanwhile: the first one counts.
  ClockNodes* known = FindClock(*identity.clock);
  if (known == nullptr) {
    // The size before the append is the index of the new entry.
    last_clock_ = clocks_.size();
    known = &clocks_.emplace_back(ClockNodes{*identity.clock, {}});
  }
  // The map stores the index the node will get in nodes_. It is appended only when the number was
  // new, which keeps the two in step; otherwise this description is dropped.
  const auto [it, fresh] =
      known->nodes.try_emplace(identity.number, nodes_.size());
  if (fresh) nodes_.push_back(std::move(node));
  Record(it->second, event, start, duration);
}

Profile::ClockNodes* Profile::FindClock(
    const std::shared_ptr<RunClock>& clock) {
  // Compares ownership, not addresses, so a clock that has died still differs from a later one at
  // the same address. Two empty pointers count as the same, which puts nodes without a clock in
  // one entry.
  const auto same = [&clock](const ClockNodes& c) {
    return !c.clock.owner_before(clock) && !clock.owner_before(c.clock);
  };
  // Tries the last hit first, as successive calls often share a clock. The bounds check is needed
  // because Clear() empties clocks_ without resetting last_clock_.
  if (last_clock_ < clocks_.size() && same(clocks_[last_clock_])) {
    return &clocks_[last_clock_];
  }
  for (std::size_t i = 0; i < clocks_.size(); ++i) {
    if (same(clocks_[i])) {
      last_clock_ = i;
      return &clocks_[i];
    }
  }
  return nullptr;
}

void Profile::Record(std::size_t index, const NodeEvent& event,
                     std::chrono::nanoseconds start,
                     std::chrono::nanoseconds duration) {
  Node& node = nodes_[index];
  ++node.calls;
  if (event.threw) ++node.threw;
  node.total += duration;
  node.longest = std::max(node.longest, duration);
  node.worker = event.worker;
  // One entry per call, so memory grows with the number of calls until Clear().
  calls_.push_back({index, start, duration, event.worker, event.threw});
}

std::vector<Profile::Node> Profile::Nodes() const {
  std::vector<Node> nodes;
  {
    const std::lock_guard<std::mutex> lock(mutex_);
    nodes = nodes_;
  }
  // Sorts the copy after the lock is released, so running nodes do not wait for it. Equal totals
  // keep the order in which the nodes were first heard.
  std::stable_sort(
      nodes.begin(), nodes.end(),
      [](const Node& a, const Node& b) { return a.total > b.total; });
  return nodes;
}

std::string Profile::Table() const {
  std::string out = "     total     longest     calls  worker  node\n";
  // A time, right-aligned in 10 characters ("µ" is two bytes of one).
  const auto append_time = [&out](std::chrono::nanoseconds ns) {
    const std::string text = FormatDuration(ns);
    std::size_t chars = 0;
    // Counts every byte except UTF-8 continuation bytes (10xxxxxx): "1.234 µs" is 9 bytes but 8
    // characters, so it gets 2 spaces.
    for (const char c : text)
      chars += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
    if (chars < 10) out.append(10 - chars, ' ');
    out += text;
  };
  // Nodes() takes the lock itself, so this method must not hold it: the mutex is not recursive.
  for (const Node& n : Nodes()) {
    append_time(n.total);
    out += "  ";
    append_time(n.longest);
    char counts[40];
    std::snprintf(counts, sizeof counts, "  %8zu  %6zu  ", n.calls, n.worker);
    out += counts;
    // A labelled node reads "label (operation, graph)", one without a label "operation (graph)".
    out += n.label.empty() ? n.operation : n.label;
    out += " (";
    if (!n.label.empty()) {
      out += n.operation;
      out += ", ";
    }
    out += n.graph.empty() ? "no graph" : n.graph;
    out += ")";
    if (n.threw != 0) out += " threw " + std::to_string(n.threw) + "x";
    out += '\n';
  }
  return out;
}

void Profile::WriteChromeTrace(std::ostream& out) const {
  std::string json = "{\"displayTimeUnit\":\"ns\",\"traceEvents\":[";
  // Held through the final write, so calls that end meanwhile wait in OnNodeEnd until the stream
  // has taken the text.
  const std::lock_guard<std::mutex> lock(mutex_);
  bool first = true;
  for (const Call& call : calls_) {
    const Node& node = nodes_[call.node];
    // The comma goes before each event but the first, so there is no trailing one, and a profile
    // without calls still gives a valid empty array.
    json += first ? "\n" : ",\n";
    first = false;
    json += "{\"name\":\"";
    internal::AppendJsonEscaped(
        json, node.label.empty() ? node.operation : node.label);
    json += "\",\"cat\":\"vorl\",\"ph\":\"X\",\"ts\":";
    json += Scaled(call.start, 1e3);
    json += ",\"dur\":";
    json += Scaled(call.duration, 1e3);
    json += ",\"pid\":1,\"tid\":";
    json += std::to_string(call.worker);
    json += ",\"args\":{\"graph\":\"";
    internal::AppendJsonEscaped(json, node.graph);
    json += "\",\"operation\":\"";
    internal::AppendJsonEscaped(json, node.operation);
    json += "\",\"label\":\"";
    internal::AppendJsonEscaped(json, node.label);
    json += "\",\"inputs\":\"";
    internal::AppendJsonEscaped(json, node.inputs);
    json += call.threw ? "\",\"threw\":true}}" : "\",\"threw\":false}}";
  }
  json += "\n]}\n";
  out << json;
}

void Profile::Clear() {
  // All three lists go under one lock because clocks_ and calls_ hold indices into nodes_. The
  // origin stays, so later trace times still count from construction.
  const std::lock_guard<std::mutex> lock(mutex_);
  clocks_.clear();
  nodes_.clear();
  calls_.clear();
}

}  // namespace vorl
