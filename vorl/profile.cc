// vorl/profile.cc - the profile observer (see vorl/profile.h).

#include "vorl/profile.h"

#include <algorithm>
#include <cstdio>
#include <ostream>

// Up a floor: a node's label and description are the graph's.
#include "vorl/vorl.h"

namespace vorl {
namespace {

// Appends `text` to `out` as the inside of a JSON string.
void AppendJson(std::string& out, std::string_view text) {
  for (const char c : text) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        // Without the cast, a platform with signed char would see bytes from 0x80 up as negative
        // and escape them too; this way UTF-8 text passes through unchanged.
        if (static_cast<unsigned char>(c) < 0x20) {
          char escaped[8];
          std::snprintf(escaped, sizeof escaped, "\\u%04x",
                        static_cast<unsigned>(c));
          out += escaped;
        } else {
          out += c;
        }
    }
  }
}

// Returns `ns` in units of `per` (1e3: microseconds, 1e6: milliseconds)
// with three decimals.
std::string Scaled(std::chrono::nanoseconds ns, double per) {
  // For example, 1234567 ns gives "1.235" with 1e6 and "1234.567" with 1e3.
  char text[32];
  std::snprintf(text, sizeof text, "%.3f",
                static_cast<double>(ns.count()) / per);
  return text;
}

}  // namespace

Profile::Profile() : origin_(std::chrono::steady_clock::now()) {}

void Profile::OnNodeEnd(const NodeEvent& event) {
  const auto start = std::chrono::duration_cast<std::chrono::nanoseconds>(
      event.start - origin_);
  const auto duration = std::chrono::duration_cast<std::chrono::nanoseconds>(
      event.end - event.start);
  const std::lock_guard<std::mutex> lock(mutex_);
  // The value offered is the position the push_back below will fill; a node already known keeps
  // its old position and the offer is ignored.
  auto [it, first] = index_.try_emplace(&event.node, nodes_.size());
  if (first) {
    Node node;
    node.label = Label(event.node);
    node.graph = event.graph;
    // Described once: a node's description is fixed.
    const OpSpec spec = const_cast<Operation&>(event.node).Spec();
    node.operation = spec.Name;
    for (std::size_t i = 0; i < spec.InputType.size(); ++i) {
      if (i > 0) node.inputs += ", ";
      node.inputs += spec.InputType[i].Name();
    }
    nodes_.push_back(std::move(node));
  }
  // Looked up only after the push_back, which may move the vector's elements. Calls store a
  // position for the same reason.
  Node& node = nodes_[it->second];
  ++node.calls;
  if (event.threw) ++node.threw;
  node.total += duration;
  node.longest = std::max(node.longest, duration);
  node.worker = event.worker;
  calls_.push_back({it->second, start, duration, event.worker, event.threw});
}

std::vector<Profile::Node> Profile::Nodes() const {
  std::vector<Node> nodes;
  {
    // Locked for the copy only, so running nodes don't wait for the sort.
    const std::lock_guard<std::mutex> lock(mutex_);
    nodes = nodes_;
  }
  // Nodes with equal totals stay in the order they were first recorded.
  std::stable_sort(
      nodes.begin(), nodes.end(),
      [](const Node& a, const Node& b) { return a.total > b.total; });
  return nodes;
}

std::string Profile::Table() const {
  std::string out = "  total ms  longest ms     calls  worker  node\n";
  for (const Node& n : Nodes()) {
    char line[64];
    // The columns at their minimum widths take 42 characters. The names are appended to the string
    // afterwards, so their length isn't bound by this buffer.
    std::snprintf(line, sizeof line, "%10s  %10s  %8zu  %6zu  ",
                  Scaled(n.total, 1e6).c_str(), Scaled(n.longest, 1e6).c_str(),
                  n.calls, n.worker);
    out += line;
    out += n.label.empty() ? n.operation : n.label;
    out += " (";
    // A node labelled "sum" with operation "Add" in graph "g" reads "sum (Add, g)"; without the
    // label it reads "Add (g)".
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
  // Held until the stream write returns, so the positions in calls_ match nodes_ throughout; an
  // OnNodeEnd arriving meanwhile waits.
  const std::lock_guard<std::mutex> lock(mutex_);
  bool first = true;
  for (const Call& call : calls_) {
    const Node& node = nodes_[call.node];
    // The separator precedes each event but the first, as JSON allows no trailing comma.
    json += first ? "\n" : ",\n";
    first = false;
    json += "{\"name\":\"";
    AppendJson(json, node.label.empty() ? node.operation : node.label);
    json += "\",\"cat\":\"vorl\",\"ph\":\"X\",\"ts\":";
    json += Scaled(call.start, 1e3);
    json += ",\"dur\":";
    json += Scaled(call.duration, 1e3);
    json += ",\"pid\":1,\"tid\":";
    json += std::to_string(call.worker);
    json += ",\"args\":{\"graph\":\"";
    AppendJson(json, node.graph);
    json += "\",\"operation\":\"";
    AppendJson(json, node.operation);
    json += "\",\"label\":\"";
    AppendJson(json, node.label);
    json += "\",\"inputs\":\"";
    AppendJson(json, node.inputs);
    // Ends the inputs string, then closes args and the event; threw is a bare boolean.
    json += call.threw ? "\",\"threw\":true}}" : "\",\"threw\":false}}";
  }
  json += "\n]}\n";
  out << json;
}

// All three are emptied under one lock because index_ and calls_ hold positions in nodes_. The
// clock's origin is kept, so later calls are still timed from construction.
void Profile::Clear() {
  const std::lock_guard<std::mutex> lock(mutex_);
  index_.clear();
  nodes_.clear();
  calls_.clear();
}

}  // namespace vorl
