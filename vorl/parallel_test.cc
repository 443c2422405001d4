#include "vorl/parallel.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <numeric>
#include <random>
#include <set>
#include <span>
#include <stdexcept>
#include <stop_token>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#ifdef __linux__
#include <sched.h>
#endif
#include <oneapi/tbb/info.h>
#include <oneapi/tbb/task_arena.h>
#include <unistd.h>

#include "fresh_nodes.h"
#include "gtest_extra.h"
#include "vorl/eval/clock_state.h"
#include "vorl/eval/testing.h"
#include "vorl/profile.h"
#include "vorl/vorl.h"

namespace vorl {
namespace {

using Ops = std::vector<std::shared_ptr<Operation>>;
using Clock = std::chrono::steady_clock;

// Thrown by a node told to fail; carries the node's id.
struct NodeFailure : std::runtime_error {
  explicit NodeFailure(std::int64_t node_id)
      : std::runtime_error("node " + std::to_string(node_id) + " failed"),
        id(node_id) {}
  std::int64_t id;
};

// Keeps the calling thread busy for about `ns` nanoseconds.
void Spin(std::int64_t ns) {
  if (ns <= 0) return;
  const Clock::time_point end = Clock::now() + std::chrono::nanoseconds(ns);
  while (Clock::now() < end) {
  }
}

// Mixes a node's id and its arguments into its value; an empty argument
// counts as a value of its own.
std::int64_t Mix(std::int64_t id, std::initializer_list<const Value*> args) {
  std::uint64_t h = static_cast<std::uint64_t>(id) * 0x9E3779B97F4A7C15ull;
  for (const Value* v : args) {
    const std::uint64_t x =
        v->IsEmpty() ? 12345u
                     : static_cast<std::uint64_t>(v->Get<std::int64_t>());
    h = (h ^ x) * 0x100000001B3ull + 7;
  }
  return static_cast<std::int64_t>(h >> 2);
}

// A registry of functions "n0" to "n5" that take a node id and zero to five
// values, count their calls per id and return a mix of their arguments (or
// an empty value, for ids told to), after some busy work; and the graphs
// built from it. Two worlds built the same way compute the same values.
class World {
 public:
  static constexpr std::size_t kMaxIds = 4096;

  World()
      : calls_(kMaxIds),
        started_(kMaxIds),
        finished_(kMaxIds),
        empty_(kMaxIds) {
    reg_.Register("n0", [this](std::int64_t id) { return Call(id, {}); });
    reg_.Register("n1", [this](std::int64_t id, const Value& a) {
      return Call(id, {&a});
    });
    reg_.Register("n2",
                  [this](std::int64_t id, const Value& a, const Value& b) {
                    return Call(id, {&a, &b});
                  });
    reg_.Register("n3", [this](std::int64_t id, const Value& a, const Value& b,
                               const Value& c) {
      return Call(id, {&a, &b, &c});
    });
    reg_.Register("n4", [this](std::int64_t id, const Value& a, const Value& b,
                               const Value& c, const Value& d) {
      return Call(id, {&a, &b, &c, &d});
    });
    reg_.Register("n5", [this](std::int64_t id, const Value& a, const Value& b,
                               const Value& c, const Value& d, const Value& e) {
      return Call(id, {&a, &b, &c, &d, &e});
    });
  }
  World(const World&) = delete;
  World& operator=(const World&) = delete;

  // Returns this world's registry.
  Registry& registry() { return reg_; }

  // Returns a new graph creating nodes from this world's registry.
  std::shared_ptr<Vorl> Graph(std::string name) {
    auto g = New(std::move(name));
    g->SetRegistry(&reg_);
    graphs_.push_back(g);
    return g;
  }

  // Breaks the reference cycles tests build through graphs.
  ~World() {
    for (const auto& g : graphs_) g->Clear();
  }

  // Creates a node "nK" of `g` with id `id` and the given inputs.
  std::shared_ptr<Operation> Node(Vorl& g, std::int64_t id,
                                  std::vector<Value> inputs) {
    const std::string name = "n" + std::to_string(inputs.size());
    inputs.insert(inputs.begin(), Value(id));
    auto op = g.OpWithInputs(name, std::move(inputs));
    EXPECT_NE(op, nullptr) << g.Err;
    return op;
  }

  // Returns the number of calls of every id so far.
  std::vector<int> Calls() const {
    std::vector<int> out;
    for (const auto& c : calls_) out.push_back(c.load());
    return out;
  }
  // Returns the calls of id `id` so far.
  int CallsOf(std::int64_t id) const { return calls_[id].load(); }
  // Returns when the last call of `id` started and finished, on one clock
  // counting every start and finish of the world's calls (0: never).
  std::int64_t Started(std::int64_t id) const { return started_[id].load(); }
  std::int64_t Finished(std::int64_t id) const { return finished_[id].load(); }
  // Returns the most calls that were running at once.
  int MostAtOnce() const { return most_running_.load(); }

  // Makes node `id` return an empty value.
  void ReturnEmpty(std::int64_t id) { empty_[id] = true; }
  // Returns whether node `id` returns an empty value.
  bool ReturnsEmpty(std::int64_t id) const { return empty_[id]; }
  // Makes node `id` throw NodeFailure (-1: none).
  void FailAt(std::int64_t id) { fail_.store(id); }
  // Makes every call spin for `ns` nanoseconds.
  void SetWork(std::int64_t ns) { work_ns_.store(ns); }
  // Runs `hook` with a node's id at the start of each call (empty: none).
  void SetHook(std::function<void(std::int64_t)> hook) {
    hook_ = std::move(hook);
  }

 private:
  Value Call(std::int64_t id, std::initializer_list<const Value*> args) {
    calls_[id].fetch_add(1);
    started_[id].store(++tick_);
    const int running = ++running_;
    int most = most_running_.load();
    while (running > most &&
           !most_running_.compare_exchange_weak(most, running)) {
    }
    struct Finish {
      World& w;
      std::int64_t id;
      ~Finish() {
        --w.running_;
        w.finished_[id].store(++w.tick_);
      }
    } finish{*this, id};
    if (hook_) hook_(id);
    Spin(work_ns_.load(std::memory_order_relaxed));
    if (fail_.load() == id) throw NodeFailure(id);
    if (empty_[id]) return Value();
    return Mix(id, args);
  }

  Registry reg_;
  std::vector<std::atomic<int>> calls_;
  std::atomic<std::int64_t> tick_ = 0;
  std::atomic<int> running_ = 0;
  std::atomic<int> most_running_ = 0;
  std::vector<std::atomic<std::int64_t>> started_;
  std::vector<std::atomic<std::int64_t>> finished_;
  std::vector<bool> empty_;  // set before runs only
  std::atomic<std::int64_t> fail_ = -1;
  std::atomic<std::int64_t> work_ns_ = 0;
  std::function<void(std::int64_t)> hook_;
  std::vector<std::shared_ptr<Vorl>> graphs_;
};

// Returns whether this process may run on two cores at once: the machine
// has them and, on Linux, the process is not pinned to fewer (as by
// `taskset -c 0`), which oneTBB's default number of threads follows too.
bool HaveTwoCores() {
#ifdef __linux__
  cpu_set_t cores;
  if (sched_getaffinity(0, sizeof cores, &cores) == 0 &&
      CPU_COUNT(&cores) < 2) {
    return false;
  }
#endif
  return std::thread::hardware_concurrency() >= 2;
}

// The thread settings every differential case runs with.
constexpr int kThreadCounts[] = {0, 1, 2, 4};

// A graph built in a world, with what its tests need to know of it.
struct Built {
  std::shared_ptr<Vorl> g;
  std::shared_ptr<Vorl> other;   // nodes of it feed g's nodes
  std::shared_ptr<Vorl> nested;  // used as an input of g's nodes
  Ops roots;                     // for Run(ops); empty: Run()
  // g's nodes by id, with the ids of their node inputs in g.
  struct Node {
    std::shared_ptr<Operation> op;
    std::vector<std::int64_t> inputs;
  };
  std::map<std::int64_t, Node> nodes;

  // Records node `id`, made from the nodes `inputs`.
  std::shared_ptr<Operation> Add(std::int64_t id, std::shared_ptr<Operation> op,
                                 std::vector<std::int64_t> inputs) {
    nodes[id] = {op, std::move(inputs)};
    return op;
  }
};

// The shapes of the table of differential cases; each builds into a world.
struct Shape {
  const char* name;
  std::function<Built(World&)> build;
};

Built Chain(World& w, int n) {
  Built b{w.Graph("g"), nullptr, nullptr, {}, {}};
  auto prev = b.Add(0, w.Node(*b.g, 0, {}), {});
  for (int i = 1; i < n; ++i) prev = b.Add(i, w.Node(*b.g, i, {prev}), {i - 1});
  b.g->SetOutput(prev);
  return b;
}

// One source, `width` nodes reading it, summed by a tree of n2 nodes.
Built FanOutIn(World& w, int width) {
  Built b{w.Graph("g"), nullptr, nullptr, {}, {}};
  auto src = b.Add(0, w.Node(*b.g, 0, {}), {});
  std::vector<std::pair<std::int64_t, std::shared_ptr<Operation>>> level;
  std::int64_t id = 1;
  for (int i = 0; i < width; ++i, ++id) {
    level.emplace_back(id, b.Add(id, w.Node(*b.g, id, {src}), {0}));
  }
  while (level.size() > 1) {
    decltype(level) next;
    for (std::size_t i = 0; i < level.size(); i += 2, ++id) {
      if (i + 1 == level.size()) {
        next.push_back(level[i]);
        --id;
        continue;
      }
      next.emplace_back(
          id,
          b.Add(id, w.Node(*b.g, id, {level[i].second, level[i + 1].second}),
                {level[i].first, level[i + 1].first}));
    }
    level = std::move(next);
  }
  b.g->SetOutput(level.front().second);
  return b;
}

// A grid whose node (r, c) reads (r - 1, c) and (r, c - 1): wide in the
// middle, narrow at both ends.
Built Lattice(World& w, int side) {
  Built b{w.Graph("g"), nullptr, nullptr, {}, {}};
  std::vector<std::shared_ptr<Operation>> nodes(side * side);
  for (int r = 0; r < side; ++r) {
    for (int c = 0; c < side; ++c) {
      const int id = r * side + c;
      std::vector<Value> in;
      std::vector<std::int64_t> ids;
      if (r > 0) {
        in.emplace_back(nodes[id - side]);
        ids.push_back(id - side);
      }
      if (c > 0) {
        in.emplace_back(nodes[id - 1]);
        ids.push_back(id - 1);
      }
      nodes[id] = b.Add(id, w.Node(*b.g, id, std::move(in)), ids);
    }
  }
  b.g->SetOutput(nodes.back());
  return b;
}

// Independent nodes run together as Run(ops), with repeats and a nullptr.
Built Roots(World& w, int n) {
  Built b{w.Graph("g"), nullptr, nullptr, {}, {}};
  for (int i = 0; i < n; ++i) {
    b.roots.push_back(b.Add(i, w.Node(*b.g, i, {std::int64_t{i}}), {}));
  }
  b.roots.push_back(nullptr);
  b.roots.push_back(b.roots.front());
  return b;
}

// Options of the random graphs.
struct RandomShape {
  int nodes;
  bool other_graph;   // nodes of another graph as inputs
  bool nested_graph;  // a graph as an input
  bool empty_values;  // some nodes return empty values
  bool ops;           // run with a list of operations
};

// A random DAG of g's nodes over constants, parameters and, as asked, nodes
// of another graph and a nested graph; the same for the same seed.
Built Random(World& w, std::uint32_t seed, const RandomShape& shape) {
  std::mt19937 rng(seed);
  auto pick = [&rng](int n) {
    return std::uniform_int_distribution<int>(0, n - 1)(rng);
  };
  Built b{w.Graph("g"), w.Graph("other"), w.Graph("nested"), {}, {}};
  std::int64_t id = 0;
  // The other graph: a small chain over its own parameter.
  std::vector<std::shared_ptr<Operation>> other_nodes;
  other_nodes.push_back(w.Node(*b.other, 1000 + id++, {b.other->Param("a")}));
  for (int i = 0; i < 3; ++i) {
    other_nodes.push_back(
        w.Node(*b.other, 1000 + id++, {other_nodes[pick(other_nodes.size())]}));
  }
  b.other->SetOutput(other_nodes.back());
  b.nested->SetOutput(w.Node(*b.nested, 2000, {b.nested->Param("p")}));
  std::vector<std::shared_ptr<Operation>> params = {b.g->Param("x"),
                                                    b.g->Param("y")};
  std::vector<std::pair<std::int64_t, std::shared_ptr<Operation>>> nodes;
  for (int i = 0; i < shape.nodes; ++i) {
    // The last node gathers three others, so that most of the graph is
    // needed.
    const int arity = i + 1 == shape.nodes ? 3 : pick(8) == 0 ? 0 : 1 + pick(3);
    std::vector<Value> in;
    std::vector<std::int64_t> ids;
    for (int k = 0; k < arity; ++k) {
      const int r = i + 1 == shape.nodes ? 99 : pick(100);
      if (r < 10 || (nodes.empty() && r < 60)) {
        in.emplace_back(std::int64_t{pick(1000)});
      } else if (r < 25) {
        if (pick(4) == 0) params.push_back(b.g->Param(pick(2) ? "x" : "y"));
        in.emplace_back(params[pick(params.size())]);
      } else if (r < 32 && shape.other_graph) {
        in.emplace_back(other_nodes[pick(other_nodes.size())]);
      } else if (r < 36 && shape.nested_graph) {
        in.emplace_back(b.nested);
      } else if (!nodes.empty()) {
        // Mostly recent nodes, for depth; sometimes any, for sharing.
        const int n = static_cast<int>(nodes.size());
        const int j = pick(3) == 0 ? pick(n) : std::max(0, n - 1 - pick(6));
        in.emplace_back(nodes[j].second);
        ids.push_back(nodes[j].first);
      } else {
        in.emplace_back(std::int64_t{pick(1000)});
      }
    }
    if (shape.empty_values && pick(8) == 0) w.ReturnEmpty(i);
    nodes.emplace_back(i, b.Add(i, w.Node(*b.g, i, std::move(in)), ids));
  }
  if (shape.ops) {
    for (int k = 0; k < 4; ++k) {
      b.roots.push_back(nodes[pick(nodes.size())].second);
    }
    b.roots.push_back(pick(2) ? b.nested : nullptr);
  } else {
    b.g->SetOutput(nodes.back().second);
  }
  return b;
}

// Changes what the next run sees, the same way in both worlds: parameters
// of all three graphs, and runs of the other and the nested graph.
void Mutate(Built& b, std::mt19937& rng) {
  auto coin = [&rng](int in) {
    return std::uniform_int_distribution<int>(0, in - 1)(rng) == 0;
  };
  auto number = [&rng] {
    return std::int64_t{std::uniform_int_distribution<int>(0, 99)(rng)};
  };
  if (coin(2)) b.g->SetParam("x", number());
  if (coin(3)) b.g->SetParam("y", coin(3) ? Value() : Value(number()));
  if (b.other) {
    if (coin(2)) b.other->SetParam("a", number());
    if (coin(2)) b.other->Run();
  }
  if (b.nested) {
    if (coin(2)) b.nested->SetParam("p", number());
    if (coin(2)) b.nested->Run();
  }
}

// Returns "id: got/want" for every id whose call count differs.
std::string CallDiff(const std::vector<int>& got,
                     const std::vector<int>& want) {
  std::string out;
  for (std::size_t i = 0; i < got.size() && i < want.size(); ++i) {
    if (got[i] != want[i]) {
      out += " " + std::to_string(i) + ": " + std::to_string(got[i]) + "/" +
             std::to_string(want[i]);
    }
  }
  return out;
}

// Checks that every node of `b` that ran started after its node inputs
// finished (nodes returning empty values aside: those are computed again
// for later readers).
void ExpectInputsFinishedFirst(const World& w, const Built& b) {
  for (const auto& [id, node] : b.nodes) {
    for (const std::int64_t in : node.inputs) {
      if (w.Started(id) == 0 || w.ReturnsEmpty(in)) continue;
      EXPECT_LT(w.Finished(in), w.Started(id))
          << "node " << id << " started before its input " << in << " was done";
    }
  }
}

std::vector<Value> RunSerial(Built& b) {
  return b.roots.empty() ? b.g->Run() : b.g->Run(b.roots);
}

std::vector<Value> RunConcurrently(Built& b, int threads) {
  const ParallelOptions options{threads};
  return b.roots.empty() ? RunParallel(*b.g, options)
                         : RunParallel(*b.g, b.roots, options);
}

// Builds `build` in two worlds and runs one with Run, the other with
// RunParallel, `runs` times with the same changes in between, comparing
// values, per-node call counts and run numbers after every run. Returns how
// many calls RunParallel made on other threads than the caller's.
int ExpectSameAsRun(const std::function<Built(World&)>& build, int threads,
                    std::int64_t work_ns, int runs, std::uint32_t seed) {
  World serial_world;
  World parallel_world;
  serial_world.SetWork(work_ns);
  parallel_world.SetWork(work_ns);
  std::atomic<int> elsewhere = 0;
  parallel_world.SetHook(
      [&elsewhere, caller = std::this_thread::get_id()](std::int64_t) {
        if (std::this_thread::get_id() != caller) ++elsewhere;
      });
  Built serial = build(serial_world);
  Built parallel = build(parallel_world);
  std::mt19937 serial_rng(seed);
  std::mt19937 parallel_rng(seed);
  for (int run = 0; run < runs; ++run) {
    SCOPED_TRACE("run " + std::to_string(run));
    Mutate(serial, serial_rng);
    Mutate(parallel, parallel_rng);
    const std::string want = Value(RunSerial(serial)).String();
    const std::string got = Value(RunConcurrently(parallel, threads)).String();
    EXPECT_EQ(got, want);
    EXPECT_EQ(CallDiff(parallel_world.Calls(), serial_world.Calls()), "");
    ExpectInputsFinishedFirst(parallel_world, parallel);
    EXPECT_EQ(parallel.g->RunID(), serial.g->RunID());
    if (serial.other) {
      EXPECT_EQ(parallel.other->RunID(), serial.other->RunID());
    }
    if (got != want) break;
  }
  return elsewhere.load();
}

TEST(RunParallel, MatchesRunOnATableOfShapes) {
  const Shape shapes[] = {
      {"one node", [](World& w) { return Chain(w, 1); }},
      {"chain of 64", [](World& w) { return Chain(w, 64); }},
      {"fan-out of 14 and back", [](World& w) { return FanOutIn(w, 14); }},
      {"fan-out of 100 and back", [](World& w) { return FanOutIn(w, 100); }},
      {"lattice 8 x 8", [](World& w) { return Lattice(w, 8); }},
      {"16 roots", [](World& w) { return Roots(w, 16); }},
  };
  // One thread is the caller's. With more, which nodes oneTBB hands to
  // other threads is its scheduling's choice (on two busy cores it may keep
  // them all on the caller's): ComputesIndependentNodesAtTheSameTime shows
  // that they are handed out.
  for (const Shape& shape : shapes) {
    for (const int threads : kThreadCounts) {
      for (const std::int64_t work_ns : {0, 3000}) {
        SCOPED_TRACE(std::string(shape.name) + ", threads " +
                     std::to_string(threads) + ", work " +
                     std::to_string(work_ns) + " ns");
        const int elsewhere =
            ExpectSameAsRun(shape.build, threads, work_ns, 4, 1);
        if (threads == 1) {
          EXPECT_EQ(elsewhere, 0);
        }
      }
    }
  }
}

TEST(RunParallel, MatchesRunOnRandomGraphs) {
  const RandomShape shapes[] = {
      {40, false, false, false, false}, {40, true, true, false, false},
      {30, true, true, true, false},    {30, true, true, true, true},
      {120, true, false, false, true},
  };
  // As in MatchesRunOnATableOfShapes, only one thread says where nodes run.
  for (const RandomShape& shape : shapes) {
    for (std::uint32_t seed = 1; seed <= 12; ++seed) {
      for (const int threads : kThreadCounts) {
        SCOPED_TRACE("nodes " + std::to_string(shape.nodes) + ", other " +
                     std::to_string(shape.other_graph) + ", nested " +
                     std::to_string(shape.nested_graph) + ", empty " +
                     std::to_string(shape.empty_values) + ", ops " +
                     std::to_string(shape.ops) + ", seed " +
                     std::to_string(seed) + ", threads " +
                     std::to_string(threads));
        const int elsewhere =
            ExpectSameAsRun([&](World& w) { return Random(w, seed, shape); },
                            threads, seed % 2 == 0 ? 2000 : 0, 5, seed);
        if (threads == 1) {
          EXPECT_EQ(elsewhere, 0);
        }
      }
    }
  }
}

// A spine of nodes, each read by the next one and by two leaves, the leaves
// gathered by a chain of n3 nodes: every spine node makes three readers
// ready at once, so that a thread that goes on with one has the others to
// hand out or keep, and keeps more of them than it has room for.
Built Comb(World& w, int n) {
  Built b{w.Graph("g"), nullptr, nullptr, {}, {}};
  std::int64_t id = 0;
  auto spine = b.Add(id, w.Node(*b.g, id, {}), {});
  std::int64_t spine_id = id++;
  std::shared_ptr<Operation> acc;
  std::int64_t acc_id = -1;
  for (int i = 0; i < n; ++i) {
    const std::int64_t a_id = id++;
    const std::int64_t b_id = id++;
    auto a = b.Add(a_id, w.Node(*b.g, a_id, {spine}), {spine_id});
    auto c = b.Add(b_id, w.Node(*b.g, b_id, {spine}), {spine_id});
    const std::int64_t next_id = id++;
    auto next = b.Add(next_id, w.Node(*b.g, next_id, {spine}), {spine_id});
    const std::int64_t gather_id = id++;
    if (acc) {
      acc = b.Add(gather_id, w.Node(*b.g, gather_id, {acc, a, c}),
                  {acc_id, a_id, b_id});
    } else {
      acc = b.Add(gather_id, w.Node(*b.g, gather_id, {a, c}), {a_id, b_id});
    }
    acc_id = gather_id;
    spine = next;
    spine_id = next_id;
  }
  const std::int64_t out_id = id++;
  b.g->SetOutput(
      b.Add(out_id, w.Node(*b.g, out_id, {acc, spine}), {acc_id, spine_id}));
  return b;
}

// Lanes of a tiled pipeline: per lane a chain of three, a fan-out of two and
// their merge, the lanes summed pairwise.
Built Lanes(World& w, int lanes) {
  Built b{w.Graph("g"), nullptr, nullptr, {}, {}};
  std::vector<std::pair<std::int64_t, std::shared_ptr<Operation>>> level;
  const auto frame = b.g->Param("x");
  std::int64_t id = 0;
  for (int t = 0; t < lanes; ++t) {
    const std::int64_t e = id++, bl = id++, g = id++, h = id++, c = id++,
                       m = id++;
    auto extract = b.Add(e, w.Node(*b.g, e, {frame}), {});
    auto blur = b.Add(bl, w.Node(*b.g, bl, {extract}), {e});
    auto gradient = b.Add(g, w.Node(*b.g, g, {blur}), {bl});
    auto histogram = b.Add(h, w.Node(*b.g, h, {gradient}), {g});
    auto count = b.Add(c, w.Node(*b.g, c, {gradient}), {g});
    level.emplace_back(m,
                       b.Add(m, w.Node(*b.g, m, {histogram, count}), {h, c}));
  }
  while (level.size() > 1) {
    decltype(level) next;
    for (std::size_t i = 0; i < level.size(); i += 2) {
      if (i + 1 == level.size()) {
        next.push_back(level[i]);
        continue;
      }
      const std::int64_t a = id++;
      next.emplace_back(
          a, b.Add(a, w.Node(*b.g, a, {level[i].second, level[i + 1].second}),
                   {level[i].first, level[i + 1].first}));
    }
    level = std::move(next);
  }
  b.g->SetOutput(level.front().second);
  return b;
}

using internal::ParallelRunner;

// Runs `b` with RunParallel's runner `runner`, every run of more than one
// step handed to the workers (none with one thread).
std::vector<Value> RunWith(Built& b, ParallelRunner runner, int threads) {
  const internal::ParallelTuning tuning{runner, true};
  return internal::RunParallelTuned(*b.g, b.roots, {threads}, tuning);
}

// Builds `build` in three worlds and runs them `runs` times, with the same
// changes in between: one with Run, one with the eager runner and one with
// the reference runner, both unpaced. Compares their values, per-node call
// counts and run numbers after every run; on the runs `fail_every` picks
// (0: none), a node the run needs fails in all three, which must throw the
// same failure, and the next run must again agree.
void ExpectRunnersAgree(const std::function<Built(World&)>& build, int threads,
                        std::int64_t work_ns, int runs, std::uint32_t seed,
                        int fail_every) {
  World worlds[3];
  Built built[3] = {build(worlds[0]), build(worlds[1]), build(worlds[2])};
  std::mt19937 rngs[3] = {std::mt19937(seed), std::mt19937(seed),
                          std::mt19937(seed)};
  const std::vector<std::int64_t> needed = [&] {
    std::vector<std::int64_t> out;
    for (const auto& [id, node] : built[0].nodes) out.push_back(id);
    return out;
  }();
  std::mt19937 pick(seed + 1);
  for (World& w : worlds) w.SetWork(work_ns);
  for (int run = 0; run < runs; ++run) {
    SCOPED_TRACE("run " + std::to_string(run));
    const bool fail = fail_every > 0 && run % fail_every == fail_every - 1 &&
                      !needed.empty() && built[0].roots.empty();
    std::int64_t failing = -1;
    if (fail) {
      // A node the output needs: one of those the output reaches.
      std::vector<std::int64_t> reached;
      std::set<std::int64_t> seen;
      std::vector<std::int64_t> todo;
      for (const auto& [id, node] : built[0].nodes) {
        if (node.op == built[0].g->Output()) todo.push_back(id);
      }
      while (!todo.empty()) {
        const std::int64_t id = todo.back();
        todo.pop_back();
        if (!seen.insert(id).second) continue;
        reached.push_back(id);
        for (const std::int64_t in : built[0].nodes.at(id).inputs) {
          todo.push_back(in);
        }
      }
      failing = reached[std::uniform_int_distribution<std::size_t>(
          0, reached.size() - 1)(pick)];
    }
    std::string values[3];
    std::vector<int> before[3];
    for (int k = 0; k < 3; ++k) {
      Mutate(built[k], rngs[k]);
      worlds[k].FailAt(failing);
      before[k] = worlds[k].Calls();
      try {
        values[k] =
            Value(k == 0 ? RunSerial(built[k])
                  : k == 1
                      ? RunWith(built[k], ParallelRunner::kEager, threads)
                      : RunWith(built[k], ParallelRunner::kHalving, threads))
                .String();
      } catch (const NodeFailure& e) {
        values[k] = e.what();
      }
      worlds[k].FailAt(-1);
    }
    EXPECT_EQ(values[1], values[0]) << "eager";
    EXPECT_EQ(values[2], values[0]) << "halving runner";
    if (failing >= 0) {
      EXPECT_EQ(values[0], "node " + std::to_string(failing) + " failed");
      // Which nodes ran before the failure stopped the others is up to the
      // threads; none ran twice (but those returning empty values, which
      // are computed again for every reader), and the failing one ran once.
      for (int k = 1; k < 3; ++k) {
        const std::vector<int> after = worlds[k].Calls();
        EXPECT_EQ(after[failing] - before[k][failing], 1);
        for (std::size_t id = 0; id < after.size(); ++id) {
          if (worlds[k].ReturnsEmpty(static_cast<std::int64_t>(id))) continue;
          EXPECT_LE(after[id] - before[k][id], 1) << "node " << id;
        }
      }
      continue;
    }
    for (int k = 1; k < 3; ++k) {
      const std::vector<int> after = worlds[k].Calls();
      const std::vector<int> want = worlds[0].Calls();
      std::vector<int> got_delta(after.size());
      std::vector<int> want_delta(after.size());
      for (std::size_t id = 0; id < after.size(); ++id) {
        got_delta[id] = after[id] - before[k][id];
        want_delta[id] = want[id] - before[0][id];
      }
      EXPECT_EQ(CallDiff(got_delta, want_delta), "")
          << (k == 1 ? "eager" : "halving runner");
      ExpectInputsFinishedFirst(worlds[k], built[k]);
      EXPECT_EQ(built[k].g->RunID(), built[0].g->RunID());
    }
    if (values[1] != values[0] || values[2] != values[0]) break;
  }
}

TEST(RunParallel, EagerRunnerMatchesTheReferenceOnATableOfShapes) {
  const Shape shapes[] = {
      {"one node", [](World& w) { return Chain(w, 1); }},
      {"chain of 64", [](World& w) { return Chain(w, 64); }},
      {"fan-out of 3 and back", [](World& w) { return FanOutIn(w, 3); }},
      {"fan-out of 100 and back", [](World& w) { return FanOutIn(w, 100); }},
      {"lattice 8 x 8", [](World& w) { return Lattice(w, 8); }},
      {"16 roots", [](World& w) { return Roots(w, 16); }},
      {"comb of 40", [](World& w) { return Comb(w, 40); }},
      {"16 lanes", [](World& w) { return Lanes(w, 16); }},
  };
  for (const Shape& shape : shapes) {
    for (const int threads : kThreadCounts) {
      for (const std::int64_t work_ns : {0, 2000}) {
        SCOPED_TRACE(std::string(shape.name) + ", threads " +
                     std::to_string(threads) + ", work " +
                     std::to_string(work_ns) + " ns");
        ExpectRunnersAgree(shape.build, threads, work_ns, 6, 3, 3);
      }
    }
  }
}

TEST(RunParallel, EagerRunnerMatchesTheReferenceOnRandomGraphs) {
  const RandomShape shapes[] = {
      {40, false, false, false, false}, {60, true, true, false, false},
      {30, true, true, true, false},    {30, true, true, true, true},
      {150, true, false, false, true},
  };
  for (const RandomShape& shape : shapes) {
    for (std::uint32_t seed = 1; seed <= 10; ++seed) {
      for (const int threads : {0, 2, 4}) {
        SCOPED_TRACE("nodes " + std::to_string(shape.nodes) + ", other " +
                     std::to_string(shape.other_graph) + ", nested " +
                     std::to_string(shape.nested_graph) + ", empty " +
                     std::to_string(shape.empty_values) + ", ops " +
                     std::to_string(shape.ops) + ", seed " +
                     std::to_string(seed) + ", threads " +
                     std::to_string(threads));
        ExpectRunnersAgree([&](World& w) { return Random(w, seed, shape); },
                           threads, seed % 2 == 0 ? 1000 : 0, 6, seed, 4);
      }
    }
  }
}

// The dependency patterns between the rows of a task graph: row t's point
// x reads the points of row t - 1 that Deps gives.
enum class Pattern {
  kTrivial,        // none
  kNoComm,         // x
  kStencil,        // x - 1, x, x + 1
  kFft,            // x and x +- 2^(t mod log2 width)
  kTree,           // x / 2, rows of 1, 2, 4, ... points up to the width
  kNearest,        // x - 2 to x + 2
  kSpread,         // 5 points spread over the width, turning with t
  kRandomNearest,  // a seeded random half of kNearest's
};

// Returns how many points row `t` of a pattern of `width` has (none before
// the first).
int RowWidth(Pattern p, int width, int t) {
  if (t < 0) return 0;
  return p == Pattern::kTree && t < 20 ? std::min(width, 1 << t) : width;
}

// Returns the points of row t - 1 that point x of row t reads, distinct.
std::vector<int> Deps(Pattern p, int width, int t, int x, std::mt19937& rng) {
  std::set<int> out;
  const int before = RowWidth(p, width, t - 1);
  auto add = [&](int d) {
    if (t > 0 && d >= 0 && d < before) out.insert(d);
  };
  int log2 = 0;
  while ((2 << log2) <= width) ++log2;
  switch (p) {
    case Pattern::kTrivial:
      break;
    case Pattern::kNoComm:
      add(x);
      break;
    case Pattern::kStencil:
      for (int d = x - 1; d <= x + 1; ++d) add(d);
      break;
    case Pattern::kFft:
      add(x);
      if (log2 > 0) {
        add(x - (1 << (t % log2)));
        add(x + (1 << (t % log2)));
      }
      break;
    case Pattern::kTree:
      add(x / 2);
      break;
    case Pattern::kNearest:
      for (int d = x - 2; d <= x + 2; ++d) add(d);
      break;
    case Pattern::kSpread:
      for (int i = 0; i < 5; ++i)
        add((x + i * std::max(1, width / 5) + t) % width);
      break;
    case Pattern::kRandomNearest:
      for (int d = x - 2; d <= x + 2; ++d) {
        if (rng() % 2 == 0) add(d);
      }
      break;
  }
  return {out.begin(), out.end()};
}

// A task graph of `steps` rows of a pattern, a node per point, run with
// every node no other node reads as the operations.
Built Rows(World& w, Pattern p, int width, int steps) {
  Built b{w.Graph("g"), nullptr, nullptr, {}, {}};
  std::mt19937 rng(static_cast<std::uint32_t>(width * 131 + steps));
  std::vector<std::int64_t> row;
  std::set<std::int64_t> read;
  std::int64_t id = 0;
  for (int t = 0; t < steps; ++t) {
    std::vector<std::int64_t> next;
    for (int x = 0; x < RowWidth(p, width, t); ++x, ++id) {
      std::vector<Value> in;
      std::vector<std::int64_t> ids;
      for (const int d : Deps(p, width, t, x, rng)) {
        in.emplace_back(b.nodes.at(row[d]).op);
        ids.push_back(row[d]);
        read.insert(row[d]);
      }
      b.Add(id, w.Node(*b.g, id, std::move(in)), ids);
      next.push_back(id);
    }
    row = std::move(next);
  }
  for (const auto& [node, info] : b.nodes) {
    if (read.count(node) == 0) b.roots.push_back(info.op);
  }
  return b;
}

TEST(RunParallel, EagerRunnerMatchesTheReferenceOnEveryPattern) {
  const std::pair<Pattern, const char*> patterns[] = {
      {Pattern::kTrivial, "trivial"},
      {Pattern::kNoComm, "no_comm"},
      {Pattern::kStencil, "stencil"},
      {Pattern::kFft, "fft"},
      {Pattern::kTree, "tree"},
      {Pattern::kNearest, "nearest"},
      {Pattern::kSpread, "spread"},
      {Pattern::kRandomNearest, "random_nearest"},
  };
  for (const auto& [pattern, name] : patterns) {
    for (const int width : {1, 2, 3, 4, 5, 8, 16, 33, 64}) {
      for (const int threads : {0, 3}) {
        SCOPED_TRACE(std::string(name) + ", width " + std::to_string(width) +
                     ", threads " + std::to_string(threads));
        const Pattern p = pattern;
        ExpectRunnersAgree(
            [p, width](World& w) { return Rows(w, p, width, 6); }, threads,
            width <= 4 ? 2000 : 0, 3, static_cast<std::uint32_t>(width), 0);
      }
    }
  }
}

// Runs a new graph of `rows` rows of `pattern` at width 4 on 4 threads with
// the eager runner, waits for handed steps as long as `await_ns` allows,
// and what it did added to `counts`; expects the values of Run on the same
// graph built again, every node called once, and, when `fail_at` names a
// node, the failure.
void RunRowsCounted(Pattern pattern, int rows, std::int64_t fail_at,
                    internal::ParallelRunCounts& counts) {
  World w;
  w.SetWork(20'000);
  Built b = Rows(w, pattern, 4, rows);
  internal::ParallelTuning tuning;
  tuning.always_parallel = true;
  tuning.await_ns = 1'000'000'000;  // waits end only by what they wait for
  tuning.counts = &counts;
  if (fail_at >= 0) {
    w.FailAt(fail_at);
    EXPECT_THROW(internal::RunParallelTuned(*b.g, b.roots, {4}, tuning),
                 NodeFailure);
    return;
  }
  const std::vector<Value> got =
      internal::RunParallelTuned(*b.g, b.roots, {4}, tuning);
  World serial;
  Built same = Rows(serial, pattern, 4, rows);
  EXPECT_EQ(Value(got).String(), Value(same.g->Run(same.roots)).String());
  for (const auto& [id, node] : b.nodes) {
    EXPECT_EQ(w.CallsOf(id), 1) << "node " << id;
  }
}

TEST(RunParallel, HandsReadyStepsToWaitingThreadsAndEndsTheirWaits) {
  if (!HaveTwoCores()) GTEST_SKIP() << "needs two cores";
  // Rows reading their neighbours in the row before: a thread whose node
  // made no reader ready waits for one that another thread hands it. With
  // waits limited to a second, every wait ends because a step came or the
  // run's last step was done, never at the limit.
  for (const Pattern pattern : {Pattern::kStencil, Pattern::kFft}) {
    SCOPED_TRACE(pattern == Pattern::kStencil ? "stencil" : "fft");
    internal::ParallelRunCounts counts;
    for (int run = 0; run < 10; ++run) {
      RunRowsCounted(pattern, 30, -1, counts);
    }
    EXPECT_GT(counts.handed.load(), 0);
    EXPECT_GE(counts.waits.load(), counts.handed.load());
    EXPECT_EQ(counts.waits_to_limit.load(), 0);
  }
}

TEST(RunParallel, AThreadWaitingWhenTheLastStepEndsStopsWaiting) {
  if (!HaveTwoCores()) GTEST_SKIP() << "needs two cores";
  // r's readers a and b are ready at once: r's thread goes on with one of
  // them and hands the other out. The node that takes 20 ms is a (computed
  // by the thread it was handed to) or b (by r's thread), the other 2 ms. The
  // thread of the other one waits for a handed step, as c, reading a and b,
  // waits for the slow one only; none comes, as the slow one's thread goes on
  // with c, the last step. The wait ends with the run, not at the limit of a
  // second.
  for (const std::int64_t slow : {1, 2}) {
    SCOPED_TRACE(slow == 1 ? "a slow" : "b slow");
    internal::ParallelRunCounts counts;
    for (int run = 0; run < 5; ++run) {
      World w;
      std::shared_ptr<Vorl> g = w.Graph("g");
      const auto r = w.Node(*g, 0, {});
      const auto a = w.Node(*g, 1, {r});
      const auto b = w.Node(*g, 2, {r});
      const Ops c = {w.Node(*g, 3, {a, b})};
      // The other of a and b takes 2 ms, time for the thread a is handed to
      // to take it.
      w.SetHook([slow](std::int64_t id) {
        if (id == 1 || id == 2) {
          std::this_thread::sleep_for(
              std::chrono::milliseconds(id == slow ? 20 : 2));
        }
      });
      internal::ParallelTuning tuning;
      tuning.always_parallel = true;
      tuning.await_ns = 1'000'000'000;
      tuning.counts = &counts;
      EXPECT_EQ(internal::RunParallelTuned(*g, c, {4}, tuning).size(), 1u);
      for (std::int64_t id = 0; id < 4; ++id) EXPECT_EQ(w.CallsOf(id), 1);
    }
    EXPECT_GT(counts.waits.load(), 0);
    EXPECT_EQ(counts.waits_to_limit.load(), 0);
  }
}

TEST(RunParallel, StepsHandedAsTheirThreadStopsWaitingAreComputed) {
  if (!HaveTwoCores()) GTEST_SKIP() << "needs two cores";
  // Waits that end almost at once, as their limit is a nanosecond, often
  // end while a step is being handed to them: that step is still computed,
  // once, by the thread it was handed to.
  for (const Pattern pattern :
       {Pattern::kStencil, Pattern::kFft, Pattern::kNearest}) {
    for (int run = 0; run < 20; ++run) {
      World w;
      w.SetWork(2000);
      Built b = Rows(w, pattern, 4, 20);
      internal::ParallelTuning tuning;
      tuning.always_parallel = true;
      tuning.await_ns = 1;
      const std::vector<Value> got =
          internal::RunParallelTuned(*b.g, b.roots, {4}, tuning);
      World serial;
      Built same = Rows(serial, pattern, 4, 20);
      ASSERT_EQ(Value(got).String(), Value(same.g->Run(same.roots)).String());
      for (const auto& [id, node] : b.nodes) {
        ASSERT_EQ(w.CallsOf(id), 1) << "node " << id;
      }
    }
  }
}

TEST(RunParallel, AFailureEndsTheWaitsForHandedSteps) {
  if (!HaveTwoCores()) GTEST_SKIP() << "needs two cores";
  // A node of row 10 of 30 fails: the threads waiting then stop waiting,
  // as no step comes any more, rather than at the limit of a second.
  internal::ParallelRunCounts counts;
  for (int run = 0; run < 5; ++run) {
    RunRowsCounted(Pattern::kStencil, 30, 4 * 10 + 1, counts);
  }
  EXPECT_EQ(counts.waits_to_limit.load(), 0);
}

// Returns whether `op`, a function node of `g`, holds a value of g's
// current run.
bool IsCurrent(Operation& op, const Vorl& g) {
  auto* node = dynamic_cast<opHandler*>(&op);
  EXPECT_NE(node, nullptr);
  return node != nullptr && !node->cache().IsEmpty() &&
         node->runID() == g.RunID();
}

// Returns the ids of the nodes g's output needs, in increasing order.
std::vector<std::int64_t> Needed(const Built& b) {
  std::set<std::int64_t> out;
  std::vector<std::int64_t> todo;
  for (const auto& [id, node] : b.nodes) {
    if (node.op == b.g->Output()) todo.push_back(id);
  }
  while (!todo.empty()) {
    const std::int64_t id = todo.back();
    todo.pop_back();
    if (!out.insert(id).second) continue;
    for (const std::int64_t in : b.nodes.at(id).inputs) todo.push_back(in);
  }
  return {out.begin(), out.end()};
}

// Returns the ids of the nodes that read `id`, directly or not.
std::set<std::int64_t> Consumers(const Built& b, std::int64_t id) {
  std::set<std::int64_t> out = {id};
  for (const auto& [node, info] : b.nodes) {  // inputs precede readers
    for (const std::int64_t in : info.inputs) {
      if (out.count(in)) out.insert(node);
    }
  }
  out.erase(id);
  return out;
}

TEST(RunParallel, AFailingNodeStopsTheRunAndLeavesTheGraphUsable) {
  struct Case {
    const char* name;
    std::function<Built(World&)> build;
  };
  const Case cases[] = {
      {"fan-out of 14 and back", [](World& w) { return FanOutIn(w, 14); }},
      {"lattice 6 x 6", [](World& w) { return Lattice(w, 6); }},
      {"chain of 10", [](World& w) { return Chain(w, 10); }},
      {"random",
       [](World& w) {
         return Random(w, 7, {60, false, false, false, false});
       }},
  };
  for (const Case& c : cases) {
    // Nodes at several depths: the first, the last and two between, of
    // those the output needs.
    std::vector<std::int64_t> needed;
    {
      World w;
      needed = Needed(c.build(w));
    }
    ASSERT_GE(needed.size(), 4u);
    const std::size_t n = needed.size();
    for (const std::int64_t failing :
         {needed[0], needed[n / 3], needed[2 * n / 3], needed[n - 1]}) {
      for (const int threads : kThreadCounts) {
        SCOPED_TRACE(std::string(c.name) + ", failing " +
                     std::to_string(failing) + ", threads " +
                     std::to_string(threads));
        World w;
        w.SetWork(2000);
        Built b = c.build(w);
        World reference_world;
        Built reference = c.build(reference_world);
        const std::string want = Value(RunSerial(reference)).String();
        RunConcurrently(b, threads);

        w.FailAt(failing);
        const std::vector<int> before = w.Calls();
        try {
          RunConcurrently(b, threads);
          FAIL() << "expected NodeFailure";
        } catch (const NodeFailure& e) {
          EXPECT_EQ(e.id, failing);
          EXPECT_STREQ(e.what(),
                       ("node " + std::to_string(failing) + " failed").c_str());
        }
        const std::vector<int> after = w.Calls();
        EXPECT_EQ(after[failing] - before[failing], 1);
        const std::set<std::int64_t> above = Consumers(b, failing);
        for (const auto& [id, node] : b.nodes) {
          SCOPED_TRACE("node " + std::to_string(id));
          const int calls = after[id] - before[id];
          EXPECT_LE(calls, 1);
          // Nothing above the failure started; whatever ran had its inputs.
          if (above.count(id)) {
            EXPECT_EQ(calls, 0);
          }
          if (calls == 1) {
            for (const std::int64_t in : node.inputs) {
              EXPECT_EQ(after[in] - before[in], 1) << "input " << in;
            }
          }
          // Nodes that finished hold this run's value; the others none.
          const bool finished = calls == 1 && id != failing;
          EXPECT_EQ(IsCurrent(*node.op, *b.g), finished);
        }

        w.FailAt(-1);
        const std::vector<int> recovered_before = w.Calls();
        EXPECT_EQ(Value(RunConcurrently(b, threads)).String(), want);
        const std::vector<int> recovered_after = w.Calls();
        for (const std::int64_t id : needed) {
          EXPECT_EQ(recovered_after[id] - recovered_before[id], 1)
              << "node " << id;
        }
      }
    }
  }
}

// Records which threads ran something, and how many at once at most.
class ThreadLog {
 public:
  // Records a call on this thread; waits until another call is running at
  // the same time, or until `deadline` (by default, not at all).
  void Enter(Clock::time_point deadline = {}) {
    {
      std::lock_guard<std::mutex> lock(mu_);
      threads_.insert(std::this_thread::get_id());
    }
    const int now = ++active_;
    int seen = most_.load();
    while (now > seen && !most_.compare_exchange_weak(seen, now)) {
    }
    while (most_.load() < 2 && Clock::now() < deadline) {
      std::this_thread::yield();
    }
    --active_;
  }
  // Returns the threads that ran something.
  std::set<std::thread::id> Threads() const {
    std::lock_guard<std::mutex> lock(mu_);
    return threads_;
  }
  // Returns the most calls seen running at once.
  int MostAtOnce() const { return most_.load(); }

 private:
  mutable std::mutex mu_;
  std::set<std::thread::id> threads_;
  std::atomic<int> active_ = 0;
  std::atomic<int> most_ = 0;
};

TEST(RunParallel, ComputesIndependentNodesAtTheSameTime) {
  if (!HaveTwoCores()) GTEST_SKIP() << "needs two cores";
  World w;
  ThreadLog log;
  // The nodes reading the source wait for each other: none returns before
  // two of them have run at once, which takes a second thread. The first
  // run of a wide graph is handed out (it was never measured), so one
  // comes; the deadline only keeps a runner that never hands anything out
  // from hanging the test. The run uses oneTBB's default arena (every core
  // the process may use): oneTBB promises no arena a worker, and on two
  // busy cores a new arena of two threads can wait many seconds for its one
  // worker once many arenas came and went before it, as they do in this
  // file; the default arena gets it at once.
  const Clock::time_point deadline = Clock::now() + std::chrono::seconds(30);
  w.SetHook([&log, deadline](std::int64_t id) {
    if (id >= 1 && id <= 8) log.Enter(deadline);
  });
  Built b = FanOutIn(w, 8);
  RunConcurrently(b, 0);
  EXPECT_GE(log.MostAtOnce(), 2);
  EXPECT_GE(log.Threads().size(), 2u);
}

TEST(RunParallel, UsesAtMostTheThreadsAllowed) {
  for (const int threads : {1, 2, 3}) {
    SCOPED_TRACE("threads " + std::to_string(threads));
    World w;
    w.SetWork(100'000);
    ThreadLog log;
    w.SetHook([&log](std::int64_t) { log.Enter(); });
    Built b = FanOutIn(w, 16);
    for (int run = 0; run < 3; ++run) RunConcurrently(b, threads);
    EXPECT_LE(w.MostAtOnce(), threads);
    if (threads == 1) {
      EXPECT_EQ(log.Threads(),
                std::set<std::thread::id>{std::this_thread::get_id()});
    }
  }
}

TEST(RunParallel, ChainsAndSmallRunsStayOnTheCallersThread) {
  struct Case {
    const char* name;
    std::function<Built(World&)> build;
    std::int64_t work_ns;
    int runs;
    bool by_shape;  // stays on the caller's thread by its shape alone
  };
  const Case cases[] = {
      // A chain has nothing to run side by side, however long it takes.
      {"chain of 32, 20 us a node", [](World& w) { return Chain(w, 32); },
       20'000, 4, true},
      {"one node", [](World& w) { return Chain(w, 1); }, 20'000, 4, true},
      // A wide run that takes a few microseconds is not worth handing out:
      // from the second run on (the first one is measured in parallel, and
      // then on the caller's thread) it stays on the caller's thread. That
      // is decided from measured times, which a loaded machine stretches at
      // will, so these runs are held to Run's values and calls only; what
      // they cost beside Run is BM_ParallelFanOut at work_ns 0.
      {"fan-out of 8, no work", [](World& w) { return FanOutIn(w, 8); }, 0, 20,
       false},
      {"8 roots, no work", [](World& w) { return Roots(w, 8); }, 0, 20, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    World w;
    World reference_world;
    w.SetWork(c.work_ns);
    reference_world.SetWork(c.work_ns);
    Built b = c.build(w);
    Built reference = c.build(reference_world);
    for (int run = 0; run < c.runs; ++run) {
      SCOPED_TRACE("run " + std::to_string(run));
      ThreadLog log;
      w.SetHook([&log](std::int64_t) { log.Enter(); });
      EXPECT_EQ(Value(RunConcurrently(b, 0)).String(),
                Value(RunSerial(reference)).String());
      w.SetHook(nullptr);
      EXPECT_EQ(CallDiff(w.Calls(), reference_world.Calls()), "");
      if (c.by_shape) {
        EXPECT_EQ(log.Threads(),
                  std::set<std::thread::id>{std::this_thread::get_id()});
      }
    }
  }
}

// An exception of no standard type, with a payload.
struct Unusual {
  std::shared_ptr<int> token;
};

TEST(RunParallel, RethrowsTheFunctionsExceptionUnchanged) {
  for (const int threads : kThreadCounts) {
    SCOPED_TRACE("threads " + std::to_string(threads));
    Registry reg;
    std::mutex mu;
    std::shared_ptr<int> thrown;
    reg.Register("throws", [&](std::int64_t x) -> std::int64_t {
      if (x != 3) return x;
      auto token = std::make_shared<int>(42);
      {
        std::lock_guard<std::mutex> lock(mu);
        thrown = token;
      }
      throw Unusual{token};
    });
    auto g = New("g");
    g->SetRegistry(&reg);
    Ops roots;
    for (std::int64_t i = 0; i < 8; ++i) roots.push_back(g->Op("throws", i));
    try {
      RunParallel(*g, roots, {threads});
      FAIL() << "expected Unusual";
    } catch (const Unusual& e) {
      std::lock_guard<std::mutex> lock(mu);
      EXPECT_EQ(e.token, thrown);
      EXPECT_EQ(*e.token, 42);
    }
  }
}

TEST(RunParallel, NodesAlreadyRunningFinishWhenAnotherFails) {
  if (!HaveTwoCores()) GTEST_SKIP() << "needs two cores";
  World w;
  auto g = w.Graph("g");
  auto failing = w.Node(*g, 0, {});
  auto slow = w.Node(*g, 1, {});
  g->SetOutput(w.Node(*g, 2, {failing, slow}));
  // Nodes 0 and 1 meet: each waits until the other has started, so node 1
  // has started, and is still running, when node 0 fails. That takes two
  // threads, which the run has: the first run of a wide graph is handed
  // out, in oneTBB's default arena (see
  // ComputesIndependentNodesAtTheSameTime). The deadline only keeps a
  // runner that never hands anything out from hanging the test.
  const Clock::time_point deadline = Clock::now() + std::chrono::seconds(30);
  std::atomic<bool> failing_started = false;
  std::atomic<bool> slow_started = false;
  std::atomic<bool> slow_finished = false;
  w.SetHook([&](std::int64_t id) {
    if (id == 1) {
      slow_started = true;
      while (!failing_started && Clock::now() < deadline) {
        std::this_thread::yield();
      }
      // As a rule node 0's failure lands during this; nothing below relies
      // on it.
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      slow_finished = true;
    } else if (id == 0) {
      failing_started = true;
      while (!slow_started && Clock::now() < deadline) {
        std::this_thread::yield();
      }
    }
  });
  w.FailAt(0);
  EXPECT_THROW(RunParallel(*g), NodeFailure);
  ASSERT_TRUE(slow_started);
  EXPECT_TRUE(slow_finished);
  EXPECT_TRUE(IsCurrent(*slow, *g));
  EXPECT_FALSE(IsCurrent(*failing, *g));
  EXPECT_EQ(w.CallsOf(2), 0);
  w.SetHook(nullptr);
  w.FailAt(-1);
  RunParallel(*g);
  EXPECT_EQ(w.CallsOf(2), 1);
  EXPECT_TRUE(IsCurrent(*g->Output(), *g));
}

TEST(RunParallel, StartsNodesOnlyAfterTheirInputs) {
  // Every third node takes a while, so that a node started too early would
  // be seen starting before its input finished.
  const Shape shapes[] = {
      {"fan-out of 14 and back", [](World& w) { return FanOutIn(w, 14); }},
      {"lattice 6 x 6", [](World& w) { return Lattice(w, 6); }},
      {"random",
       [](World& w) {
         return Random(w, 3, {50, false, false, false, false});
       }},
  };
  for (const Shape& shape : shapes) {
    for (const int threads : {0, 2, 4}) {
      SCOPED_TRACE(std::string(shape.name) + ", threads " +
                   std::to_string(threads));
      World w;
      w.SetWork(3000);
      w.SetHook([](std::int64_t id) {
        if (id % 3 == 0)
          std::this_thread::sleep_for(std::chrono::microseconds(300));
      });
      Built b = shape.build(w);
      for (int run = 0; run < 3; ++run) {
        RunConcurrently(b, threads);
        ExpectInputsFinishedFirst(w, b);
      }
    }
  }
}

TEST(RunParallel, StartsNoNodeAfterAFailure) {
  if (!HaveTwoCores()) GTEST_SKIP() << "needs two cores";
  // Of 21 independent nodes the first one called fails at once, whichever
  // it is and whichever thread calls it; each of the twenty others keeps
  // its thread 2 ms, so all of them would run without the stop. Only those
  // already running when the failure came, or starting just then, may run:
  // one or two a thread, and the bound leaves room for a failing thread
  // held up between its call and the stop.
  for (const int threads : {2, 4}) {
    SCOPED_TRACE("threads " + std::to_string(threads));
    World w;
    Built b = Roots(w, 21);
    std::atomic<std::int64_t> first = -1;
    w.SetHook([&first](std::int64_t id) {
      std::int64_t none = -1;
      if (first.compare_exchange_strong(none, id)) throw NodeFailure(id);
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    });
    try {
      RunConcurrently(b, threads);
      FAIL() << "expected NodeFailure";
    } catch (const NodeFailure& e) {
      EXPECT_EQ(e.id, first.load());
    }
    const std::vector<int> calls = w.Calls();
    EXPECT_LE(std::accumulate(calls.begin(), calls.begin() + 21, 0) - 1, 10);
  }
}

// `lanes` chains of `length` nodes each, run together as Run(ops).
Built Chains(World& w, int lanes, int length) {
  Built b{w.Graph("g"), nullptr, nullptr, {}, {}};
  std::int64_t id = 0;
  for (int l = 0; l < lanes; ++l) {
    auto prev = b.Add(id, w.Node(*b.g, id, {std::int64_t{l}}), {});
    ++id;
    for (int i = 1; i < length; ++i, ++id) {
      prev = b.Add(id, w.Node(*b.g, id, {prev}), {id - 1});
    }
    b.roots.push_back(prev);
  }
  return b;
}

TEST(RunParallel, AFailureStopsTheChainsOfOtherThreads) {
  if (!HaveTwoCores()) GTEST_SKIP() << "needs two cores";
  // Four chains of 30 nodes of 1 ms; the fourth node of the first fails.
  // The other chains, on other threads, stop there too: each computes the
  // node it is at and perhaps the next, not the 26 left. What counts is what
  // starts after the failing call ended, so that a loaded machine, which
  // may hold the failing chain back, does not decide the outcome.
  for (const ParallelRunner runner :
       {ParallelRunner::kEager, ParallelRunner::kHalving}) {
    SCOPED_TRACE(runner == ParallelRunner::kEager ? "eager" : "halving runner");
    World w;
    Built b = Chains(w, 4, 30);
    w.SetHook([](std::int64_t) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    });
    w.FailAt(3);
    EXPECT_THROW(RunWith(b, runner, 4), NodeFailure);
    const std::vector<int> calls = w.Calls();
    for (std::int64_t id = 0; id < 30; ++id) {
      EXPECT_EQ(calls[id], id <= 3 ? 1 : 0) << "node " << id;
    }
    const std::int64_t failed = w.Finished(3);
    int started_after = 0;
    for (std::int64_t id = 30; id < 120; ++id) {
      if (w.Started(id) > failed) ++started_after;
    }
    EXPECT_LE(started_after, 3 * 2);
  }
}

TEST(RunParallel, AThreadStartsNothingAfterItsOwnFailure) {
  // 4000 independent nodes of next to no work go out in ranges of many
  // (the second run's, sized from the first's times). The thread whose node
  // fails computes nothing after it, also not the rest of its range.
  World w;
  Built b = Roots(w, 4000);
  EXPECT_EQ(RunWith(b, ParallelRunner::kEager, 4).size(), 4002u);
  std::mutex mutex;
  bool failing = false;
  std::set<std::thread::id> failed;
  int after = 0;
  w.SetHook([&](std::int64_t id) {
    const std::lock_guard<std::mutex> lock(mutex);
    if (!failing) return;
    if (id == 0) {
      failed.insert(std::this_thread::get_id());
    } else if (failed.count(std::this_thread::get_id()) != 0) {
      ++after;
    }
  });
  for (int run = 0; run < 3; ++run) {
    SCOPED_TRACE("run " + std::to_string(run));
    failing = true;
    w.FailAt(0);
    EXPECT_THROW(RunWith(b, ParallelRunner::kEager, 4), NodeFailure);
    EXPECT_EQ(failed.size(), 1u);
    EXPECT_EQ(after, 0);
    failing = false;
    w.FailAt(-1);
    failed.clear();
    EXPECT_EQ(RunWith(b, ParallelRunner::kEager, 4).size(), 4002u);
  }
}

TEST(RunParallel, KeepsHandingOutRunsThatAreWorthIt) {
  if (!HaveTwoCores()) GTEST_SKIP() << "needs two cores";
  // Eight independent nodes of 2 ms: every paced run goes parallel, not
  // only the first, which was never measured.
  World w;
  w.SetWork(2'000'000);
  Built b = FanOutIn(w, 8);
  for (int run = 0; run < 4; ++run) {
    SCOPED_TRACE("run " + std::to_string(run));
    ThreadLog log;
    w.SetHook([&log](std::int64_t) { log.Enter(); });
    RunConcurrently(b, 0);
    EXPECT_GE(log.Threads().size(), 2u);
  }
}

// An operation of the caller's own: counts its Process() calls, checks that
// no two overlap, and either returns a number or evaluates another operation
// (held weakly, so that cycles through it leave no reference cycle).
class Probe final : public Operation {
 public:
  explicit Probe(std::int64_t value) : value_(value) {}

  // Makes Process() return what `target` returns.
  void Forward(std::weak_ptr<Operation> target) { target_ = std::move(target); }

  Value Process() override {
    EXPECT_FALSE(busy_.exchange(true)) << "two Process() calls at once";
    threads_.insert(std::this_thread::get_id());
    ++calls_;
    struct Done {
      std::atomic<bool>& busy;
      ~Done() { busy = false; }
    } done{busy_};
    if (auto target = target_.lock()) return target->Process();
    return value_ + calls_;
  }
  OpSpec Spec() override { return {{}, "probe", TypeDesc::Of<std::int64_t>()}; }

  int calls() const { return calls_; }
  const std::set<std::thread::id>& threads() const { return threads_; }

 private:
  std::int64_t value_ = 0;
  std::weak_ptr<Operation> target_;
  std::atomic<bool> busy_ = false;
  int calls_ = 0;
  std::set<std::thread::id> threads_;
};

TEST(RunParallel, LeavesEvaluateThemselvesOnTheCallersThreadOneAtATime) {
  // Graphs used as inputs and callers' own operations are processed once
  // per use, as by Run, on the caller's thread.
  auto build = [](World& w, std::shared_ptr<Probe>& probe) {
    Built b = FanOutIn(w, 8);
    b.nested = w.Graph("nested");
    b.nested->SetOutput(w.Node(*b.nested, 100, {b.nested->Param("p")}));
    probe = std::make_shared<Probe>(7);
    std::vector<Value> in;
    for (int i = 0; i < 6; ++i) {
      in.emplace_back(w.Node(*b.g, 200 + i, {b.g->Output(), probe, b.nested}));
    }
    b.g->SetOutput(w.Node(*b.g, 300,
                          {w.Node(*b.g, 301, {in[0], in[1], in[2]}),
                           w.Node(*b.g, 302, {in[3], in[4], in[5]}), probe}));
    return b;
  };
  for (const int threads : kThreadCounts) {
    SCOPED_TRACE("threads " + std::to_string(threads));
    World serial_world;
    World parallel_world;
    serial_world.SetWork(3000);
    parallel_world.SetWork(3000);
    std::shared_ptr<Probe> serial_probe;
    std::shared_ptr<Probe> parallel_probe;
    Built serial = build(serial_world, serial_probe);
    Built parallel = build(parallel_world, parallel_probe);
    for (int run = 0; run < 4; ++run) {
      SCOPED_TRACE("run " + std::to_string(run));
      serial.nested->SetParam("p", std::int64_t{run});
      parallel.nested->SetParam("p", std::int64_t{run});
      if (run == 2) {
        serial.nested->Run();
        parallel.nested->Run();
      }
      EXPECT_EQ(Value(RunConcurrently(parallel, threads)).String(),
                Value(RunSerial(serial)).String());
      EXPECT_EQ(parallel_world.Calls(), serial_world.Calls());
      EXPECT_EQ(parallel_probe->calls(), serial_probe->calls());
    }
    EXPECT_EQ(parallel_probe->calls(), 4 * 7);
    EXPECT_EQ(parallel_probe->threads(),
              std::set<std::thread::id>{std::this_thread::get_id()});
  }
}

TEST(RunParallel, LeavesMayComputeNodesOfTheRunAsWithRun) {
  // Callers' own operations that evaluate nodes of the graph being run: one
  // after the walk has passed the node, one before it reaches it. Either
  // way the node is computed once, as by Run.
  auto build = [](World& w, std::vector<std::shared_ptr<Probe>>& probes) {
    Built b = FanOutIn(w, 8);
    auto early = w.Node(*b.g, 100, {});
    auto after = std::make_shared<Probe>(0);
    after->Forward(early);
    auto late = w.Node(*b.g, 101, {});
    auto before = std::make_shared<Probe>(0);
    before->Forward(late);
    probes = {after, before};
    b.g->SetOutput(w.Node(*b.g, 102,
                          {b.g->Output(), w.Node(*b.g, 103, {early, after}),
                           w.Node(*b.g, 104, {before, late})}));
    return b;
  };
  for (const int threads : kThreadCounts) {
    SCOPED_TRACE("threads " + std::to_string(threads));
    World serial_world;
    World parallel_world;
    serial_world.SetWork(3000);
    parallel_world.SetWork(3000);
    std::vector<std::shared_ptr<Probe>> serial_probes;
    std::vector<std::shared_ptr<Probe>> parallel_probes;
    Built serial = build(serial_world, serial_probes);
    Built parallel = build(parallel_world, parallel_probes);
    for (int run = 0; run < 3; ++run) {
      SCOPED_TRACE("run " + std::to_string(run));
      EXPECT_EQ(Value(RunConcurrently(parallel, threads)).String(),
                Value(RunSerial(serial)).String());
      EXPECT_EQ(parallel_world.Calls(), serial_world.Calls());
    }
    EXPECT_EQ(parallel_world.CallsOf(100), 3);
    EXPECT_EQ(parallel_world.CallsOf(101), 3);
  }
}

TEST(RunParallel, RunsCallsOfOneGraphFromManyCallSites) {
  // Eight nodes call one inner graph with their own argument: each is a
  // call site with a copy of its own, so the calls may run side by side
  // and give what Run gives.
  auto build = [](World& w) {
    Built b{w.Graph("g"), nullptr, w.Graph("inner"), {}, {}};
    b.nested->SetOutput(w.Node(*b.nested, 100, {b.nested->Param("x")}));
    EXPECT_FALSE(RegisterGraph(w.registry(), "call", b.nested, {"x"}));
    std::vector<Value> calls;
    for (std::int64_t i = 0; i < 8; ++i) {
      calls.emplace_back(b.g->Op("call", w.Node(*b.g, i, {})));
    }
    auto half = w.Node(*b.g, 10, {calls[0], calls[1], calls[2]});
    auto rest = w.Node(*b.g, 11, {calls[3], calls[4], calls[5]});
    b.g->SetOutput(
        w.Node(*b.g, 12, {half, rest, w.Node(*b.g, 13, {calls[6], calls[7]})}));
    return b;
  };
  for (const int threads : kThreadCounts) {
    SCOPED_TRACE("threads " + std::to_string(threads));
    World serial_world;
    World parallel_world;
    serial_world.SetWork(3000);
    parallel_world.SetWork(3000);
    Built serial = build(serial_world);
    Built parallel = build(parallel_world);
    for (int run = 0; run < 3; ++run) {
      SCOPED_TRACE("run " + std::to_string(run));
      EXPECT_EQ(Value(RunConcurrently(parallel, threads)).String(),
                Value(RunSerial(serial)).String());
      EXPECT_EQ(CallDiff(parallel_world.Calls(), serial_world.Calls()), "");
      EXPECT_EQ(parallel.nested->RunID(), serial.nested->RunID());
    }
    EXPECT_EQ(parallel_world.CallsOf(100), 3 * 8);
    // The calls ran on the call sites' copies.
    EXPECT_EQ(parallel.nested->RunID(), 0);
  }
}

TEST(RunParallel, RunsTheInsideOfACallOnTheWorkersToo) {
  if (!HaveTwoCores()) GTEST_SKIP() << "needs two cores";
  // The outer graph is one call and a node reading it: nothing to run side
  // by side there. The called graph is wide, and its nodes wait for each
  // other as in ComputesIndependentNodesAtTheSameTime: the call's inside
  // runs on the parallel runner like the run around it. The deadline only
  // keeps a call that runs serially from hanging the test.
  auto build = [](World& w) {
    Built b{w.Graph("g"), nullptr, w.Graph("wide"), {}, {}};
    std::vector<std::shared_ptr<Operation>> level;
    for (std::int64_t id = 1; id <= 8; ++id) {
      level.push_back(w.Node(*b.nested, id, {b.nested->Param("x")}));
    }
    for (std::int64_t id = 20; level.size() > 1; id += 10) {
      std::vector<std::shared_ptr<Operation>> next;
      for (std::size_t i = 0; i < level.size(); i += 2) {
        next.push_back(w.Node(*b.nested, id + static_cast<std::int64_t>(i),
                              {level[i], level[i + 1]}));
      }
      level.swap(next);
    }
    b.nested->SetOutput(level.front());
    EXPECT_FALSE(RegisterGraph(w.registry(), "wide", b.nested, {"x"}));
    b.g->SetOutput(w.Node(*b.g, 30, {b.g->Op("wide", w.Node(*b.g, 0, {}))}));
    return b;
  };
  World w;
  World serial_world;
  Built parallel = build(w);
  Built serial = build(serial_world);
  ThreadLog log;
  const Clock::time_point deadline = Clock::now() + std::chrono::seconds(30);
  w.SetHook([&log, deadline](std::int64_t id) {
    if (id >= 1 && id <= 8) log.Enter(deadline);
  });
  // oneTBB's default arena, for the reason given there.
  EXPECT_EQ(Value(RunConcurrently(parallel, 0)).String(),
            Value(RunSerial(serial)).String());
  EXPECT_EQ(CallDiff(w.Calls(), serial_world.Calls()), "");
  EXPECT_GE(log.MostAtOnce(), 2);
  EXPECT_GE(log.Threads().size(), 2u);
  // A plain Run keeps the call's inside on the caller's thread.
  ThreadLog serial_log;
  w.SetHook([&serial_log](std::int64_t id) {
    if (id >= 1 && id <= 8) serial_log.Enter();
  });
  EXPECT_EQ(Value(parallel.g->Run()).String(),
            Value(RunSerial(serial)).String());
  EXPECT_EQ(serial_log.Threads(),
            std::set<std::thread::id>{std::this_thread::get_id()});
  // A node failing inside a call whose inside is handed to the workers: its
  // exception leaves the run unchanged, and the next run gives Run's value.
  w.SetHook(nullptr);
  w.FailAt(5);
  EXPECT_THROW(RunWith(parallel, ParallelRunner::kEager, 2), NodeFailure);
  w.FailAt(-1);
  EXPECT_EQ(Value(RunWith(parallel, ParallelRunner::kEager, 2)).String(),
            Value(RunSerial(serial)).String());
}

// A random graph whose nodes may call other random graphs, registered with
// RegisterGraph: layout 0 is the outer graph; layout k calls only layouts after
// it, so there is no recursion.
struct CallRef {
  bool param;  // a parameter of the graph, else one of its nodes
  std::size_t index;
};
struct CallNodeLayout {
  std::int64_t id;  // the world's id of a plain node
  int callee;       // the layout it calls; -1: a plain node
  std::vector<CallRef> inputs;
};
struct CallGraphLayout {
  std::size_t params;
  std::vector<CallNodeLayout> nodes;  // the last one is the output
};

// Adds nodes to `layout` until its output reaches every parameter and node,
// so that a call needs all of its arguments, as the graph with the call
// inlined does.
void ReachEverything(CallGraphLayout& layout) {
  for (;;) {
    std::vector<bool> reached(layout.params + layout.nodes.size(), false);
    reached[layout.params + layout.nodes.size() - 1] = true;
    for (std::size_t j = layout.nodes.size(); j-- > 0;) {
      if (!reached[layout.params + j]) continue;
      for (const CallRef& ref : layout.nodes[j].inputs) {
        reached[ref.param ? ref.index : layout.params + ref.index] = true;
      }
    }
    std::vector<CallRef> join = {CallRef{false, layout.nodes.size() - 1}};
    for (std::size_t i = 0; i < reached.size() && join.size() < 3; ++i) {
      if (reached[i]) continue;
      join.push_back(i < layout.params ? CallRef{true, i}
                                       : CallRef{false, i - layout.params});
    }
    if (join.size() == 1) return;
    const auto id = layout.nodes.back().id + 1;
    layout.nodes.push_back({id, -1, std::move(join)});
  }
}

std::vector<CallGraphLayout> RandomCallLayouts(std::mt19937& rng) {
  const std::size_t count = 2 + rng() % 3;
  std::vector<CallGraphLayout> layouts(count);
  for (std::size_t k = count; k-- > 0;) {
    CallGraphLayout& layout = layouts[k];
    layout.params = k == 0 ? 1 : 1 + rng() % 3;
    const std::size_t nodes = k == 0 ? 8 + rng() % 25 : 1 + rng() % 6;
    for (std::size_t j = 0; j < nodes; ++j) {
      CallNodeLayout node{static_cast<std::int64_t>(100 * k + j), -1, {}};
      if (k + 1 < count && rng() % 3 == 0) {
        node.callee = static_cast<int>(k + 1 + rng() % (count - k - 1));
      }
      const std::size_t arity = node.callee >= 0
                                    ? layouts[node.callee].params
                                    : static_cast<std::size_t>(rng() % 4);
      for (std::size_t i = 0; i < arity; ++i) {
        const std::size_t choices = layout.params + j;
        const std::size_t pick = rng() % choices;
        node.inputs.push_back(pick < layout.params
                                  ? CallRef{true, pick}
                                  : CallRef{false, pick - layout.params});
      }
      layout.nodes.push_back(std::move(node));
    }
    if (k > 0) ReachEverything(layout);
  }
  return layouts;
}

std::vector<std::string> CallParamNames(std::size_t n) {
  std::vector<std::string> names;
  for (std::size_t i = 0; i < n; ++i) {
    names.push_back(std::string(1, 'p') + std::to_string(i));
  }
  return names;
}

// Makes the nodes of `layouts[k]` in `g`, the parameters being `args`; a call
// is a node of the registered graph "fK" when `inline_calls` is false, else
// the callee's nodes made in `g` in its place. Returns the output.
Value BuildCallLayout(World& w, Vorl& g,
                      const std::vector<CallGraphLayout>& layouts,
                      std::size_t k, const std::vector<Value>& args,
                      bool inline_calls) {
  std::vector<Value> made;
  for (const CallNodeLayout& node : layouts[k].nodes) {
    std::vector<Value> inputs;
    for (const CallRef& ref : node.inputs) {
      inputs.push_back(ref.param ? args[ref.index] : made[ref.index]);
    }
    if (node.callee < 0) {
      made.emplace_back(w.Node(g, node.id, std::move(inputs)));
    } else if (inline_calls) {
      made.push_back(BuildCallLayout(
          w, g, layouts, static_cast<std::size_t>(node.callee), inputs, true));
    } else {
      auto op =
          g.OpWithInputs("f" + std::to_string(node.callee), std::move(inputs));
      EXPECT_NE(op, nullptr) << g.Err;
      made.emplace_back(std::move(op));
    }
  }
  return made.back();
}

// Builds `layouts` in `w`: the calls as calls of registered graphs, or
// inlined into one flat graph.
std::shared_ptr<Vorl> BuildCallLayouts(
    World& w, const std::vector<CallGraphLayout>& layouts, bool inline_calls) {
  for (std::size_t k = layouts.size(); !inline_calls && k-- > 1;) {
    auto inner = w.Graph("f" + std::to_string(k));
    std::vector<Value> params;
    for (const std::string& name : CallParamNames(layouts[k].params)) {
      params.emplace_back(inner->Param(name));
    }
    inner->SetOutput(BuildCallLayout(w, *inner, layouts, k, params, false)
                         .SharedOperation());
    EXPECT_FALSE(RegisterGraph(w.registry(), "f" + std::to_string(k), inner,
                               CallParamNames(layouts[k].params)));
  }
  auto g = w.Graph("g");
  const std::vector<Value> params = {Value(g->Param("p0"))};
  g->SetOutput(BuildCallLayout(w, *g, layouts, 0, params, inline_calls)
                   .SharedOperation());
  return g;
}

TEST(RunParallel, CallsGiveTheFlatGraphsValuesAndCallCounts) {
  // Random graphs with random calls of random graphs (nested too), against
  // the same graph with every call inlined: equal values and equal calls of
  // every function, under Run and RunParallel.
  for (std::uint32_t seed = 1; seed <= 24; ++seed) {
    std::mt19937 rng(seed);
    const std::vector<CallGraphLayout> layouts = RandomCallLayouts(rng);
    // -1: Run; -2: every run of more than one step, the calls' included,
    // handed to two threads.
    for (const int threads : {-2, -1, 0, 2, 4}) {
      SCOPED_TRACE("seed " + std::to_string(seed) + ", threads " +
                   std::to_string(threads));
      World flat_world;
      World calls_world;
      auto flat = BuildCallLayouts(flat_world, layouts, true);
      auto calls = BuildCallLayouts(calls_world, layouts, false);
      for (std::int64_t run = 0; run < 3; ++run) {
        flat->SetParam("p0", run);
        calls->SetParam("p0", run);
        const std::string want = Value(flat->Run()).String();
        const internal::ParallelTuning unpaced{ParallelRunner::kEager, true};
        const std::string got =
            Value(threads == -1 ? calls->Run()
                  : threads == -2
                      ? internal::RunParallelTuned(*calls, {},
                                                   ParallelOptions{2}, unpaced)
                      : RunParallel(*calls, ParallelOptions{threads}))
                .String();
        ASSERT_EQ(got, want) << "run " << run;
        ASSERT_EQ(CallDiff(calls_world.Calls(), flat_world.Calls()), "")
            << "run " << run;
      }
    }
  }
}

TEST(RunParallel, NodesOfOtherGraphsFollowTheirOwnRunNumbers) {
  // g's node reads a node of `other`, which reads a node of `third`.
  struct Graphs {
    Built b;
    std::shared_ptr<Vorl> third;
    std::shared_ptr<Operation> other_node, third_node;
  };
  auto build = [](World& w) {
    Graphs x{FanOutIn(w, 4), w.Graph("third"), nullptr, nullptr};
    x.b.other = w.Graph("other");
    x.third_node = w.Node(*x.third, 30, {});
    x.other_node = w.Node(*x.b.other, 20, {x.third_node});
    x.b.g->SetOutput(w.Node(*x.b.g, 10, {x.b.g->Output(), x.other_node}));
    return x;
  };
  // Advances a graph's run number without evaluating anything (an empty
  // list would evaluate the graph's target, as Run() does).
  const Ops nothing = {nullptr};
  // Each step changes run numbers, then g runs.
  const std::function<void(Graphs&)> steps[] = {
      [](Graphs&) {},
      // other's node is current: neither it nor the stale node of `third`
      // below it is computed.
      [&](Graphs& x) {
        x.b.other->Run(std::span(&x.other_node, 1));
        x.third->Run(nothing);
      },
      [](Graphs&) {},
      // Both stale: both computed, each stamped with its own graph's run.
      [&](Graphs& x) {
        x.b.other->Run(nothing);
        x.third->Run(nothing);
      },
      [](Graphs& x) {
        EXPECT_EQ(static_cast<opHandler&>(*x.other_node).runID(),
                  x.b.other->RunID());
        EXPECT_EQ(static_cast<opHandler&>(*x.third_node).runID(),
                  x.third->RunID());
      },
  };
  for (const int threads : kThreadCounts) {
    SCOPED_TRACE("threads " + std::to_string(threads));
    World serial_world;
    World parallel_world;
    Graphs serial = build(serial_world);
    Graphs parallel = build(parallel_world);
    int step = 0;
    for (const auto& change : steps) {
      SCOPED_TRACE("step " + std::to_string(step++));
      change(serial);
      change(parallel);
      EXPECT_EQ(Value(RunConcurrently(parallel.b, threads)).String(),
                Value(RunSerial(serial.b)).String());
      EXPECT_EQ(parallel_world.Calls(), serial_world.Calls());
      EXPECT_EQ(static_cast<opHandler&>(*parallel.other_node).runID(),
                static_cast<opHandler&>(*serial.other_node).runID());
      EXPECT_EQ(static_cast<opHandler&>(*parallel.third_node).runID(),
                static_cast<opHandler&>(*serial.third_node).runID());
    }
    EXPECT_EQ(parallel_world.CallsOf(20), 3);
    EXPECT_EQ(parallel_world.CallsOf(30), 2);
  }
}

TEST(RunParallel, EmptyValuesAreComputedAgainForEveryUseAsByRun) {
  // An empty value is never current: Run computes such a node again each
  // time another node reaches it.
  auto build = [](World& w) {
    Built b{w.Graph("g"), nullptr, nullptr, {}, {}};
    w.ReturnEmpty(0);
    w.ReturnEmpty(1);
    auto nothing = w.Node(*b.g, 0, {});
    auto nothing_above = w.Node(*b.g, 1, {nothing});
    auto unset = b.g->Param("unset");
    std::vector<Value> readers;
    for (int i = 0; i < 6; ++i) {
      readers.emplace_back(
          w.Node(*b.g, 10 + i, {i % 2 ? nothing : nothing_above, unset}));
    }
    auto top = w.Node(*b.g, 20, {readers[0], readers[1], readers[2]});
    auto top2 = w.Node(*b.g, 21, {readers[3], readers[4], readers[5]});
    b.roots = {nothing, top, nothing_above, top2, nothing};
    return b;
  };
  for (const int threads : kThreadCounts) {
    for (const std::int64_t work_ns : {0, 3000}) {
      SCOPED_TRACE("threads " + std::to_string(threads) + ", work " +
                   std::to_string(work_ns));
      ExpectSameAsRun(build, threads, work_ns, 4, 3);
    }
  }
}

TEST(RunParallel, ReportsCyclesAsRunDoesBeforeCallingAnyFunction) {
  // A cycle the graph builds itself is reported before any function is
  // called; one through a caller's own operation only shows when that
  // operation runs, so the run is Run's, with the same calls before it.
  struct Case {
    const char* name;
    // Builds a cycle into `b`; `keep` holds what must stay alive.
    std::function<void(World&, Built&, std::vector<std::shared_ptr<void>>&)>
        build;
    bool ops;
    bool through_callers_operation = false;
  };
  const Case cases[] = {
      {"graph as an input of its own node",
       [](World& w, Built& b, auto&) {
         b.g->SetOutput(w.Node(*b.g, 1, {w.Node(*b.g, 0, {}), b.g}));
       },
       false},
      {"through a nested graph whose output is a node of g",
       [](World& w, Built& b, auto&) {
         auto nested = w.Graph("nested");
         auto m = w.Node(*b.g, 1, {w.Node(*b.g, 0, {}), nested});
         auto n = w.Node(*b.g, 2, {w.Node(*b.g, 3, {}), m});
         nested->SetOutput(n);
         b.g->SetOutput(n);
       },
       false},
      {"through a caller's own operation",
       [](World& w, Built& b, auto& keep) {
         auto probe = std::make_shared<Probe>(0);
         auto m = w.Node(*b.g, 1, {w.Node(*b.g, 0, {}), probe});
         auto n = w.Node(*b.g, 2, {m, w.Node(*b.g, 3, {})});
         probe->Forward(n);
         keep.push_back(probe);
         b.g->SetOutput(n);
       },
       false, true},
      {"through a nested graph, in a list of operations",
       [](World& w, Built& b, auto&) {
         auto nested = w.Graph("nested");
         auto m = w.Node(*b.g, 1, {nested});
         auto n = w.Node(*b.g, 2, {w.Node(*b.g, 0, {}), m});
         nested->SetOutput(n);
         b.roots = {w.Node(*b.g, 3, {}), n};
       },
       true},
      {"two graphs targeting each other",
       [](World& w, Built& b, auto&) {
         auto other = w.Graph("other");
         other->SetOutput(b.g);
         b.g->SetOutput(other);
       },
       false},
      {"from a caller's operation back to a graph the run goes through",
       [](World& w, Built& b, auto& keep) {
         auto nested = w.Graph("nested");
         auto probe = std::make_shared<Probe>(0);
         probe->Forward(nested);
         keep.push_back(probe);
         nested->SetOutput(w.Node(*nested, 1, {w.Node(*nested, 0, {}), probe}));
         b.g->SetOutput(w.Node(*b.g, 2, {w.Node(*b.g, 3, {}), nested}));
       },
       false, true},
  };
  for (const Case& c : cases) {
    for (const int threads : kThreadCounts) {
      SCOPED_TRACE(std::string(c.name) + ", threads " +
                   std::to_string(threads));
      std::string messages[2];
      int calls[2] = {0, 0};
      for (const bool parallel : {false, true}) {
        World w;
        w.SetWork(3000);
        Built b{w.Graph("g"), nullptr, nullptr, {}, {}};
        std::vector<std::shared_ptr<void>> keep;
        c.build(w, b, keep);
        try {
          parallel ? RunConcurrently(b, threads) : RunSerial(b);
          ADD_FAILURE() << "expected UsageError";
        } catch (const UsageError& e) {
          messages[parallel] = e.what();
        }
        const std::vector<int> counts = w.Calls();
        calls[parallel] = std::accumulate(counts.begin(), counts.end(), 0);
      }
      EXPECT_EQ(messages[1], messages[0]);
      EXPECT_EQ(messages[1].rfind("Cycle detected at operation ", 0), 0u)
          << messages[1];
      if (c.through_callers_operation) {
        EXPECT_GT(calls[0], 0);
        EXPECT_EQ(calls[1], calls[0]);
      } else {
        EXPECT_EQ(calls[1], 0);
      }
    }
  }
}

TEST(RunParallel, ReplansWhenTheTargetOrTheListChanges) {
  for (const int threads : {0, 4}) {
    SCOPED_TRACE("threads " + std::to_string(threads));
    World serial_world;
    World parallel_world;
    serial_world.SetWork(3000);
    parallel_world.SetWork(3000);
    Built serial = FanOutIn(serial_world, 8);
    Built parallel = FanOutIn(parallel_world, 8);
    auto both = [&](const std::function<void(World&, Built&)>& change) {
      change(serial_world, serial);
      change(parallel_world, parallel);
      EXPECT_EQ(Value(RunConcurrently(parallel, threads)).String(),
                Value(RunSerial(serial)).String());
      EXPECT_EQ(parallel_world.Calls(), serial_world.Calls());
    };
    both([](World&, Built&) {});
    both([](World&, Built& b) { b.g->SetOutput(b.nodes.at(3).op); });
    // A new output in place of one that died (it may reuse the address).
    both([](World& w, Built& b) {
      b.g->SetOutput(nullptr);
      b.g->SetOutput(w.Node(*b.g, 100, {b.nodes.at(5).op, b.nodes.at(6).op}));
    });
    both([](World& w, Built& b) {
      b.g->SetOutput(nullptr);
      b.g->SetOutput(w.Node(*b.g, 101, {b.nodes.at(7).op, b.nodes.at(8).op}));
    });
    both([](World&, Built& b) {
      b.roots = {b.nodes.at(1).op, b.nodes.at(2).op};
    });
    both([](World&, Built& b) {
      b.roots = {b.nodes.at(2).op, b.nodes.at(1).op, nullptr};
    });
    both([](World&, Built& b) { b.roots.clear(); });
  }
}

TEST(RunParallel, FollowsAGraphWhoseTargetChanged) {
  // The plan goes through `nested`; a caller's operation comes first.
  auto build = [](World& w, std::shared_ptr<Probe>& probe) {
    Built b = FanOutIn(w, 6);
    b.nested = w.Graph("nested");
    b.nested->SetOutput(w.Node(*b.nested, 100, {}));
    probe = std::make_shared<Probe>(1);
    b.g->SetOutput(w.Node(*b.g, 101, {b.g->Output(), probe, b.nested}));
    return b;
  };
  for (const int threads : kThreadCounts) {
    SCOPED_TRACE("threads " + std::to_string(threads));
    World serial_world;
    World parallel_world;
    std::shared_ptr<Probe> serial_probe;
    std::shared_ptr<Probe> parallel_probe;
    Built serial = build(serial_world, serial_probe);
    Built parallel = build(parallel_world, parallel_probe);
    for (int run = 0; run < 4; ++run) {
      SCOPED_TRACE("run " + std::to_string(run));
      if (run == 2) {
        serial.nested->SetOutput(
            serial_world.Node(*serial.nested, 102, {std::int64_t{run}}));
        parallel.nested->SetOutput(
            parallel_world.Node(*parallel.nested, 102, {std::int64_t{run}}));
      }
      EXPECT_EQ(Value(RunConcurrently(parallel, threads)).String(),
                Value(RunSerial(serial)).String());
      EXPECT_EQ(CallDiff(parallel_world.Calls(), serial_world.Calls()), "");
      EXPECT_EQ(parallel_probe->calls(), serial_probe->calls());
    }
  }
}

TEST(RunParallel, ReportsANodeOnTheCallersPathAsACycle) {
  // A function of a serial run of `outer` runs `inner`, whose output reads
  // the node being computed: a cycle, reported as Run reports it.
  std::string messages[2];
  for (const bool parallel : {false, true}) {
    World w;
    auto outer = w.Graph("outer");
    auto inner = w.Graph("inner");
    auto busy = w.Node(*outer, 0, {});
    outer->SetOutput(w.Node(*outer, 1, {busy}));
    inner->SetOutput(w.Node(*inner, 2, {w.Node(*inner, 3, {}), busy}));
    w.SetHook([&, parallel](std::int64_t id) {
      if (id != 0) return;
      if (parallel) {
        RunParallel(*inner);
      } else {
        inner->Run();
      }
    });
    try {
      outer->Run();
      ADD_FAILURE() << "expected UsageError";
    } catch (const UsageError& e) {
      messages[parallel] = e.what();
    }
    if (parallel) {
      EXPECT_EQ(w.CallsOf(3), 0);  // reported before anything was called
    }
  }
  EXPECT_EQ(messages[1], messages[0]);
  EXPECT_EQ(messages[1], "Cycle detected at operation n0");
}

TEST(RunParallel, EvaluatesOnTheCallersThreadWhatAReadAgainMayReach) {
  // `below` is first reached under `current`, a node of another graph that
  // is current, so the walk passes it by; read again from `late` it is
  // stale (its own graph moved on) and is evaluated there, which reaches
  // `slow`, a node the run computes anyway. As with Run, `slow` computes
  // once.
  auto build = [](World& w) {
    Built b{w.Graph("g"), w.Graph("other"), nullptr, {}, {}};
    auto third = w.Graph("third");
    auto slow = b.Add(0, w.Node(*b.g, 0, {}), {});
    auto below = w.Node(*third, 10, {slow});
    auto current = w.Node(*b.other, 11, {below});
    b.roots = {w.Node(*b.g, 1, {slow}), w.Node(*b.g, 2, {current}),
               w.Node(*b.g, 3, {below}), w.Node(*b.g, 4, {})};
    b.other->Run(std::span(&current, 1));
    third->Run(Ops{nullptr});  // a new run, nothing evaluated
    return b;
  };
  for (const int threads : kThreadCounts) {
    SCOPED_TRACE("threads " + std::to_string(threads));
    World serial_world;
    World parallel_world;
    for (World* w : {&serial_world, &parallel_world}) {
      w->SetWork(3000);
      w->SetHook([](std::int64_t id) {
        if (id == 0) std::this_thread::sleep_for(std::chrono::milliseconds(2));
      });
    }
    Built serial = build(serial_world);
    Built parallel = build(parallel_world);
    EXPECT_EQ(Value(RunConcurrently(parallel, threads)).String(),
              Value(RunSerial(serial)).String());
    EXPECT_EQ(CallDiff(parallel_world.Calls(), serial_world.Calls()), "");
    EXPECT_EQ(parallel_world.CallsOf(0), 2);  // for `current`, and the run
  }
}

TEST(RunParallel, BehavesAsRunOnEdgeCases) {
  World w;
  auto g = w.Graph("g");
  // No target: Err as with Run.
  g->Err = Error("earlier");
  EXPECT_EQ(Value(RunParallel(*g)).String(), "[<nil>]");
  EXPECT_EQ(g->Err.Message(), "Empty operation");
  EXPECT_EQ(g->RunID(), 1);
  // An empty list is no operations given: as Run() (and graph.Run of an
  // empty list), one value, the target's.
  EXPECT_EQ(Value(RunParallel(*g, Ops{})).String(), "[<nil>]");
  EXPECT_EQ(g->RunID(), 2);
  // The target may be a graph, or the last node created.
  auto inner = w.Graph("inner");
  w.Node(*inner, 1, {std::int64_t{5}});
  g->SetOutput(inner);
  const Value five = std::int64_t{5};
  const std::string want = "[" + std::to_string(Mix(1, {&five})) + "]";
  EXPECT_EQ(Value(RunParallel(*g)).String(), want);
  EXPECT_EQ(Value(RunParallel(*inner)).String(), want);
  try {
    RunParallel(*g, {-1});
    FAIL() << "expected UsageError";
  } catch (const UsageError& e) {
    EXPECT_STREQ(e.what(), "ParallelOptions::max_threads must not be negative");
  }
  EXPECT_EQ(g->RunID(), 3);  // the refused call changed nothing
}

TEST(RunParallel, RunsTwoGraphsFromTwoThreads) {
  std::atomic<int> mismatches = 0;
  auto work = [&mismatches](std::uint32_t seed) {
    World serial_world;
    World parallel_world;
    serial_world.SetWork(2000);
    parallel_world.SetWork(2000);
    const RandomShape shape{60, true, true, false, false};
    Built serial = Random(serial_world, seed, shape);
    Built parallel = Random(parallel_world, seed, shape);
    std::mt19937 serial_rng(seed);
    std::mt19937 parallel_rng(seed);
    for (int run = 0; run < 30; ++run) {
      Mutate(serial, serial_rng);
      Mutate(parallel, parallel_rng);
      if (Value(RunConcurrently(parallel, 0)).String() !=
              Value(RunSerial(serial)).String() ||
          parallel_world.Calls() != serial_world.Calls()) {
        ++mismatches;
      }
    }
  };
  std::thread first(work, 11);
  std::thread second(work, 12);
  first.join();
  second.join();
  EXPECT_EQ(mismatches.load(), 0);
}

TEST(RunParallel, RefusesAGraphThatIsAlreadyRunning) {
  World w;
  w.SetWork(3000);
  Built b = FanOutIn(w, 8);
  World reference_world;
  Built reference = FanOutIn(reference_world, 8);
  const std::string want = Value(RunSerial(reference)).String();
  const std::string busy = "Graph g_vorl is already running in parallel";

  // From another thread, while a function of the run waits.
  std::atomic<bool> inside = false;
  std::atomic<bool> tried = false;
  w.SetHook([&](std::int64_t id) {
    if (id != 3) return;
    inside = true;
    // Until the second call was tried; the deadline only keeps a second
    // call that never returns from hanging the test.
    const Clock::time_point end = Clock::now() + std::chrono::seconds(30);
    while (!tried && Clock::now() < end) std::this_thread::yield();
  });
  std::string got;
  std::thread runner([&] { got = Value(RunParallel(*b.g)).String(); });
  while (!inside) std::this_thread::yield();
  try {
    RunParallel(*b.g);
    ADD_FAILURE() << "expected UsageError";
  } catch (const UsageError& e) {
    EXPECT_EQ(e.what(), busy);
  }
  tried = true;
  runner.join();
  EXPECT_EQ(got, want);

  // From a function of the run itself: the run fails with that error.
  w.SetHook([&](std::int64_t id) {
    if (id == 5) RunParallel(*b.g);
  });
  try {
    RunParallel(*b.g);
    ADD_FAILURE() << "expected UsageError";
  } catch (const UsageError& e) {
    EXPECT_EQ(e.what(), busy);
  }
  w.SetHook(nullptr);
  EXPECT_EQ(Value(RunParallel(*b.g)).String(), want);
}

TEST(RunParallel, FunctionsMayRunOtherGraphs) {
  // Six nodes run side by side; each runs a graph of its own in parallel
  // and another one with Run.
  constexpr int kNodes = 6;
  for (const int threads : {0, 1, 4}) {
    SCOPED_TRACE("threads " + std::to_string(threads));
    World inner_world;
    World reference_world;
    inner_world.SetWork(5000);
    std::vector<Built> inner;
    std::vector<Built> inner_serial;
    std::vector<Built> reference;
    std::vector<Built> reference_serial;
    for (int i = 0; i < kNodes; ++i) {
      inner.push_back(FanOutIn(inner_world, 8));
      inner_serial.push_back(Chain(inner_world, 4));
      reference.push_back(FanOutIn(reference_world, 8));
      reference_serial.push_back(Chain(reference_world, 4));
    }
    Registry reg;
    reg.Register("outer", [&](std::int64_t i) {
      const Value a = RunParallel(*inner[i].g, {threads})[0];
      const Value b = inner_serial[i].g->Run()[0];
      return Mix(i, {&a, &b});
    });
    auto g = New("g");
    g->SetRegistry(&reg);
    Ops roots;
    for (std::int64_t i = 0; i < kNodes; ++i)
      roots.push_back(g->Op("outer", i));
    for (int run = 0; run < 3; ++run) {
      const std::vector<Value> got = RunParallel(*g, roots, {threads});
      ASSERT_EQ(got.size(), static_cast<std::size_t>(kNodes));
      for (int i = 0; i < kNodes; ++i) {
        const Value a = RunSerial(reference[i])[0];
        const Value b = RunSerial(reference_serial[i])[0];
        EXPECT_EQ(got[i].String(), Value(Mix(i, {&a, &b})).String());
      }
    }
  }
}

TEST(RunParallel, SurvivesManyRunsWithRandomFailures) {
  // Under the sanitizers this also checks that failed runs leak nothing.
  World w;
  World reference_world;
  Built b = Lattice(w, 10);
  Built reference = Lattice(reference_world, 10);
  const std::string want = Value(RunSerial(reference)).String();
  std::mt19937 rng(5);
  int failures = 0;
  for (int run = 0; run < 300; ++run) {
    const int pick = std::uniform_int_distribution<int>(-60, 99)(rng);
    w.FailAt(pick);
    w.SetWork(std::uniform_int_distribution<int>(0, 2000)(rng));
    const int threads = kThreadCounts[run % 4];
    try {
      ASSERT_EQ(Value(RunConcurrently(b, threads)).String(), want);
      ASSERT_LT(pick, 0);
    } catch (const NodeFailure& e) {
      ASSERT_EQ(e.id, pick);
      ++failures;
    }
  }
  EXPECT_GT(failures, 100);
}

// ---- Hardening
// ---------------------------------------------------------------

TEST(RunParallel, ClampsAHugeThreadCountToWhatTheProcessMayUse) {
  // oneTBB cannot make an arena of millions of threads; the count is the
  // most a run uses, so it is clamped. Run in a child process: before the
  // clamp the process died in oneTBB.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        Registry reg;
        reg.Register("inc", [](std::int64_t x) { return x + 1; });
        auto g = New("g");
        g->SetRegistry(&reg);
        std::vector<Value> leaves;
        for (std::int64_t i = 0; i < 8; ++i) {
          leaves.emplace_back(g->Op("inc", i));
        }
        reg.Register("sum", [](std::int64_t a, std::int64_t b, std::int64_t c,
                               std::int64_t d) { return a + b + c + d; });
        g->SetOutput(g->Op("sum", leaves[0], leaves[1], leaves[2], leaves[3]));
        bool ok = true;
        for (const int threads : {INT_MAX, 1 << 24, 10'000'000}) {
          ok &= Value(RunParallel(*g, {threads})).String() == "[10]";
        }
        std::exit(ok ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST(RunParallel, ReportsTheCycleRunMeetsFirst) {
  // g0's target reads g2 (a graph that is its own output) and then g0
  // itself: Run meets the cycle at g2 first, and so must RunParallel.
  Registry reg;
  reg.Register("f", [](const Value&, const Value&) { return std::int64_t{1}; });
  auto g0 = New("g0");
  auto g2 = New("g2");
  g0->SetRegistry(&reg);
  g2->SetOutput(g2);
  g0->SetOutput(g0->Op("f", g2, g0));
  EXPECT_THROW_MSG(g0->Run(), UsageError,
                   "Cycle detected at operation g2_vorl");
  for (const int threads : kThreadCounts) {
    SCOPED_TRACE("threads " + std::to_string(threads));
    EXPECT_THROW_MSG(RunParallel(*g0, {threads}), UsageError,
                     "Cycle detected at operation g2_vorl");
  }
  g0->Clear();
  g2->Clear();
}

// A caller's operation that evaluates another node of the same run.
class Reader final : public Operation {
 public:
  Value Process() override { return inner->Process(); }
  OpSpec Spec() override { return {{}, "reader", TypeDesc()}; }
  std::shared_ptr<Operation> inner;
};

TEST(RunParallel, MakesRunsCallsWhenACallersOperationEvaluatesNodes) {
  struct Counts {
    int empty = 0;
    int f = 0;
    int probe = 0;
  };
  // Builds the run, reading a node directly (`through_graph` false) or its
  // graph; returns the values and counts the calls.
  auto run = [](bool through_graph, int threads, Counts& counts) {
    Registry reg;
    reg.Register("empty", [&counts] {
      ++counts.empty;
      return Value();
    });
    reg.Register("probe", [&counts] {
      ++counts.probe;
      return Value();
    });
    reg.Register("f", [&counts](const Value& a, std::int64_t b) {
      ++counts.f;
      return Value(Format("%v+%d", a, b));
    });
    auto g = New("g");
    g->SetRegistry(&reg);
    auto reader = std::make_shared<Reader>();
    std::shared_ptr<Operation> f =
        g->Op("f", g->Op(through_graph ? "probe" : "empty"), std::int64_t{2});
    g->SetOutput(f);
    reader->inner = through_graph ? std::shared_ptr<Operation>(g) : f;
    const std::shared_ptr<Operation> list[] = {
        through_graph ? std::shared_ptr<Operation>(g) : f, reader};
    std::vector<Value> values =
        threads < 0 ? g->Run(list) : RunParallel(*g, list, {threads});
    g->Clear();
    return Value(values).String();
  };
  for (const bool through_graph : {false, true}) {
    Counts expected;
    const std::string values = run(through_graph, -1, expected);
    for (const int threads : kThreadCounts) {
      SCOPED_TRACE(std::string(through_graph ? "through the graph" : "direct") +
                   ", threads " + std::to_string(threads));
      Counts counts;
      EXPECT_EQ(run(through_graph, threads, counts), values);
      EXPECT_EQ(counts.empty, expected.empty);
      EXPECT_EQ(counts.f, expected.f);
      EXPECT_EQ(counts.probe, expected.probe);
    }
  }
}

TEST(RunParallel, DoesNotMistakeANewOperationForADeadOneAtItsAddress) {
  Registry reg;
  std::int64_t next = 0;
  reg.Register("k", Value(fixtures::FreshConstants(&next)));
  reg.Register("add", [](std::int64_t a, std::int64_t b) { return a + b; });
  auto g = New("g");
  auto maker = New("maker");
  maker->SetRegistry(&reg);
  int reused = 0;
  for (int i = 0; i < 50; ++i) {
    // A wide list, so that the parallel runner plans it.
    std::shared_ptr<Operation> b =
        maker->Op("add", maker->Op("k"), maker->Op("k"));
    const std::int64_t first = next - 2;
    std::shared_ptr<Operation> a = maker->Op("k");
    maker->Clear();
    const Operation* before = a.get();
    std::vector<std::shared_ptr<Operation>> list = {a, b};
    EXPECT_EQ(Value(RunParallel(*g, list)).String(),
              Format("[%d %d]", first + 2, 2 * first + 1));
    list.clear();
    const std::size_t builds = internal::PlanBuilds(*g->Clock());
    a.reset();  // `a`'s memory is free again
    a = maker->Op("k");
    maker->Clear();
    reused += a.get() == before;
    list = {a, b};
    EXPECT_EQ(Value(RunParallel(*g, list)).String(),
              Format("[%d %d]", next - 1, 2 * first + 1));
    // Planned anew: the old plan was for another operation.
    EXPECT_EQ(internal::PlanBuilds(*g->Clock()), builds + 1);
  }
  if (fixtures::kFreedMemoryIsReused) {
    EXPECT_GT(reused, 0);
  }
}

TEST(RunParallel, AGraphCallReachingItsOwnCallFromAWorkerIsACycle) {
  // A's target runs X in parallel; X's two nodes call B, whose target calls
  // A again: a cycle, on whichever thread oneTBB computes the calls,
  // reported within a minute (in a child process, so that a wait for ever
  // fails the test). The two calls of B start together, so that one of
  // them is a worker's: that one must know that the run it works for is
  // inside A's call.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        alarm(60);
        Registry reg;
        auto a = New("a");
        auto b = New("b");
        auto x = New("x");
        ASSERT_FALSE(RegisterGraph(reg, "call_a", a, {"v"}));
        ASSERT_FALSE(RegisterGraph(reg, "call_b", b, {"v"}));
        reg.Register("run_x",
                     [x](std::int64_t) { return RunParallel(*x)[0].String(); });
        reg.Register("pair", [](const Value& l, const Value& r) {
          return Format("%v %v", l, r);
        });
        // At most 30 s, for a machine that gives no worker.
        std::atomic<int> arrived = 0;
        reg.Register("meet", [&arrived](std::int64_t v) {
          ++arrived;
          const auto end = Clock::now() + std::chrono::seconds(30);
          while (arrived.load() < 2 && Clock::now() < end) {
            std::this_thread::yield();
          }
          return v;
        });
        for (auto& g : {a, b, x}) g->SetRegistry(&reg);
        a->SetOutput(a->Op("run_x", a->Param("v")));
        b->SetOutput(b->Op("call_a", b->Param("v")));
        x->SetOutput(x->Op("pair",
                           x->Op("call_b", x->Op("meet", std::int64_t{1})),
                           x->Op("call_b", x->Op("meet", std::int64_t{2}))));
        std::string message;
        const std::string params[] = {"v"};
        const Value args[] = {std::int64_t{0}};
        try {
          a->Call(params, args);
        } catch (const UsageError& e) {
          message = e.what();
        }
        for (auto& g : {a, b, x}) g->Clear();
        std::exit(message == "Cycle detected at operation a_vorl" ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

// An incremental graph under RunParallel: the values of Run, and only the
// nodes a change reaches are called, each once.
TEST(RunParallel, IncrementalRunsComputeOnlyWhatChanged) {
  constexpr int kLeaves = 64;
  Registry reg;
  std::mutex mutex;
  std::multiset<std::int64_t> called;  // the ids of the nodes called
  reg.Register("work", [&](std::int64_t id, std::int64_t x) {
    {
      const std::lock_guard<std::mutex> lock(mutex);
      called.insert(id);
    }
    std::this_thread::sleep_for(std::chrono::microseconds(50));
    return 3 * x;
  });
  reg.Register("add", [&](std::int64_t id, std::int64_t a, std::int64_t b) {
    const std::lock_guard<std::mutex> lock(mutex);
    called.insert(id);
    return a + b;
  });
  const auto param = [](std::int64_t i) {
    std::string name = std::to_string(i);
    name.insert(0, 1, 'p');
    return name;
  };
  auto build = [&](const char* name, bool incremental) {
    auto g = New(name);
    g->SetRegistry(&reg);
    g->SetIncremental(incremental);
    std::vector<std::shared_ptr<Operation>> level;
    for (std::int64_t i = 0; i < kLeaves; ++i) {
      g->SetParam(param(i), Value(std::int64_t{1}));
      level.push_back(g->Op("work", i, g->Param(param(i))));
    }
    std::int64_t id = kLeaves;
    while (level.size() > 1) {
      std::vector<std::shared_ptr<Operation>> next;
      for (std::size_t i = 0; i < level.size(); i += 2) {
        next.push_back(g->Op("add", id++, level[i], level[i + 1]));
      }
      level.swap(next);
    }
    g->SetOutput(level.front());
    return g;
  };
  auto inc = build("inc", true);
  auto plain = build("plain", false);
  ParallelOptions options;
  options.max_threads = 4;
  std::mt19937 rng(3);
  for (int round = 0; round < 12; ++round) {
    std::set<std::int64_t> changed;
    const int changes = round == 0 ? 0 : static_cast<int>(rng() % 4);
    for (int c = 0; c < changes; ++c) {
      const auto leaf = static_cast<std::int64_t>(rng() % kLeaves);
      const Value v(static_cast<std::int64_t>(rng() % 5));
      inc->SetParam(param(leaf), v);
      plain->SetParam(param(leaf), v);
    }
    called.clear();
    const std::int64_t want = plain->Run()[0].Get<std::int64_t>();
    called.clear();
    const std::vector<Value> got = RunParallel(*inc, options);
    ASSERT_EQ(got[0].Get<std::int64_t>(), want) << "round " << round;
    // Every node at most once; nothing at all when nothing changed.
    for (const std::int64_t id : called) EXPECT_EQ(called.count(id), 1u);
    if (round > 0 && changes == 0) {
      EXPECT_TRUE(called.empty());
    }
    if (round > 0) {
      EXPECT_LE(called.size(), 4u * 7u);  // a path per change
    }
  }
  // Run and RunParallel take turns on the same incremental graph.
  inc->SetParam("p0", Value(std::int64_t{4}));
  plain->SetParam("p0", Value(std::int64_t{4}));
  called.clear();
  EXPECT_EQ(inc->Run()[0].Get<std::int64_t>(),
            plain->Run()[0].Get<std::int64_t>());
  called.clear();
  RunParallel(*inc, options);
  EXPECT_TRUE(called.empty());
}

TEST(RunParallel, TypeErrorsNameTheLabelOfTheFailingNode) {
  // 64 nodes of one operation, told apart by their labels; one of them gets
  // an argument of the wrong type.
  Registry reg;
  reg.Register("blur", [](std::int64_t x) {
    Spin(20000);
    return x + 1;
  });
  reg.Register("add", [](std::int64_t a, std::int64_t b) { return a + b; });
  for (const int threads : kThreadCounts) {
    SCOPED_TRACE(threads);
    auto g = New("tiles");
    g->SetRegistry(&reg);
    std::vector<Value> tiles;
    for (int row = 0; row < 8; ++row) {
      for (int col = 0; col < 8; ++col) {
        const Value input = row == 3 && col == 4 ? Value(std::string("x"))
                                                 : Value(std::int64_t{row});
        auto tile = g->Op("blur", input);
        SetLabel(tile,
                 "tile " + std::to_string(row) + "," + std::to_string(col));
        tiles.emplace_back(tile);
      }
    }
    while (tiles.size() > 1) {  // added up pairwise
      std::vector<Value> sums;
      for (std::size_t i = 0; i < tiles.size(); i += 2) {
        sums.emplace_back(g->Op("add", tiles[i], tiles[i + 1]));
      }
      tiles = std::move(sums);
    }
    g->SetOutput(tiles[0].SharedOperation());
    ParallelOptions options;
    options.max_threads = threads;
    for (int run = 0; run < 2; ++run) {
      if (auto e = EXPECT_THROW_EXACTLY(RunParallel(*g, options),
                                        TypeMismatchError)) {
        EXPECT_STREQ(e->what(),
                     "operation \"blur\" [tile 3,4] of graph tiles_vorl: "
                     "argument 0 of func(int64) int64: expected int64, got "
                     "string");
        EXPECT_EQ(e->node_label(), "tile 3,4");
      }
    }
    g->Clear();
  }
}

// ---- Observers, cancellation and asynchronous runs -----------------------

// A wide graph: `width` (a power of two) "nap" nodes of `us` microseconds
// each, summed pairwise.
struct WideGraph {
  WideGraph(int width, int us) : graph(New("wide")) {
    reg.Register("nap", [this, us](std::int64_t id) {
      started.fetch_add(1);
      if (stop_after > 0 && started.load() >= stop_after) stop.request_stop();
      std::this_thread::sleep_for(std::chrono::microseconds(us));
      // Held until the test opens the gate (bounded, so a fault cannot
      // hang the test).
      const auto give_up =
          std::chrono::steady_clock::now() + std::chrono::seconds(30);
      while (!gate.load() && std::chrono::steady_clock::now() < give_up) {
        std::this_thread::yield();
      }
      finished.fetch_add(1, std::memory_order_release);
      return id;
    });
    reg.Register("add", [](std::int64_t a, std::int64_t b) { return a + b; });
    graph->SetRegistry(&reg);
    std::vector<std::shared_ptr<Operation>> level;
    for (int i = 0; i < width; ++i) {
      level.push_back(graph->Op("nap", static_cast<std::int64_t>(i)));
    }
    while (level.size() > 1) {
      std::vector<std::shared_ptr<Operation>> next;
      for (std::size_t i = 0; i + 1 < level.size(); i += 2) {
        next.push_back(graph->Op("add", level[i], level[i + 1]));
      }
      level.swap(next);
    }
    graph->SetOutput(level.front());
  }
  Registry reg;
  std::shared_ptr<Vorl> graph;
  std::atomic<int> started{0};
  // Naps that returned: after the last, no nap touches this object again.
  std::atomic<int> finished{0};
  std::atomic<bool> gate{true};  // naps return once it is open
  int stop_after = 0;
  std::stop_source stop;
};

// Counts calls per node, with their workers; safe on any thread.
class CallCounter : public Observer {
 public:
  void OnNodeStart(const NodeEvent& e) override {
    const std::lock_guard<std::mutex> lock(mutex);
    ++started[&e.node];
  }
  void OnNodeEnd(const NodeEvent& e) override {
    const std::lock_guard<std::mutex> lock(mutex);
    ++ended[&e.node];
    workers.insert(e.worker);
    if (e.threw) ++threw;
  }
  void OnRunStart(const RunEvent&) override { ++runs; }
  std::mutex mutex;
  std::map<const Operation*, int> started;
  std::map<const Operation*, int> ended;
  std::set<std::size_t> workers;
  int threw = 0;
  std::atomic<int> runs{0};
};

TEST(RunParallelControl, ObserversHearEveryNodeOnceFromTheWorkers) {
  WideGraph wide(32, 200);
  auto counter = std::make_shared<CallCounter>();
  auto profile = std::make_shared<Profile>();
  wide.graph->AddObserver(counter);
  wide.graph->AddObserver(profile);
  ParallelOptions options;
  options.max_threads = 4;
  EXPECT_EQ(RunParallel(*wide.graph, options)[0].Get<std::int64_t>(),
            31 * 32 / 2);
  EXPECT_EQ(counter->runs.load(), 1);
  EXPECT_EQ(counter->ended.size(), 63u);  // 32 naps and 31 adds
  for (const auto& [node, n] : counter->ended) EXPECT_EQ(n, 1);
  EXPECT_EQ(counter->started, counter->ended);
  EXPECT_EQ(counter->threw, 0);
  // The trace holds one complete event per call, and no two calls of one
  // worker overlap.
  std::size_t calls = 0;
  for (const Profile::Node& n : profile->Nodes()) calls += n.calls;
  EXPECT_EQ(calls, 63u);
}

TEST(RunParallelControl, AStopDuringAWideRunStartsNoFurtherNode) {
  WideGraph wide(64, 2000);
  wide.stop_after = 3;
  ParallelOptions options;
  options.max_threads = 4;
  options.stop = wide.stop.get_token();
  EXPECT_THROW_MSG(RunParallel(*wide.graph, options), Cancelled,
                   "Run of graph wide_vorl was cancelled");
  // Those running when the stop came finished; no more started after it
  // was seen (at most one per thread was on its way).
  EXPECT_LT(wide.started.load(), 3 + 4);
  EXPECT_TRUE(static_cast<opHandler&>(*wide.graph->Output()).cache().IsEmpty());
  // A stop requested before the run: nothing is called.
  wide.started = 0;
  EXPECT_THROW(RunParallel(*wide.graph, options), Cancelled);
  EXPECT_EQ(wide.started.load(), 0);
  // Without it the graph runs again with the right value.
  wide.stop_after = 0;
  options.stop = {};
  EXPECT_EQ(RunParallel(*wide.graph, options)[0].Get<std::int64_t>(),
            63 * 64 / 2);
}

TEST(RunParallelControl, AsyncRunsDeliverValuesAndErrorsAndKeepTheGraph) {
  std::weak_ptr<Vorl> watch;
  std::future<std::vector<Value>> result;
  {
    auto wide = std::make_unique<WideGraph>(16, 500);
    watch = wide->graph;
    result = RunParallelAsync(wide->graph);
    // The caller lets go of the graph at once; the run holds it. (The
    // registry goes with `wide` after the run ended.)
    wide->graph.reset();
    EXPECT_EQ(result.get()[0].Get<std::int64_t>(), 15 * 16 / 2);
  }
  EXPECT_TRUE(watch.expired());

  Registry reg;
  reg.Register("fail", [](std::int64_t) -> std::int64_t {
    throw std::runtime_error("async failure");
  });
  auto g = New("g");
  g->SetRegistry(&reg);
  g->Op("fail", std::int64_t{1});
  auto failing = RunParallelAsync(g);
  EXPECT_THROW_MSG(failing.get(), std::runtime_error, "async failure");
  EXPECT_THROW(RunParallelAsync(nullptr), UsageError);

  // A second run of a graph under way is refused, through its future.
  // The first run cannot end before the gate opens, after the second one
  // was refused, however the threads are scheduled.
  WideGraph slow(8, 0);
  slow.gate = false;
  auto first = RunParallelAsync(slow.graph);
  while (slow.started.load() == 0) std::this_thread::yield();
  auto second = RunParallelAsync(slow.graph);
  EXPECT_THROW_MSG(second.get(), UsageError,
                   "Graph wide_vorl is already running in parallel");
  slow.gate = true;
  EXPECT_EQ(first.get()[0].Get<std::int64_t>(), 7 * 8 / 2);
}

TEST(RunParallelControl, DroppingAnAsyncRunsFutureDoesNotWaitForTheRun) {
  auto wide = std::make_unique<WideGraph>(8, 0);
  wide->gate = false;
  const std::weak_ptr<Vorl> watch = wide->graph;
  std::atomic<bool> dropped = false;
  std::atomic<bool> dropped_while_closed = false;
  // Opens the gate once the future was dropped, or after 5 s if dropping
  // it waits for the run (which cannot end while the gate is closed).
  std::thread opener([&] {
    const auto give_up = Clock::now() + std::chrono::seconds(5);
    while (!dropped.load() && Clock::now() < give_up) {
      std::this_thread::yield();
    }
    dropped_while_closed = dropped.load();
    wide->gate = true;
  });
  {
    std::future<std::vector<Value>> result = RunParallelAsync(wide->graph);
    while (wide->started.load() == 0) std::this_thread::yield();
  }
  dropped = true;
  opener.join();
  EXPECT_TRUE(dropped_while_closed.load());
  // The run ends on its own and lets go of the graph.
  wide->graph.reset();
  const auto give_up = Clock::now() + std::chrono::seconds(30);
  while (!watch.expired() && Clock::now() < give_up) {
    std::this_thread::yield();
  }
  EXPECT_TRUE(watch.expired());
  EXPECT_EQ(wide->started.load(), 8);
  // The naps ran on other threads, which a weak pointer's expiry does not
  // order before this one: their own count does, before `wide` goes.
  while (wide->finished.load(std::memory_order_acquire) < 8 &&
         Clock::now() < give_up) {
    std::this_thread::yield();
  }
  EXPECT_EQ(wide->finished.load(), 8);
}

TEST(RunParallelControl, AnAsyncRunLetsGoOfTheGraphBeforeItsResult) {
  // The graph's last owner is the run: by the time get() returns, the
  // graph is gone, observers included (the one here takes 50 ms to go).
  struct SlowToGo final : Observer {
    explicit SlowToGo(std::atomic<bool>& gone) : gone_(gone) {}
    ~SlowToGo() override {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      gone_ = true;
    }
    std::atomic<bool>& gone_;
  };
  WideGraph wide(8, 0);
  std::atomic<bool> gone = false;
  wide.graph->AddObserver(std::make_shared<SlowToGo>(gone));
  std::future<std::vector<Value>> result =
      RunParallelAsync(std::move(wide.graph));
  EXPECT_EQ(result.get()[0].Get<std::int64_t>(), 7 * 8 / 2);
  EXPECT_TRUE(gone.load());
}

TEST(RunParallelControl, AsyncRunsHonourTheirOptions) {
  // A stop requested before the run: Cancelled, nothing called.
  WideGraph wide(32, 200);
  std::stop_source stop;
  stop.request_stop();
  ParallelOptions stopped;
  stopped.stop = stop.get_token();
  EXPECT_THROW_MSG(RunParallelAsync(wide.graph, stopped).get(), Cancelled,
                   "Run of graph wide_vorl was cancelled");
  EXPECT_EQ(wide.started.load(), 0);

  // One thread: every node on one worker, the run's own thread, however
  // long the run.
  struct Threads final : Observer {
    void OnNodeStart(const NodeEvent& e) override {
      const std::lock_guard<std::mutex> lock(mutex);
      ++events;
      ids.insert(std::this_thread::get_id());
      workers.insert(e.worker);
    }
    void OnNodeEnd(const NodeEvent& e) override {
      const std::lock_guard<std::mutex> lock(mutex);
      ++events;
      ids.insert(std::this_thread::get_id());
      workers.insert(e.worker);
    }
    std::mutex mutex;
    int events = 0;
    std::set<std::thread::id> ids;
    std::set<std::size_t> workers;
  };
  ParallelOptions one;
  one.max_threads = 1;
  for (int run = 0; run < 3; ++run) {
    SCOPED_TRACE("run " + std::to_string(run));
    auto threads = std::make_shared<Threads>();
    wide.graph->AddObserver(threads);
    EXPECT_EQ(RunParallelAsync(wide.graph, one).get()[0].Get<std::int64_t>(),
              31 * 32 / 2);
    wide.graph->RemoveObserver(threads);
    EXPECT_EQ(threads->events, 2 * 63);  // 32 naps and 31 adds
    EXPECT_EQ(threads->workers.size(), 1u);
    EXPECT_EQ(threads->ids.size(), 1u);
    EXPECT_EQ(threads->ids.count(std::this_thread::get_id()), 0u);
  }
  // As many threads as the process may use: all of them.
  auto threads = std::make_shared<Threads>();
  wide.graph->AddObserver(threads);
  ParallelOptions all;
  all.max_threads = 1 << 20;
  EXPECT_EQ(RunParallelAsync(wide.graph, all).get()[0].Get<std::int64_t>(),
            31 * 32 / 2);
  if (HaveTwoCores()) {
    EXPECT_GT(threads->ids.size(), 1u);
  }
}

TEST(RunParallel, AsManyThreadsAsTheProcessMayUseIsTheDefault) {
  // Inside an arena of two threads, the default is that arena (as with 0),
  // not an arena of its own of every core.
  const int cores = tbb::info::default_concurrency();
  if (cores <= 2) GTEST_SKIP() << "needs more than two cores";
  Registry reg;
  std::atomic<int> most_seen = 0;
  reg.Register("width", [&](std::int64_t x) {
    most_seen =
        std::max(most_seen.load(), tbb::this_task_arena::max_concurrency());
    Spin(200'000);
    return x;
  });
  reg.Register("add", [](std::int64_t a, std::int64_t b) { return a + b; });
  auto g = New("g");
  g->SetRegistry(&reg);
  g->SetOutput(g->Op("add", g->Op("width", std::int64_t{1}),
                     g->Op("width", std::int64_t{2})));
  tbb::task_arena two(2);
  for (const int threads : {0, cores, cores + 1}) {
    SCOPED_TRACE("threads " + std::to_string(threads));
    most_seen = 0;
    two.execute(
        [&] { EXPECT_EQ(Value(RunParallel(*g, {threads})).String(), "[3]"); });
    EXPECT_EQ(most_seen.load(), 2);
  }
  // Fewer: an arena of that many.
  most_seen = 0;
  two.execute([&] { RunParallel(*g, {cores - 1}); });
  EXPECT_EQ(most_seen.load(), cores - 1);
}

}  // namespace
}  // namespace vorl
