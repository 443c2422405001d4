// bench/graphs.cc - builders of the benchmark graphs.

#include "graphs.h"

#include <string>
#include <utility>

namespace vorl::bench {
namespace {

// Builds computation graphs whose nodes call small registered functions, and a hand-linked chain
// of virtual calls that does the same additions without a graph. The Graph constructor registers
// the functions by name, and the builders then make nodes that refer to those names. A chain feeds
// each node from the one before; the diamond and the wide tree make a row of nodes that Reduce
// sums level by level into the output.
std::int64_t add(std::int64_t a, std::int64_t b) { return a + b; }

std::int64_t sum8(std::int64_t a, std::int64_t b, std::int64_t c,
                  std::int64_t d, std::int64_t e, std::int64_t f,
                  std::int64_t g, std::int64_t h) {
  return a + b + c + d + e + f + g + h;
}

template <class T>
void BuildChain(Graph& graph, const char* op, std::int64_t length) {
  std::shared_ptr<vorl::Operation> prev = graph->Op(op, T{0});
  // Starts at 1 because the head already exists; length 3 gives op(op(op(0))), which is 3.
  for (std::int64_t i = 1; i < length; ++i) prev = graph->Op(op, prev);
  graph->SetOutput(std::move(prev));
}

// Sums `level` pairwise ("add") or eight at a time ("sum8") until one node
// is left; returns it and adds the nodes made to `count`.
std::shared_ptr<vorl::Operation> Reduce(
    Graph& graph, std::vector<std::shared_ptr<vorl::Operation>> level,
    std::size_t arity, std::int64_t& count) {
  while (level.size() > 1) {
    std::vector<std::shared_ptr<vorl::Operation>> next;
    // Takes whole groups only, so the level size must be a power of `arity` for every node to
    // reach the sum.
    for (std::size_t i = 0; i + arity <= level.size(); i += arity) {
      std::vector<vorl::Value> inputs(level.begin() + i,
                                      level.begin() + i + arity);
      next.push_back(
          graph->OpWithInputs(arity == 2 ? "add" : "sum8", std::move(inputs)));
    }
    count += static_cast<std::int64_t>(next.size());
    level = std::move(next);
  }
  return level.front();
}

template <class T>
class Add final : public VirtualChain<T>::Node {
 public:
  T Eval(T in) const override { return in + T{1}; }
  T Pull() const override {
    // The head has no `prev` and starts from T{}, the same zero Run() feeds in, so both walks
    // agree.
    return (this->prev != nullptr ? this->prev->Pull() : T{}) + T{1};
  }
};

}  // namespace

std::int64_t inc(std::int64_t x) { return x + 1; }
float incf(float x) { return x + 1.0f; }

Graph::Graph(std::string name) : graph_(vorl::New(std::move(name))) {
  registry_.Register("inc", inc);
  registry_.Register("incf", incf);
  registry_.Register("add", add);
  registry_.Register("sum8", sum8);
  // The graph gets the address of this object's own registry, which must therefore stay in place
  // while the graph uses it.
  graph_->SetRegistry(&registry_);
}

void BuildIntChain(Graph& graph, std::int64_t length) {
  BuildChain<std::int64_t>(graph, "inc", length);
}

void BuildFloatChain(Graph& graph, std::int64_t length) {
  BuildChain<float>(graph, "incf", length);
}

std::vector<std::shared_ptr<vorl::Operation>> BuildFanOut(
    Graph& graph, std::int64_t consumers) {
  const std::shared_ptr<vorl::Operation> source =
      graph->Op("inc", std::int64_t{0});
  std::vector<std::shared_ptr<vorl::Operation>> out;
  out.reserve(static_cast<std::size_t>(consumers));
  for (std::int64_t i = 0; i < consumers; ++i) {
    out.push_back(graph->Op("inc", source));
  }
  return out;
}

std::int64_t BuildDiamond(Graph& graph, std::int64_t consumers) {
  // With 8 consumers this starts at 9 and Reduce adds 4 + 2 + 1, giving 16.
  std::int64_t count = 1 + consumers;
  graph->SetOutput(Reduce(graph, BuildFanOut(graph, consumers), 2, count));
  return count;
}

std::int64_t BuildWideTree(Graph& graph, std::int64_t leaves) {
  std::vector<std::shared_ptr<vorl::Operation>> level;
  level.reserve(static_cast<std::size_t>(leaves));
  for (std::int64_t i = 0; i < leaves; ++i) {
    level.push_back(graph->Op("inc", std::int64_t{0}));
  }
  // With 64 leaves Reduce adds 8 + 1, giving 73.
  std::int64_t count = leaves;
  graph->SetOutput(Reduce(graph, std::move(level), 8, count));
  return count;
}

template <class T>
VirtualChain<T>::VirtualChain(std::int64_t length) {
  nodes_.reserve(static_cast<std::size_t>(length));
  for (std::int64_t i = 0; i < length; ++i) {
    nodes_.push_back(std::make_unique<Add<T>>());
    if (i > 0) {
      nodes_[nodes_.size() - 2]->next = nodes_.back().get();
      nodes_.back()->prev = nodes_[nodes_.size() - 2].get();
    }
  }
}

// The constructor's body is visible only here, so each T used elsewhere needs its instantiation in
// this file.
template class VirtualChain<std::int64_t>;
template class VirtualChain<float>;

}  // namespace vorl::bench
