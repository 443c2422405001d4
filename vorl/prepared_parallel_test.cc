// Prepared runs under RunParallel: the values and calls of Run(ops).

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

#include "failure_model.h"
#include "vorl/parallel.h"
#include "vorl/vorl.h"

namespace vorl {
namespace {

// Runs the prepared list and the plain list over one graph and compares values and call counts.
// The graph has 64 cells and 32 sums of neighbouring pairs, so a full run calls the function 96
// times.
TEST(PreparedRunParallel, MatchesRunOfTheList) {
  for (const bool incremental : {false, true}) {
    SCOPED_TRACE(incremental);
    Registry reg;
    // Workers call the function concurrently, so the count is atomic. Relaxed order is enough
    // because only the total matters and it is read after a run has returned.
    std::atomic<int> calls{0};
    reg.Register("mix", [&calls](std::int64_t a, std::int64_t b) {
      calls.fetch_add(1, std::memory_order_relaxed);
      return a * 3 + b;
    });
    auto g = New("wide");
    g->SetRegistry(&reg);
    g->SetIncremental(incremental);
    std::vector<std::shared_ptr<Operation>> level;
    for (int k = 0; k < 64; ++k) {
      std::string name = "p";
      name += std::to_string(k);
      g->SetParam(name, std::int64_t{k});
      level.push_back(g->Op("mix", g->Param(name), k));
    }
    // The sums are reached only through g->Nodes(). Each cell feeds exactly one of them, which the
    // count after the edit relies on.
    for (std::size_t k = 0; k + 1 < level.size(); k += 2) {
      g->Op("mix", level[k], level[k + 1]);
    }
    PreparedRun all = g->Prepare(g->Nodes());
    const std::vector<Value> serial = g->Run(g->Nodes());
    const int per_run = calls.load();
    // A reference to the handle's own list, to be compared before the handle runs again.
    const std::vector<Value>& parallel = RunParallel(all);
    EXPECT_EQ(Value(parallel).String(), Value(serial).String());
    // The serial run came first: an incremental graph then has nothing left to compute and the
    // count stays at 96, while a plain one computes everything again and reaches 192.
    EXPECT_EQ(calls.load(), incremental ? per_run : 2 * per_run);
    g->SetParam("p5", std::int64_t{500});
    const int before = calls.load();
    const std::vector<Value> again = std::vector<Value>(RunParallel(all));
    // The edit reaches cell 5 and the sum of cells 4 and 5, hence 2. Cell 5 goes from 5 * 3 + 5 =
    // 20 to 500 * 3 + 5 = 1505, and the sum from 16 * 3 + 20 = 68 to 1553.
    EXPECT_EQ(calls.load() - before, incremental ? 2 : per_run);
    EXPECT_EQ(Value(again).String(), Value(g->Run(g->Nodes())).String());
  }
}

TEST(RunParallelKeepGoing, FailedNodesHoldTheirFailureAndTheRestIsComputed) {
  Registry reg;
  std::atomic<int> calls{0};
  reg.Register("div", [&calls](double a, double b) {
    // Counted before the check, so a call that throws counts too.
    calls.fetch_add(1, std::memory_order_relaxed);
    if (b == 0) throw std::domain_error("division by zero");
    return a / b;
  });
  auto g = New("wide");
  g->SetRegistry(&reg);
  std::vector<std::shared_ptr<Operation>> firsts;
  std::vector<std::shared_ptr<Operation>> seconds;
  for (int k = 0; k < 64; ++k) {
    // The divisor is zero for k = 0, 8, ..., 56, which makes eight failing nodes, each with one
    // reader in `seconds`.
    firsts.push_back(g->Op("div", 1.0, static_cast<double>(k % 8)));
    seconds.push_back(g->Op("div", firsts.back(), 2.0));
  }
  ParallelOptions options;
  options.keep_going = true;
  const std::vector<Value> values = RunParallel(*g, seconds, options);
  EXPECT_EQ(calls.load(), 64 + 56);  // 8 fail; their readers are not called
  for (int k = 0; k < 64; ++k) {
    SCOPED_TRACE(k);
    if (k % 8 == 0) {
      // The reader was never called: the text it holds is the failure of the node it reads.
      EXPECT_EQ(values[k].String(),
                "operation \"div\" of graph wide_vorl: division by zero");
    } else {
      // Exact comparison holds because the same two divisions are done in the same order: k = 3
      // gives 1.0 / 3 / 2 on both sides.
      EXPECT_EQ(values[k].Get<double>(), 1.0 / (k % 8) / 2);
    }
  }
  // Only the nodes that threw are listed. Counting their readers as well would give 16.
  EXPECT_EQ(g->Failures().size(), 8u);
  // A prepared run in parallel keeps going too.
  PreparedRun prepared = g->Prepare(seconds);
  const std::vector<Value>& again = RunParallel(prepared, options);
  EXPECT_EQ(Value(again).String(), Value(values).String());
  // Without keep_going the run throws the function's exception.
  EXPECT_THROW(RunParallel(*g, seconds), std::domain_error);
  // Asserted, not just expected, because the next line dereferences the optional.
  ASSERT_TRUE(g->LastFailure().has_value());
  EXPECT_EQ(g->LastFailure()->failure.operation, "div");
}

// A copy with its values runs in parallel as its original would: its
// first run after an edit calls only what the edit reaches, with the
// values a serial run of a twin computes.
TEST(CloneParallel, ACopyWithValuesRunsOnlyWhatChangedInIt) {
  Registry reg;
  // Originals, copies and twins all share this counter, so a count means something only as a
  // difference taken around a single run.
  std::atomic<int> calls{0};
  reg.Register("mix", [&calls](std::int64_t a, std::int64_t b) {
    calls.fetch_add(1, std::memory_order_relaxed);
    return a * 3 + b;
  });
  const auto build = [&reg] {
    auto g = New("wide");
    g->SetRegistry(&reg);
    g->SetIncremental(true);
    std::vector<std::shared_ptr<Operation>> level;
    for (int k = 0; k < 64; ++k) {
      std::string name = "p";
      name += std::to_string(k);
      g->SetParam(name, std::int64_t{k});
      level.push_back(g->Op("mix", g->Param(name), k));
    }
    // Halves the level until one node is left: 32, 16, 8, 4, 2 and 1 sums, six levels in all.
    // Starting from a power of two means no node is left without a partner.
    while (level.size() > 1) {
      std::vector<std::shared_ptr<Operation>> next;
      for (std::size_t k = 0; k + 1 < level.size(); k += 2) {
        next.push_back(g->Op("mix", level[k], level[k + 1]));
      }
      level = std::move(next);
    }
    // The last sum depends on every cell, so running the target alone reaches the same nodes after
    // an edit as running the whole list.
    g->SetOutput(level.front());
    return g;
  };
  for (const bool all : {false, true}) {
    SCOPED_TRACE(all ? "every node" : "the target");
    const auto run = [all](Vorl& g) {
      return all ? RunParallel(g, g.Nodes()) : RunParallel(g);
    };
    auto original = build();
    auto twin = build();
    run(*original);
    run(*original);
    twin->Run(twin->Nodes());
    // The original has been run before it is cloned, so there are values for the copy to take
    // along. Without them the copy's first run would have to compute the whole graph.
    Vorl::Cloned copy = original->Clone("copy", {.values = true});
    for (int step = 0; step < 3; ++step) {
      SCOPED_TRACE(step);
      std::string name = "p";
      // Edits p0, p7 and p14 in turn, to 100, 101 and 102. Earlier edits stay in place, and the
      // twin gets the same ones, so the two graphs remain comparable at each step.
      name += std::to_string(step * 7);
      copy.graph->SetParam(name, std::int64_t{100 + step});
      twin->SetParam(name, std::int64_t{100 + step});
      // Taken just before the copy's run and compared before the twin runs, since the twin's calls
      // would be counted too.
      const int before = calls.load();
      const std::vector<Value> values = run(*copy.graph);
      // The cell and the six sums above it.
      EXPECT_EQ(calls.load() - before, 7);
      const std::vector<Value> expected =
          all ? twin->Run(twin->Nodes()) : twin->Run();
      EXPECT_EQ(Value(values).String(), Value(expected).String());
    }
  }
}

// A keep-going run in parallel holds what the model's run from scratch
// holds, calls each node the model calls once (in some order), and lists
// the nodes that threw; an incremental graph after changes holds what the
// model holds and calls nothing that reads a failure.
TEST(RunParallelKeepGoing, MatchesAModelOfWhichNodesFail) {
  using fixtures::FailureModel;
  for (const bool incremental : {false, true}) {
    for (std::uint32_t seed = 1; seed <= 100; ++seed) {
      SCOPED_TRACE(::testing::Message()
                   << "seed " << seed << " incremental " << incremental);
      FailureModel model(seed);
      Registry reg;
      // Guards `calls`, a vector that several workers append to.
      std::mutex mutex;
      std::vector<std::int64_t> calls;
      reg.Register("f", [&](std::int64_t id, std::span<const std::int64_t> xs) {
        {
          // The lock covers only the append. The function itself runs outside it, so calls can
          // still overlap, and a call that throws has already been recorded.
          const std::lock_guard<std::mutex> lock(mutex);
          calls.push_back(id);
        }
        return FailureModel::Function(id, xs);
      });
      std::shared_ptr<Vorl> g = model.Build(reg, incremental);
      ParallelOptions options;
      options.keep_going = true;
      // Step 0 computes from scratch. Only an incremental graph goes on, with three changes that
      // each build on the results of the step before.
      for (int step = 0; step < (incremental ? 4 : 1); ++step) {
        SCOPED_TRACE(step);
        if (step > 0) {
          const auto [name, value] = model.Change();
          g->SetParam(name, value);
        }
        // Each step is judged by its own calls; no run is in progress here.
        calls.clear();
        const std::vector<Value> values = RunParallel(*g, g->Nodes(), options);
        FailureModel::Expected expected = model.Evaluate();
        EXPECT_EQ(FailureModel::Held(values), expected.held);
        // Workers finish in varying order, so calls are compared as sorted lists, which still show
        // a node called twice.
        std::sort(calls.begin(), calls.end());
        std::sort(expected.calls.begin(), expected.calls.end());
        std::vector<std::int64_t> threw;
        for (const FailedNode& f : g->Failures()) {
          // The function's first argument is the node's id in the model, so a failed node is
          // identified by its first input. The cast requires every node listed here to be an
          // opHandler.
          threw.push_back(static_cast<const opHandler&>(*f.node)
                              .inputs()[0]
                              .Get<std::int64_t>());
        }
        std::sort(threw.begin(), threw.end());
        // Nothing is held yet at step 0, so the calls and throws must match the model's exactly,
        // repeats included.
        if (step == 0) {
          EXPECT_EQ(calls, expected.calls);
          EXPECT_EQ(threw, expected.threw);
        } else {
          // Later runs may reuse held values, so they may call fewer nodes than the model's full
          // evaluation, but none outside it and none more often. std::includes needs both ranges
          // sorted.
          EXPECT_TRUE(std::includes(expected.calls.begin(),
                                    expected.calls.end(), calls.begin(),
                                    calls.end()));
          // expected.threw is not sorted here, so this check and the one at step 0 rely on the
          // model giving it in ascending order.
          EXPECT_TRUE(std::includes(expected.threw.begin(),
                                    expected.threw.end(), threw.begin(),
                                    threw.end()));
        }
      }
    }
  }
}

}  // namespace
}  // namespace vorl
