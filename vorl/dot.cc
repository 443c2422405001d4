// vorl/dot.cc - Graphviz DOT pictures of graphs.

#include "vorl/dot.h"

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "vorl/eval/graph_state.h"
#include "vorl/internal/escape.h"
#include "vorl/internal/operation_access.h"
#include "vorl/vorl.h"

namespace vorl {
namespace {

OpKind KindOf(const Operation& op) noexcept {
  return internal::OperationAccess::Kind(op);
}

// Constant labels longer than this many characters are cut.
constexpr std::size_t kMaxValueChars = 40;
// Labels, names and types are cut at this many characters: escaped, a
// character takes five bytes at most ("\\xFF", "&amp;"), so that even the
// label of a node (its label, name and type) stays well below the 16,383
// bytes beyond which Graphviz refuses a quoted string.
constexpr std::size_t kMaxTextChars = 1000;
// Indentation stops growing here, so deeply nested graphs stay linear in
// size.
constexpr std::size_t kMaxIndent = 16;

// Appends `text` for use inside a double-quoted DOT label
// (internal::AppendDotEscaped), cut to `max_chars` characters.
void AppendEscaped(std::string& out, std::string_view text,
                   std::size_t max_chars = kMaxTextChars) {
  internal::AppendDotEscaped(out, text, max_chars);
}

std::string TypeName(const TypeDesc& type) {
  return type.IsNone() ? std::string("<nil>") : type.Name();
}

// Collects the nodes, clusters and edges of a picture, then writes it. The
// operations come from VisitOperations, each once: a graph opens a cluster
// inside the cluster of what reached it, every other operation is drawn in
// the cluster of what reached it. Edges and constants are added once every
// operation has its node.
class DotWriter {
 public:
  std::string Draw(Vorl& graph) {
    clusters_.push_back({});  // the drawn graph itself, not a subgraph
    home_.emplace(&graph, 0);
    graphs_.push_back(&graph);
    VisitOperations(
        graph, [this](const VisitedOperation& v) { Add(v); },
        VisitOptions{.into_calls = true});
    for (Vorl* g : graphs_) nodes_[ResultOf(*g)].output = true;
    for (const auto& [called, caller] : calls_) {
      calls_edges_.push_back({ResultOf(*called), caller});
    }
    for (const Consumer& consumer : consumers_) {
      for (std::size_t i = 0; i < consumer.inputs.size(); ++i) {
        const std::size_t from =
            InputNode(consumer.inputs[i], consumer.cluster);
        edges_.push_back({from, consumer.id, i});
      }
    }
    return Write(graph);
  }

 private:
  static constexpr std::size_t kPending = static_cast<std::size_t>(-1);

  struct Node {
    std::string label;  // escaped
    const char* attributes;
    bool output = false;
  };
  struct Cluster {
    std::string label;  // escaped
    std::vector<std::size_t> nodes;
    std::vector<std::size_t> children;
  };
  struct Edge {
    std::size_t from;
    std::size_t to;
    std::size_t index;
  };
  // A drawn node with inputs, whose edges are added after the walk.
  struct Consumer {
    std::size_t id;
    std::size_t cluster;
    std::span<const Value> inputs;
  };
  // A parameter of one graph: the nodes reading it share its clock and name.
  using ParameterKey = std::pair<const RunClock*, std::string>;

  std::size_t AddNode(std::size_t cluster, std::string label,
                      const char* attributes) {
    nodes_.push_back({std::move(label), attributes});
    clusters_[cluster].nodes.push_back(nodes_.size() - 1);
    return nodes_.size() - 1;
  }

  void Add(const VisitedOperation& v) {
    // Where the first path here left off: inside a graph's own cluster, or
    // in the cluster of the node that takes this as an input.
    const std::size_t cluster =
        v.consumer != nullptr ? home_.at(v.consumer) : 0;
    if (v.graph != nullptr) {
      Cluster inner;
      // The inside of a call: "call affine_vorl", beside the calling node.
      if (v.inside_call) inner.label = "call ";
      AppendLabelLine(inner.label, v.label);
      AppendEscaped(inner.label, v.graph->Name());
      clusters_.push_back(std::move(inner));
      clusters_[cluster].children.push_back(clusters_.size() - 1);
      home_.emplace(v.graph, clusters_.size() - 1);
      graphs_.push_back(v.graph);
      return;
    }
    home_.emplace(&v.operation, cluster);
    const OpSpec description = v.operation.Spec();
    if (v.kind == OpKind::kParameter) {
      // Every node reading one parameter of one graph is the same ellipse.
      ParameterKey key(static_cast<const opHandler&>(v.operation).clock().get(),
                       description.Name);
      const auto [it, fresh] = parameters_.emplace(std::move(key), 0);
      if (fresh) {
        it->second =
            AddNode(cluster, Label(description, v.label), "shape=ellipse");
      } else if (!v.label.empty() &&
                 !labelled_parameters_.contains(it->second)) {
        nodes_[it->second].label = Label(description, v.label);
      }
      if (!v.label.empty()) labelled_parameters_.insert(it->second);
      ids_.emplace(&v.operation, it->second);
      return;
    }
    const std::size_t id =
        AddNode(cluster, Label(description, v.label), "shape=box");
    ids_.emplace(&v.operation, id);
    if (v.called != nullptr) calls_.emplace_back(v.called, id);
    if (!v.inputs.empty()) consumers_.push_back({id, cluster, v.inputs});
  }

  // Appends `label` (Label()) and a line break, when it is not empty.
  static void AppendLabelLine(std::string& out, std::string_view label) {
    if (label.empty()) return;
    AppendEscaped(out, label);
    out += "\\n";
  }

  // Returns the escaped DOT label of an operation: its label line, when it
  // has a label, then its name and output type.
  static std::string Label(const OpSpec& description, std::string_view label) {
    std::string text;
    AppendLabelLine(text, label);
    AppendEscaped(text, description.Name);
    text += "\\n";
    AppendEscaped(text, TypeName(description.OutputType));
    return text;
  }

  // Returns the node of one input: a new note for a constant, the node of
  // an operation, or the output node of a graph.
  std::size_t InputNode(const Value& value, std::size_t cluster) {
    Operation* op = value.AsOperation();
    if (op == nullptr) {
      std::string label;
      AppendEscaped(label, value.String(), kMaxValueChars);
      return AddNode(cluster, std::move(label), "shape=note");
    }
    if (KindOf(*op) == OpKind::kGraph) return ResultOf(static_cast<Vorl&>(*op));
    return ids_.at(op);
  }

  // Returns the node that stands for the result of `graph`: the node of its
  // target, following a chain of graphs whose targets are graphs. A chain
  // that leads back to a graph on it ends in a "<cycle NAME>" node, a graph
  // without a target in a "<nil>" node.
  std::size_t ResultOf(Vorl& graph) {
    std::vector<Vorl*> chain;
    std::size_t result = kPending;
    for (Vorl* current = &graph; result == kPending;) {
      if (const auto it = results_.find(current); it != results_.end()) {
        result = it->second;
        if (result == kPending) {
          std::string label = "<cycle ";
          AppendEscaped(label, current->Name());
          label += '>';
          result = AddNode(home_.at(chain.back()), std::move(label),
                           "shape=box, style=dashed");
        }
        break;
      }
      results_.emplace(current, kPending);
      chain.push_back(current);
      const std::shared_ptr<Operation>& target =
          internal::TargetOf(internal::StateOf(*current));
      if (!target) {
        result = AddNode(home_.at(current), "<nil>", "shape=box, style=dashed");
      } else if (KindOf(*target) == OpKind::kGraph) {
        current = static_cast<Vorl*>(target.get());
      } else {
        result = ids_.at(target.get());
      }
    }
    for (Vorl* g : chain) results_[g] = result;
    return result;
  }

  void WriteNodes(std::string& out, const Cluster& cluster,
                  const std::string& indent) const {
    for (std::size_t id : cluster.nodes) {
      const Node& node = nodes_[id];
      out += indent;
      out += 'n';
      out += std::to_string(id);
      out += " [label=\"";
      out += node.label;
      out += "\", ";
      out += node.attributes;
      if (node.output) out += ", peripheries=2";
      out += "];\n";
    }
  }

  std::string Write(const Vorl& graph) const {
    std::string out = "digraph \"";
    AppendEscaped(out, graph.Name());
    out += "\" {\n";
    WriteNodes(out, clusters_[0], "  ");
    // Clusters nest like the graphs they draw; walked with a stack of
    // (cluster, next child) frames.
    struct Cursor {
      std::size_t cluster;
      std::size_t next_child;
    };
    std::vector<Cursor> stack{{0, 0}};
    while (!stack.empty()) {
      Cursor& top = stack.back();
      const Cluster& parent = clusters_[top.cluster];
      if (top.next_child == parent.children.size()) {
        stack.pop_back();
        if (!stack.empty()) {
          out.append(2 * std::min(stack.size(), kMaxIndent), ' ');
          out += "}\n";
        }
        continue;
      }
      const std::size_t child = parent.children[top.next_child++];
      const std::string indent(2 * std::min(stack.size(), kMaxIndent), ' ');
      const std::string inner(2 * std::min(stack.size() + 1, kMaxIndent), ' ');
      out += indent;
      out += "subgraph cluster_";
      out += std::to_string(child);
      out += " {\n";
      out += inner;
      out += "label=\"";
      out += clusters_[child].label;
      out += "\";\n";
      WriteNodes(out, clusters_[child], inner);
      stack.push_back({child, 0});  // `top` and `parent` are stale from here
    }
    for (const Edge& edge : edges_) {
      out += "  n";
      out += std::to_string(edge.from);
      out += " -> n";
      out += std::to_string(edge.to);
      out += " [label=\"";
      out += std::to_string(edge.index);
      out += "\"];\n";
    }
    for (const CallEdge& edge : calls_edges_) {
      out += "  n";
      out += std::to_string(edge.from);
      out += " -> n";
      out += std::to_string(edge.to);
      out += " [label=\"call\", style=dashed];\n";
    }
    out += "}\n";
    return out;
  }

  std::vector<Node> nodes_;
  std::vector<Cluster> clusters_;
  std::vector<Edge> edges_;
  std::vector<Consumer> consumers_;
  // From the result of a called graph to a node calling it.
  struct CallEdge {
    std::size_t from;
    std::size_t to;
  };
  std::vector<std::pair<Vorl*, std::size_t>> calls_;  // (called, caller id)
  std::vector<CallEdge> calls_edges_;
  std::vector<Vorl*> graphs_;  // the drawn graph, then every graph met
  // The cluster each operation is drawn in; for a graph, its own cluster.
  std::unordered_map<const Operation*, std::size_t> home_;
  std::unordered_map<const Operation*, std::size_t> ids_;
  std::map<ParameterKey, std::size_t> parameters_;
  // The parameter ellipses that show the label of one of their nodes: the
  // first labelled node met.
  std::unordered_set<std::size_t> labelled_parameters_;
  std::unordered_map<const Vorl*, std::size_t> results_;
};

}  // namespace

std::string ToDot(Vorl& graph) { return DotWriter().Draw(graph); }

}  // namespace vorl
