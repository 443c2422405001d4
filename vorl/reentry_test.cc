// Changes made to a graph while it runs: from inside its functions and its
// observers' hooks, under every way of running it, and graph calls reached
// from the parallel runner's workers.

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <exception>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "gtest_extra.h"
#include "vorl/parallel.h"
#include "vorl/vorl.h"

namespace vorl {
namespace {

// Hears everything and writes nothing down.
class Quiet : public Observer {};

// Does `action` once, the first time it is armed and asked to.
struct Trigger {
  std::atomic<bool> armed{false};
  std::function<void()> action;
  void Fire() {
    if (armed.exchange(false)) action();
  }
};

// Fires its trigger from the hook named `when`.
class FiringObserver : public Observer {
 public:
  FiringObserver(std::string when, Trigger& trigger)
      : when_(std::move(when)), trigger_(trigger) {}
  void OnRunStart(const RunEvent&) override { Maybe("OnRunStart"); }
  void OnNodeStart(const NodeEvent&) override { Maybe("OnNodeStart"); }
  void OnNodeEnd(const NodeEvent&) override { Maybe("OnNodeEnd"); }
  void OnRunEnd(const RunEvent&) override { Maybe("OnRunEnd"); }

 private:
  void Maybe(const char* hook) {
    if (when_ == hook) trigger_.Fire();
  }
  std::string when_;
  Trigger& trigger_;
};

// One graph, x -> inc -> hook -> twice -> add(., y), with the observers of
// the case, and a graph calling it; the hook function fires the trigger.
struct Side {
  Registry reg;
  Trigger trigger;
  std::shared_ptr<Vorl> g = New("g");
  std::shared_ptr<Vorl> outer = New("outer");  // calls g
  std::shared_ptr<Operation> a, h, b, out;
  std::shared_ptr<Observer> firing;
  std::shared_ptr<Observer> quiet = std::make_shared<Quiet>();
  std::shared_ptr<Vorl> clone;

  explicit Side(const std::string& context) {
    reg.Register("inc", [](std::int64_t x) { return x + 1; });
    reg.Register("twice", [](std::int64_t x) { return 2 * x; });
    reg.Register("add", [](std::int64_t x, std::int64_t y) { return x + y; });
    reg.Register("hook", [this, context](std::int64_t x) {
      if (context == "function") trigger.Fire();
      return x;
    });
    g->SetRegistry(&reg);
    a = g->Op("inc", g->Param("x"));
    h = g->Op("hook", a);
    b = g->Op("twice", h);
    out = g->Op("add", b, g->Param("y"));
    g->SetOutput(out);
    g->SetParam("x", std::int64_t{1});
    g->SetParam("y", std::int64_t{100});
    firing = std::make_shared<FiringObserver>(context, trigger);
    g->AddObserver(firing);
    g->AddObserver(quiet);
    EXPECT_FALSE(RegisterGraph(reg, "call_g", g, {"x"}));
    outer->SetRegistry(&reg);
    outer->SetOutput(outer->Op("call_g", outer->Param("v")));
  }
  ~Side() {
    g->Clear();  // the registry holds g, and g's nodes the registry's
    outer->Clear();
  }
};

struct Mutation {
  const char* name;
  std::function<void(Side&)> apply;
};

const Mutation kMutations[] = {
    {"SetParam of a read parameter",
     [](Side& s) { s.g->SetParam("y", std::int64_t{1000}); }},
    {"SetParam of a new parameter",
     [](Side& s) { s.g->SetParam("z", std::int64_t{5}); }},
    {"SetOutput to an inner node", [](Side& s) { s.g->SetOutput(s.b); }},
    {"SetOutput to null", [](Side& s) { s.g->SetOutput(nullptr); }},
    {"Op and SetOutput",
     [](Side& s) { s.g->SetOutput(s.g->Op("inc", s.out)); }},
    {"Clear", [](Side& s) { s.g->Clear(); }},
    {"SetIncremental on", [](Side& s) { s.g->SetIncremental(true); }},
    {"SetIncremental on, then off",
     [](Side& s) {
       s.g->SetIncremental(true);
       s.g->SetIncremental(false);
     }},
    {"Invalidate", [](Side& s) { s.g->Invalidate(s.a); }},
    {"AddObserver",
     [](Side& s) { s.g->AddObserver(std::make_shared<Quiet>()); }},
    {"RemoveObserver of another",
     [](Side& s) { s.g->RemoveObserver(s.quiet); }},
    {"RemoveObserver of the one firing",
     [](Side& s) { s.g->RemoveObserver(s.firing); }},
    {"SetLabel", [](Side& s) { SetLabel(s.b, "the b"); }},
    {"Clone", [](Side& s) { s.clone = s.g->Clone("copy"); }},
};

// How a side's graph is run; `x` is the input of this run.
struct Mode {
  const char* name;
  std::function<std::string(Side&, std::int64_t)> run;
};

std::string Outcome(const std::function<std::string()>& run) {
  try {
    return run();
  } catch (const std::exception& e) {
    return std::string("threw ") + e.what();
  }
}

const Mode kModes[] = {
    {"Run",
     [](Side& s, std::int64_t x) {
       s.g->SetParam("x", x);
       return Value(s.g->Run()).String();
     }},
    {"Run(ops)",
     [](Side& s, std::int64_t x) {
       s.g->SetParam("x", x);
       return Value(s.g->Run(s.out, s.a)).String();
     }},
    {"Process",
     [](Side& s, std::int64_t x) {
       s.g->SetParam("x", x);
       s.g->Run(std::vector<std::shared_ptr<Operation>>{s.a});  // a new run
       return s.g->Process().String();
     }},
    {"Call",
     [](Side& s, std::int64_t x) {
       const std::string params[] = {"x"};
       const Value args[] = {x};
       return s.g->Call(params, args).String();
     }},
    {"a call node",
     [](Side& s, std::int64_t x) {
       s.outer->SetParam("v", x);
       return Value(s.outer->Run()).String();
     }},
    {"RunParallel",
     [](Side& s, std::int64_t x) {
       s.g->SetParam("x", x);
       return Value(RunParallel(*s.g)).String();
     }},
};

// What the next runs of a side give, and what its graph holds.
std::vector<std::string> Afterwards(Side& s, const Mode& mode) {
  std::vector<std::string> seen;
  for (std::int64_t x = 10; x < 13; ++x) {
    seen.push_back(Outcome([&] { return mode.run(s, x); }));
  }
  seen.push_back("Err " + std::string(s.g->Err.Message()));
  seen.push_back(s.g->Output() ? "output" : "no output");
  seen.push_back(Value(s.g->Incremental()).String());
  for (const auto& [name, value] : s.g->Params()) {
    seen.push_back(name + "=" + value.String());
  }
  seen.push_back("label " + std::string(Label(*s.b)));
  if (s.clone) {
    seen.push_back(Outcome([&] { return Value(s.clone->Run()).String(); }));
  }
  return seen;
}

TEST(Reentry, ChangesFromInsideARunActLikeTheSameChangesBetweenRuns) {
  // Every public change made from inside a function or an observer's hook,
  // during the third run of each kind: the run finishes, and the runs after
  // give what they give on a twin that made the same change between runs.
  const char* contexts[] = {"function", "OnRunStart", "OnNodeStart",
                            "OnNodeEnd", "OnRunEnd"};
  for (const Mode& mode : kModes) {
    for (const char* context : contexts) {
      for (const Mutation& mutation : kMutations) {
        SCOPED_TRACE(std::string(mode.name) + ", from " + context + ": " +
                     mutation.name);
        Side live(context);
        Side twin(context);
        for (Side* s : {&live, &twin}) {
          s->trigger.action = [s, &mutation] { mutation.apply(*s); };
          for (std::int64_t x = 1; x <= 2; ++x) {
            Outcome([&] { return mode.run(*s, x); });
          }
        }
        live.trigger.armed = true;
        Outcome([&] { return mode.run(live, 3); });
        EXPECT_FALSE(live.trigger.armed) << "the change was not made";
        Outcome([&] { return mode.run(twin, 3); });
        mutation.apply(twin);
        EXPECT_EQ(Afterwards(live, mode), Afterwards(twin, mode));
      }
    }
  }
}

// Runs `body` in a child process that is killed after 60 s.
void ExpectFinishes(const std::function<void()>& body) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        alarm(60);
        body();
        std::exit(::testing::Test::HasFailure() ? 1 : 0);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST(Reentry, ACallFromAWorkerThatClosesACycleStopsItOncePerRun) {
  // a's function runs x in parallel; both of x's branches call b (maybe on
  // workers), which calls a: a cycle, reported every run, and a's function
  // is called once per run, never again from inside.
  ExpectFinishes([] {
    using Clock = std::chrono::steady_clock;
    Registry reg;
    auto a = New("a");
    auto b = New("b");
    auto x = New("x");
    ASSERT_FALSE(RegisterGraph(reg, "call_a", a, {"v"}));
    ASSERT_FALSE(RegisterGraph(reg, "call_b", b, {"v"}));
    std::atomic<int> runs_of_x{0};
    reg.Register("run_x", [x, &runs_of_x](std::int64_t) {
      ++runs_of_x;
      return RunParallel(*x)[0].String();
    });
    reg.Register("pair", [](const Value& l, const Value& r) {
      return Format("%v %v", l, r);
    });
    std::atomic<int> arrived{0};
    reg.Register("meet", [&arrived](std::int64_t v) {
      ++arrived;
      // Both branches in at once where there is a worker; at most 100 ms.
      const auto end = Clock::now() + std::chrono::milliseconds(100);
      while (arrived.load() % 2 != 0 && Clock::now() < end) {
        std::this_thread::yield();
      }
      return v;
    });
    for (auto& g : {a, b, x}) g->SetRegistry(&reg);
    a->SetOutput(a->Op("run_x", a->Param("v")));
    b->SetOutput(b->Op("call_a", b->Param("v")));
    x->SetOutput(x->Op("pair", x->Op("call_b", x->Op("meet", std::int64_t{1})),
                       x->Op("call_b", x->Op("meet", std::int64_t{2}))));
    const std::string params[] = {"v"};
    for (std::int64_t run = 0; run < 5; ++run) {
      SCOPED_TRACE(run);
      const Value args[] = {run};
      runs_of_x = 0;
      EXPECT_THROW_MSG(a->Call(params, args), UsageError,
                       "Cycle detected at operation a_vorl");
      EXPECT_EQ(runs_of_x.load(), 1);
    }
    for (auto& g : {a, b, x}) g->Clear();
  });
}

TEST(Reentry, CallsNestedUpToTheLimitRunInParallelRunsToo) {
#if defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "every call under way holds a lock, and ThreadSanitizer "
                  "follows at most 64 held at once";
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
  GTEST_SKIP() << "every call under way holds a lock, and ThreadSanitizer "
                  "follows at most 64 held at once";
#endif
#endif
  // Graph k calls graph k - 1, under RunParallel, whose calls' insides run
  // on oneTBB's workers and their stacks: kMaxCallDepth calls nested give
  // the value, one more is refused.
  Registry reg;
  reg.Register("inc", [](std::int64_t x) { return x + 1; });
  std::vector<std::shared_ptr<Vorl>> chain;
  for (std::size_t k = 0; k <= kMaxCallDepth; ++k) {
    auto g = New("level" + std::to_string(k));
    g->SetRegistry(&reg);
    g->SetOutput(k == 0 ? g->Op("inc", g->Param("x"))
                        : g->Op("call" + std::to_string(k - 1), g->Param("x")));
    ASSERT_FALSE(RegisterGraph(reg, "call" + std::to_string(k), g, {"x"}));
    chain.push_back(std::move(g));
  }
  for (const std::size_t top : {kMaxCallDepth - 1, kMaxCallDepth}) {
    SCOPED_TRACE(top);
    auto outer = New("outer");
    outer->SetRegistry(&reg);
    // Two branches, so that the run has work for more than one thread.
    outer->SetOutput(outer->Op("call" + std::to_string(top),
                               outer->Op("inc", std::int64_t{0})));
    if (top < kMaxCallDepth) {
      EXPECT_EQ(RunParallel(*outer)[0].String(), "2");
    } else {
      EXPECT_THROW_MSG(RunParallel(*outer), UsageError,
                       "Calls nested deeper than " +
                           std::to_string(kMaxCallDepth) +
                           " at graph level0_vorl");
    }
  }
  for (const auto& g : chain) g->Clear();
}

}  // namespace
}  // namespace vorl
