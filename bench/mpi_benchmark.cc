// bench/mpi_benchmark.cc - vorl::mpi under mpiexec: a Value sent to another
// rank and back against the same bytes through plain MPI_Send/MPI_Recv, a
// wide graph spread over 1, 2 or 4 ranks, and the cost of a tiny step where
// no message crosses (every step on rank 0) against the same graph's
// Run(ops) on one process.
//
//   task ─┐
//   task ─┤
//    ...  ├─> sum4 tree ─> target   (64 busy tasks of task_us each)
//   task ─┘
//
// BM_MpiWide/ranks:1 puts every task on rank 0 while every rank takes part
// in each run: against BM_MpiWideRunHere (the same graph's plain Run) it
// is mpi::Run's fixed cost per run.
//
// Google Benchmark runs on rank 0 only, which picks the iteration counts;
// before each timed loop it tells the other ranks what to do and how many
// times (one broadcast), and they do their part of exactly that many
// rounds. Run with `mpiexec -n 4 vorl_mpi_bench` (bench/run_mpi.sh).

#include <benchmark/benchmark.h>
#include <mpi.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "busy_work.h"
#include "vorl/mpi.h"
#include "vorl/vorl.h"

namespace {

using vorl::Value;
namespace mpi = vorl::mpi;

mpi::Session* session = nullptr;

// What rank 0 asks of the others before a timed loop.
enum Command : long long { kQuit, kValuePingPong, kRawPingPong, kWide, kSteps };
struct Order {
  long long command = kQuit;
  long long a = 0;  // bytes, or ranks
  long long b = 0;  // rounds of Spin per task, rank 0's
  long long iterations = 0;
};

void Broadcast(Order& order) {
  MPI_Bcast(&order, 4, MPI_LONG_LONG, 0, MPI_COMM_WORLD);
}

using vorl::bench::RoundsFor;
using vorl::bench::Spin;

std::vector<float> Floats(long long bytes) {
  return std::vector<float>(static_cast<std::size_t>(bytes) / sizeof(float),
                            1.5f);
}

// The wide graph: 64 tasks of `rounds` rounds of Spin placed round-robin over
// `ranks` ranks, summed by a tree of sum4 nodes on rank 0.
class Wide {
 public:
  static constexpr int kTasks = 64;

  Wide(int ranks, std::int64_t rounds) : rounds_(rounds) {
    registry_.Register("task", [this](std::int64_t seed) {
      return Spin(seed, rounds_) & 0xff;
    });
    registry_.Register("sum4",
                       [](std::int64_t a, std::int64_t b, std::int64_t c,
                          std::int64_t d) { return a + b + c + d; });
    graph_ = vorl::New("wide");
    graph_->SetRegistry(&registry_);
    std::vector<std::shared_ptr<vorl::Operation>> level;
    for (int i = 0; i < kTasks; ++i) {
      level.push_back(graph_->Op("task", std::int64_t{i}));
      rank_of_[level.back().get()] = i % ranks;
    }
    while (level.size() > 1) {
      std::vector<std::shared_ptr<vorl::Operation>> up;
      for (std::size_t i = 0; i < level.size(); i += 4) {
        up.push_back(graph_->Op("sum4", level[i], level[i + 1], level[i + 2],
                                level[i + 3]));
      }
      level = std::move(up);
    }
    graph_->SetOutput(level[0]);
  }

  // Runs it once across the ranks; returns the target's value on rank 0.
  std::vector<Value> Run() {
    return mpi::Run(
        *graph_, *session,
        [this](const vorl::Operation& node) {
          const auto it = rank_of_.find(&node);
          return it == rank_of_.end() ? 0 : it->second;
        },
        vorl::ParallelOptions{1});
  }

  // Runs it on this process alone.
  std::vector<Value> RunHere() { return graph_->Run(); }

  // Returns the value every run must give.
  std::int64_t Expected() const {
    std::int64_t sum = 0;
    for (int i = 0; i < kTasks; ++i) sum += Spin(i, rounds_) & 0xff;
    return sum;
  }

 private:
  std::int64_t rounds_;
  vorl::Registry registry_;
  std::shared_ptr<vorl::Vorl> graph_;
  std::map<const vorl::Operation*, int> rank_of_;
};

// Tiny steps: 64 chains of 64 "inc" each, run as a list of the chain ends
// with every step on rank 0, so that no value crosses ranks.
class Steps {
 public:
  static constexpr int kChains = 64;
  static constexpr int kLength = 64;
  static constexpr int kTasks = kChains * kLength;

  Steps() {
    registry_.Register("inc", [](std::int64_t x) { return x + 1; });
    graph_ = vorl::New("steps");
    graph_->SetRegistry(&registry_);
    for (int c = 0; c < kChains; ++c) {
      std::shared_ptr<vorl::Operation> n = graph_->Op("inc", std::int64_t{c});
      for (int i = 1; i < kLength; ++i) n = graph_->Op("inc", n);
      ends_.push_back(n);
    }
  }

  // Runs it once across the ranks; rank 0 gets the chain ends.
  std::vector<Value> Run() {
    return mpi::Run(
        *graph_, *session, ends_, [](const vorl::Operation&) { return 0; },
        vorl::ParallelOptions{1});
  }
  // Runs it on this process alone.
  std::vector<Value> RunHere() { return graph_->Run(ends_); }

  // Returns whether `res` is what every run must give.
  static bool Right(const std::vector<Value>& res) {
    if (res.size() != kChains) return false;
    for (int c = 0; c < kChains; ++c) {
      if (res[c].Get<std::int64_t>() != c + kLength) return false;
    }
    return true;
  }

 private:
  vorl::Registry registry_;
  std::shared_ptr<vorl::Vorl> graph_;
  std::vector<std::shared_ptr<vorl::Operation>> ends_;
};

// The other ranks' part of each command.
void Serve(const Order& order) {
  const int rank = session->Rank();
  switch (order.command) {
    case kValuePingPong:
      if (rank != 1) return;
      for (long long i = 0; i < order.iterations; ++i) {
        session->Send(session->Receive(0), 0);
      }
      return;
    case kRawPingPong: {
      if (rank != 1) return;
      std::vector<char> buf(static_cast<std::size_t>(order.a));
      for (long long i = 0; i < order.iterations; ++i) {
        MPI_Recv(buf.data(), static_cast<int>(buf.size()), MPI_BYTE, 0, 1,
                 MPI_COMM_WORLD, MPI_STATUS_IGNORE);
        MPI_Send(buf.data(), static_cast<int>(buf.size()), MPI_BYTE, 0, 1,
                 MPI_COMM_WORLD);
      }
      return;
    }
    case kWide: {
      Wide wide(static_cast<int>(order.a), order.b);
      for (long long i = 0; i < order.iterations; ++i) wide.Run();
      return;
    }
    case kSteps: {
      Steps steps;
      for (long long i = 0; i < order.iterations; ++i) steps.Run();
      return;
    }
    default:
      return;
  }
}

void BM_MpiValuePingPong(benchmark::State& state) {
  Order order{kValuePingPong, state.range(0), 0,
              static_cast<long long>(state.max_iterations)};
  Broadcast(order);
  const Value v(Floats(state.range(0)));
  Value back;
  for (auto _ : state) {
    session->Send(v, 1);
    back = session->Receive(1);
  }
  if (back.Get<std::vector<float>>() != v.Get<std::vector<float>>()) {
    state.SkipWithError("the value came back changed");
  }
  state.SetBytesProcessed(2 * state.iterations() * state.range(0));
}

void BM_MpiRawPingPong(benchmark::State& state) {
  Order order{kRawPingPong, state.range(0), 0,
              static_cast<long long>(state.max_iterations)};
  Broadcast(order);
  std::vector<float> floats = Floats(state.range(0));
  const int bytes = static_cast<int>(state.range(0));
  for (auto _ : state) {
    MPI_Send(floats.data(), bytes, MPI_BYTE, 1, 1, MPI_COMM_WORLD);
    MPI_Recv(floats.data(), bytes, MPI_BYTE, 1, 1, MPI_COMM_WORLD,
             MPI_STATUS_IGNORE);
  }
  state.SetBytesProcessed(2 * state.iterations() * state.range(0));
}

void BM_MpiWide(benchmark::State& state) {
  // Every rank spins as many rounds as rank 0 measured for task_us.
  const std::int64_t rounds = RoundsFor(state.range(1) * 1000);
  Order order{kWide, state.range(0), rounds,
              static_cast<long long>(state.max_iterations)};
  Broadcast(order);
  Wide wide(static_cast<int>(state.range(0)), rounds);
  std::vector<Value> res;
  for (auto _ : state) res = wide.Run();
  if (res.size() != 1 || res[0].Get<std::int64_t>() != wide.Expected()) {
    state.SkipWithError("the wide graph computed a wrong value");
  }
  state.SetItemsProcessed(state.iterations() * Wide::kTasks);
}

// The floor of BM_MpiWide/ranks:1 (every task on rank 0, the other ranks
// taking part in each run with nothing to do): the same graph's Run on
// rank 0 alone. The difference is mpi::Run's fixed cost per run.
void BM_MpiWideRunHere(benchmark::State& state) {
  const std::int64_t rounds = RoundsFor(state.range(0) * 1000);
  Wide wide(1, rounds);
  std::vector<Value> res;
  for (auto _ : state) res = wide.RunHere();
  if (res.size() != 1 || res[0].Get<std::int64_t>() != wide.Expected()) {
    state.SkipWithError("the wide graph computed a wrong value");
  }
  state.SetItemsProcessed(state.iterations() * Wide::kTasks);
}

void BM_MpiSteps(benchmark::State& state) {
  Order order{kSteps, 0, 0, static_cast<long long>(state.max_iterations)};
  Broadcast(order);
  Steps steps;
  std::vector<Value> res;
  for (auto _ : state) res = steps.Run();
  if (!Steps::Right(res)) state.SkipWithError("the steps computed wrongly");
  state.SetItemsProcessed(state.iterations() * Steps::kTasks);
}

// The floor: the same graph's Run(ops) on rank 0 alone.
void BM_MpiStepsRunHere(benchmark::State& state) {
  Steps steps;
  std::vector<Value> res;
  for (auto _ : state) res = steps.RunHere();
  if (!Steps::Right(res)) state.SkipWithError("the steps computed wrongly");
  state.SetItemsProcessed(state.iterations() * Steps::kTasks);
}

}  // namespace

int main(int argc, char** argv) {
  mpi::Session s(argc, argv);
  session = &s;
  if (s.Rank() != 0) {
    for (;;) {
      Order order;
      Broadcast(order);
      if (order.command == kQuit) return 0;
      Serve(order);
    }
  }
  if (s.Size() >= 2) {
    for (long long bytes : {8, 1024, 1048576}) {
      benchmark::RegisterBenchmark("BM_MpiValuePingPong", BM_MpiValuePingPong)
          ->ArgName("bytes")
          ->Arg(bytes)
          ->Unit(benchmark::kMicrosecond);
      benchmark::RegisterBenchmark("BM_MpiRawPingPong", BM_MpiRawPingPong)
          ->ArgName("bytes")
          ->Arg(bytes)
          ->Unit(benchmark::kMicrosecond);
    }
  }
  // task_us 0: the tasks do next to nothing, so that ranks:1 against
  // BM_MpiWideRunHere is the fixed cost of a run that has no work to hide
  // it behind.
  for (long long ranks : {1, 2, 4}) {
    if (ranks > s.Size()) continue;
    for (long long task_us : {0, 10, 100, 1000}) {
      benchmark::RegisterBenchmark("BM_MpiWide", BM_MpiWide)
          ->ArgNames({"ranks", "task_us"})
          ->Args({ranks, task_us})
          ->Unit(benchmark::kMillisecond)
          ->UseRealTime();
    }
  }
  for (long long task_us : {0, 10, 100, 1000}) {
    benchmark::RegisterBenchmark("BM_MpiWideRunHere", BM_MpiWideRunHere)
        ->ArgName("task_us")
        ->Arg(task_us)
        ->Unit(benchmark::kMillisecond)
        ->UseRealTime();
  }
  benchmark::RegisterBenchmark("BM_MpiSteps", BM_MpiSteps)
      ->Unit(benchmark::kMicrosecond);
  benchmark::RegisterBenchmark("BM_MpiStepsRunHere", BM_MpiStepsRunHere)
      ->Unit(benchmark::kMicrosecond);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  Order quit;
  Broadcast(quit);
  return 0;
}
