#include "vorl/dot.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "vorl/vorl.h"

namespace vorl {
namespace {

using Floats = std::vector<float>;

// Multiplies element by element up to the shorter length, so inputs of unequal length are not read
// past their end: {1, 2, 3} and {4, 3, 2} give {4, 6, 6}. The pictures show the node's name and
// output type, not this result.
Floats Mul(const Floats& a, const Floats& b) {
  Floats out(std::min(a.size(), b.size()));
  for (std::size_t i = 0; i < out.size(); ++i) out[i] = a[i] * b[i];
  return out;
}

// Negates a copy, so the caller's vector keeps its values.
Floats Neg(const Floats& a) {
  Floats out = a;
  for (float& x : out) x = -x;
  return out;
}

// A node that is neither a function node nor a graph.
class Fixed final : public Operation {
 public:
  // This value does not appear in the expected picture; the label is built from what Spec returns.
  Value Process() override { return Floats{7}; }
  // The empty list of input types makes this a leaf, and name and output type give the label
  // "fixed\n[]float32".
  OpSpec Spec() override { return {{}, "fixed", TypeDesc::Of<Floats>()}; }
};

// ---- A reader for the DOT text ToDot writes ------------------------------

struct DotNode {
  std::string label;  // as written, still escaped
  // The text between the comma after the label and the closing "];", for example `shape=box,
  // peripheries=2`.
  std::string attributes;
  std::string cluster;  // innermost enclosing cluster, empty at top level
};

// The ends are node ids such as n0, not labels. The label is an input index, or "call" for the
// dashed edge from the inside of a called graph.
struct DotEdge {
  std::string from;
  std::string to;
  std::string label;
};

struct DotCluster {
  // Still escaped, like a node's label, so names with special characters must go through Unescape
  // before they are compared.
  std::string label;
  // The id of the cluster around this one, empty at top level.
  std::string parent;
};

struct Dot {
  std::string name;
  // Keyed by id and so sorted as strings, with n10 before n2; node_order keeps the order in which
  // the nodes were written.
  std::map<std::string, DotNode> nodes;
  std::vector<std::string> node_order;
  std::vector<DotEdge> edges;
  std::map<std::string, DotCluster> clusters;

  // Returns the ids of the nodes whose unescaped label is `label`.
  std::vector<std::string> NodesLabelled(std::string_view label) const;
  // Returns the edges that end at `to`, in the order written.
  std::vector<DotEdge> EdgesInto(const std::string& to) const {
    // Keeping the written order lets tests take in[i] as input i, since the writer adds a
    // consumer's edges by ascending index. Edges of calls are written after those of inputs.
    std::vector<DotEdge> out;
    for (const DotEdge& e : edges) {
      if (e.to == to) out.push_back(e);
    }
    return out;
  }
  bool IsOutput(const std::string& id) const {
    // An id that was not parsed makes at() throw, which fails the test rather than counting as
    // "not an output".
    return nodes.at(id).attributes.find("peripheries=2") != std::string::npos;
  }
};

// Returns what Graphviz displays for an escaped label: \" \\ and \n undone,
// "&amp;" decoded.
std::string Unescape(std::string_view label) {
  std::string out;
  for (std::size_t i = 0; i < label.size(); ++i) {
    // A backslash and the character after it are consumed as a pair, so the three written
    // characters `\\n` become a backslash and an n, not a line break. A lone backslash at the very
    // end is kept as it is.
    if (label[i] == '\\' && i + 1 < label.size()) {
      const char next = label[++i];
      out += next == 'n' ? '\n' : next;
    } else if (label.substr(i).starts_with("&amp;")) {
      out += '&';
      // Skips four of the five characters of "&amp;"; the loop's own step skips the fifth.
      // Decoding happens once, so "&amp;lt;" becomes "&lt;" and not "<".
      i += 4;
    } else {
      out += label[i];
    }
  }
  return out;
}

std::vector<std::string> Dot::NodesLabelled(std::string_view label) const {
  std::vector<std::string> out;
  // Walks node_order rather than the map, so the matches come back in the order written.
  for (const std::string& id : node_order) {
    if (Unescape(nodes.at(id).label) == label) out.push_back(id);
  }
  return out;
}

// Reads a double-quoted string starting at `text[pos]` (the opening quote);
// returns its contents as written and sets `pos` past the closing quote.
std::string QuotedAt(std::string_view text, std::size_t& pos) {
  // EXPECT rather than ASSERT, because ASSERT can be used only in functions that return void.
  EXPECT_EQ(text[pos], '"') << text;
  std::size_t end = pos + 1;
  while (end < text.size() && text[end] != '"') {
    // Steps over an escaped character together with its backslash, so `\"` does not end the
    // string. In `"a\"b"` the position goes 1, 2, 4, 5 and stops at the last quote.
    end += text[end] == '\\' ? 2 : 1;
  }
  EXPECT_LT(end, text.size()) << "unterminated string in: " << text;
  std::string out(text.substr(pos + 1, end - pos - 1));
  pos = end + 1;
  return out;
}

// Parses the line-oriented DOT that ToDot writes, failing the test on any
// line it does not recognise.
Dot Parse(const std::string& text) {
  Dot dot;
  std::istringstream in(text);
  std::string line;
  // Ids from the outermost cluster to the innermost; the last one owns the nodes and the label
  // line being read.
  std::vector<std::string> open;  // cluster stack
  bool started = false;
  bool ended = false;
  while (std::getline(in, line)) {
    EXPECT_FALSE(ended) << "text after the closing brace: " << line;
    // On a blank line find_first_not_of returns npos; clamping it to the line's size gives an
    // empty view where substr would otherwise throw.
    const std::string_view l = std::string_view(line).substr(
        std::min(line.find_first_not_of(' '), line.size()));
    if (!started) {
      EXPECT_TRUE(l.starts_with("digraph \"")) << l;
      // The index of the opening quote in `digraph "`.
      std::size_t pos = 8;
      dot.name = QuotedAt(l, pos);
      EXPECT_EQ(l.substr(pos), " {");
      started = true;
    } else if (l == "}") {
      // With no cluster open, a lone brace closes the digraph itself, and a further line then
      // fails the check at the top of the loop.
      if (open.empty()) {
        ended = true;
      } else {
        open.pop_back();
      }
    } else if (l.starts_with("subgraph ")) {
      // Cuts the 9 characters of "subgraph " in front and the 2 of " {" behind: "subgraph
      // cluster_1 {" has 20 characters, which leaves 9 for "cluster_1".
      const std::string id(l.substr(9, l.size() - 11));
      EXPECT_TRUE(id.starts_with("cluster_")) << l;
      EXPECT_TRUE(l.ends_with(" {")) << l;
      EXPECT_EQ(dot.clusters.count(id), 0u) << "cluster twice: " << id;
      // The parent must be read before this cluster is pushed, or the cluster would become its own
      // parent.
      dot.clusters[id].parent = open.empty() ? "" : open.back();
      open.push_back(id);
    } else if (l.starts_with("label=")) {
      EXPECT_FALSE(open.empty()) << l;
      std::size_t pos = 6;
      if (!open.empty()) dot.clusters[open.back()].label = QuotedAt(l, pos);
      EXPECT_EQ(l.substr(pos), ";");
    } else if (const std::size_t arrow = l.find(' ');
               arrow != std::string_view::npos &&
               l.substr(arrow).starts_with(" -> ")) {
      // The arrow has to stand at the first space of the line. A node line has " [label=" there,
      // so a node whose label contains " -> " is not taken for an edge.
      DotEdge e;
      e.from = std::string(l.substr(0, arrow));
      const std::size_t open_bracket = l.find(" [label=", arrow);
      EXPECT_NE(open_bracket, std::string_view::npos) << l;
      // The 4 is the length of " -> ". In `n1 -> n2 [label="0"];` the arrow is at 2 and the
      // bracket at 8, so two characters are taken from position 6: "n2".
      e.to = std::string(l.substr(arrow + 4, open_bracket - arrow - 4));
      // Eight characters, the length of " [label=", lead to the opening quote.
      std::size_t pos = open_bracket + 8;
      e.label = QuotedAt(l, pos);
      // An input's edge has its index only, a call's edge is dashed.
      if (e.label == "call") {
        EXPECT_EQ(l.substr(pos), ", style=dashed];");
      } else {
        EXPECT_EQ(l.substr(pos), "];");
      }
      dot.edges.push_back(e);
    } else {
      const std::size_t bracket = l.find(" [label=");
      EXPECT_NE(bracket, std::string_view::npos) << "unknown line: " << l;
      // EXPECT does not leave the function, so an unknown line is skipped here before its npos is
      // used as a position.
      if (bracket == std::string_view::npos) continue;
      const std::string id(l.substr(0, bracket));
      std::size_t pos = bracket + 8;
      DotNode node;
      node.label = QuotedAt(l, pos);
      EXPECT_TRUE(l.substr(pos).starts_with(", ")) << l;
      EXPECT_TRUE(l.ends_with("];")) << l;
      // Drops ", " in front and "];" behind, four characters in total: from `, shape=box];` the 9
      // characters `shape=box` remain.
      node.attributes = std::string(l.substr(pos + 2, l.size() - pos - 4));
      node.cluster = open.empty() ? "" : open.back();
      // Checked before the insertion below, which would silently replace an earlier node of the
      // same id.
      EXPECT_EQ(dot.nodes.count(id), 0u) << "node twice: " << id;
      dot.nodes[id] = node;
      dot.node_order.push_back(id);
    }
  }
  EXPECT_TRUE(ended) << "no closing brace";
  EXPECT_TRUE(open.empty()) << "unclosed cluster";
  // Done after the last line, so that edges may come before the nodes they name. Graphviz creates
  // a node for an unknown id without complaint, so a wrong id would otherwise show up only as a
  // stray node.
  for (const DotEdge& e : dot.edges) {
    EXPECT_EQ(dot.nodes.count(e.from), 1u) << "edge from unknown " << e.from;
    EXPECT_EQ(dot.nodes.count(e.to), 1u) << "edge to unknown " << e.to;
  }
  return dot;
}

// Returns whether `text` is well-formed UTF-8 with no control character but
// the line ends.
bool CleanText(std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x80) {
      // Tabs and carriage returns are refused too; the writer is expected to show them as \x09 and
      // \x0D.
      if ((c < 0x20 && c != '\n') || c == 0x7F) return false;
      ++i;
      continue;
    }
    // Takes the length of the sequence from its first byte. It is 0 for a stray continuation byte
    // (0x80 to 0xBF) and for 0xC0 and 0xC1, which could only begin an overlong form. For C3 A9 the
    // length is 2, so one continuation byte is checked below.
    std::size_t len = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC2 ? 2 : 0;
    if (len == 0 || c > 0xF4 || i + len > text.size()) return false;
    for (std::size_t k = 1; k < len; ++k) {
      // A continuation byte has the bits 10 on top, which the mask 0xC0 isolates.
      if ((static_cast<unsigned char>(text[i + k]) & 0xC0) != 0x80) {
        return false;
      }
    }
    i += len;
  }
  return true;
}

// Gives each test a new registry with a few operations. Graphs keep a pointer to that registry,
// and a test's local graphs go out of scope before the fixture is destroyed.
class DotTest : public ::testing::Test {
 protected:
  void SetUp() override {
    reg_.Register("vecmul", Mul);
    reg_.Register("neg", Neg);
    // Returns a Value, so its node is typed "vorl.Value" instead of "[]float32". Its three inputs
    // make it useful for checking edge order.
    reg_.Register("pick",
                  [](const Value& a, const Value&, const Value&) { return a; });
    // The factory ignores the graph and the inputs and returns a new Fixed with an empty Error,
    // giving a node that is not built from a function.
    reg_.Register("fixed", opFactory([](Vorl&, std::vector<Value>) {
                    return FactoryResult{std::make_shared<Fixed>(), Error()};
                  }));
  }

  // The name shown in pictures carries a suffix: Graph("f1") is drawn as "f1_vorl".
  std::shared_ptr<Vorl> Graph(std::string name) {
    auto g = New(std::move(name));
    g->SetRegistry(&reg_);
    return g;
  }

  // Passed to the graphs by address, so it has to outlive their use.
  Registry reg_;
};

TEST_F(DotTest, DrawsOperationConstantsAndIndexedEdges) {
  auto g = Graph("f1");
  auto n = g->Op("vecmul", Floats{1, 2, 3}, Floats{4, 3, 2});
  g->SetOutput(n);
  const Dot dot = Parse(ToDot(*g));

  EXPECT_EQ(Unescape(dot.name), "f1_vorl");
  EXPECT_TRUE(dot.clusters.empty());
  ASSERT_EQ(dot.nodes.size(), 3u);
  const auto op = dot.NodesLabelled("vecmul\n[]float32");
  ASSERT_EQ(op.size(), 1u);
  EXPECT_NE(dot.nodes.at(op[0]).attributes.find("shape=box"),
            std::string::npos);
  const auto a = dot.NodesLabelled("[1 2 3]");
  const auto b = dot.NodesLabelled("[4 3 2]");
  ASSERT_EQ(a.size(), 1u);
  ASSERT_EQ(b.size(), 1u);
  // The two constants are told apart by their values, which proves that index 0 belongs to the
  // first argument and index 1 to the second.
  const auto in = dot.EdgesInto(op[0]);
  ASSERT_EQ(in.size(), 2u);
  EXPECT_EQ(dot.edges.size(), 2u);
  EXPECT_EQ(in[0].from, a[0]);
  EXPECT_EQ(in[0].label, "0");
  EXPECT_EQ(in[1].from, b[0]);
  EXPECT_EQ(in[1].label, "1");
  EXPECT_TRUE(dot.IsOutput(op[0]));
  EXPECT_FALSE(dot.IsOutput(a[0]));
  EXPECT_FALSE(dot.IsOutput(b[0]));
}

TEST_F(DotTest, DrawsTheInsideOfACallAsACluster) {
  // Two nodes call one registered graph whose name needs escaping: its
  // inside is drawn once, as a cluster beside the first call, with a dashed
  // "call" edge from its output to each calling node.
  auto inner = Graph("sq\"uare");
  // The two Param("v") calls name one parameter of one graph, so a single ellipse is expected
  // below.
  inner->SetOutput(inner->Op("vecmul", inner->Param("v"), inner->Param("v")));
  ASSERT_FALSE(RegisterGraph(reg_, "square", inner, {"v"}));
  auto g = Graph("g");
  auto first = g->Op("square", Floats{1, 2});
  auto second = g->Op("square", first);
  g->SetOutput(second);
  const Dot dot = Parse(ToDot(*g));
  ASSERT_EQ(dot.clusters.size(), 1u);
  const auto& [cluster_id, cluster] = *dot.clusters.begin();
  EXPECT_EQ(Unescape(cluster.label), "call sq\"uare_vorl");
  EXPECT_EQ(cluster.parent, "");
  const auto calls = dot.NodesLabelled("square\n[]float32");
  ASSERT_EQ(calls.size(), 2u);
  const auto mul = dot.NodesLabelled("vecmul\n[]float32");
  ASSERT_EQ(mul.size(), 1u);
  EXPECT_EQ(dot.nodes.at(mul[0]).cluster, cluster_id);
  EXPECT_TRUE(dot.IsOutput(mul[0]));
  // No value was set for v on the inner graph, so its type is drawn as <nil> even though the calls
  // pass floats.
  const auto param = dot.NodesLabelled("param[v]\n<nil>");
  ASSERT_EQ(param.size(), 1u);
  EXPECT_EQ(dot.nodes.at(param[0]).cluster, cluster_id);
  for (const std::string& call : calls) {
    EXPECT_EQ(dot.nodes.at(call).cluster, "");
    // Call edges are counted apart, because the ordinary input edge of a calling node, labelled
    // "0", ends at the same box.
    std::size_t call_edges = 0;
    for (const DotEdge& e : dot.EdgesInto(call)) {
      if (e.label != "call") continue;
      ++call_edges;
      EXPECT_EQ(e.from, mul[0]);
    }
    EXPECT_EQ(call_edges, 1u) << call;
  }
  inner->Clear();
}

TEST_F(DotTest, EdgesFollowInputOrderForEveryConsumer) {
  auto g = Graph("order");
  // The three neg boxes have identical labels, so each gets its own constant to be recognised by.
  auto x = g->Op("neg", Floats{1});
  auto y = g->Op("neg", Floats{2});
  auto z = g->Op("neg", Floats{3});
  // The inputs are given in another order than the nodes were made, so edges drawn in creation
  // order would fail. No output is set; pick is the target as the last node.
  auto top = g->Op("pick", z, x, y);
  const Dot dot = Parse(ToDot(*g));

  const auto nodes = [&dot](const char* label) {
    return dot.NodesLabelled(label);
  };
  ASSERT_EQ(nodes("pick\nvorl.Value").size(), 1u);
  const auto in = dot.EdgesInto(nodes("pick\nvorl.Value")[0]);
  ASSERT_EQ(in.size(), 3u);
  const char* const expected[] = {"[3]", "[1]", "[2]"};
  for (std::size_t i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(in[i].label, std::to_string(i));
    // The i-th input is a neg node whose own input is the expected constant.
    const auto upstream = dot.EdgesInto(in[i].from);
    ASSERT_EQ(upstream.size(), 1u);
    EXPECT_EQ(Unescape(dot.nodes.at(upstream[0].from).label), expected[i]);
  }
}

TEST_F(DotTest, DrawsASharedNodeOnce) {
  auto g = Graph("shared");
  auto a = g->Op("neg", Floats{1, 2});
  auto b = g->Op("vecmul", a, a);
  auto c = g->Op("vecmul", b, a);
  g->SetOutput(c);
  const Dot dot = Parse(ToDot(*g));

  const auto negs = dot.NodesLabelled("neg\n[]float32");
  ASSERT_EQ(negs.size(), 1u);
  // neg, two vecmuls, one constant; edges: 1 + 2 + 2.
  EXPECT_EQ(dot.nodes.size(), 4u);
  EXPECT_EQ(dot.edges.size(), 5u);
  // Adds one for each edge leaving neg: two into the first vecmul, which reads it twice, and one
  // into the second.
  std::size_t from_neg = 0;
  for (const DotEdge& e : dot.edges) from_neg += e.from == negs[0];
  EXPECT_EQ(from_neg, 3u);
}

TEST_F(DotTest, DrawsParametersWithNameAndCurrentType) {
  auto g = Graph("params");
  // Only x gets a value and therefore a type; "missing" is drawn with <nil>.
  g->SetParam("x", Floats{1});
  auto n = g->Op("vecmul", g->Param("x"), g->Param("missing"));
  const Dot dot = Parse(ToDot(*g));

  const auto x = dot.NodesLabelled("param[x]\n[]float32");
  const auto missing = dot.NodesLabelled("param[missing]\n<nil>");
  ASSERT_EQ(x.size(), 1u);
  ASSERT_EQ(missing.size(), 1u);
  EXPECT_NE(dot.nodes.at(x[0]).attributes.find("shape=ellipse"),
            std::string::npos);
  EXPECT_EQ(dot.nodes.size(), 3u);
}

TEST_F(DotTest, DrawsOneEllipsePerParameterOfAGraph) {
  auto g = Graph("params");
  auto other = Graph("other");
  // Only g's x has a value. That gives the two parameters named x different types, and so labels
  // by which the test can tell them apart.
  g->SetParam("x", Floats{1});
  // Three nodes read g's x, one reads g's y, one reads other's x.
  auto left = g->Op("vecmul", g->Param("x"), g->Param("y"));
  auto right = g->Op("vecmul", g->Param("x"), other->Param("x"));
  g->SetOutput(g->Op("pick", left, right, g->Param("x")));
  const Dot dot = Parse(ToDot(*g));

  const auto x = dot.NodesLabelled("param[x]\n[]float32");
  const auto y = dot.NodesLabelled("param[y]\n<nil>");
  const auto other_x = dot.NodesLabelled("param[x]\n<nil>");
  ASSERT_EQ(x.size(), 1u);
  ASSERT_EQ(y.size(), 1u);
  ASSERT_EQ(other_x.size(), 1u);
  EXPECT_EQ(dot.nodes.size(), 6u);  // pick, two vecmuls, three parameters
  std::vector<std::string> into;    // the input indices g's x feeds
  for (const DotEdge& e : dot.edges) {
    if (e.from == x[0]) into.push_back(e.label);
  }
  // Sorted because the order of edges between different consumers is not what this test is about.
  // g's x is input 0 of both vecmuls and input 2 of pick.
  std::sort(into.begin(), into.end());
  EXPECT_EQ(into, (std::vector<std::string>{"0", "0", "2"}));
  // Two inputs for each vecmul and three for pick: 2 + 2 + 3.
  EXPECT_EQ(dot.edges.size(), 7u);
}

TEST_F(DotTest, StartsFromTheOutputElseTheLastNode) {
  auto g = Graph("target");
  auto first = g->Op("neg", Floats{1});
  auto second = g->Op("neg", Floats{2});
  {
    SCOPED_TRACE("last node");
    const Dot dot = Parse(ToDot(*g));
    // Only the last neg and its constant are drawn; the first neg is not reachable from the
    // target.
    ASSERT_EQ(dot.nodes.size(), 2u);
    const auto c = dot.NodesLabelled("[2]");
    const auto out = dot.NodesLabelled("neg\n[]float32");
    ASSERT_EQ(c.size(), 1u);
    ASSERT_EQ(out.size(), 1u);
    ASSERT_EQ(dot.edges.size(), 1u);
    EXPECT_EQ(dot.edges[0].from, c[0]);
    EXPECT_TRUE(dot.IsOutput(out[0]));
  }
  g->SetOutput(first);
  // A node added after SetOutput must not take the place of the chosen output.
  g->Op("neg", Floats{3});
  {
    SCOPED_TRACE("output");
    const Dot dot = Parse(ToDot(*g));
    ASSERT_EQ(dot.nodes.size(), 2u);
    EXPECT_EQ(dot.NodesLabelled("[1]").size(), 1u);
    const auto out = dot.NodesLabelled("neg\n[]float32");
    ASSERT_EQ(out.size(), 1u);
    EXPECT_TRUE(dot.IsOutput(out[0]));
  }
}

TEST_F(DotTest, DrawsAGraphWithoutTarget) {
  auto g = Graph("empty");
  const Dot dot = Parse(ToDot(*g));
  ASSERT_EQ(dot.nodes.size(), 1u);
  EXPECT_EQ(Unescape(dot.nodes.begin()->second.label), "<nil>");
  EXPECT_TRUE(dot.edges.empty());
  // Drawing a graph that has nothing to compute must not leave an error on it.
  EXPECT_FALSE(g->Err) << g->Err.Message();
}

TEST_F(DotTest, DrawsOtherOperationsAsLeaves) {
  auto g = Graph("custom");
  g->Op("neg", g->Op("fixed"));
  const Dot dot = Parse(ToDot(*g));
  ASSERT_EQ(dot.NodesLabelled("fixed\n[]float32").size(), 1u);
  EXPECT_EQ(dot.nodes.size(), 2u);
  EXPECT_EQ(dot.edges.size(), 1u);
}

TEST_F(DotTest, DrawsANestedGraphAsACluster) {
  auto inner = Graph("inner");
  inner->SetOutput(inner->Op("neg", inner->Param("x")));
  auto outer = Graph("outer");
  auto top = outer->Op("vecmul", Floats{2}, inner);
  const Dot dot = Parse(ToDot(*outer));

  ASSERT_EQ(dot.clusters.size(), 1u);
  const auto& [cluster, info] = *dot.clusters.begin();
  EXPECT_EQ(Unescape(info.label), "inner_vorl");
  EXPECT_EQ(info.parent, "");
  const auto neg = dot.NodesLabelled("neg\n[]float32");
  const auto param = dot.NodesLabelled("param[x]\n<nil>");
  const auto mul = dot.NodesLabelled("vecmul\n[]float32");
  ASSERT_EQ(neg.size(), 1u);
  ASSERT_EQ(param.size(), 1u);
  ASSERT_EQ(mul.size(), 1u);
  EXPECT_EQ(dot.nodes.at(neg[0]).cluster, cluster);
  EXPECT_EQ(dot.nodes.at(param[0]).cluster, cluster);
  EXPECT_EQ(dot.nodes.at(mul[0]).cluster, "");
  // The nested graph's output feeds input 1 of the outer node.
  const auto in = dot.EdgesInto(mul[0]);
  ASSERT_EQ(in.size(), 2u);
  // The edge starts at the inner graph's output node, since the graph itself is drawn as a cluster
  // and has no node of its own.
  EXPECT_EQ(in[1].from, neg[0]);
  EXPECT_EQ(in[1].label, "1");
  EXPECT_TRUE(dot.IsOutput(mul[0]));
  EXPECT_TRUE(dot.IsOutput(neg[0]));
  EXPECT_FALSE(dot.IsOutput(param[0]));
}

TEST_F(DotTest, NestsClustersAndDrawsASharedGraphOnce) {
  auto deepest = Graph("deepest");
  deepest->Op("neg", Floats{1});
  auto middle = Graph("middle");
  // No output is set, so the neg made here is middle's target as its last node.
  middle->Op("neg", deepest);
  // A graph whose target is a graph: its cluster holds the inner one.
  auto wrapper = Graph("wrapper");
  wrapper->SetOutput(middle);
  auto outer = Graph("outer");
  outer->Op("vecmul", wrapper, wrapper);
  const Dot dot = Parse(ToDot(*outer));

  ASSERT_EQ(dot.clusters.size(), 3u);
  std::map<std::string, std::string> by_label;  // label -> cluster id
  for (const auto& [id, info] : dot.clusters) by_label[info.label] = id;
  ASSERT_EQ(by_label.size(), 3u);
  EXPECT_EQ(dot.clusters.at(by_label.at("wrapper_vorl")).parent, "");
  EXPECT_EQ(dot.clusters.at(by_label.at("middle_vorl")).parent,
            by_label.at("wrapper_vorl"));
  EXPECT_EQ(dot.clusters.at(by_label.at("deepest_vorl")).parent,
            by_label.at("middle_vorl"));
  const auto negs = dot.NodesLabelled("neg\n[]float32");
  ASSERT_EQ(negs.size(), 2u);
  const auto mul = dot.NodesLabelled("vecmul\n[]float32");
  ASSERT_EQ(mul.size(), 1u);
  const auto in = dot.EdgesInto(mul[0]);
  ASSERT_EQ(in.size(), 2u);
  // Both inputs are the same wrapper. Its target is middle, whose target is a neg, so both edges
  // start at that neg, which lies in middle's cluster and not in wrapper's.
  EXPECT_EQ(in[0].from, in[1].from);
  EXPECT_EQ(dot.nodes.at(in[0].from).cluster, by_label.at("middle_vorl"));
}

TEST_F(DotTest, DrawsAGraphThatContainsItselfOnce) {
  {
    SCOPED_TRACE("graph as an input of its own output");
    auto g = Graph("loop");
    g->SetOutput(g->Op("neg", g));
    const Dot dot = Parse(ToDot(*g));
    // The graph being drawn is the picture itself, so meeting it again as an input opens no
    // cluster. The input resolves to the graph's own output, which gives an edge from neg to
    // itself.
    EXPECT_TRUE(dot.clusters.empty());
    ASSERT_EQ(dot.nodes.size(), 1u);
    ASSERT_EQ(dot.edges.size(), 1u);
    EXPECT_EQ(dot.edges[0].from, dot.edges[0].to);
    g->Clear();  // breaks the reference cycle
  }
  {
    SCOPED_TRACE("graph as its own output");
    auto g = Graph("self");
    g->SetOutput(g);
    const Dot dot = Parse(ToDot(*g));
    ASSERT_EQ(dot.nodes.size(), 1u);
    EXPECT_EQ(Unescape(dot.nodes.begin()->second.label), "<cycle self_vorl>");
    // The graph holds its target, here itself, by shared_ptr; without this it would not be freed.
    g->SetOutput(nullptr);
  }
  {
    SCOPED_TRACE("two graphs whose outputs are each other");
    auto a = Graph("a");
    auto b = Graph("b");
    a->SetOutput(b);
    b->SetOutput(a);
    const Dot dot = Parse(ToDot(*a));
    // Only b gets a cluster, because a is the drawn graph. Following the targets from a to b leads
    // back to a, and the chain ends in one cycle node.
    EXPECT_EQ(dot.clusters.size(), 1u);
    EXPECT_EQ(dot.nodes.size(), 1u);
    // Cutting one of the two links is enough to let both graphs go.
    a->SetOutput(nullptr);
  }
  {
    SCOPED_TRACE("nested graph whose node reads the outer graph");
    auto maker = Graph("maker");
    auto outer = Graph("outer");
    auto inner = Graph("inner");
    inner->Op("neg", outer);
    outer->SetOutput(maker->Op("neg", inner));
    const Dot dot = Parse(ToDot(*outer));
    EXPECT_EQ(dot.clusters.size(), 1u);
    // The neg that is outer's output reads inner, and inner's neg reads outer, so two boxes feed
    // each other through two edges.
    EXPECT_EQ(dot.nodes.size(), 2u);
    EXPECT_EQ(dot.edges.size(), 2u);
    outer->SetOutput(nullptr);
  }
}

TEST_F(DotTest, DrawsLongChainsWithoutRecursion) {
  // A walk that called itself once per node would need 200,000 nested frames.
  constexpr std::size_t kDepth = 200'000;
  auto g = Graph("chain");
  std::shared_ptr<Operation> n = g->Op("neg", Floats{1});
  for (std::size_t i = 1; i < kDepth; ++i) n = g->Op("neg", n);
  const std::string text = ToDot(*g);
  std::size_t nodes = 0;
  std::size_t edges = 0;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    // Edges are tested first, because their lines contain "[label=" as well.
    if (line.find(" -> ") != std::string::npos) {
      ++edges;
    } else if (line.find("[label=") != std::string::npos) {
      ++nodes;
    }
  }
  // The extra node is the constant read by the first neg. Each neg has exactly one input, hence
  // kDepth edges.
  EXPECT_EQ(nodes, kDepth + 1);
  EXPECT_EQ(edges, kDepth);
}

// Returns the DOT text of `depth` graphs, each the input of the next one's
// node, so that their clusters nest `depth - 1` deep.
std::string NestedGraphsDot(Registry& reg, std::size_t depth) {
  std::vector<std::shared_ptr<Vorl>> graphs;
  for (std::size_t i = 0; i < depth; ++i) {
    // Appended, not "g" + ...: g++ 12 at -O3 warns falsely (-Wrestrict) there.
    std::string name = "g";
    name += std::to_string(i);
    graphs.push_back(New(name));
    graphs.back()->SetRegistry(&reg);
    // The first graph reads a constant and each later one reads its predecessor. A depth of 3
    // draws g2 itself with g1 and g0 as nested clusters, three neg boxes, one constant and three
    // edges.
    if (i == 0) {
      graphs.back()->Op("neg", Floats{1});
    } else {
      graphs.back()->Op("neg", graphs[i - 1]);
    }
  }
  return ToDot(*graphs.back());
}

TEST_F(DotTest, DrawsDeeplyNestedGraphsWithoutRecursion) {
  constexpr std::size_t kDepth = 2'000;
  const Dot dot = Parse(NestedGraphsDot(reg_, kDepth));
  EXPECT_EQ(dot.clusters.size(), kDepth - 1);
  EXPECT_EQ(dot.nodes.size(), kDepth + 1);
  EXPECT_EQ(dot.edges.size(), kDepth);
  std::size_t outputs = 0;
  for (const auto& [id, node] : dot.nodes) outputs += dot.IsOutput(id);
  // Each graph has its own output node with a double border, the drawn graph included.
  EXPECT_EQ(outputs, kDepth);
}

TEST_F(DotTest, DeeplyNestedGraphsGrowLinearly) {
  // Twice the depth, twice the text: indentation stops growing, so a cluster
  // costs the same number of characters at any depth.
  const std::string half = NestedGraphsDot(reg_, 1'000);
  const std::string full = NestedGraphsDot(reg_, 2'000);
  const double ratio = static_cast<double>(full.size()) / half.size();
  // The room above 2 is for ids and names that gain a digit as the count grows. Uncapped
  // indentation would push the ratio well beyond it.
  EXPECT_LT(ratio, 2.1) << half.size() << " then " << full.size();
  std::size_t longest = 0;
  std::istringstream in(full);
  for (std::string line; std::getline(in, line);) {
    longest = std::max(longest, line.size());
  }
  // Indentation stops at 32 spaces (2 times 16), so even the deepest line stays short.
  EXPECT_LT(longest, 100u);
}

// A text, and what should be visible of it after escaping, and after the cut that applies to
// constants.
struct LabelCase {
  const char* name;
  // A std::string, not a C string, since one case contains a NUL byte.
  std::string value;
  std::string shown;  // what Graphviz displays
};

std::vector<LabelCase> LabelCases() {
  const std::string e_acute = "\xC3\xA9";
  const std::string ellipsis = "\xE2\x80\xA6";
  std::string e40;
  // Makes 40 characters in 80 bytes, so a cut that counted bytes instead of characters would
  // shorten it.
  for (int i = 0; i < 40; ++i) e40 += e_acute;
  // Raw strings in the last column mean the visible text, so R"(a\xFF)" is a backslash, an x and
  // two letters F. Some inputs join a separate "b" or "a", because a hex escape directly followed
  // by such a letter would take it as another digit. The cases on length surround the limit of 40:
  // 41 characters become 39 and an ellipsis, and 38 letters with four quotes keep one quote.
  return {
      {"plain", "abc", "abc"},
      {"quotes", R"(say "hi")", R"(say "hi")"},
      {"backslashes", R"(a\b\)", R"(a\b\)"},
      {"escape sequences", R"(\n\l\N\G)", R"(\n\l\N\G)"},
      {"newline", "one\ntwo", "one\ntwo"},
      {"carriage return and tab", "a\rb\tc", R"(a\x0Db\x09c)"},
      {"nul and delete", std::string("a\0b\x7F", 4), R"(a\x00b\x7F)"},
      {"braces and angles", "{a|<b>}[c];", "{a|<b>}[c];"},
      {"entities", "&lt;&amp;&", "&lt;&amp;&"},
      {"dot syntax", "\"]; x -> y; z [label=\"", "\"]; x -> y; z [label=\""},
      {"utf-8 kept", "gr" + e_acute + "ce", "gr" + e_acute + "ce"},
      {"invalid byte", "a\xFF", R"(a\xFF)"},
      {"overlong", "\xC0\xAF", R"(\xC0\xAF)"},
      {"surrogate", "\xED\xA0\x80", R"(\xED\xA0\x80)"},
      {"truncated sequence", "a\xE2\x80", R"(a\xE2\x80)"},
      {"C1 control", "a\xC2\x85", R"(a\xC2\x85)"},
      {"above U+10FFFF", "a\xF4\x90\x80\x80", R"(a\xF4\x90\x80\x80)"},
      {"overlong four bytes", "\xF0\x80\x80\xAF", R"(\xF0\x80\x80\xAF)"},
      {"line separator", std::string("a\xE2\x80\xA8") + "b",
       R"(a\xE2\x80\xA8b)"},
      {"paragraph separator", std::string("a\xE2\x80\xA9") + "b",
       R"(a\xE2\x80\xA9b)"},
      {"byte order mark", std::string("\xEF\xBB\xBF") + "a",
       R"(\xEF\xBB\xBFa)"},
      {"largest code point kept", "\xF4\x8F\xBF\xBF", "\xF4\x8F\xBF\xBF"},
      {"40 characters kept", std::string(40, 'x'), std::string(40, 'x')},
      {"41 characters cut", std::string(41, 'x'),
       std::string(39, 'x') + ellipsis},
      {"40 wide characters kept", e40, e40},
      {"41 wide characters cut", e40 + "z", e40.substr(0, 39 * 2) + ellipsis},
      {"cut after a quote", std::string(38, 'x') + "\"\"\"\"",
       std::string(38, 'x') + "\"" + ellipsis},
  };
}

TEST_F(DotTest, EscapesConstantLabels) {
  for (const LabelCase& c : LabelCases()) {
    SCOPED_TRACE(c.name);
    auto g = Graph("labels");
    g->Op("neg", c.value);
    const std::string text = ToDot(*g);
    EXPECT_TRUE(CleanText(text));
    const Dot dot = Parse(text);
    // One box and one note: a value that broke out of its quotes could add nodes, or lines Parse
    // refuses.
    ASSERT_EQ(dot.nodes.size(), 2u);
    EXPECT_EQ(dot.NodesLabelled(c.shown).size(), 1u) << text;
  }
}

TEST_F(DotTest, EscapesOperationAndGraphNames) {
  const std::string hostile = "x\"}\n\\ digraph { \x01";
  // Only the control character changes its form. Quotes, braces, backslashes and the line break
  // are displayed as they were given.
  const std::string shown = "x\"}\n\\ digraph { \\x01";
  reg_.Register(hostile, Neg);
  auto inner = Graph(hostile);
  // The same text serves as operation and parameter name here, and as the name of both graphs, so
  // each place that writes a name is covered.
  inner->Op(hostile, inner->Param(hostile));
  auto g = Graph(hostile);
  g->Op("vecmul", inner, Floats{1});
  const std::string text = ToDot(*g);
  EXPECT_TRUE(CleanText(text));
  const Dot dot = Parse(text);
  EXPECT_EQ(Unescape(dot.name), shown + "_vorl");
  ASSERT_EQ(dot.clusters.size(), 1u);
  EXPECT_EQ(Unescape(dot.clusters.begin()->second.label), shown + "_vorl");
  EXPECT_EQ(dot.NodesLabelled(shown + "\n[]float32").size(), 1u);
  EXPECT_EQ(dot.NodesLabelled("param[" + shown + "]\n<nil>").size(), 1u);
}

TEST_F(DotTest, DrawsLabelsAboveTheOperationName) {
  auto inner = Graph("inner");
  inner->SetOutput(inner->Op("neg", inner->Param("v")));
  SetLabel(inner, "stage 1");
  auto g = Graph("tiles");
  auto x = g->Param("x");
  auto y = g->Param("x");  // the same ellipse: the first label met is drawn
  SetLabel(x, "input x");
  SetLabel(y, "other x");
  // x is input 0 and is met before y, so "input x" labels the ellipse they share.
  auto a = g->Op("vecmul", x, y);
  auto b = g->Op("vecmul", a, inner);
  auto plain = g->Op("vecmul", b, Floats{1});
  SetLabel(a, "tile 0,0");
  SetLabel(b, "tile 0,1");
  const Dot dot = Parse(ToDot(*g));

  EXPECT_EQ(dot.NodesLabelled("tile 0,0\nvecmul\n[]float32").size(), 1u);
  EXPECT_EQ(dot.NodesLabelled("tile 0,1\nvecmul\n[]float32").size(), 1u);
  // NodesLabelled compares whole labels, so this finds just the vecmul without a label of its own.
  EXPECT_EQ(dot.NodesLabelled("vecmul\n[]float32").size(), 1u);
  EXPECT_EQ(dot.NodesLabelled("input x\nparam[x]\n<nil>").size(), 1u);
  // The inner graph's label belongs on its cluster; its output node stays unlabelled.
  EXPECT_EQ(dot.NodesLabelled("neg\n[]float32").size(), 1u);
  ASSERT_EQ(dot.clusters.size(), 1u);
  EXPECT_EQ(Unescape(dot.clusters.begin()->second.label),
            "stage 1\ninner_vorl");
}

TEST_F(DotTest, EscapesLabels) {
  for (const LabelCase& c : LabelCases()) {
    SCOPED_TRACE(c.name);
    // Labels are cut far later than constants (see CutsLongLabelsAndNames).
    if (c.value.size() > 40) continue;
    auto g = Graph("labels");
    SetLabel(g->Op("neg", Floats{1}), c.value);
    const std::string text = ToDot(*g);
    EXPECT_TRUE(CleanText(text));
    const Dot dot = Parse(text);
    ASSERT_EQ(dot.nodes.size(), 2u);
    EXPECT_EQ(dot.NodesLabelled(c.shown + "\nneg\n[]float32").size(), 1u)
        << text;
  }
}

// ---- Rendering with Graphviz -----------------------------------------------

bool HaveDot() { return std::system("command -v dot >/dev/null 2>&1") == 0; }

std::string ReadFile(const std::filesystem::path& path) {
  // A file that cannot be opened reads as an empty string, so a run that wrote no SVG fails the
  // later search for "</svg>".
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// A fresh directory of its own under the system's temporary directory,
// removed with everything in it at the end of the scope, so that test runs
// in parallel do not share files.
class ScratchDir {
 public:
  ScratchDir() {
    std::string pattern =
        (std::filesystem::temp_directory_path() / "vorl_dot_test_XXXXXX")
            .string();
    // mkdtemp replaces the six X's inside the buffer, so the pattern holds the real name
    // afterwards. On failure path_ stays empty, which callers must check.
    if (::mkdtemp(pattern.data()) != nullptr) path_ = pattern;
  }
  ~ScratchDir() {
    // With an error_code, remove_all reports a failed removal without throwing a filesystem_error
    // out of the destructor.
    std::error_code ignored;
    if (!path_.empty()) std::filesystem::remove_all(path_, ignored);
  }
  // A copy would remove the same directory a second time, possibly while the other object still
  // uses it.
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;

  // Returns the directory, empty when it could not be made.
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// Runs `dot -Tsvg` on `text` in `dir`; returns its exit status and sets `svg`
// and `errors` to what it wrote.
int RenderSvg(const std::filesystem::path& dir, const std::string& text,
              const std::string& stem, std::string& svg, std::string& errors) {
  const std::filesystem::path in = dir / (stem + ".dot");
  const std::filesystem::path out = dir / (stem + ".svg");
  const std::filesystem::path err = dir / (stem + ".err");
  // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
  // file before `dot` reads it.
  std::ofstream(in, std::ios::binary) << text;
  // The quotes keep the shell from splitting a temporary path that contains spaces.
  const std::string command = "dot -Tsvg '" + in.string() + "' -o '" +
                              out.string() + "' 2>'" + err.string() + "'";
  const int status = std::system(command.c_str());
  svg = ReadFile(out);
  errors = ReadFile(err);
  return status;
}

// A node that adds any number of float vectors, like the custom factory
// example builds.
class Sum final : public Operation {
 public:
  explicit Sum(std::vector<Value> inputs) : inputs_(std::move(inputs)) {}
  Value Process() override { return Floats{}; }
  OpSpec Spec() override {
    // Lists one float type per input held, so the description matches however many inputs the
    // factory was given.
    return {std::vector<TypeDesc>(inputs_.size(), TypeDesc::Of<Floats>()),
            "sum", TypeDesc::Of<Floats>()};
  }

 private:
  std::vector<Value> inputs_;
};

TEST_F(DotTest, GraphvizRendersExampleAndHostileGraphs) {
  if (!HaveDot()) GTEST_SKIP() << "the dot program is not installed";
  reg_.Register(
      "sum", opFactory([](Vorl&, std::vector<Value> inputs) {
        return FactoryResult{std::make_shared<Sum>(std::move(inputs)), Error()};
      }));
  std::vector<std::pair<std::string, std::shared_ptr<Vorl>>> graphs;
  {
    // The demonstration graph, also the DOT example's.
    auto g = Graph("f1");
    g->SetOutput(g->Op("vecmul", Floats{1, 2, 3}, Floats{4, 3, 2}));
    graphs.emplace_back("demo", g);
  }
  {
    // Parameters reused across runs.
    auto g = Graph("scaled");
    g->SetOutput(g->Op("vecmul", g->Param("x"), g->Param("w")));
    // Set after the node was built; the picture is made later and shows the type the parameter has
    // by then.
    g->SetParam("x", Floats{1, 2});
    graphs.emplace_back("params", g);
  }
  {
    // A graph used as an input of another.
    auto inner = Graph("inner");
    inner->SetOutput(inner->Op("neg", inner->Param("v")));
    auto outer = Graph("outer");
    auto shared = outer->Op("vecmul", inner, Floats{2, 2});
    // Reads one node twice, so this picture has both a cluster and a shared node.
    outer->SetOutput(outer->Op("vecmul", shared, shared));
    graphs.emplace_back("nested", outer);
  }
  {
    // A custom factory's node with any number of inputs.
    auto g = Graph("custom");
    g->Op("sum", Floats{1}, g->Op("neg", Floats{2}), Floats{3});
    graphs.emplace_back("custom", g);
  }
  {
    auto g = Graph("hostile \"}");
    std::vector<Value> inputs;
    // Each label case becomes a constant input of one sum node, so a single picture holds them
    // together with the badly named inner graph added last.
    for (const LabelCase& c : LabelCases()) inputs.emplace_back(c.value);
    auto inner = Graph("in\\ner\n{");
    SetLabel(inner->Op("neg", std::string("\"\\")), "la\"bel\n\\ }");
    SetLabel(inner, "{\"inner\"}");
    inputs.emplace_back(inner);
    g->OpWithInputs("sum", std::move(inputs));
    graphs.emplace_back("hostile", g);
  }
  const ScratchDir dir;
  ASSERT_FALSE(dir.path().empty()) << "no temporary directory";
  for (const auto& [stem, graph] : graphs) {
    SCOPED_TRACE(stem);
    std::string svg;
    std::string errors;
    EXPECT_EQ(RenderSvg(dir.path(), ToDot(*graph), stem, svg, errors), 0);
    // Warnings count as failures too: `dot` can exit with 0 and still complain on its error
    // stream.
    EXPECT_EQ(errors, "");
    EXPECT_NE(svg.find("</svg>"), std::string::npos);
  }
}

// A text of `count` copies of `unit`, as a label or name may hold.
struct LongText {
  const char* name;
  // One character, or one invalid byte, which the cut counts as a single character however long
  // its escaped form is.
  std::string unit;
  std::string shown_unit;  // what Graphviz shows of one
  std::size_t count;

  std::string Text() const {
    std::string out;
    for (std::size_t i = 0; i < count; ++i) out += unit;
    return out;
  }
  // Returns what Graphviz shows of `prefix`, the text and `suffix` (both
  // ASCII) once cut to 1,000 characters: 999 and an ellipsis.
  std::string Shown(std::string_view prefix = "",
                    std::string_view suffix = "") const {
    std::string out;
    std::size_t chars = 0;
    // Counts characters, not bytes. With 993 units, the suffix "_vorl" gives 998 and "param[" with
    // "]" gives exactly 1,000, so both are kept whole; with 1,000 units both are cut.
    const bool cut = prefix.size() + count + suffix.size() > 1000;
    const std::size_t keep = cut ? 999 : 1000;
    for (const char c : prefix) {
      // The counter also advances for characters that are dropped, so prefix, units and suffix
      // share one limit.
      if (chars++ < keep) out += c;
    }
    for (std::size_t i = 0; i < count; ++i) {
      if (chars++ < keep) out += shown_unit;
    }
    for (const char c : suffix) {
      if (chars++ < keep) out += c;
    }
    return cut ? out + "\xE2\x80\xA6" : out;
  }
};

std::vector<LongText> LongTexts() {
  // The lengths lie around the two limits that matter: 1,000 characters, where the text is cut,
  // and 16,383 bytes, where Graphviz gives up. Invalid bytes and ampersands take five bytes each
  // once escaped.
  return {
      {"993 letters, kept", "a", "a", 993},
      {"1,000 letters", "a", "a", 1000},
      {"1,001 letters", "a", "a", 1001},
      {"16,382 letters", "b", "b", 16382},
      {"16,383 letters", "c", "c", 16383},
      {"16,384 letters", "d", "d", 16384},
      {"100,000 letters", "e", "e", 100000},
      {"16,383 bytes that are not UTF-8", "\xFF", R"(\xFF)", 16383},
      {"16,383 ampersands", "&", "&", 16383},
      {"16,383 quotes", "\"", "\"", 16383},
      {"8,192 two-byte characters", "\xC3\xA9", "\xC3\xA9", 8192},
      {"4,096 four-byte characters", "\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80",
       4096},
  };
}

TEST_F(DotTest, CutsLongLabelsAndNames) {
  for (const LongText& c : LongTexts()) {
    SCOPED_TRACE(c.name);
    const std::string text = c.Text();
    ASSERT_FALSE(reg_.Register(text, Neg));
    auto inner = Graph(text);
    inner->SetOutput(inner->Op("neg", inner->Param("v")));
    SetLabel(inner, text);
    auto g = Graph(text);
    // The labelled node takes the long text as its label while its name stays short; the output
    // node below has it as its name, and the parameter between brackets.
    auto labelled = g->Op("vecmul", inner, g->Param(text));
    SetLabel(labelled, text);
    g->SetOutput(g->Op(text, labelled));
    const std::string written = ToDot(*g);
    EXPECT_TRUE(CleanText(written));
    const Dot dot = Parse(written);
    // The graph's name, with its "_vorl", is cut as a whole.
    EXPECT_EQ(Unescape(dot.name), c.Shown("", "_vorl"));
    ASSERT_EQ(dot.clusters.size(), 1u);
    EXPECT_EQ(Unescape(dot.clusters.begin()->second.label),
              c.Shown() + "\n" + c.Shown("", "_vorl"));
    EXPECT_EQ(dot.NodesLabelled(c.Shown() + "\nvecmul\n[]float32").size(), 1u);
    EXPECT_EQ(dot.NodesLabelled(c.Shown() + "\n[]float32").size(), 1u);
    EXPECT_EQ(dot.NodesLabelled(c.Shown("param[", "]") + "\n<nil>").size(), 1u);
    // No quoted string comes near the length Graphviz refuses (16,383
    // bytes and more).
    std::size_t at = 0;
    // QuotedAt moves `at` past the closing quote, so the next search finds the opening quote of
    // the following string.
    while ((at = written.find('"', at)) != std::string::npos) {
      const std::size_t begin = at;
      // The longest strings here are cluster labels of escaped bytes: two cut texts of 999 times 5
      // plus 3 bytes for the ellipsis, and a two-byte line break, 9,998 bytes in total.
      EXPECT_LT(QuotedAt(written, at).size(), 16000u) << "at " << begin;
    }
  }
}

TEST_F(DotTest, GraphvizRendersLongLabelsAndNames) {
  if (!HaveDot()) GTEST_SKIP() << "the dot program is not installed";
  const ScratchDir dir;
  ASSERT_FALSE(dir.path().empty()) << "no temporary directory";
  int i = 0;
  for (const LongText& c : LongTexts()) {
    SCOPED_TRACE(c.name);
    const std::string text = c.Text();
    ASSERT_FALSE(reg_.Register(text, Neg));
    auto inner = Graph(text);
    inner->SetOutput(inner->Op(text, inner->Param(text)));
    SetLabel(inner, text);
    auto g = Graph(text);
    // The long text is also passed as a constant, where the shorter cut at 40 characters applies.
    auto labelled = g->Op("vecmul", inner, text);
    SetLabel(labelled, text);
    std::string svg;
    std::string errors;
    // The counter gives each case its own files in the shared directory, so output left by one
    // case cannot pass for that of the next.
    EXPECT_EQ(RenderSvg(dir.path(), ToDot(*g), "long" + std::to_string(i++),
                        svg, errors),
              0);
    EXPECT_EQ(errors, "");
    EXPECT_NE(svg.find("</svg>"), std::string::npos);
  }
}

}  // namespace
}  // namespace vorl
