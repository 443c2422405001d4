// Observers, cancellation and the profile: vorl/run_control.h and
// vorl/profile.h on serial runs (RunParallel's are in parallel_test.cc).

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "gtest_extra.h"
#include "vorl/profile.h"
#include "vorl/vorl.h"

namespace vorl {
namespace {

// Writes down every event it hears, as text.
class Recorder : public Observer {
 public:
  // The prefix tells recorders apart when several listen at once; left empty, the lines start with
  // the event word.
  explicit Recorder(std::string name = "") : name_(std::move(name)) {}
  void OnNodeStart(const NodeEvent& e) override {
    log.push_back(name_ + "start " + Describe(e));
  }
  void OnNodeEnd(const NodeEvent& e) override {
    log.push_back(name_ + "end " + Describe(e) + (e.threw ? " threw" : ""));
  }
  void OnRunStart(const RunEvent& e) override {
    log.push_back(name_ + "run " + std::string(e.name));
  }
  void OnRunEnd(const RunEvent& e) override {
    log.push_back(name_ + "done " + std::string(e.name) +
                  (e.threw ? " threw" : ""));
  }
  // A plain vector without a lock, so a Recorder suits serial runs only. Tests clear it between
  // runs to look at one run at a time.
  std::vector<std::string> log;

 private:
  // Gives the node's label, or its operation name if it has none, then graph and worker, as in
  // "first@g_vorl#0". The event carries a const node, and the cast is what lets Spec be called on
  // it.
  static std::string Describe(const NodeEvent& e) {
    std::string label(Label(e.node));
    return (label.empty() ? const_cast<Operation&>(e.node).Spec().Name
                          : label) +
           "@" + std::string(e.graph) + "#" + std::to_string(e.worker);
  }
  std::string name_;
};

using Log = std::vector<std::string>;

class RunControlTest : public ::testing::Test {
 protected:
  void SetUp() override {
    reg_.Register("inc", [](std::int64_t x) { return x + 1; });
    // The return type must be spelled out: a body that only throws would deduce void, and Get
    // refuses to make a node for a function without a result.
    reg_.Register("fail", [](std::int64_t) -> std::int64_t {
      throw std::runtime_error("fail");
    });
    // Requests the stop from inside a running node, which pins the moment of cancellation: this
    // node still finishes, and the next one must not start.
    reg_.Register("stop_here", [this](std::int64_t x) {
      stop_.request_stop();
      return x;
    });
    g_->SetRegistry(&reg_);
  }
  // Declared before the graph so that it is destroyed after it; the graph refers to the registry
  // without owning it.
  Registry reg_;
  std::shared_ptr<Vorl> g_ = New("g");
  std::stop_source stop_;
};

TEST_F(RunControlTest, ObserversHearEveryCallAndRunInOrder) {
  auto a = g_->Op("inc", std::int64_t{1});
  SetLabel(a, "first");
  g_->SetOutput(g_->Op("inc", a));
  auto one = std::make_shared<Recorder>("1:");
  auto two = std::make_shared<Recorder>("2:");
  g_->AddObserver(one);
  g_->AddObserver(two);
  EXPECT_EQ(g_->Run()[0].Get<std::int64_t>(), 3);
  EXPECT_EQ(one->log, (Log{"1:run g_vorl", "1:start first@g_vorl#0",
                           "1:end first@g_vorl#0", "1:start inc@g_vorl#0",
                           "1:end inc@g_vorl#0", "1:done g_vorl"}));
  // The lines differ in their prefix, so only the number of events is compared.
  EXPECT_EQ(two->log.size(), one->log.size());
  // Process of a current target calls nothing; Run(ops) and Process of a
  // stale node are heard.
  one->log.clear();
  g_->Process();
  EXPECT_EQ(one->log, (Log{"1:run g_vorl", "1:done g_vorl"}));
  one->log.clear();
  // Runs the first node alone: it is computed again although it has a value, and the output node
  // that depends on it is not called.
  g_->Run(a);
  EXPECT_EQ(one->log, (Log{"1:run g_vorl", "1:start first@g_vorl#0",
                           "1:end first@g_vorl#0", "1:done g_vorl"}));
  g_->RemoveObserver(one);
  one->log.clear();
  g_->Run();
  EXPECT_TRUE(one->log.empty());
  EXPECT_THROW(g_->AddObserver(nullptr), UsageError);
}

// Writes every event it hears, after its name, into a log it shares with
// other observers.
class Announcer : public Observer {
 public:
  Announcer(std::string name, Log& log) : name_(std::move(name)), log_(log) {}
  void OnNodeStart(const NodeEvent&) override {
    log_.push_back(name_ + "start");
  }
  void OnNodeEnd(const NodeEvent&) override { log_.push_back(name_ + "end"); }
  void OnRunStart(const RunEvent&) override { log_.push_back(name_ + "run"); }
  void OnRunEnd(const RunEvent&) override { log_.push_back(name_ + "done"); }

 private:
  std::string name_;
  Log& log_;
};

TEST_F(RunControlTest, ObserversAreToldInTheOrderTheyWereAdded) {
  g_->SetOutput(g_->Op("inc", std::int64_t{1}));
  Log log;
  auto one = std::make_shared<Announcer>("1:", log);
  auto two = std::make_shared<Announcer>("2:", log);
  auto three = std::make_shared<Announcer>("3:", log);
  g_->AddObserver(one);
  g_->AddObserver(two);
  g_->AddObserver(three);
  EXPECT_EQ(g_->Run()[0].Get<std::int64_t>(), 2);
  EXPECT_EQ(log,
            (Log{"1:run", "2:run", "3:run", "1:start", "2:start", "3:start",
                 "1:end", "2:end", "3:end", "1:done", "2:done", "3:done"}));
  // Detached and added again, an observer is the last one told.
  g_->RemoveObserver(two);
  g_->AddObserver(two);
  log.clear();
  g_->Run();
  EXPECT_EQ(log,
            (Log{"1:run", "3:run", "2:run", "1:start", "3:start", "2:start",
                 "1:end", "3:end", "2:end", "1:done", "3:done", "2:done"}));
}

TEST_F(RunControlTest, AFailingNodeIsHeardAsThrowing) {
  g_->SetOutput(g_->Op("inc", g_->Op("fail", std::int64_t{1})));
  auto rec = std::make_shared<Recorder>();
  g_->AddObserver(rec);
  EXPECT_THROW(g_->Run(), std::runtime_error);
  // The outer "inc" never appears, because its input failed first. The end events still arrive,
  // marked as throwing, so each start has its end.
  EXPECT_EQ(rec->log, (Log{"run g_vorl", "start fail@g_vorl#0",
                           "end fail@g_vorl#0 threw", "done g_vorl threw"}));
}

TEST_F(RunControlTest, NestedRunsAndGraphCallsAreHeardByTheirGraphs) {
  auto inner = New("inner");
  inner->SetRegistry(&reg_);
  inner->SetOutput(inner->Op("inc", inner->Param("x")));
  // Makes the whole inner graph callable as one operation, whose single input feeds the parameter
  // "x": 4 goes in and 5 comes out.
  ASSERT_FALSE(RegisterGraph(reg_, "call_inner", inner, {"x"}));
  g_->SetOutput(g_->Op("call_inner", std::int64_t{4}));
  auto outer_rec = std::make_shared<Recorder>("o:");
  auto inner_rec = std::make_shared<Recorder>("i:");
  g_->AddObserver(outer_rec);
  inner->AddObserver(inner_rec);
  EXPECT_EQ(g_->Run()[0].Get<std::int64_t>(), 5);
  // Parameter nodes are nodes too.
  EXPECT_EQ(inner_rec->log,
            (Log{"i:run inner_vorl", "i:start param[x]@inner_vorl#0",
                 "i:end param[x]@inner_vorl#0", "i:start inc@inner_vorl#0",
                 "i:end inc@inner_vorl#0", "i:done inner_vorl"}));
  // The outer graph's observer hears the call as one node of its own graph, while the nodes inside
  // it were reported to the inner graph's observer above.
  EXPECT_EQ(outer_rec->log.front(), "o:run g_vorl");
  EXPECT_EQ(outer_rec->log[1], "o:start call_inner@g_vorl#0");
  EXPECT_EQ(outer_rec->log.back(), "o:done g_vorl");
}

// Throws from the event named `when`.
class Thrower : public Observer {
 public:
  explicit Thrower(std::string when) : when_(std::move(when)) {}
  void OnNodeStart(const NodeEvent&) override { Maybe("start"); }
  void OnNodeEnd(const NodeEvent&) override { Maybe("end"); }
  void OnRunEnd(const RunEvent&) override { Maybe("done"); }

 private:
  // Throws a logic_error whose message is the event's name, so a test can tell which event it came
  // from and cannot confuse it with the runtime_error of "fail".
  void Maybe(const char* event) {
    if (when_ == event) throw std::logic_error(when_);
  }
  std::string when_;
};

TEST_F(RunControlTest, WhatObserversThrowLeavesTheRun) {
  std::int64_t calls = 0;
  reg_.Register("count", [&calls](std::int64_t x) {
    ++calls;
    return x;
  });
  auto node = g_->Op("count", std::int64_t{1});
  g_->SetOutput(node);
  for (const char* when : {"start", "end", "done"}) {
    SCOPED_TRACE(when);
    auto thrower = std::make_shared<Thrower>(when);
    g_->AddObserver(thrower);
    calls = 0;
    EXPECT_THROW_MSG(g_->Run(), std::logic_error, when);
    // Stopped before the call, or after it with the value kept.
    EXPECT_EQ(calls, std::string(when) == "start" ? 0 : 1);
    // The cast holds because a registered function's node is an opHandler. With "start" the
    // function was never called, so there is no value; with "end" and "done" the value was stored
    // before the observer threw.
    EXPECT_EQ(static_cast<opHandler&>(*node).cache().IsEmpty(),
              std::string(when) == "start");
    // Must come before the next Run, which would otherwise throw again.
    g_->RemoveObserver(thrower);
    EXPECT_EQ(g_->Run()[0].Get<std::int64_t>(), 1);  // usable again
  }
  // While the node's own exception leaves, the observer's is dropped.
  g_->SetOutput(g_->Op("fail", std::int64_t{1}));
  g_->AddObserver(std::make_shared<Thrower>("end"));
  // Both the function and the observer throw here; the type and message show that the function's
  // exception is the one that arrives.
  EXPECT_THROW_MSG(g_->Run(), std::runtime_error, "fail");
}

TEST_F(RunControlTest, AnObserverThrowingAtTheEndOfAFailedRunLosesToIt) {
  // The function's exception leaves, however the graph was run; what the
  // observer throws from OnRunEnd meanwhile is dropped.
  auto inner = New("inner");
  inner->SetRegistry(&reg_);
  inner->SetOutput(inner->Op("fail", inner->Param("x")));
  ASSERT_FALSE(RegisterGraph(reg_, "call_fail", inner, {"x"}));
  auto failing = g_->Op("fail", std::int64_t{1});
  auto calling = g_->Op("call_fail", std::int64_t{1});
  const std::string params[] = {"x"};
  const Value args[] = {std::int64_t{1}};
  struct Case {
    const char* label;
    std::function<void()> run;
    std::shared_ptr<Vorl> observed;
  };
  const Case cases[] = {
      {"Run", [&] { g_->Run(); }, g_},
      {"Run(ops)", [&] { g_->Run(failing); }, g_},
      {"Process", [&] { g_->Process(); }, g_},
      {"Call", [&] { inner->Call(params, args); }, inner},
      {"a call node, heard inside", [&] { g_->Run(calling); }, inner},
      {"a call node, heard outside", [&] { g_->Run(calling); }, g_},
  };
  g_->SetOutput(failing);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    auto thrower = std::make_shared<Thrower>("done");
    c.observed->AddObserver(thrower);
    EXPECT_THROW_MSG(c.run(), std::runtime_error, "fail");
    c.observed->RemoveObserver(thrower);
  }
  inner->Clear();
}

// Detaches itself (or `other`) from `graph` at the event named `when`, the
// first time it hears it, and writes down what it heard.
class Detacher : public Recorder {
 public:
  Detacher(std::string name, std::string when, Vorl* graph)
      : Recorder(std::move(name)), when_(std::move(when)), graph_(graph) {}
  std::shared_ptr<Observer> self;
  std::shared_ptr<Observer> added;  // attached instead, when set
  void OnNodeStart(const NodeEvent& e) override {
    Recorder::OnNodeStart(e);
    Maybe("start");
  }
  void OnNodeEnd(const NodeEvent& e) override {
    Recorder::OnNodeEnd(e);
    Maybe("end");
  }
  void OnRunStart(const RunEvent& e) override {
    Recorder::OnRunStart(e);
    Maybe("run");
  }
  void OnRunEnd(const RunEvent& e) override {
    Recorder::OnRunEnd(e);
    Maybe("done");
  }

 private:
  void Maybe(const char* event) {
    if (when_ != event || self == nullptr) return;
    const std::shared_ptr<Observer> me = std::move(self);
    graph_->RemoveObserver(me);
    if (added) graph_->AddObserver(added);
  }
  std::string when_;
  Vorl* graph_;
};

TEST_F(RunControlTest, ObserversMayDetachAndAttachFromInsideTheirHooks) {
  // With [a, b] attached, a detaches itself and attaches c from inside each
  // of its hooks in turn: the run goes on, b hears all of it, each event is
  // told to the observers it started with (a hears the end of a call it
  // heard start; c hears from the next event on), and from the next run a
  // hears nothing and c everything.
  g_->SetOutput(g_->Op("inc", g_->Op("inc", std::int64_t{1})));
  const Log whole = {"run g_vorl",       "start inc@g_vorl#0",
                     "end inc@g_vorl#0", "start inc@g_vorl#0",
                     "end inc@g_vorl#0", "done g_vorl"};
  struct Case {
    const char* when;
    std::size_t a_heard;  // a heard the first this many events of `whole`
    std::size_t c_from;   // c heard from this one on
  };
  const Case cases[] = {
      {"run", 1, 1}, {"start", 3, 3}, {"end", 3, 3}, {"done", 6, 6}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.when);
    auto a = std::make_shared<Detacher>("", c.when, g_.get());
    auto b = std::make_shared<Recorder>();
    auto added = std::make_shared<Recorder>();
    a->self = a;
    a->added = added;
    g_->AddObserver(a);
    g_->AddObserver(b);
    EXPECT_EQ(g_->Run()[0].Get<std::int64_t>(), 3);
    EXPECT_EQ(b->log, whole);
    EXPECT_EQ(a->log, Log(whole.begin(), whole.begin() + c.a_heard));
    EXPECT_EQ(added->log, Log(whole.begin() + c.c_from, whole.end()));
    a->log.clear();
    b->log.clear();
    added->log.clear();
    EXPECT_EQ(g_->Run()[0].Get<std::int64_t>(), 3);
    EXPECT_TRUE(a->log.empty());
    EXPECT_EQ(b->log, whole);
    EXPECT_EQ(added->log, whole);
    g_->RemoveObserver(b);
    g_->RemoveObserver(added);
  }
}

TEST_F(RunControlTest, AProfileTimesCallsBesideAnObserverThatWantsNoTimes) {
  reg_.Register("sleep", [](std::int64_t x) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    return x;
  });
  g_->SetOutput(g_->Op("sleep", std::int64_t{1}));
  auto profile = std::make_shared<Profile>();
  g_->AddObserver(profile);
  g_->AddObserver(std::make_shared<Recorder>());  // wants no times
  g_->Run();
  const std::vector<Profile::Node> nodes = profile->Nodes();
  ASSERT_EQ(nodes.size(), 1u);
  EXPECT_GE(nodes[0].longest, std::chrono::milliseconds(5));
}

TEST_F(RunControlTest, ObserversOfARegisteredGraphFollowItsCallers) {
  // Attached to a registered graph after a first call, an observer hears
  // the next calls inside; detached after a later one, it hears no more.
  auto inner = New("inner");
  inner->SetRegistry(&reg_);
  inner->SetOutput(inner->Op("inc", inner->Param("x")));
  ASSERT_FALSE(RegisterGraph(reg_, "call_inner", inner, {"x"}));
  g_->SetOutput(g_->Op("call_inner", g_->Param("v")));
  const auto run = [this](std::int64_t v) {
    g_->SetParam("v", v);
    return g_->Run()[0].Get<std::int64_t>();
  };
  EXPECT_EQ(run(1), 2);
  auto rec = std::make_shared<Recorder>();
  inner->AddObserver(rec);
  EXPECT_EQ(run(1), 2);  // the same input: the call is made all the same
  const Log call = {"run inner_vorl",
                    "start param[x]@inner_vorl#0",
                    "end param[x]@inner_vorl#0",
                    "start inc@inner_vorl#0",
                    "end inc@inner_vorl#0",
                    "done inner_vorl"};
  EXPECT_EQ(rec->log, call);
  EXPECT_EQ(run(2), 3);
  EXPECT_EQ(rec->log.size(), 2 * call.size());
  inner->RemoveObserver(rec);
  rec->log.clear();
  EXPECT_EQ(run(3), 4);
  EXPECT_EQ(run(3), 4);
  EXPECT_TRUE(rec->log.empty());
  inner->Clear();
}

TEST_F(RunControlTest, AStopCancelsTheRunAndTheGraphRunsAgain) {
  std::int64_t calls = 0;
  reg_.Register("count", [&calls](std::int64_t x) {
    ++calls;
    return x + 1;
  });
  auto first = g_->Op("count", std::int64_t{0});
  auto middle = g_->Op("stop_here", first);
  auto last = g_->Op("count", middle);
  g_->SetOutput(last);
  RunOptions options;
  options.stop = stop_.get_token();
  try {
    g_->Run(options);
    FAIL() << "not cancelled";
  } catch (const Cancelled& e) {
    EXPECT_STREQ(e.what(), "Run of graph g_vorl was cancelled");
    EXPECT_EQ(e.graph(), "g_vorl");
  }
  // The chain is count, stop_here, count: the first call raises the counter to 1, and the stop
  // requested in the middle keeps the last node from raising it to 2.
  EXPECT_EQ(calls, 1);  // the node after the stop never started
  EXPECT_TRUE(static_cast<opHandler&>(*last).cache().IsEmpty());
  // Requested before the run: nothing is called, the run number stays.
  const std::int64_t run = g_->RunID();
  // A stop source cannot be reset, so the same options now carry a stop that was requested before
  // the run begins.
  EXPECT_THROW(g_->Run(options), Cancelled);
  EXPECT_THROW(
      g_->Run(std::span<const std::shared_ptr<Operation>>(&first, 1), options),
      Cancelled);
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(g_->RunID(), run);
  // Without the token the graph computes as ever; an empty list is still no
  // operations given.
  EXPECT_EQ(g_->Run()[0].Get<std::int64_t>(), 2);
  EXPECT_EQ(g_->Run({})[0].Get<std::int64_t>(), 2);
}

TEST_F(RunControlTest, ACancelledRunOfAGraphWithControlBytesInItsName) {
  // The message writes them escaped, so that what() holds all of it; the
  // accessor keeps the name exactly.
  const std::string name("t\0ab\x7f", 5);
  auto odd = New(name);
  odd->SetRegistry(&reg_);
  odd->SetOutput(odd->Op("inc", std::int64_t{1}));
  RunOptions options;
  options.stop = stop_.get_token();
  stop_.request_stop();
  try {
    odd->Run(options);
    FAIL() << "not cancelled";
  } catch (const Cancelled& e) {
    EXPECT_EQ(std::string(e.what()),
              "Run of graph t\\x00ab\\x7f_vorl was cancelled");
    EXPECT_EQ(e.graph(), name + "_vorl");
  }
}

TEST_F(RunControlTest, TheProfileCountsTimesAndWritesATrace) {
  reg_.Register("nap", [](std::int64_t x) {
    // Volatile keeps the compiler from removing the loop, so the node takes measurable time and
    // ranks above "inc".
    volatile std::int64_t sink = 0;
    for (int i = 0; i < 20000; ++i) sink = sink + i;
    return x + 1;
  });
  auto a = g_->Op("nap", std::int64_t{0});
  // The quotes in the label are there for the trace, where they must come out escaped to keep the
  // JSON valid.
  SetLabel(a, "slow \"one\"");
  g_->SetOutput(g_->Op("inc", a));
  auto profile = std::make_shared<Profile>();
  g_->AddObserver(profile);
  g_->Run();
  g_->Run();
  const std::vector<Profile::Node> nodes = profile->Nodes();
  // Calls are gathered per node, so two runs of two nodes give two entries with two calls each,
  // not four entries.
  ASSERT_EQ(nodes.size(), 2u);
  EXPECT_EQ(nodes[0].label, "slow \"one\"");  // the slowest first
  EXPECT_EQ(nodes[0].operation, "nap");
  EXPECT_EQ(nodes[0].graph, "g_vorl");
  EXPECT_EQ(nodes[0].inputs, "int64");
  EXPECT_EQ(nodes[0].calls, 2u);
  EXPECT_GE(nodes[0].total, nodes[0].longest);
  EXPECT_GT(nodes[0].longest.count(), 0);
  EXPECT_EQ(nodes[1].operation, "inc");
  const std::string table = profile->Table();
  EXPECT_NE(table.find("slow \"one\" (nap, g_vorl)"), std::string::npos);
  // The table keeps the slowest-first order; a node without a label is listed by its operation
  // name.
  EXPECT_LT(table.find("slow"), table.find("inc (g_vorl)"));
  std::ostringstream trace;
  profile->WriteChromeTrace(trace);
  const std::string json = trace.str();
  EXPECT_NE(json.find("\"name\":\"slow \\\"one\\\"\""), std::string::npos);
  EXPECT_NE(json.find("\"ph\":\"X\""), std::string::npos);
  std::size_t events = 0;
  // Stepping one past each match makes the next search find a later one. The trace keeps every
  // call apart: two nodes over two runs give 4 events.
  for (std::size_t at = 0;
       (at = json.find("\"ph\":\"X\"", at)) != std::string::npos; ++at) {
    ++events;
  }
  EXPECT_EQ(events, 4u);
  profile->Clear();
  EXPECT_TRUE(profile->Nodes().empty());
}

}  // namespace
}  // namespace vorl
