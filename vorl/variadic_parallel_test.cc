// Variadic function nodes under RunParallel: the values and calls of Run.

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <numeric>
#include <span>
#include <string>
#include <vector>

#include "vorl/parallel.h"
#include "vorl/vorl.h"

namespace vorl {
namespace {

// Returns "p" and `k` (appended: g++ 12 warns falsely on operator+ here).
std::string ParamName(int k) {
  std::string name = "p";
  name += std::to_string(k);
  return name;
}

// A graph of `width` parameter-fed nodes summed in groups of 16, the groups
// summed again.
struct SumGraph {
  explicit SumGraph(int width) {
    // Both functions count their calls through the captured this, so the graph may run only while
    // this struct exists.
    reg.Register("inc", [this](std::int64_t x) {
      inc_calls.fetch_add(1, std::memory_order_relaxed);
      return x + 1;
    });
    reg.Register("sum", [this](std::span<const std::int64_t> xs) {
      sum_calls.fetch_add(1, std::memory_order_relaxed);
      return std::accumulate(xs.begin(), xs.end(), std::int64_t{0});
    });
    g->SetRegistry(&reg);
    std::vector<Value> groups;
    std::vector<Value> group;
    for (int k = 0; k < width; ++k) {
      g->SetParam(ParamName(k), std::int64_t{k});
      group.emplace_back(g->Op("inc", g->Param(ParamName(k))));
      // The second condition closes a last group that is not full: width 17 gives groups of 16 and
      // 1.
      if (group.size() == 16 || k + 1 == width) {
        // Added after the size test, so a full group has 17 inputs, and each group adds 1 to the
        // total.
        group.emplace_back(1);  // a constant among them, widened
        groups.emplace_back(g->OpWithInputs("sum", group));
        group.clear();
      }
    }
    g->SetOutput(g->OpWithInputs("sum", groups));
  }
  // The value the output should hold.
  std::int64_t Expected(int width, std::int64_t changed = 0) const {
    // Starts from the net change made to the parameters, since each one reaches the total exactly
    // once.
    std::int64_t total = changed;
    for (int k = 0; k < width; ++k) total += k + 1;
    // Adds the constant of each group, the count rounded up: for width 17, 153 + 2 = 155.
    return total + (width + 15) / 16;
  }

  // Declared before the graph that is given its address, so it is destroyed after it.
  Registry reg;
  std::shared_ptr<Vorl> g = New("sheet");
  std::atomic<int> inc_calls{0};
  std::atomic<int> sum_calls{0};
};

TEST(VariadicParallel, MatchesRunValuesAndCalls) {
  // One input, one full group, one input over, then 12 and 62 full groups with 8 inputs left.
  for (const int width : {1, 16, 17, 200, 1000}) {
    SCOPED_TRACE("width " + std::to_string(width));
    SumGraph graph(width);
    const int groups = (width + 15) / 16;
    EXPECT_EQ(RunParallel(*graph.g)[0].Get<std::int64_t>(),
              graph.Expected(width));
    EXPECT_EQ(graph.inc_calls.load(), width);
    EXPECT_EQ(graph.sum_calls.load(), groups + 1);
    // Without incremental mode a second run calls every function again, which doubles both
    // counters.
    EXPECT_EQ(graph.g->Run()[0].Get<std::int64_t>(), graph.Expected(width));
    EXPECT_EQ(graph.inc_calls.load(), 2 * width);
    EXPECT_EQ(graph.sum_calls.load(), 2 * (groups + 1));
  }
}

TEST(VariadicParallel, IncrementalRecomputesOneInputAndItsSums) {
  const int width = 200;
  SumGraph graph(width);
  graph.g->SetIncremental(true);
  EXPECT_EQ(RunParallel(*graph.g)[0].Get<std::int64_t>(),
            graph.Expected(width));
  const int inc_calls = graph.inc_calls.load();
  const int sum_calls = graph.sum_calls.load();
  // Parameter 42 held 42, so the total rises by 1000; only the third group, parameters 32 to 47,
  // reads it.
  graph.g->SetParam(ParamName(42), std::int64_t{42 + 1000});
  EXPECT_EQ(RunParallel(*graph.g)[0].Get<std::int64_t>(),
            graph.Expected(width, 1000));
  EXPECT_EQ(graph.inc_calls.load(), inc_calls + 1);
  EXPECT_EQ(graph.sum_calls.load(), sum_calls + 2);  // its group, the total
}

}  // namespace
}  // namespace vorl
