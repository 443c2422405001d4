// bench/graphs.h - the graphs the evaluation, rendering and memory
// benchmarks build, and the hand-written chain they are compared with.

#ifndef VORL_BENCH_GRAPHS_H_
#define VORL_BENCH_GRAPHS_H_

#include <cstdint>
#include <memory>
#include <vector>

#include "vorl/vorl.h"

namespace vorl::bench {

// Returns x + 1: the arithmetic of every chain node.
std::int64_t inc(std::int64_t x);
// Returns x + 1 in single precision.
float incf(float x);

// Owns a private registry and a graph made from it; the registry outlives
// the graph's nodes.
class Graph {
 public:
  // Makes a graph named `name` whose registry knows "inc", "incf", "add"
  // (two int64 summands) and "sum8" (eight int64 summands).
  explicit Graph(std::string name);
  Graph(const Graph&) = delete;
  Graph& operator=(const Graph&) = delete;

  // Returns the graph.
  vorl::Vorl& operator*() const noexcept { return *graph_; }
  vorl::Vorl* operator->() const noexcept { return graph_.get(); }

 private:
  vorl::Registry registry_;
  std::shared_ptr<vorl::Vorl> graph_;
};

// Builds `length` "inc" nodes, each fed by the one before, the first by the
// constant 0; the last is the output, and evaluates to `length`.
void BuildIntChain(Graph& graph, std::int64_t length);

// Like BuildIntChain with "incf" and float values.
void BuildFloatChain(Graph& graph, std::int64_t length);

// Builds one "inc" node of 0 read by `consumers` "inc" nodes, summed pairwise
// by "add" nodes down to the output, which evaluates to 2 * consumers
// (`consumers` must be a power of two). Returns the number of nodes.
std::int64_t BuildDiamond(Graph& graph, std::int64_t consumers);

// Builds one "inc" node of 0 read by `consumers` "inc" nodes and returns the
// consumers, each of which evaluates to 2.
std::vector<std::shared_ptr<vorl::Operation>> BuildFanOut(
    Graph& graph, std::int64_t consumers);

// Builds `leaves` "inc" nodes of 0 summed eight at a time by "sum8" nodes
// down to the output, which evaluates to `leaves` (a power of eight).
// Returns the number of nodes.
std::int64_t BuildWideTree(Graph& graph, std::int64_t leaves);

// Models the floor for chain evaluation: heap nodes linked both ways, each
// adding one through a virtual call. Run() walks from the head, so it pays for
// the calls and the pointer chase and for nothing else (no cache, no run
// number, no dynamic values); Pull() recurses from the tail as a graph does,
// one call frame per node, so it suits short chains only.
template <class T>
class VirtualChain {
 public:
  // Turns the value from upstream into its own: one node of the chain.
  class Node {
   public:
    virtual ~Node() = default;
    // Returns this node's value given the value of the node before it.
    virtual T Eval(T in) const = 0;
    // Returns this node's value, asking the node before it first.
    virtual T Pull() const = 0;
    const Node* next = nullptr;  // toward the tail
    const Node* prev = nullptr;  // toward the head
  };

  // Makes `length` nodes, allocated in chain order.
  explicit VirtualChain(std::int64_t length);

  // Returns the value of the last node when the first is fed 0.
  T Run() const {
    T v{};
    for (const Node* n = nodes_.front().get(); n != nullptr; n = n->next) {
      v = n->Eval(v);
    }
    return v;
  }

  // Returns the value of the last node, computed from the tail down.
  T Pull() const { return nodes_.back()->Pull(); }

 private:
  std::vector<std::unique_ptr<Node>> nodes_;
};

extern template class VirtualChain<std::int64_t>;
extern template class VirtualChain<float>;

}  // namespace vorl::bench

#endif  // VORL_BENCH_GRAPHS_H_
