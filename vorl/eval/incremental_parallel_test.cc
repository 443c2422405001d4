// Incremental runs under RunParallel: the same values and calls as Run, and
// threads only for wide, slow work.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "incremental_model.h"
#include "vorl/parallel.h"
#include "vorl/vorl.h"

namespace vorl {
namespace {

using fixtures::Numbered;

// A graph of `width` branches, each a chain of two nodes over parameter
// "p<k>", summed pairwise; every call waits `work` and records its thread.
class Branches {
 public:
  // The branches are summed level by level: at width 5 the levels hold 5, 3, 2 and 1 nodes, so 2 +
  // 1 + 1 = 4 adds. Any width costs width - 1 adds. Width must be at least 1, since the last
  // level's front becomes the output.
  Branches(int width, std::chrono::microseconds work, bool incremental)
      : g_(New("branches")) {
    // The registered functions capture `this`; the mutex member keeps the class from being copied
    // or moved, so the pointer holds as long as the object does.
    reg_.Register("slow", [this, work](std::int64_t a) {
      Record();
      // The wait comes after Record has released the lock; sleeping under it would make calls on
      // different threads take turns.
      if (work.count() > 0) std::this_thread::sleep_for(work);
      return a + 1;
    });
    reg_.Register("add", [this](std::int64_t a, std::int64_t b) {
      Record();
      return a + b;
    });
    g_->SetRegistry(&reg_);
    g_->SetIncremental(incremental);
    std::vector<std::shared_ptr<Operation>> level;
    for (int k = 0; k < width; ++k) {
      g_->SetParam(Numbered('p', k), Value(std::int64_t{k}));
      level.push_back(
          g_->Op("slow", g_->Op("slow", g_->Param(Numbered('p', k)))));
    }
    while (level.size() > 1) {
      std::vector<std::shared_ptr<Operation>> next;
      for (std::size_t i = 0; i + 1 < level.size(); i += 2) {
        next.push_back(g_->Op("add", level[i], level[i + 1]));
      }
      // An odd node out moves up a level unsummed; without this its branch would be missing from
      // the output.
      if (level.size() % 2 == 1) next.push_back(level.back());
      level = std::move(next);
    }
    g_->SetOutput(level.front());
  }

  Vorl& graph() { return *g_; }
  // Returns the calls since the last time and the threads they ran on.
  std::size_t TakeCalls(std::set<std::thread::id>* threads = nullptr) {
    // Copying and clearing under one lock makes each call report just what was recorded since the
    // previous one. Callers use this to drop warm-up runs from the counts.
    const std::lock_guard<std::mutex> lock(mutex_);
    if (threads != nullptr) *threads = threads_;
    threads_.clear();
    const std::size_t n = calls_;
    calls_ = 0;
    return n;
  }

 private:
  void Record() {
    const std::lock_guard<std::mutex> lock(mutex_);
    ++calls_;
    threads_.insert(std::this_thread::get_id());
  }
  // Declared before the graph that is given its address, so it is destroyed after it.
  Registry reg_;
  std::shared_ptr<Vorl> g_;
  std::mutex mutex_;
  std::size_t calls_ = 0;
  std::set<std::thread::id> threads_;
};

TEST(IncrementalParallel, ReturnsAndCallsWhatRunDoes) {
  // Width 1 has no add at all, 5 carries an odd node up twice, and 16 halves evenly.
  for (const int width : {1, 5, 16}) {
    SCOPED_TRACE("width " + std::to_string(width));
    Branches parallel(width, std::chrono::microseconds(0), true);
    Branches serial(width, std::chrono::microseconds(0), true);
    Branches plain(width, std::chrono::microseconds(0), false);
    std::mt19937 rng(static_cast<unsigned>(width));
    for (int tick = 0; tick < 40; ++tick) {
      // Zero to three changes, so some ticks may run with nothing changed. Values come from 0 to 4
      // only, so a parameter is often set to what it already holds.
      const int changes = static_cast<int>(rng() % 4);
      for (int c = 0; c < changes; ++c) {
        const std::string name =
            Numbered('p', static_cast<std::int64_t>(rng() % width));
        const Value v(static_cast<std::int64_t>(rng() % 5));
        for (Branches* b : {&parallel, &serial, &plain}) {
          b->graph().SetParam(name, v);
        }
      }
      // The non-incremental graph gives the expected value. Its calls are not compared, as it does
      // not skip unchanged nodes.
      const std::int64_t want = plain.graph().Run()[0].Get<std::int64_t>();
      EXPECT_EQ(RunParallel(parallel.graph())[0].Get<std::int64_t>(), want);
      EXPECT_EQ(serial.graph().Run()[0].Get<std::int64_t>(), want);
      EXPECT_EQ(parallel.TakeCalls(), serial.TakeCalls()) << "tick " << tick;
    }
  }
}

TEST(IncrementalParallel, UsesThreadsOnlyForWideSlowWork) {
  // Cheap nodes, one change: the caller's thread does it all.
  Branches cheap(16, std::chrono::microseconds(0), true);
  // Two runs before the counter is cleared keep the first full computation out of the measured
  // ticks.
  RunParallel(cheap.graph());
  RunParallel(cheap.graph());
  cheap.TakeCalls();
  std::set<std::thread::id> threads;
  for (int tick = 0; tick < 5; ++tick) {
    // A new value each tick changes every result on the path from p3, so nothing is cut off early.
    // The 16 branches halve four times, hence four adds.
    cheap.graph().SetParam("p3", Value(std::int64_t{100 + tick}));
    RunParallel(cheap.graph());
    EXPECT_EQ(cheap.TakeCalls(&threads), 6u);  // two slow, four adds
    EXPECT_EQ(threads, std::set<std::thread::id>{std::this_thread::get_id()});
  }
  // hardware_concurrency may also return 0 when the number is unknown; the spreading check is
  // skipped then too.
  if (std::thread::hardware_concurrency() < 2) return;
  // Slow nodes, every branch changed: the work is spread.
  Branches slow(16, std::chrono::microseconds(2000), true);
  RunParallel(slow.graph());
  RunParallel(slow.graph());
  slow.TakeCalls();
  std::size_t most = 0;
  // Starting at 1 matters: at tick 0 the values would be k again, what the parameters already
  // hold, and no call would be due.
  for (int tick = 1; tick <= 4; ++tick) {
    for (int k = 0; k < 16; ++k) {
      slow.graph().SetParam(Numbered('p', k),
                            Value(std::int64_t{100 * tick + k}));
    }
    std::int64_t want = 0;
    // Each branch adds 2 to its parameter, so tick 1 expects 1600 + 120 + 32 = 1752.
    for (int k = 0; k < 16; ++k) want += 100 * tick + k + 2;
    EXPECT_EQ(RunParallel(slow.graph())[0].Get<std::int64_t>(), want);
    EXPECT_EQ(slow.TakeCalls(&threads), 16u * 2 + 15);
    // Scheduling varies between runs, so one tick that used two threads is enough.
    most = std::max(most, threads.size());
  }
  EXPECT_GE(most, 2u);
}

// `width` branches calling registered graph "outer", which calls "inner" =
// slow(x) + w + outside() (+ a volatile count when `counted`), summed: a
// change of inner's parameter reaches every call. `outside` reads a value
// the graphs cannot see change (MoveOutside).
class NestedBranches {
 public:
  // Each branch yields k + 1 + w + outside, so with w = 1 and outside = 0 a width of 8 sums to 28
  // + 8 + 8 = 44. Only "x" is an argument of the registered graphs; w stays a parameter of inner,
  // which the tests change from outside.
  NestedBranches(int width, std::chrono::microseconds work, bool counted,
                 bool incremental)
      : g_(New("top")), inner_(New("inner")), outer_(New("outer")) {
    reg_.Register("slow", [work](std::int64_t a) {
      if (work.count() > 0) std::this_thread::sleep_for(work);
      return a + 1;
    });
    reg_.Register("add", [](std::int64_t a, std::int64_t b) { return a + b; });
    reg_.RegisterVolatile("count", [this] { return std::int64_t{++count_}; });
    reg_.Register("outside", [this] { return outside_.load(); });
    inner_->SetRegistry(&reg_);
    read_ = inner_->Op("outside");
    auto v =
        inner_->Op("add",
                   inner_->Op("add", inner_->Op("slow", inner_->Param("x")),
                              inner_->Param("w")),
                   read_);
    inner_->SetOutput(counted ? inner_->Op("add", v, inner_->Op("count")) : v);
    inner_->SetParam("w", Value(std::int64_t{1}));
    EXPECT_FALSE(RegisterGraph(reg_, "inner", inner_, {"x"}));
    outer_->SetRegistry(&reg_);
    outer_->SetOutput(outer_->Op("inner", outer_->Param("x")));
    EXPECT_FALSE(RegisterGraph(reg_, "outer", outer_, {"x"}));
    g_->SetRegistry(&reg_);
    g_->SetIncremental(incremental);
    std::shared_ptr<Operation> sum;
    for (int k = 0; k < width; ++k) {
      g_->SetParam(Numbered('p', k), Value(std::int64_t{k}));
      auto call = g_->Op("outer", g_->Param(Numbered('p', k)));
      // Summed as a chain from left to right, not pairwise as in Branches.
      sum = sum ? g_->Op("add", sum, call) : call;
    }
    g_->SetOutput(sum);
  }

  Vorl& graph() { return *g_; }
  Vorl& inner() { return *inner_; }
  std::int64_t count() const { return count_; }
  // Moves what inner reads outside and invalidates the node reading it.
  void MoveOutside(std::int64_t value) {
    // The value is stored first, so a recomputation caused by the invalidation reads the new one.
    outside_ = value;
    inner_->Invalidate(read_);
  }

 private:
  Registry reg_;
  std::shared_ptr<Vorl> g_, inner_, outer_;
  // Atomic because the registered functions may run on several threads at once.
  std::atomic<std::int64_t> count_{0};
  std::atomic<std::int64_t> outside_{0};
  std::shared_ptr<Operation> read_;
};

TEST(IncrementalParallel, SeesChangesInsideGraphsThatCalledGraphsCall) {
  for (const auto work :
       {std::chrono::microseconds(0), std::chrono::microseconds(2000)}) {
    SCOPED_TRACE("work " + std::to_string(work.count()) + " us");
    NestedBranches inc(8, work, false, true);
    NestedBranches plain(8, work, false, false);
    for (int tick = 0; tick < 9; ++tick) {
      for (NestedBranches* b : {&inc, &plain}) {
        // Ticks cycle through no change, a new w and a new outside value. At tick 1, w goes from 1
        // to 10, which raises the sum of eight calls by 72, from 44 to 116.
        if (tick % 3 == 1)
          b->inner().SetParam("w", Value(std::int64_t{10 * tick}));
        if (tick % 3 == 2) b->MoveOutside(1000 * tick);
      }
      EXPECT_EQ(RunParallel(inc.graph())[0].Get<std::int64_t>(),
                RunParallel(plain.graph())[0].Get<std::int64_t>())
          << "tick " << tick;
    }
  }
  // A volatile node inside: every call counts at every run, as in a plain
  // graph.
  NestedBranches inc(8, std::chrono::microseconds(0), true, true);
  NestedBranches plain(8, std::chrono::microseconds(0), true, false);
  for (int tick = 0; tick < 4; ++tick) {
    // The sum does not depend on which call draws which count: in the first run the eight calls
    // draw 1 to 8 in some order, giving 44 + 36 = 80 for both graphs.
    const std::int64_t want = RunParallel(plain.graph())[0].Get<std::int64_t>();
    EXPECT_EQ(RunParallel(inc.graph())[0].Get<std::int64_t>(), want);
    EXPECT_EQ(inc.count(), plain.count());
  }
}

}  // namespace
}  // namespace vorl
