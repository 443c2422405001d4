// bench/tiles_benchmark.cc - RunParallel on a pipeline of independent lanes
// beside the same work as a tbb::flow::graph, as hand-written
// tbb::task_group code, as calls of a registered lane graph and as one call
// of the whole pipeline registered as a graph.
//
//   frame ─┬─> extract ─> blur ─> gradient ─┬─> histogram ─┬─> merge ─┐
//          │                                └─> count ─────┘          ├─> add
//          ─┐ ├─> ... one lane per tile ...                   ... merge ─┘ │
//          ...                                                          ...
//          ─┴─> ...
//
// (the lanes' merges summed pairwise by "add" nodes down to one output).
//
// Every stage of a lane but the merge spins a calibrated busy loop for
// work_ns nanoseconds; the merges and the pairwise sums are a few
// instructions. The frame is a parameter changed before every run, as a
// pipeline would take a new image; every row computes the same values and
// checks them.

#include <benchmark/benchmark.h>
#include <oneapi/tbb/flow_graph.h>
#include <oneapi/tbb/task_group.h>

#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "busy_work.h"
#include "vorl/parallel.h"
#include "vorl/vorl.h"

namespace vorl::bench {
namespace {

// The arithmetic of the stages, shared by every row. Values stay below
// 2^55 after a merge, so that the sums of up to 256 lanes cannot overflow.
struct Stages {
  std::int64_t rounds;

  std::int64_t Extract(std::int64_t frame, std::int64_t tile) const {
    return Spin(frame * 1'000'003 + tile, rounds);
  }
  std::int64_t Blur(std::int64_t x) const { return Spin(x, rounds); }
  std::int64_t Gradient(std::int64_t x) const { return Spin(x + 1, rounds); }
  std::int64_t Histogram(std::int64_t x) const { return Spin(x + 2, rounds); }
  std::int64_t Count(std::int64_t x) const { return Spin(x + 3, rounds); }
  static std::int64_t Merge(std::int64_t histogram, std::int64_t count) {
    return (histogram ^ count) >> 8;
  }
  static std::int64_t Add(std::int64_t a, std::int64_t b) { return a + b; }

  // Returns one lane's value, its stages one after the other.
  std::int64_t Lane(std::int64_t frame, std::int64_t tile) const {
    const std::int64_t g = Gradient(Blur(Extract(frame, tile)));
    return Merge(Histogram(g), Count(g));
  }
};

// Sums `values` pairwise as every row does; returns the total.
std::int64_t Reduce(std::vector<std::int64_t> values) {
  while (values.size() > 1) {
    std::vector<std::int64_t> next;
    for (std::size_t i = 0; i < values.size(); i += 2) {
      next.push_back(i + 1 < values.size()
                         ? Stages::Add(values[i], values[i + 1])
                         : values[i]);
    }
    values = std::move(next);
  }
  return values.front();
}

// Returns what every row computes for `frame`, computed directly.
std::int64_t Expected(const Stages& s, int tiles, std::int64_t frame) {
  std::vector<std::int64_t> lanes;
  for (int t = 0; t < tiles; ++t) lanes.push_back(s.Lane(frame, t));
  return Reduce(std::move(lanes));
}

// Registers the stages in `registry`: "extract", "blur", "gradient",
// "histogram", "count", "merge" and "add".
void RegisterStages(Registry& registry, const Stages& s) {
  registry.Register("extract", [s](std::int64_t frame, std::int64_t tile) {
    return s.Extract(frame, tile);
  });
  registry.Register("blur", [s](std::int64_t x) { return s.Blur(x); });
  registry.Register("gradient", [s](std::int64_t x) { return s.Gradient(x); });
  registry.Register("histogram",
                    [s](std::int64_t x) { return s.Histogram(x); });
  registry.Register("count", [s](std::int64_t x) { return s.Count(x); });
  registry.Register("merge", Stages::Merge);
  registry.Register("add", Stages::Add);
}

// Adds one lane's nodes to `g`, reading the frame from `frame` and the tile
// from `tile`; returns its merge node.
std::shared_ptr<Operation> AddLane(Vorl& g, const Value& frame,
                                   const Value& tile) {
  auto gradient = g.Op("gradient", g.Op("blur", g.Op("extract", frame, tile)));
  return g.Op("merge", g.Op("histogram", gradient), g.Op("count", gradient));
}

// Sums `lanes` pairwise with "add" nodes of `g` and makes the total its
// output.
void AddReduction(Vorl& g, std::vector<std::shared_ptr<Operation>> lanes) {
  while (lanes.size() > 1) {
    std::vector<std::shared_ptr<Operation>> next;
    for (std::size_t i = 0; i < lanes.size(); i += 2) {
      next.push_back(i + 1 < lanes.size() ? g.Op("add", lanes[i], lanes[i + 1])
                                          : lanes[i]);
    }
    lanes = std::move(next);
  }
  g.SetOutput(lanes.front());
}

// How the pipeline is built in vorl.
enum class Shape {
  kFlat,       // one graph: 6 nodes a lane, 448 nodes for 64 tiles with the
               // parameter node and the sums
  kLaneCalls,  // a call node a lane, over the frame and the tile, of a
               // registered graph "lane" of one lane's 6 nodes
  kOneCall,    // one call node, over the frame, of the flat graph registered
               // as "pipeline"
};

class Pipeline {
 public:
  Pipeline(int tiles, std::int64_t work_ns, Shape shape)
      : tiles_(tiles), stages_{RoundsFor(work_ns)} {
    RegisterStages(registry_, stages_);
    graph_->SetRegistry(&registry_);
    inner_->SetRegistry(&registry_);
    if (shape == Shape::kLaneCalls) {
      inner_->SetOutput(
          AddLane(*inner_, inner_->Param("frame"), inner_->Param("tile")));
      RegisterGraph(registry_, "lane", inner_, {"frame", "tile"});
    }
    Vorl& flat = shape == Shape::kOneCall ? *inner_ : *graph_;
    // One parameter node, read by every lane.
    const Value frame(flat.Param("frame"));
    std::vector<std::shared_ptr<Operation>> lanes;
    for (std::int64_t t = 0; t < tiles; ++t) {
      lanes.push_back(shape == Shape::kLaneCalls ? flat.Op("lane", frame, t)
                                                 : AddLane(flat, frame, t));
    }
    AddReduction(flat, std::move(lanes));
    if (shape == Shape::kOneCall) {
      RegisterGraph(registry_, "pipeline", inner_, {"frame"});
      graph_->SetOutput(graph_->Op("pipeline", graph_->Param("frame")));
    }
  }
  Pipeline(const Pipeline&) = delete;
  Pipeline& operator=(const Pipeline&) = delete;
  ~Pipeline() { inner_->Clear(); }

  Vorl& graph() const { return *graph_; }
  const Stages& stages() const { return stages_; }
  int tiles() const { return tiles_; }

 private:
  int tiles_;
  Stages stages_;
  Registry registry_;
  std::shared_ptr<Vorl> inner_ = New("inner");  // the graph called
  std::shared_ptr<Vorl> graph_ = New("tiles");
};

void Report(benchmark::State& state, const Stages& s, int tiles) {
  state.counters["work_rounds"] = static_cast<double>(s.rounds);
  // Busy stages only: five a lane.
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) *
                          tiles * 5);
}

// Fails the benchmark unless `got` is `want`.
bool Check(benchmark::State& state, std::int64_t got, std::int64_t want) {
  if (got == want) return true;
  state.SkipWithError("the pipeline computed a wrong value");
  return false;
}

std::int64_t ValueOf(const std::vector<Value>& result) {
  return result.size() == 1 && result[0].Is<std::int64_t>()
             ? result[0].Get<std::int64_t>()
             : -1;
}

// Runs `p` with `run` (Run or RunParallel) on a new frame every iteration,
// checking the first and the last frames' values.
template <class RunFn>
void RunFrames(benchmark::State& state, Pipeline& p, RunFn run) {
  std::int64_t frame = 1;
  p.graph().SetParam("frame", frame);
  if (!Check(state, ValueOf(run(p.graph())),
             Expected(p.stages(), p.tiles(), frame))) {
    return;
  }
  for (auto _ : state) {
    p.graph().SetParam("frame", ++frame);
    std::vector<Value> result = run(p.graph());
    benchmark::DoNotOptimize(result.data());
  }
  p.graph().SetParam("frame", ++frame);
  if (!Check(state, ValueOf(run(p.graph())),
             Expected(p.stages(), p.tiles(), frame))) {
    return;
  }
  Report(state, p.stages(), p.tiles());
}

std::vector<Value> RunSerially(Vorl& g) { return g.Run(); }
std::vector<Value> RunInParallel(Vorl& g) { return RunParallel(g); }

// The flat graph through Run, on the caller's thread.
void BM_SerialTiles(benchmark::State& state) {
  Pipeline p(static_cast<int>(state.range(0)), state.range(1), Shape::kFlat);
  RunFrames(state, p, RunSerially);
}

// The flat graph through RunParallel.
void BM_PipelineTiles(benchmark::State& state) {
  Pipeline p(static_cast<int>(state.range(0)), state.range(1), Shape::kFlat);
  RunFrames(state, p, RunInParallel);
}

// The lanes as calls of the registered lane graph, through Run.
void BM_SerialTilesCalls(benchmark::State& state) {
  Pipeline p(static_cast<int>(state.range(0)), state.range(1),
             Shape::kLaneCalls);
  RunFrames(state, p, RunSerially);
}

// The lanes as calls of the registered lane graph, through RunParallel.
void BM_PipelineTilesCalls(benchmark::State& state) {
  Pipeline p(static_cast<int>(state.range(0)), state.range(1),
             Shape::kLaneCalls);
  RunFrames(state, p, RunInParallel);
}

// The whole flat graph as one call, through RunParallel: the call's inside
// goes parallel as the flat graph does.
void BM_PipelineTilesOneCall(benchmark::State& state) {
  Pipeline p(static_cast<int>(state.range(0)), state.range(1), Shape::kOneCall);
  RunFrames(state, p, RunInParallel);
}

// The values of one lane, each on cache lines of its own, as a careful
// hand-written version keeps them: lanes on other threads write next door.
struct alignas(64) LaneValues {
  std::int64_t extract = 0;
  std::int64_t blur = 0;
  std::int64_t gradient = 0;
  std::int64_t histogram = 0;
  std::int64_t count = 0;
  std::int64_t merged = 0;
};

// The same pipeline as a tbb::flow::graph built once: a continue_node per
// stage and per sum, each reading its predecessors' values from where they
// wrote them, started by a broadcast of the frame.
class FlowTiles {
 public:
  using Node = tbb::flow::continue_node<tbb::flow::continue_msg>;

  FlowTiles(int tiles, const Stages& s) : stages_(s), lanes_(tiles) {
    using tbb::flow::make_edge;
    std::vector<Node*> level;
    for (int t = 0; t < tiles; ++t) {
      LaneValues& v = lanes_[t];
      Node& extract =
          Add([this, &v, t] { v.extract = stages_.Extract(frame_, t); });
      Node& blur = Add([this, &v] { v.blur = stages_.Blur(v.extract); });
      Node& gradient =
          Add([this, &v] { v.gradient = stages_.Gradient(v.blur); });
      Node& histogram =
          Add([this, &v] { v.histogram = stages_.Histogram(v.gradient); });
      Node& count = Add([this, &v] { v.count = stages_.Count(v.gradient); });
      Node& merge =
          Add([&v] { v.merged = Stages::Merge(v.histogram, v.count); });
      make_edge(start_, extract);
      make_edge(extract, blur);
      make_edge(blur, gradient);
      make_edge(gradient, histogram);
      make_edge(gradient, count);
      make_edge(histogram, merge);
      make_edge(count, merge);
      level.push_back(&merge);
      sums_.push_back(&v.merged);
    }
    // The sums, each on a line of its own.
    while (level.size() > 1) {
      std::vector<Node*> next_level;
      std::vector<std::int64_t*> next_sums;
      for (std::size_t i = 0; i < level.size(); i += 2) {
        if (i + 1 == level.size()) {
          next_level.push_back(level[i]);
          next_sums.push_back(sums_[i]);
          continue;
        }
        std::int64_t* out = &cells_.emplace_back().value;
        const std::int64_t* a = sums_[i];
        const std::int64_t* b = sums_[i + 1];
        Node& add = Add([out, a, b] { *out = Stages::Add(*a, *b); });
        make_edge(*level[i], add);
        make_edge(*level[i + 1], add);
        next_level.push_back(&add);
        next_sums.push_back(out);
      }
      level = std::move(next_level);
      sums_ = std::move(next_sums);
    }
  }
  FlowTiles(const FlowTiles&) = delete;
  FlowTiles& operator=(const FlowTiles&) = delete;

  // Runs the graph for `frame` and returns the total.
  std::int64_t Run(std::int64_t frame) {
    frame_ = frame;
    start_.try_put(tbb::flow::continue_msg());
    graph_.wait_for_all();
    return *sums_.front();
  }

 private:
  struct alignas(64) Cell {
    std::int64_t value = 0;
  };

  template <class Body>
  Node& Add(Body body) {
    return nodes_.emplace_back(graph_, [body](const tbb::flow::continue_msg&) {
      body();
      return tbb::flow::continue_msg();
    });
  }

  Stages stages_;
  std::int64_t frame_ = 0;
  std::vector<LaneValues> lanes_;
  std::deque<Cell> cells_;
  std::vector<std::int64_t*> sums_;  // the output's, once built
  tbb::flow::graph graph_;
  tbb::flow::broadcast_node<tbb::flow::continue_msg> start_{graph_};
  std::deque<Node> nodes_;
};

void BM_FlowGraphTiles(benchmark::State& state) {
  const int tiles = static_cast<int>(state.range(0));
  const Stages s{RoundsFor(state.range(1))};
  FlowTiles flow(tiles, s);
  std::int64_t frame = 1;
  if (!Check(state, flow.Run(frame), Expected(s, tiles, frame))) return;
  for (auto _ : state) benchmark::DoNotOptimize(flow.Run(++frame));
  ++frame;
  if (!Check(state, flow.Run(frame), Expected(s, tiles, frame))) return;
  Report(state, s, tiles);
}

// The same work written by hand with a tbb::task_group: one task a lane,
// its stages one after the other in it, then the sums on the caller's
// thread.
std::int64_t TaskGroupRun(const Stages& s, std::vector<LaneValues>& lanes,
                          std::vector<std::int64_t>& merged,
                          std::int64_t frame) {
  tbb::task_group group;
  for (int t = 0; t < static_cast<int>(lanes.size()); ++t) {
    group.run([&s, &v = lanes[t], frame, t] { v.merged = s.Lane(frame, t); });
  }
  group.wait();
  for (std::size_t t = 0; t < lanes.size(); ++t) merged[t] = lanes[t].merged;
  return Reduce(merged);
}

void BM_TaskGroupTiles(benchmark::State& state) {
  const int tiles = static_cast<int>(state.range(0));
  const Stages s{RoundsFor(state.range(1))};
  std::vector<LaneValues> lanes(tiles);
  std::vector<std::int64_t> merged(tiles);
  std::int64_t frame = 1;
  if (!Check(state, TaskGroupRun(s, lanes, merged, frame),
             Expected(s, tiles, frame))) {
    return;
  }
  for (auto _ : state) {
    benchmark::DoNotOptimize(TaskGroupRun(s, lanes, merged, ++frame));
  }
  ++frame;
  if (!Check(state, TaskGroupRun(s, lanes, merged, frame),
             Expected(s, tiles, frame))) {
    return;
  }
  Report(state, s, tiles);
}

void TilesArgs(benchmark::internal::Benchmark* b) {
  b->ArgNames({"tiles", "work_ns"});
  for (const std::int64_t tiles : {16, 64}) {
    for (const std::int64_t work_ns : {1500, 6000, 20'000}) {
      b->Args({tiles, work_ns});
    }
  }
  b->UseRealTime();
}

BENCHMARK(BM_SerialTiles)->Apply(TilesArgs);
BENCHMARK(BM_PipelineTiles)->Apply(TilesArgs);
BENCHMARK(BM_FlowGraphTiles)->Apply(TilesArgs);
BENCHMARK(BM_TaskGroupTiles)->Apply(TilesArgs);
BENCHMARK(BM_SerialTilesCalls)->Apply(TilesArgs);
BENCHMARK(BM_PipelineTilesCalls)->Apply(TilesArgs);
BENCHMARK(BM_PipelineTilesOneCall)->Apply(TilesArgs);

}  // namespace
}  // namespace vorl::bench
