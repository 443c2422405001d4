// Incremental runs: Vorl::SetIncremental, Invalidate, RegisterVolatile.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <random>
#include <span>
#include <stdexcept>
#include <stop_token>
#include <string>
#include <vector>

#include "incremental_model.h"
#include "vorl/vorl.h"

namespace {

// A type with an operator== whose comparison is turned off.
struct Opaque {
  int x;
  std::string text;  // held on the heap, so that a copy is the same object
  bool operator==(const Opaque&) const = default;
};
// A type without operator==, held on the heap, and one held inline.
struct NoEquality {
  int x;
  std::string text;
};
struct Tiny {
  int x;
};
// A type whose operator== looks at `key` only.
struct Coarse {
  int key;
  int extra;
  std::string text;  // on the heap
  bool operator==(const Coarse& o) const { return key == o.key; }
};

}  // namespace

template <>
struct vorl::CompareByValue<Opaque> : std::false_type {};

namespace vorl {
namespace {

using fixtures::IncrementalHarness;
using fixtures::ModelInput;
using fixtures::ModelNode;
using fixtures::ModelStep;
using fixtures::Numbered;

// ---- Differential: the incremental graph, a plain one and the model -------

// Returns a random DAG of `params` parameters and `funcs` function nodes,
// each reading up to three earlier nodes or constants; some volatile.
std::vector<ModelNode> RandomDag(std::mt19937& rng, int params, int funcs) {
  std::vector<ModelNode> nodes;
  for (int p = 0; p < params; ++p) nodes.push_back({p, false, {}});
  for (int f = 0; f < funcs; ++f) {
    ModelNode node;
    node.is_volatile = rng() % 13 == 0;
    const int arity = node.is_volatile ? 0 : 1 + static_cast<int>(rng() % 3);
    for (int k = 0; k < arity; ++k) {
      if (rng() % 6 == 0) {
        node.inputs.push_back({true, static_cast<std::int64_t>(rng() % 3), 0});
      } else {
        const int n = static_cast<int>(rng() % nodes.size());
        node.inputs.push_back({false, 0, n});
      }
    }
    nodes.push_back(node);
  }
  return nodes;
}

// Node n reads node n - 1: a chain over one parameter.
std::vector<ModelNode> Chain(int length) {
  std::vector<ModelNode> nodes{{0, false, {}}};
  for (int n = 1; n <= length; ++n) {
    nodes.push_back({-1, false, {{false, 0, n - 1}}});
  }
  return nodes;
}

// Two parameters, two branches over each, joined.
std::vector<ModelNode> Diamond() {
  return {{0, false, {}},
          {1, false, {}},
          {-1, false, {{false, 0, 0}}},
          {-1, false, {{false, 0, 0}, {false, 0, 1}}},
          {-1, false, {{false, 0, 2}, {false, 0, 3}, {true, 1, 0}}},
          {-1, true, {}},
          {-1, false, {{false, 0, 4}, {false, 0, 5}}}};
}

// Runs `steps` random steps on a harness of `nodes`, with every step's
// results compared.
void RunSession(const std::vector<ModelNode>& nodes, int num_params,
                std::mt19937& rng, int steps) {
  IncrementalHarness h(nodes);
  h.SetAllParams(num_params, 1);
  const int n = static_cast<int>(nodes.size());
  ASSERT_EQ(h.Step({ModelStep::kSetOutput, n - 1, 0}), "");
  for (int i = 0; i < steps; ++i) {
    ModelStep step{ModelStep::kRun, 0, 0};
    switch (rng() % 10) {
      case 0:
      case 1:
      case 2:
        step = {ModelStep::kSetParam, static_cast<int>(rng() % num_params),
                static_cast<int>(rng() % 4)};
        break;
      case 3:
        step = {ModelStep::kInvalidate, static_cast<int>(rng() % n), 0};
        break;
      case 4:
        step = {ModelStep::kSetOutput, static_cast<int>(rng() % n), 0};
        break;
      case 5:
        step = {ModelStep::kRunList, static_cast<int>(rng() % n),
                static_cast<int>(rng() % n)};
        break;
      default:
        break;
    }
    const std::string diff = h.Step(step);
    ASSERT_EQ(diff, "") << "step " << i << " kind " << step.kind << " ("
                        << step.a << ", " << step.b << ")";
  }
}

TEST(IncrementalDifferential, ShapesAgreeWithTheModelAndAPlainGraph) {
  struct Shape {
    const char* name;
    std::vector<ModelNode> nodes;
    int params;
  };
  const std::vector<Shape> shapes = {
      {"chain", Chain(30), 1},
      {"diamond", Diamond(), 2},
      {"single", {{0, false, {}}, {-1, false, {{false, 0, 0}}}}, 1},
  };
  for (const Shape& shape : shapes) {
    SCOPED_TRACE(shape.name);
    std::mt19937 rng(7);
    RunSession(shape.nodes, shape.params, rng, 300);
  }
}

TEST(IncrementalDifferential, RandomDagsAgreeWithTheModelAndAPlainGraph) {
  for (unsigned seed = 1; seed <= 60; ++seed) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937 rng(seed);
    const int params = 1 + static_cast<int>(rng() % 4);
    const int funcs = 2 + static_cast<int>(rng() % 40);
    RunSession(RandomDag(rng, params, funcs), params, rng, 120);
  }
}

// Random sessions that also process nodes and the graph directly and turn
// incremental mode off and on: the values stay a plain graph's.
TEST(IncrementalDifferential, EveryPublicCallAgreesWithAPlainGraph) {
  for (unsigned seed = 1; seed <= 400; ++seed) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937 rng(seed);
    const int params = 1 + static_cast<int>(rng() % 3);
    const std::vector<ModelNode> nodes =
        RandomDag(rng, params, 2 + static_cast<int>(rng() % 30));
    const int n = static_cast<int>(nodes.size());
    IncrementalHarness h(nodes);
    h.SetAllParams(params, 1);
    ASSERT_EQ(h.Step({ModelStep::kSetOutput, n - 1, 0}), "");
    for (int i = 0; i < 150; ++i) {
      ModelStep step{ModelStep::kRun, 0, 0};
      switch (rng() % 12) {
        case 0:
        case 1:
        case 2:
          step = {ModelStep::kSetParam, static_cast<int>(rng() % params),
                  static_cast<int>(rng() % 4)};
          break;
        case 3:
          step = {ModelStep::kInvalidate, static_cast<int>(rng() % n), 0};
          break;
        case 4:
          step = {ModelStep::kSetOutput, static_cast<int>(rng() % n), 0};
          break;
        case 5:
          step = {ModelStep::kRunList, static_cast<int>(rng() % n),
                  static_cast<int>(rng() % n)};
          break;
        case 6:
        case 7:
          step = {ModelStep::kProcess, static_cast<int>(rng() % n), 0};
          break;
        case 8:
          step = {ModelStep::kProcessGraph, 0, 0};
          break;
        case 9:
          step = {ModelStep::kToggle, 0, 0};
          break;
        default:
          break;
      }
      ASSERT_EQ(h.Step(step), "") << "step " << i << " kind " << step.kind
                                  << " (" << step.a << ", " << step.b << ")";
    }
  }
}

// The push against the reference engine (kDirty down every change, then a
// walk from the target): the same values and the same calls, step by step.
TEST(IncrementalDifferential, ThePushCallsWhatTheReferenceEngineCalls) {
  struct Shape {
    std::string name;
    std::vector<ModelNode> nodes;
    int params;
  };
  std::vector<Shape> shapes = {{"chain", Chain(40), 1},
                               {"diamond", Diamond(), 2}};
  for (unsigned seed = 1; seed <= 30; ++seed) {
    std::mt19937 rng(seed);
    const int params = 1 + static_cast<int>(rng() % 4);
    shapes.push_back({"random " + std::to_string(seed),
                      RandomDag(rng, params, 2 + static_cast<int>(rng() % 40)),
                      params});
  }
  for (const Shape& shape : shapes) {
    SCOPED_TRACE(shape.name);
    IncrementalHarness push(shape.nodes);
    IncrementalHarness reference(shape.nodes, true);
    const int n = static_cast<int>(shape.nodes.size());
    std::mt19937 rng(99);
    std::size_t calls = 0;
    for (IncrementalHarness* h : {&push, &reference}) {
      h->SetAllParams(shape.params, 1);
      ASSERT_EQ(h->Step({ModelStep::kSetOutput, n - 1, 0}), "");
    }
    for (int i = 0; i < 200; ++i) {
      ModelStep step{ModelStep::kRun, 0, 0};
      switch (rng() % 8) {
        case 0:
        case 1:
          step = {ModelStep::kSetParam, static_cast<int>(rng() % shape.params),
                  static_cast<int>(rng() % 4)};
          break;
        case 2:
          step = {ModelStep::kInvalidate, static_cast<int>(rng() % n), 0};
          break;
        case 3:
          step = {ModelStep::kRunList, n - 1, static_cast<int>(rng() % n)};
          break;
        default:
          break;
      }
      ASSERT_EQ(push.Step(step), "") << "step " << i;
      ASSERT_EQ(reference.Step(step), "") << "step " << i;
      ASSERT_EQ(push.last_calls(), reference.last_calls()) << "step " << i;
      calls += push.last_calls().size();
    }
    EXPECT_EQ(push.incremental_calls(), reference.incremental_calls());
    EXPECT_GT(calls, 0u);
  }
}

TEST(IncrementalDifferential, CallsFarLessThanAPlainGraph) {
  // A chain of 30 over one parameter that stays put: after the first run the
  // incremental graph calls nothing, the plain one everything.
  IncrementalHarness h(Chain(30));
  h.SetAllParams(1, 2);
  ASSERT_EQ(h.Step({ModelStep::kSetOutput, 30, 0}), "");
  for (int i = 0; i < 10; ++i) ASSERT_EQ(h.Step({ModelStep::kRun, 0, 0}), "");
  EXPECT_EQ(h.plain_calls(), 300u);
  EXPECT_LT(h.incremental_calls() * 5, h.plain_calls());
}

// ---- The rule, case by case ---------------------------------------------

class IncrementalTest : public ::testing::Test {
 protected:
  void SetUp() override {
    reg_.Register("add", [this](std::int64_t a, std::int64_t b) {
      calls_.push_back("add");
      return a + b;
    });
    reg_.Register("clamp", [this](std::int64_t a) {
      calls_.push_back("clamp");
      return a < 0 ? std::int64_t{0} : a > 10 ? std::int64_t{10} : a;
    });
    reg_.Register("twice", [this](std::int64_t a) {
      calls_.push_back("twice");
      return 2 * a;
    });
    reg_.Register("fail_odd", [this](std::int64_t a) {
      calls_.push_back("fail_odd");
      if (a % 2 != 0) throw std::runtime_error("odd");
      return a;
    });
    reg_.RegisterVolatile("tick", [this] {
      calls_.push_back("tick");
      return ++ticks_ / 2;
    });
    g_->SetRegistry(&reg_);
    g_->SetIncremental(true);
  }

  // Runs the graph and returns its value as an integer.
  std::int64_t Run() { return g_->Run()[0].Get<std::int64_t>(); }
  // Returns the calls since the last time, and forgets them.
  std::vector<std::string> TakeCalls() {
    std::vector<std::string> out;
    out.swap(calls_);
    return out;
  }

  Registry reg_;
  std::shared_ptr<Vorl> g_ = New("g");
  std::vector<std::string> calls_;
  std::int64_t ticks_ = 0;
};

using Calls = std::vector<std::string>;

TEST_F(IncrementalTest, RecomputesOnlyWhatAChangedParameterReaches) {
  auto a = g_->Op("twice", g_->Param("a"));
  auto b = g_->Op("twice", g_->Param("b"));
  g_->SetOutput(g_->Op("add", a, b));
  g_->SetParam("a", Value(std::int64_t{1}));
  g_->SetParam("b", Value(std::int64_t{2}));
  EXPECT_EQ(Run(), 6);
  EXPECT_EQ(TakeCalls(), (Calls{"twice", "twice", "add"}));
  EXPECT_EQ(Run(), 6);
  EXPECT_EQ(TakeCalls(), Calls{});
  g_->SetParam("b", Value(std::int64_t{5}));
  EXPECT_EQ(Run(), 12);
  EXPECT_EQ(TakeCalls(), (Calls{"twice", "add"}));
  // Processing a node of this run returns its value without a call.
  EXPECT_EQ(a->Process().Get<std::int64_t>(), 2);
  EXPECT_EQ(TakeCalls(), Calls{});
  EXPECT_EQ(g_->RunID(), 3);
}

TEST_F(IncrementalTest, AnEqualParameterValueIsNoChange) {
  g_->SetOutput(g_->Op("twice", g_->Param("a")));
  g_->SetParam("a", Value(std::int64_t{3}));
  EXPECT_EQ(Run(), 6);
  TakeCalls();
  const Value held = g_->Params().at("a");
  g_->SetParam("a", Value(std::int64_t{3}));  // equal
  g_->SetParam("a", held);                    // the same object
  EXPECT_EQ(Run(), 6);
  EXPECT_EQ(TakeCalls(), Calls{});
  g_->SetParam("a", Value(std::int64_t{4}));
  g_->SetParam("a", Value(std::int64_t{3}));  // and back before the run
  EXPECT_EQ(Run(), 6);
  EXPECT_EQ(TakeCalls(), Calls{});
}

TEST_F(IncrementalTest, EarlyCutoffStopsAtAnUnchangedResult) {
  g_->SetOutput(g_->Op("twice", g_->Op("clamp", g_->Param("x"))));
  g_->SetParam("x", Value(std::int64_t{20}));
  EXPECT_EQ(Run(), 20);
  TakeCalls();
  g_->SetParam("x", Value(std::int64_t{30}));  // still clamped to 10
  EXPECT_EQ(Run(), 20);
  EXPECT_EQ(TakeCalls(), Calls{"clamp"});
  g_->SetParam("x", Value(std::int64_t{4}));
  EXPECT_EQ(Run(), 8);
  EXPECT_EQ(TakeCalls(), (Calls{"clamp", "twice"}));
}

TEST_F(IncrementalTest, TypesComparedByIdentityChangeWithEveryNewObject) {
  std::vector<std::string> seen;
  reg_.Register("opaque", [&seen](Opaque o) {
    seen.push_back("opaque");
    return o.x;
  });
  reg_.Register("noeq", [&seen](NoEquality o) {
    seen.push_back("noeq");
    return o.x;
  });
  reg_.Register("tiny", [&seen](Tiny t) {
    seen.push_back("tiny");
    return std::int64_t{t.x};
  });
  g_->SetOutput(g_->Op("add", g_->Op("opaque", g_->Param("o")),
                       g_->Op("noeq", g_->Param("n"))));
  g_->SetParam("o", Value(Opaque{1, "o"}));
  g_->SetParam("n", Value(NoEquality{2, "n"}));
  EXPECT_EQ(Run(), 3);
  seen.clear();
  g_->SetParam("o", g_->Params().at("o"));  // the same object: no change
  g_->SetParam("n", g_->Params().at("n"));
  EXPECT_EQ(Run(), 3);
  EXPECT_TRUE(seen.empty());
  g_->SetParam("o", Value(Opaque{1, "o"}));  // equal, but not compared
  g_->SetParam("n", Value(NoEquality{2, "n"}));
  EXPECT_EQ(Run(), 3);
  EXPECT_EQ(seen, (std::vector<std::string>{"opaque", "noeq"}));

  // A small type without operator== is held inside each Value, so every
  // copy is an object of its own: setting it is always a change.
  seen.clear();
  g_->SetOutput(g_->Op("tiny", g_->Param("t")));
  g_->SetParam("t", Value(Tiny{4}));
  EXPECT_EQ(Run(), 4);
  g_->SetParam("t", g_->Params().at("t"));
  EXPECT_EQ(Run(), 4);
  EXPECT_EQ(seen, (std::vector<std::string>{"tiny", "tiny"}));
}

TEST_F(IncrementalTest, VolatileNodesRecomputeEveryRunTheirReadersOnChange) {
  g_->SetOutput(g_->Op("twice", g_->Op("tick")));
  EXPECT_EQ(Run(), 0);  // ticks 1
  EXPECT_EQ(TakeCalls(), (Calls{"tick", "twice"}));
  EXPECT_EQ(Run(), 2);  // ticks 2: tick's value went 0 -> 1
  EXPECT_EQ(TakeCalls(), (Calls{"tick", "twice"}));
  EXPECT_EQ(Run(), 2);  // ticks 3: still 1
  EXPECT_EQ(TakeCalls(), Calls{"tick"});
}

TEST_F(IncrementalTest, ANodeThatThrewRecomputesAtTheNextRun) {
  g_->SetOutput(g_->Op("twice", g_->Op("fail_odd", g_->Param("x"))));
  g_->SetParam("x", Value(std::int64_t{3}));
  EXPECT_THROW(g_->Run(), std::runtime_error);
  EXPECT_EQ(TakeCalls(), Calls{"fail_odd"});
  EXPECT_THROW(g_->Run(), std::runtime_error);  // called again, not skipped
  EXPECT_EQ(TakeCalls(), Calls{"fail_odd"});
  g_->SetParam("x", Value(std::int64_t{4}));
  EXPECT_EQ(Run(), 8);
  EXPECT_EQ(TakeCalls(), (Calls{"fail_odd", "twice"}));
  EXPECT_EQ(Run(), 8);
  EXPECT_EQ(TakeCalls(), Calls{});
}

TEST_F(IncrementalTest, InvalidateRecomputesTheNodeAndWhatItsChangeReaches) {
  std::int64_t outside = 1;
  reg_.Register("read", [&outside](std::int64_t) { return outside; });
  auto read = g_->Op("read", std::int64_t{0});
  g_->SetOutput(g_->Op("twice", read));
  EXPECT_EQ(Run(), 2);
  outside = 5;
  EXPECT_EQ(Run(), 2);  // it cannot see the change
  g_->Invalidate(read);
  EXPECT_EQ(Run(), 10);
  TakeCalls();
  g_->Invalidate(read);  // the same value again: its reader stays
  EXPECT_EQ(Run(), 10);
  EXPECT_EQ(TakeCalls(), Calls{});

  auto other = New("other");
  EXPECT_THROW(g_->Invalidate(nullptr), UsageError);
  EXPECT_THROW(g_->Invalidate(other), UsageError);
  other->SetRegistry(&reg_);
  EXPECT_THROW(g_->Invalidate(other->Op("twice", std::int64_t{1})), UsageError);
}

TEST_F(IncrementalTest, TargetChangesNeverReturnAStaleValue) {
  auto a = g_->Op("twice", g_->Param("a"));
  auto b = g_->Op("clamp", g_->Param("a"));
  g_->SetParam("a", Value(std::int64_t{7}));
  g_->SetOutput(a);
  EXPECT_EQ(Run(), 14);
  g_->SetParam("a", Value(std::int64_t{20}));
  g_->SetOutput(b);
  EXPECT_EQ(Run(), 10);
  g_->SetOutput(a);  // back to a node computed before the change
  EXPECT_EQ(Run(), 40);
  g_->SetOutput(nullptr);  // the last node made is the target
  g_->Op("twice", std::int64_t{3});
  EXPECT_EQ(Run(), 6);
  g_->Clear();
  EXPECT_TRUE(g_->Run()[0].IsEmpty());
  EXPECT_EQ(g_->Err.Message(), "Empty operation");
}

TEST_F(IncrementalTest, NodesOfOtherGraphsGraphInputsAndCallsTakePart) {
  auto h = New("h");
  h->SetRegistry(&reg_);
  auto foreign = h->Op("twice", h->Param("y"));
  h->SetOutput(foreign);
  h->SetParam("y", Value(std::int64_t{1}));
  h->Run();

  auto callee = New("callee");
  callee->SetRegistry(&reg_);
  callee->SetOutput(callee->Op("twice", callee->Param("z")));
  ASSERT_FALSE(RegisterGraph(reg_, "double_it", callee, {"z"}));

  auto uses_node = g_->Op("twice", foreign);
  auto uses_graph = g_->Op("twice", h);
  auto call = g_->Op("double_it", g_->Param("c"));
  g_->SetParam("c", Value(std::int64_t{5}));
  g_->SetOutput(g_->Op("add", g_->Op("add", uses_node, uses_graph), call));
  EXPECT_EQ(Run(), 4 + 4 + 10);
  TakeCalls();
  const std::int64_t callee_runs = callee->RunID();
  EXPECT_EQ(Run(), 18);
  EXPECT_EQ(TakeCalls(), Calls{});
  EXPECT_EQ(callee->RunID(), callee_runs);

  h->SetParam("y", Value(std::int64_t{3}));
  h->Run();  // h's node now holds 6
  TakeCalls();
  EXPECT_EQ(Run(), 12 + 12 + 10);
  EXPECT_EQ(TakeCalls(), (Calls{"twice", "twice", "add", "add"}));

  g_->SetParam("c", Value(std::int64_t{6}));
  EXPECT_EQ(Run(), 12 + 12 + 12);
  EXPECT_EQ(TakeCalls(),
            (Calls{"twice", "add"}));  // the call's inside, the add
  // The call ran its call site's copy of the graph, not the graph itself.
  EXPECT_EQ(callee->RunID(), callee_runs);
}

TEST_F(IncrementalTest, TurningItOffRecomputesEverythingAgain) {
  g_->SetOutput(g_->Op("twice", g_->Param("a")));
  g_->SetParam("a", Value(std::int64_t{1}));
  Run();
  Run();
  EXPECT_EQ(TakeCalls(), Calls{"twice"});
  g_->SetIncremental(false);
  EXPECT_FALSE(g_->Incremental());
  Run();
  Run();
  EXPECT_EQ(TakeCalls(), (Calls{"twice", "twice"}));
  g_->SetIncremental(true);
  Run();  // the first incremental run recomputes once
  Run();
  EXPECT_EQ(TakeCalls(), Calls{"twice"});
}

TEST_F(IncrementalTest, ClonesAreIncrementalWithVolatileNodes) {
  g_->SetOutput(g_->Op("twice", g_->Op("tick")));
  auto copy = g_->Clone("copy");
  EXPECT_TRUE(copy->Incremental());
  copy->Run();
  TakeCalls();
  copy->Run();
  EXPECT_EQ(TakeCalls().front(), "tick");
}

TEST_F(IncrementalTest, ANodeComputedOutsideTheRunIsNotTrustedLater) {
  // A node outside the target, processed directly, reads a parameter that
  // changes afterwards: its next computation must see the change.
  auto side = g_->Op("twice", g_->Param("a"));
  g_->SetOutput(g_->Op("clamp", g_->Param("b")));
  g_->SetParam("a", Value(std::int64_t{1}));
  g_->SetParam("b", Value(std::int64_t{1}));
  Run();
  EXPECT_EQ(side->Process().Get<std::int64_t>(), 2);
  Run();
  g_->SetParam("a", Value(std::int64_t{2}));
  Run();
  EXPECT_EQ(g_->Run(side)[0].Get<std::int64_t>(), 4);
}

// ---- Twins: an incremental graph against a plain one making the same calls --

// Runs `session` twice, on a graph that turns incremental wherever the
// session says and on a plain twin that makes every other call the same,
// and returns what each saw.
struct Twin {
  bool subject;  // the graph that turns incremental; the twin stays plain
  Registry reg;
  std::shared_ptr<Vorl> g = New("g");
  std::vector<std::string> seen;
  int calls = 0;
  // SetIncremental, for the subject only.
  void Incremental(bool on) {
    if (subject) g->SetIncremental(on);
  }
  void Note(const Value& v) { seen.push_back(v.String()); }
  void NoteRun() { Note(g->Run()[0]); }
  // NoteRun, or the message of what it threw.
  void NoteRunOrError() {
    try {
      NoteRun();
    } catch (const std::exception& e) {
      seen.push_back(e.what());
    }
  }
};

template <class Session>
void ExpectTwinsAgree(Session session) {
  Twin inc{true, {}, New("g"), {}, 0};
  Twin plain{false, {}, New("g"), {}, 0};
  session(inc);
  session(plain);
  EXPECT_EQ(inc.seen, plain.seen);
}

TEST(IncrementalCases, AChangeBeforeTurningIncrementalIsSeen) {
  ExpectTwinsAgree([](Twin& t) {
    t.reg.Register("twice", [](std::int64_t a) { return 2 * a; });
    t.g->SetRegistry(&t.reg);
    t.g->SetOutput(t.g->Op("twice", t.g->Param("x")));
    t.g->SetParam("x", Value(std::int64_t{1}));
    t.NoteRun();
    t.g->SetParam("x", Value(std::int64_t{5}));
    t.Incremental(true);
    t.Note(t.g->Process());
    t.NoteRun();
    t.NoteRun();
  });
}

TEST(IncrementalCases, TurningItOffAnswersFromTheRunsCache) {
  ExpectTwinsAgree([](Twin& t) {
    t.reg.Register("twice", [](std::int64_t a) { return 2 * a; });
    t.g->SetRegistry(&t.reg);
    t.Incremental(true);
    auto inner = t.g->Op("twice", t.g->Param("x"));
    auto n = t.g->Op("twice", inner);
    t.g->SetOutput(n);
    t.g->SetParam("x", Value(std::int64_t{1}));
    t.NoteRun();
    t.NoteRun();
    t.g->SetParam("x", Value(std::int64_t{5}));
    t.Incremental(false);
    t.Note(n->Process());
    t.Note(inner->Process());
    t.NoteRun();
  });
}

TEST(IncrementalCases, ARegisteredGraphChangedUnderItsCallersIsAChange) {
  ExpectTwinsAgree([](Twin& t) {
    t.reg.Register("mul", [](std::int64_t a, std::int64_t b) { return a * b; });
    t.reg.Register("twice", [](std::int64_t a) { return 2 * a; });
    auto f = New("f");
    f->SetRegistry(&t.reg);
    f->SetOutput(f->Op("mul", f->Param("x"), f->Param("w")));
    f->SetParam("w", Value(std::int64_t{2}));
    ASSERT_FALSE(RegisterGraph(t.reg, "f", f, {"x"}));
    t.g->SetRegistry(&t.reg);
    t.Incremental(true);
    t.g->SetOutput(t.g->Op("twice", t.g->Op("f", t.g->Param("x"))));
    t.g->SetParam("x", Value(std::int64_t{3}));
    t.NoteRun();
    t.NoteRun();
    f->SetParam("w", Value(std::int64_t{5}));
    t.NoteRun();
    f->SetOutput(f->Op("mul", f->Param("x"), std::int64_t{7}));
    t.NoteRun();
    t.NoteRun();
  });
}

TEST(IncrementalCases, ANodeInvalidatingItselfRecomputesNextRun) {
  ExpectTwinsAgree([](Twin& t) {
    std::shared_ptr<Operation> self;
    t.reg.Register("self", [&t, &self](std::int64_t a) {
      ++t.calls;
      t.g->Invalidate(self);
      return a + t.calls;
    });
    t.g->SetRegistry(&t.reg);
    t.Incremental(true);
    self = t.g->Op("self", std::int64_t{10});
    t.g->SetOutput(self);
    for (int i = 0; i < 4; ++i) t.NoteRun();
    t.seen.push_back(std::to_string(t.calls));
  });
}

TEST(IncrementalCases, TurningItOffInsideANodeThatThrowsIsSafe) {
  ExpectTwinsAgree([](Twin& t) {
    bool fail = true;
    t.reg.Register("off", [&t, &fail](std::int64_t a) {
      t.g->SetIncremental(false);
      if (fail) throw std::runtime_error("off");
      return a;
    });
    t.reg.Register("twice", [](std::int64_t a) { return 2 * a; });
    t.g->SetRegistry(&t.reg);
    t.Incremental(true);
    t.g->SetOutput(t.g->Op("twice", t.g->Op("off", t.g->Param("x"))));
    t.g->SetParam("x", Value(std::int64_t{4}));
    EXPECT_THROW(t.g->Run(), std::runtime_error);
    t.seen.push_back(t.g->Incremental() ? "on" : "off");
    fail = false;
    t.Incremental(true);
    t.NoteRun();
    t.g->SetParam("x", Value(std::int64_t{5}));
    t.NoteRun();
  });
}

TEST(IncrementalCases, ChangesInsideARunningNodeAndCopies) {
  ExpectTwinsAgree([](Twin& t) {
    int round = 0;
    t.reg.Register("twice", [](std::int64_t a) { return 2 * a; });
    // Sets the parameter read before it (seen at the next run) and the one
    // read after it (seen in this run); volatile, so called every run.
    t.reg.RegisterVolatile("setter", [&t, &round](std::int64_t a) {
      ++round;
      t.g->SetParam("early", Value(std::int64_t{round}));
      t.g->SetParam("late", Value(std::int64_t{10 * round}));
      return a;
    });
    t.reg.Register("add3", [](std::int64_t a, std::int64_t b, std::int64_t c) {
      return a + b + c;
    });
    t.g->SetRegistry(&t.reg);
    t.Incremental(true);
    auto early = t.g->Op("twice", t.g->Param("early"));
    auto setter = t.g->Op("setter", t.g->Param("x"));
    auto late = t.g->Op("twice", t.g->Param("late"));
    t.g->SetOutput(t.g->Op("add3", early, setter, late));
    t.g->SetParam("early", Value(std::int64_t{0}));
    t.g->SetParam("late", Value(std::int64_t{0}));
    t.g->SetParam("x", Value(std::int64_t{1}));
    t.NoteRun();
    t.NoteRun();
    t.g->SetParam("x", Value(std::int64_t{2}));
    t.NoteRun();
    t.NoteRun();
    t.Note(early->Process());
    auto copy = t.g->Clone("copy");
    t.Note(copy->Run()[0]);
    t.g->SetParam("x", Value(std::int64_t{3}));
    t.NoteRun();
    t.g->Clear();
    t.Note(t.g->Run()[0]);
    t.seen.push_back(std::string(t.g->Err.Message()));
  });
}

TEST(IncrementalCases, AParameterSetInsideANodeForAStepAheadIsSeenInThisRun) {
  ExpectTwinsAgree([](Twin& t) {
    int round = 0;
    t.reg.Register("twice", [](std::int64_t a) { return 2 * a; });
    // Sets the parameter read after it at the third run only.
    t.reg.RegisterVolatile("setter", [&t, &round] {
      if (++round == 3) t.g->SetParam("late", Value(std::int64_t{7}));
      return std::int64_t{0};
    });
    t.reg.Register("add", [](std::int64_t a, std::int64_t b) { return a + b; });
    t.g->SetRegistry(&t.reg);
    t.Incremental(true);
    t.g->SetOutput(t.g->Op("add", t.g->Op("setter"),
                           t.g->Op("twice", t.g->Param("late"))));
    t.g->SetParam("late", Value(std::int64_t{1}));
    for (int i = 0; i < 5; ++i) t.NoteRun();
  });
}

TEST(IncrementalCases, StepsPastAFailureAreNotCurrent) {
  ExpectTwinsAgree([](Twin& t) {
    t.reg.Register("fail_odd", [](std::int64_t a) {
      if (a % 2 != 0) throw std::runtime_error("odd");
      return a;
    });
    t.reg.Register("twice", [](std::int64_t a) { return 2 * a; });
    t.reg.Register("add", [](std::int64_t a, std::int64_t b) { return a + b; });
    t.g->SetRegistry(&t.reg);
    t.Incremental(true);
    auto later = t.g->Op("twice", t.g->Param("y"));
    t.g->SetOutput(t.g->Op("add", t.g->Op("fail_odd", t.g->Param("x")), later));
    t.g->SetParam("x", Value(std::int64_t{2}));
    t.g->SetParam("y", Value(std::int64_t{1}));
    t.NoteRun();
    t.NoteRun();
    t.g->SetParam("x", Value(std::int64_t{3}));
    t.g->SetParam("y", Value(std::int64_t{5}));
    EXPECT_THROW(t.g->Run(), std::runtime_error);
    t.Note(later->Process());
  });
}

TEST(IncrementalCases, ANodeProcessedInsideARunIsAsInAPlainRun) {
  ExpectTwinsAgree([](Twin& t) {
    std::shared_ptr<Operation> ahead;
    t.reg.Register("twice", [](std::int64_t a) { return 2 * a; });
    // Volatile, first in the plan: processes a node the run reaches later.
    t.reg.RegisterVolatile(
        "peek", [&ahead] { return ahead->Process().Get<std::int64_t>(); });
    t.reg.Register("add", [](std::int64_t a, std::int64_t b) { return a + b; });
    t.g->SetRegistry(&t.reg);
    t.Incremental(true);
    auto peek = t.g->Op("peek");
    ahead = t.g->Op("twice", t.g->Param("x"));
    t.g->SetOutput(t.g->Op("add", peek, t.g->Op("twice", ahead)));
    t.g->SetParam("x", Value(std::int64_t{1}));
    t.NoteRun();
    t.NoteRun();
    for (std::int64_t x = 2; x < 5; ++x) {
      t.g->SetParam("x", Value(x));
      t.NoteRun();
    }
  });
}

TEST(IncrementalCases, AParameterSetBeforeANodeProcessedInsideARunWaits) {
  ExpectTwinsAgree([](Twin& t) {
    std::shared_ptr<Operation> ahead;
    std::int64_t round = 0;
    t.reg.Register("twice", [](std::int64_t a) { return 2 * a; });
    // Volatile: sets a parameter read before it (seen at the next run), then
    // processes a node the run reaches later.
    t.reg.RegisterVolatile("peek", [&t, &ahead, &round] {
      // Every other run, so that the step before was not recomputed in it.
      if (++round % 2 == 0) t.g->SetParam("before", Value(round));
      return ahead->Process().Get<std::int64_t>();
    });
    t.reg.Register("add3", [](std::int64_t a, std::int64_t b, std::int64_t c) {
      return a + b + c;
    });
    t.g->SetRegistry(&t.reg);
    t.Incremental(true);
    auto before = t.g->Op("twice", t.g->Param("before"));
    auto peek = t.g->Op("peek");
    ahead = t.g->Op("twice", t.g->Param("x"));
    t.g->SetOutput(t.g->Op("add3", before, peek, t.g->Op("twice", ahead)));
    t.g->SetParam("before", Value(std::int64_t{0}));
    t.g->SetParam("x", Value(std::int64_t{1}));
    for (std::int64_t x = 1; x < 6; ++x) {
      t.g->SetParam("x", Value(x / 2));
      t.NoteRun();
      t.Note(before->Process());
    }
  });
}

TEST(IncrementalCases, TurningItOffInsideAPushFinishesAsAPlainRun) {
  ExpectTwinsAgree([](Twin& t) {
    bool off = false;
    t.reg.Register("twice", [](std::int64_t a) { return 2 * a; });
    t.reg.Register("maybe_off", [&t, &off](std::int64_t a) {
      if (off) t.g->SetIncremental(false);
      return a;
    });
    t.reg.Register("add", [](std::int64_t a, std::int64_t b) { return a + b; });
    t.g->SetRegistry(&t.reg);
    t.Incremental(true);
    t.g->SetOutput(t.g->Op("add", t.g->Op("maybe_off", t.g->Param("x")),
                           t.g->Op("twice", t.g->Param("y"))));
    t.g->SetParam("x", Value(std::int64_t{1}));
    t.g->SetParam("y", Value(std::int64_t{1}));
    t.NoteRun();
    t.NoteRun();
    off = true;
    t.g->SetParam("x", Value(std::int64_t{2}));
    t.g->SetParam("y", Value(std::int64_t{3}));
    t.NoteRun();
    t.seen.push_back(t.g->Incremental() ? "on" : "off");
    t.g->SetParam("y", Value(std::int64_t{4}));
    t.NoteRun();
  });
}

TEST(IncrementalCases, AChangeInsideARunForAStepItPassedWaitsForTheNextRun) {
  for (const bool invalidate : {true, false}) {
    SCOPED_TRACE(invalidate ? "Invalidate" : "SetParam");
    ExpectTwinsAgree([invalidate](Twin& t) {
      std::int64_t outside = 0;
      std::shared_ptr<Operation> reader;
      t.reg.Register("read", [&outside](std::int64_t) { return outside; });
      t.reg.Register("twice", [](std::int64_t a) { return 2 * a; });
      int calls = 0;
      // Volatile, late in the plan: every other run (so that the early steps
      // were not recomputed in it), changes what an early step sees.
      t.reg.RegisterVolatile(
          "bump", [&t, &outside, &reader, &calls, invalidate] {
            if (++calls % 2 == 0) {
              if (invalidate) {
                ++outside;  // what the reader reads: seen once invalidated
                t.g->Invalidate(reader);
              } else {
                t.g->SetParam("early", Value(std::int64_t{calls}));
              }
            }
            return std::int64_t{0};
          });
      t.reg.Register("add4", [](std::int64_t a, std::int64_t b, std::int64_t c,
                                std::int64_t d) { return a + b + c + d; });
      t.g->SetRegistry(&t.reg);
      t.Incremental(true);
      reader = t.g->Op("read", std::int64_t{0});
      auto early = t.g->Op("twice", t.g->Param("early"));
      // Enough steps between them that the late one is in other words of
      // marks.
      std::shared_ptr<Operation> pad = t.g->Param("pad");
      for (int i = 0; i < 100; ++i) pad = t.g->Op("twice", pad);
      t.g->SetOutput(t.g->Op("add4", reader, early, pad, t.g->Op("bump")));
      t.g->SetParam("early", Value(std::int64_t{0}));
      t.g->SetParam("pad", Value(std::int64_t{0}));
      for (int i = 0; i < 8; ++i) t.NoteRun();
    });
  }
}

TEST(IncrementalCases, ClearInsideAPushFinishesTheRun) {
  ExpectTwinsAgree([](Twin& t) {
    bool clear = false;
    t.reg.Register("twice", [](std::int64_t a) { return 2 * a; });
    // Sets the parameter read before it (for the next run), then clears.
    t.reg.Register("maybe_clear", [&t, &clear](std::int64_t a) {
      if (clear) {
        t.g->SetParam("x", Value(std::int64_t{7}));
        t.g->Clear();
      }
      return a;
    });
    t.reg.Register("add", [](std::int64_t a, std::int64_t b) { return a + b; });
    t.g->SetRegistry(&t.reg);
    t.Incremental(true);
    auto target = t.g->Op("add", t.g->Op("maybe_clear", t.g->Param("x")),
                          t.g->Op("twice", t.g->Param("y")));
    t.g->SetParam("x", Value(std::int64_t{1}));
    t.g->SetParam("y", Value(std::int64_t{1}));
    t.NoteRun();
    t.NoteRun();
    clear = true;
    t.g->SetParam("x", Value(std::int64_t{2}));
    t.g->SetParam("y", Value(std::int64_t{3}));
    t.NoteRunOrError();
    try {
      t.Note(target->Process());
    } catch (const std::exception& e) {
      t.seen.push_back(e.what());
    }
    t.NoteRunOrError();
    t.seen.push_back(std::string(t.g->Err.Message()));
  });
}

TEST(IncrementalCases, AStopRequestedInsideARunStopsIt) {
  ExpectTwinsAgree([](Twin& t) {
    std::stop_source stop;
    t.reg.Register("twice", [](std::int64_t a) { return 2 * a; });
    t.reg.Register("stopper", [&stop](std::int64_t a) {
      if (a == 3) stop.request_stop();
      return a;
    });
    t.g->SetRegistry(&t.reg);
    t.Incremental(true);
    t.g->SetOutput(t.g->Op("twice", t.g->Op("stopper", t.g->Param("x"))));
    t.g->SetParam("x", Value(std::int64_t{1}));
    RunOptions options;
    options.stop = stop.get_token();
    t.Note(t.g->Run(options)[0]);
    t.Note(t.g->Run(options)[0]);
    t.g->SetParam("x", Value(std::int64_t{3}));
    try {
      t.Note(t.g->Run(options)[0]);
    } catch (const Cancelled& e) {
      t.seen.push_back(e.what());
    }
  });
}

TEST(IncrementalCases, WideNodesGetEveryArgument) {
  ExpectTwinsAgree([](Twin& t) {
    t.reg.Register("sum10", [](std::int64_t a, std::int64_t b, std::int64_t c,
                               std::int64_t d, std::int64_t e, std::int64_t f,
                               std::int64_t g, std::int64_t h, std::int64_t i,
                               std::int64_t j) {
      return a + 2 * b + 3 * c + 4 * d + 5 * e + 6 * f + 7 * g + 8 * h + 9 * i +
             10 * j;
    });
    t.reg.Register("twice", [](std::int64_t a) { return 2 * a; });
    t.g->SetRegistry(&t.reg);
    t.Incremental(true);
    std::vector<Value> inputs;
    for (int k = 0; k < 10; ++k) {
      inputs.emplace_back(t.g->Op("twice", t.g->Param(Numbered('p', k))));
      t.g->SetParam(Numbered('p', k), Value(std::int64_t{k}));
    }
    t.g->SetOutput(t.g->OpWithInputs("sum10", std::move(inputs)));
    t.NoteRun();
    t.NoteRun();
    t.g->SetParam("p9", Value(std::int64_t{100}));
    t.NoteRun();
  });
}

// The sign of zero and the bits of a NaN are part of a floating value.
TEST(IncrementalCases, FloatingValuesCompareByTheirBits) {
  ExpectTwinsAgree([](Twin& t) {
    t.reg.Register("recip", [](double a) { return 1.0 / a; });
    t.reg.Register("recipf", [](float a) { return 1.0F / a; });
    t.reg.Register("first_recip",
                   [](std::vector<double> v) { return 1.0 / v.at(0); });
    t.reg.Register("size", [](const std::vector<double>& v) {
      return static_cast<std::int64_t>(v.size());
    });
    // Zero with the sign of its argument: equal by == either way.
    t.reg.Register("zero_like", [](double a) { return std::copysign(0.0, a); });
    t.g->SetRegistry(&t.reg);
    t.Incremental(true);
    auto d = t.g->Op("recip", t.g->Param("d"));
    auto f = t.g->Op("recipf", t.g->Param("f"));
    auto v = t.g->Op("first_recip", t.g->Param("v"));
    auto cut = t.g->Op("recip", t.g->Op("zero_like", t.g->Param("s")));
    auto size = t.g->Op("size", t.g->Param("v"));
    t.g->SetParam("d", Value(0.0));
    t.g->SetParam("f", Value(0.0F));
    t.g->SetParam("v", Value(std::vector<double>{0.0}));
    t.g->SetParam("s", Value(1.0));
    auto note = [&t, &d, &f, &v, &cut, &size] {
      for (const Value& x : t.g->Run(d, f, v, cut, size)) t.Note(x);
    };
    note();
    t.g->SetParam("d", Value(-0.0));
    t.g->SetParam("f", Value(-0.0F));
    t.g->SetParam("v", Value(std::vector<double>{-0.0}));
    t.g->SetParam("s", Value(-1.0));
    note();
    // A longer vector starting with the same bits is a change too.
    t.g->SetParam("v", Value(std::vector<double>{-0.0, 2.0}));
    t.g->SetParam("v", Value(std::vector<double>{-0.0}));
    note();
    t.g->SetParam("v", Value(std::vector<double>{-0.0, 2.0}));
    note();
  });
  // The same NaN is no change; another NaN is.
  Registry reg;
  int calls = 0;
  reg.Register("id", [&calls](double a) {
    ++calls;
    return a;
  });
  auto g = New("g");
  g->SetRegistry(&reg);
  g->SetIncremental(true);
  g->SetOutput(g->Op("id", g->Param("x")));
  const double nan = std::numeric_limits<double>::quiet_NaN();
  std::uint64_t bits = 0;
  std::memcpy(&bits, &nan, sizeof bits);
  bits ^= 1;  // another payload, still a NaN
  double other = 0;
  std::memcpy(&other, &bits, sizeof bits);
  ASSERT_TRUE(std::isnan(other));
  g->SetParam("x", Value(nan));
  g->Run();
  g->SetParam("x", Value(nan));
  g->Run();
  EXPECT_EQ(calls, 1);
  g->SetParam("x", Value(other));
  const double got = g->Run()[0].Get<double>();
  EXPECT_EQ(calls, 2);
  EXPECT_EQ(std::memcmp(&got, &other, sizeof got), 0);
}

// ---- What a caller sees of early cutoff and of nodes outside the target ----

// A caller's own operation that returns a member.
class Member final : public Operation {
 public:
  Value Process() override { return Value(value); }
  OpSpec Spec() override {
    return {{}, "member", TypeDesc::Of<std::int64_t>()};
  }
  std::int64_t value = 1;
};

TEST_F(IncrementalTest, ACallersOwnOperationIsReadEveryRun) {
  auto member = std::make_shared<Member>();
  g_->SetOutput(g_->Op("twice", member));
  EXPECT_EQ(Run(), 2);
  EXPECT_EQ(Run(), 2);
  TakeCalls();
  member->value = 7;
  EXPECT_EQ(Run(), 14);
  EXPECT_EQ(TakeCalls(), Calls{"twice"});
  EXPECT_EQ(Run(), 14);
  EXPECT_EQ(TakeCalls(), Calls{});
}

TEST_F(IncrementalTest, ANodeOutsideALongTargetSeesItsParameterChange) {
  std::shared_ptr<Operation> chain = g_->Param("a");
  for (int i = 0; i < 9; ++i) chain = g_->Op("clamp", chain);
  g_->SetOutput(chain);
  auto side = g_->Op("twice", g_->Param("b"));
  g_->SetParam("a", Value(std::int64_t{3}));
  g_->SetParam("b", Value(std::int64_t{1}));
  EXPECT_EQ(Run(), 3);
  EXPECT_EQ(side->Process().Get<std::int64_t>(), 2);
  EXPECT_EQ(Run(), 3);
  g_->SetParam("b", Value(std::int64_t{4}));
  EXPECT_EQ(Run(), 3);
  EXPECT_EQ(side->Process().Get<std::int64_t>(), 8);
  g_->SetParam("b", Value(std::int64_t{5}));
  EXPECT_EQ(Run(), 3);
  EXPECT_EQ(side->Process().Get<std::int64_t>(), 10);
}

TEST_F(IncrementalTest, EarlyCutoffKeepsTheObjectHeld) {
  reg_.Register("size_name", [](std::int64_t a) {
    return std::string(a < 10 ? "small" : "large");
  });
  reg_.Register("coarse", [](std::int64_t a) {
    return Coarse{static_cast<int>(a / 10), static_cast<int>(a), "c"};
  });
  auto name = g_->Op("size_name", g_->Param("x"));
  auto coarse = g_->Op("coarse", g_->Param("x"));
  g_->SetParam("x", Value(std::int64_t{1}));
  std::vector<Value> first = g_->Run(name, coarse);
  const std::string* text = &first[0].Get<std::string>();
  EXPECT_EQ(first[1].Get<Coarse>().extra, 1);
  g_->SetParam("x", Value(std::int64_t{2}));
  std::vector<Value> second = g_->Run(name, coarse);
  EXPECT_EQ(&second[0].Get<std::string>(), text);
  EXPECT_EQ(second[1].Get<Coarse>().extra, 1);  // the old object's
  g_->SetParam("x", Value(std::int64_t{12}));
  std::vector<Value> third = g_->Run(name, coarse);
  EXPECT_EQ(third[0].Get<std::string>(), "large");
  EXPECT_EQ(third[1].Get<Coarse>().extra, 12);
}

// ---- Nested calls: registered graphs that call registered graphs --------

// Registered graphs c0 … c<depth-1> in `t.reg`: c0 = x * w0 (+ tick(), a
// volatile counter, when `tick`), c<i> = c<i-1>(x) + w<i>; the twins' graph
// reads twice(c<depth-1>(x)). With `inner_incremental`, the subject's
// registered graphs are incremental too.
struct Nest {
  std::vector<std::shared_ptr<Vorl>> levels;
  std::shared_ptr<Operation> out;  // the twins' target

  Nest(Twin& t, int depth, bool tick, bool inner_incremental) {
    t.reg.Register("mul", [](std::int64_t a, std::int64_t b) { return a * b; });
    t.reg.Register("add", [](std::int64_t a, std::int64_t b) { return a + b; });
    t.reg.Register("twice", [](std::int64_t a) { return 2 * a; });
    t.reg.RegisterVolatile("tick", [&t] { return std::int64_t{++t.calls}; });
    for (int i = 0; i < depth; ++i) {
      auto c = New(Numbered('c', i));
      c->SetRegistry(&t.reg);
      if (inner_incremental && t.subject) c->SetIncremental(true);
      const std::string w = Numbered('w', i);
      c->SetParam(w, Value(std::int64_t{i + 2}));
      if (i == 0) {
        auto product = c->Op("mul", c->Param("x"), c->Param(w));
        c->SetOutput(tick ? c->Op("add", product, c->Op("tick")) : product);
      } else {
        c->SetOutput(c->Op("add", c->Op(Numbered('c', i - 1), c->Param("x")),
                           c->Param(w)));
      }
      EXPECT_FALSE(RegisterGraph(t.reg, Numbered('c', i), c, {"x"}));
      levels.push_back(c);
    }
    t.g->SetRegistry(&t.reg);
    t.Incremental(true);
    out = t.g->Op("twice", t.g->Op(Numbered('c', depth - 1), t.g->Param("x")));
    t.g->SetOutput(out);
    t.g->SetParam("x", Value(std::int64_t{3}));
  }
};

TEST(IncrementalNested, AChangeAtAnyDepthReachesTheCallers) {
  for (const int depth : {2, 3}) {
    for (const bool inner_incremental : {false, true}) {
      SCOPED_TRACE("depth " + std::to_string(depth) +
                   (inner_incremental ? ", inner graphs incremental" : ""));
      ExpectTwinsAgree([depth, inner_incremental](Twin& t) {
        Nest nest(t, depth, false, inner_incremental);
        t.NoteRun();
        t.NoteRun();
        // The innermost graph's parameter, then its output.
        Vorl& inner = *nest.levels.front();
        inner.SetParam("w0", Value(std::int64_t{5}));
        t.NoteRun();
        t.NoteRun();
        inner.SetOutput(inner.Op("add", inner.Param("x"), inner.Param("w0")));
        t.NoteRun();
        // A graph in the middle, then one the middle calls changing to the
        // value it had: no change to see, the same value.
        Vorl& middle = *nest.levels[1];
        middle.SetParam("w1", Value(std::int64_t{40}));
        t.NoteRun();
        inner.SetParam("w0", Value(std::int64_t{5}));
        t.NoteRun();
        // The caller's own parameter still counts.
        t.g->SetParam("x", Value(std::int64_t{7}));
        t.NoteRun();
        inner.SetParam("w0", Value(std::int64_t{-1}));
        t.NoteRun();
      });
    }
  }
}

TEST(IncrementalNested, AVolatileNodeDeepInsideMakesTheCallVolatile) {
  for (const int depth : {2, 3}) {
    for (const bool inner_incremental : {false, true}) {
      SCOPED_TRACE("depth " + std::to_string(depth) +
                   (inner_incremental ? ", inner graphs incremental" : ""));
      ExpectTwinsAgree([depth, inner_incremental](Twin& t) {
        Nest nest(t, depth, true, inner_incremental);
        for (int i = 0; i < 4; ++i) t.NoteRun();
        t.seen.push_back("ticks " + std::to_string(t.calls));
        // The volatile node taken out of the innermost graph: calls stop.
        Vorl& inner = *nest.levels.front();
        inner.SetOutput(inner.Op("mul", inner.Param("x"), inner.Param("w0")));
        for (int i = 0; i < 3; ++i) t.NoteRun();
        t.seen.push_back("ticks " + std::to_string(t.calls));
      });
    }
  }
}

TEST(IncrementalNested, NothingChangedCallsNothing) {
  // The subject alone, counting the calls of the innermost graph's function:
  // a run after no change anywhere calls nothing, one after a change deep
  // inside calls again.
  Twin t{true, {}, New("g"), {}, 0};
  int calls = 0;
  t.reg.Register("count", [&calls](std::int64_t a) {
    ++calls;
    return a + 1;
  });
  Nest nest(t, 3, false, false);
  Vorl& inner = *nest.levels.front();
  inner.SetOutput(inner.Op("count", inner.Param("w0")));
  t.NoteRun();
  EXPECT_EQ(calls, 1);
  for (int i = 0; i < 3; ++i) t.NoteRun();
  EXPECT_EQ(calls, 1);
  inner.SetParam("w0", Value(std::int64_t{10}));
  t.NoteRun();
  EXPECT_EQ(calls, 2);
  t.NoteRun();
  EXPECT_EQ(calls, 2);
  EXPECT_EQ(t.seen.back(), std::to_string(2 * (11 + 3 + 4)));
}

TEST(IncrementalNested, GraphsAndNodesReadInsideACalleeAreFollowed) {
  // The registered graph reads a graph used as an input and a node of a
  // third graph; each changing reaches the caller.
  ExpectTwinsAgree([](Twin& t) {
    t.reg.Register("add", [](std::int64_t a, std::int64_t b) { return a + b; });
    auto side = New("side");
    side->SetRegistry(&t.reg);
    side->SetOutput(side->Op("add", side->Param("s"), std::int64_t{1}));
    side->SetParam("s", Value(std::int64_t{10}));
    auto other = New("other");
    other->SetRegistry(&t.reg);
    auto foreign = other->Op("add", other->Param("o"), std::int64_t{100});
    other->SetParam("o", Value(std::int64_t{1}));
    auto f = New("f");
    f->SetRegistry(&t.reg);
    f->SetOutput(f->Op("add", f->Op("add", side, f->Param("x")), foreign));
    ASSERT_FALSE(RegisterGraph(t.reg, "f", f, {"x"}));
    t.g->SetRegistry(&t.reg);
    t.Incremental(true);
    t.g->SetOutput(t.g->Op("f", t.g->Param("x")));
    t.g->SetParam("x", Value(std::int64_t{3}));
    t.NoteRun();
    t.NoteRun();
    side->SetParam("s", Value(std::int64_t{20}));
    t.NoteRun();
    other->SetParam("o", Value(std::int64_t{2}));
    t.NoteRun();
    side->SetOutput(side->Op("add", side->Param("s"), side->Param("s")));
    t.NoteRun();
    t.NoteRun();
  });
}

TEST(IncrementalNested, PreparedRunsSeeNestedChanges) {
  ExpectTwinsAgree([](Twin& t) {
    Nest nest(t, 3, false, false);
    PreparedRun prepared = t.g->Prepare({nest.out});
    t.Note(prepared.Run()[0]);
    t.Note(prepared.Run()[0]);
    nest.levels.front()->SetParam("w0", Value(std::int64_t{9}));
    t.Note(prepared.Run()[0]);
    t.Note(prepared.Run()[0]);
  });
  ExpectTwinsAgree([](Twin& t) {
    Nest nest(t, 2, true, false);
    PreparedRun prepared = t.g->Prepare({nest.out});
    for (int i = 0; i < 3; ++i) t.Note(prepared.Run()[0]);
  });
}

// Random sessions over graphs calling each other: a subject graph and its
// plain twin call a random nest of registered graphs (each reading up to
// two of those registered before it), and every change is made at a random
// level. Some graphs also read what the session holds outside them
// (`outside`), which it moves and then invalidates the nodes reading it.
TEST(IncrementalNested, RandomNestsAgreeWithAPlainGraph) {
  for (unsigned seed = 1; seed <= 80; ++seed) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    const auto session = [seed](Twin& t) {
      std::mt19937 rng(seed);
      t.reg.Register("add",
                     [](std::int64_t a, std::int64_t b) { return a + b; });
      t.reg.Register(
          "mul", [](std::int64_t a, std::int64_t b) { return a * b % 1009; });
      t.reg.RegisterVolatile("tick", [&t] { return std::int64_t{++t.calls}; });
      std::vector<std::int64_t> outside(4, 0);
      t.reg.Register("outside", [&outside](std::int64_t level) {
        return outside[static_cast<std::size_t>(level)];
      });
      const int levels = 2 + static_cast<int>(rng() % 3);
      const bool inner_incremental = rng() % 2 == 0;
      std::vector<std::shared_ptr<Vorl>> graphs;
      std::vector<std::shared_ptr<Operation>> readers(4);  // of `outside`
      // Builds graph i's target from its parameter "x", its own "w" and the
      // graphs before it.
      const auto build = [&](int i) {
        Vorl& c = *graphs[i];
        std::shared_ptr<Operation> v = c.Op("add", c.Param("x"), c.Param("w"));
        const int reads = i == 0 ? 0 : static_cast<int>(rng() % 3);
        for (int k = 0; k < reads; ++k) {
          const int callee = static_cast<int>(rng() % i);
          v = c.Op(rng() % 2 ? "add" : "mul", v,
                   c.Op(Numbered('c', callee), v));
        }
        if (rng() % 6 == 0) v = c.Op("add", v, c.Op("tick"));
        readers[i] = nullptr;
        if (rng() % 2 == 0) {
          readers[i] = c.Op("outside", std::int64_t{i});
          v = c.Op("add", v, readers[i]);
        }
        c.SetOutput(v);
      };
      for (int i = 0; i < levels; ++i) {
        graphs.push_back(New(Numbered('c', i)));
        graphs[i]->SetRegistry(&t.reg);
        if (inner_incremental && t.subject) graphs[i]->SetIncremental(true);
        graphs[i]->SetParam("w", Value(std::int64_t{i}));
        build(i);
        EXPECT_FALSE(RegisterGraph(t.reg, Numbered('c', i), graphs[i], {"x"}));
      }
      t.g->SetRegistry(&t.reg);
      t.Incremental(true);
      auto top = t.g->Op(Numbered('c', levels - 1), t.g->Param("x"));
      auto other = t.g->Op(Numbered('c', static_cast<int>(rng() % levels)),
                           t.g->Param("y"));
      t.g->SetOutput(t.g->Op("add", top, other));
      t.g->SetParam("x", Value(std::int64_t{1}));
      t.g->SetParam("y", Value(std::int64_t{2}));
      for (int step = 0; step < 40; ++step) {
        const int level = static_cast<int>(rng() % levels);
        const auto value = Value(static_cast<std::int64_t>(rng() % 4));
        switch (rng() % 9) {
          case 0:
            graphs[level]->SetParam("w", value);
            break;
          case 1:
            t.g->SetParam(rng() % 2 ? "x" : "y", value);
            break;
          case 2:
            if (rng() % 3 == 0) build(level);
            break;
          case 3:
            t.Note(t.g->Run(top, other)[1]);
            break;
          case 4:
            // Moved outside, then every node reading it invalidated.
            outside[level] = static_cast<std::int64_t>(rng() % 50);
            if (readers[level]) graphs[level]->Invalidate(readers[level]);
            break;
          case 5:
            if (readers[level]) graphs[level]->Invalidate(readers[level]);
            break;
          case 6: {
            const bool on = rng() % 2 == 0;  // drawn by both twins
            if (t.subject) graphs[level]->SetIncremental(on);
            break;
          }
          default:
            break;
        }
        t.NoteRun();
      }
    };
    ExpectTwinsAgree(session);
  }
}

// Writes down the name of every node whose call it hears.
class CallNames : public Observer {
 public:
  void OnNodeStart(const NodeEvent& e) override {
    names.push_back(const_cast<Operation&>(e.node).Spec().Name);
  }
  std::vector<std::string> names;
};

TEST_F(IncrementalTest, ObserversHearEveryCallOfAPush) {
  auto observer = std::make_shared<CallNames>();
  g_->SetOutput(g_->Op("add", g_->Op("twice", g_->Param("a")), g_->Param("b")));
  g_->SetParam("a", Value(std::int64_t{1}));
  g_->SetParam("b", Value(std::int64_t{2}));
  Run();
  Run();
  g_->AddObserver(observer);
  g_->SetParam("a", Value(std::int64_t{3}));
  EXPECT_EQ(Run(), 8);
  EXPECT_EQ(observer->names, (Calls{"param[a]", "twice", "add"}));
  g_->RemoveObserver(observer);
  observer->names.clear();
  g_->SetParam("b", Value(std::int64_t{4}));
  EXPECT_EQ(Run(), 10);
  EXPECT_EQ(observer->names, Calls{});
}

TEST_F(IncrementalTest, AParameterSetAndSetBackBeforeARunIsNoChange) {
  g_->SetOutput(g_->Op("twice", g_->Param("a")));
  g_->SetParam("a", Value(std::int64_t{1}));
  Run();
  Run();
  TakeCalls();
  g_->SetParam("a", Value(std::int64_t{5}));
  g_->SetParam("a", Value(std::int64_t{1}));
  EXPECT_EQ(Run(), 2);
  EXPECT_EQ(TakeCalls(), Calls{});
  // Set twice to new values: the last is read, one call.
  g_->SetParam("a", Value(std::int64_t{6}));
  g_->SetParam("a", Value(std::int64_t{7}));
  EXPECT_EQ(Run(), 14);
  EXPECT_EQ(TakeCalls(), Calls{"twice"});
}

TEST_F(IncrementalTest, APushGivesEveryArgumentConstantsIncluded) {
  // Constants between the inputs of a node of 20 inputs and of one of two,
  // each input changed in turn: the function gets them all, every time.
  reg_.Register("total", [this](std::span<const std::int64_t> xs) {
    calls_.push_back("total");
    std::int64_t sum = 0;
    for (const std::int64_t x : xs) sum = sum * 3 + x;  // order matters
    return sum;
  });
  std::vector<Value> inputs;
  for (int k = 0; k < 20; ++k) {
    if (k % 3 == 0) {
      inputs.emplace_back(std::int64_t{k});
    } else {
      g_->SetParam(Numbered('p', k), Value(std::int64_t{1}));
      inputs.emplace_back(g_->Param(Numbered('p', k)));
    }
  }
  auto total = g_->OpWithInputs("total", inputs);
  g_->SetOutput(g_->Op("add", total, std::int64_t{100}));
  std::vector<std::int64_t> held(20, 1);
  const auto want = [&held] {
    std::int64_t sum = 0;
    for (int k = 0; k < 20; ++k) sum = sum * 3 + (k % 3 == 0 ? k : held[k]);
    return sum + 100;
  };
  EXPECT_EQ(Run(), want());
  Run();
  TakeCalls();
  for (int k = 0; k < 20; ++k) {
    if (k % 3 == 0) continue;
    SCOPED_TRACE("input " + std::to_string(k));
    held[k] = 10 + k;
    g_->SetParam(Numbered('p', k), Value(held[k]));
    EXPECT_EQ(Run(), want());
    EXPECT_EQ(TakeCalls(), (Calls{"total", "add"}));
  }
}

TEST(IncrementalNested, ACallersOwnOperationInsideACalleeIsReadEveryRun) {
  ExpectTwinsAgree([](Twin& t) {
    t.reg.Register("twice", [](std::int64_t a) { return 2 * a; });
    auto member = std::make_shared<Member>();
    auto f = New("f");
    f->SetRegistry(&t.reg);
    f->SetOutput(f->Op("twice", member));
    ASSERT_FALSE(RegisterGraph(t.reg, "f", f, {}));
    t.g->SetRegistry(&t.reg);
    t.Incremental(true);
    t.g->SetOutput(t.g->Op("twice", t.g->Op("f")));
    t.NoteRun();
    t.NoteRun();
    member->value = 5;
    t.NoteRun();
    member->value = 6;
    t.NoteRun();
  });
}

TEST(IncrementalNested, WhatMovesWithOtherGraphsRunsMakesTheCallVolatile) {
  // The registered graph reads a graph used as an input and a node of a
  // third graph: their values move when those graphs run, which changes
  // none of the graphs the call reaches.
  ExpectTwinsAgree([](Twin& t) {
    t.reg.Register("add", [](std::int64_t a, std::int64_t b) { return a + b; });
    auto other = New("other");
    other->SetRegistry(&t.reg);
    auto foreign = other->Op("add", other->Param("o"), std::int64_t{100});
    other->SetOutput(foreign);
    other->SetParam("o", Value(std::int64_t{1}));
    auto f = New("f");
    f->SetRegistry(&t.reg);
    f->SetOutput(f->Op("add", foreign, f->Param("x")));
    ASSERT_FALSE(RegisterGraph(t.reg, "f", f, {"x"}));
    t.g->SetRegistry(&t.reg);
    t.Incremental(true);
    t.g->SetOutput(t.g->Op("f", t.g->Param("x")));
    t.g->SetParam("x", Value(std::int64_t{3}));
    t.NoteRun();
    other->SetParam("o", Value(std::int64_t{2}));
    t.NoteRun();
    t.Note(other->Run()[0]);
    t.NoteRun();
    other->SetParam("o", Value(std::int64_t{3}));
    t.Note(other->Run()[0]);
    t.NoteRun();
    t.NoteRun();
  });
}

TEST(IncrementalNested, AParameterSetToItsValueChangesNoCaller) {
  Twin t{true, {}, New("g"), {}, 0};
  int calls = 0;
  t.reg.Register("count", [&calls](std::int64_t a) {
    ++calls;
    return a + 1;
  });
  // Incremental registered graphs: a plain graph takes every SetParam as
  // a change.
  Nest nest(t, 2, false, true);
  Vorl& inner = *nest.levels.front();
  inner.SetOutput(inner.Op("count", inner.Param("w0")));
  t.NoteRun();
  t.NoteRun();
  EXPECT_EQ(calls, 1);
  for (int i = 0; i < 3; ++i) {
    inner.SetParam("w0", Value(std::int64_t{2}));  // what it holds
    t.g->SetParam("x", Value(std::int64_t{3}));
    t.NoteRun();
  }
  EXPECT_EQ(calls, 1);
}

// The innermost graph of a nest reads `outside`, a function of no inputs
// returning what the session holds in `t.calls` (a value the graphs cannot
// see change): c0 = x * w0 + outside(). Returns that node.
std::shared_ptr<Operation> ReadOutside(Twin& t, Nest& nest) {
  t.reg.Register("outside", [&t] { return std::int64_t{t.calls}; });
  Vorl& inner = *nest.levels.front();
  auto read = inner.Op("outside");
  inner.SetOutput(inner.Op(
      "add", inner.Op("mul", inner.Param("x"), inner.Param("w0")), read));
  return read;
}

TEST(IncrementalNested, AnInvalidatedNodeInsideACalleeReachesTheCallers) {
  for (const int depth : {1, 2}) {
    for (const bool inner_incremental : {false, true}) {
      SCOPED_TRACE("invalidated at depth " + std::to_string(depth) +
                   (inner_incremental ? ", inner graphs incremental" : ""));
      ExpectTwinsAgree([depth, inner_incremental](Twin& t) {
        Nest nest(t, depth, false, inner_incremental);
        auto read = ReadOutside(t, nest);
        Vorl& inner = *nest.levels.front();
        t.NoteRun();
        t.NoteRun();
        t.calls = 10;
        inner.Invalidate(read);
        t.NoteRun();
        t.NoteRun();
        t.calls = 20;
        inner.Invalidate(read);
        t.g->SetParam("x", Value(std::int64_t{4}));
        t.NoteRun();
        inner.Invalidate(read);  // nothing moved: the same value
        t.NoteRun();
        t.calls = 30;
        inner.Invalidate(read);
        t.NoteRun();
      });
    }
  }
}

TEST(IncrementalNested, AnInvalidatedNodeInsideACalleeIsSeenByEveryRun) {
  enum Way { kRunOps, kPrepared, kProcess };
  for (const Way way : {kRunOps, kPrepared, kProcess}) {
    SCOPED_TRACE("way " + std::to_string(way));
    ExpectTwinsAgree([way](Twin& t) {
      Nest nest(t, 2, false, true);
      auto read = ReadOutside(t, nest);
      Vorl& inner = *nest.levels.front();
      PreparedRun prepared = t.g->Prepare({nest.out});
      const auto run = [&] {
        switch (way) {
          case kRunOps:
            t.Note(t.g->Run(nest.out)[0]);
            break;
          case kPrepared:
            t.Note(prepared.Run()[0]);
            break;
          case kProcess:
            t.NoteRun();
            t.Note(nest.out->Process());  // the same run: its value
            break;
        }
      };
      run();
      run();
      for (int k = 1; k <= 3; ++k) {
        t.calls = 10 * k;
        inner.Invalidate(read);
        run();
        run();
      }
    });
  }
}

TEST(IncrementalNested, ACalleeInvalidatedFromInsideACallersRunIsSeen) {
  // A function of the caller moves what the innermost graph reads and
  // invalidates its node; the call reads that function's value (through
  // `first`, which passes its first argument on), so it comes after it.
  // Also the other way round: a call the run has passed sees it next run.
  // With `two_callees`, the caller calls another graph first.
  for (const bool call_after : {true, false}) {
    for (const int depth : {1, 2}) {
      for (const bool two_callees : {false, true}) {
        SCOPED_TRACE(std::string(call_after ? "call after" : "call before") +
                     ", depth " + std::to_string(depth) +
                     (two_callees ? ", two graphs called" : ""));
        ExpectTwinsAgree([depth, call_after, two_callees](Twin& t) {
          Nest nest(t, depth, false, true);
          auto read = ReadOutside(t, nest);
          std::shared_ptr<Vorl> inner = nest.levels.front();
          t.reg.Register("first",
                         [](std::int64_t a, std::int64_t /*b*/) { return a; });
          t.reg.Register("poke", [&t, inner, read](std::int64_t y) {
            t.calls = static_cast<int>(10 * y);
            inner->Invalidate(read);
            return std::int64_t{0};
          });
          // The same by a parameter of the innermost graph.
          t.reg.Register("set", [inner](std::int64_t z) {
            inner->SetParam("w0", Value(z));
            return std::int64_t{0};
          });
          const std::string top = Numbered('c', depth - 1);
          Vorl& g = *t.g;
          auto poke = g.Op("add", g.Op("poke", g.Param("y")),
                           g.Op("set", g.Param("z")));
          auto call = call_after ? g.Op(top, g.Op("first", g.Param("x"), poke))
                                 : g.Op(top, g.Param("x"));
          std::shared_ptr<Operation> out =
              call_after ? call : g.Op("first", call, poke);
          if (two_callees) {
            auto side = New("side");
            side->SetRegistry(&t.reg);
            side->SetOutput(side->Op("twice", side->Param("x")));
            EXPECT_FALSE(RegisterGraph(t.reg, "side", side, {"x"}));
            out = g.Op("add", g.Op("side", g.Param("x")), out);
          }
          g.SetOutput(out);
          g.SetParam("z", Value(std::int64_t{2}));
          g.SetParam("y", Value(std::int64_t{1}));
          t.NoteRun();
          t.NoteRun();
          g.SetParam("y", Value(std::int64_t{2}));
          t.NoteRun();
          t.NoteRun();
          g.SetParam("y", Value(std::int64_t{3}));
          g.SetParam("x", Value(std::int64_t{5}));
          t.NoteRun();
          t.NoteRun();
          g.SetParam("z", Value(std::int64_t{7}));
          t.NoteRun();
          t.NoteRun();
        });
      }
    }
  }
}

TEST(IncrementalNested, TurningACalleesModeRecomputesItsCalls) {
  // A graph turned plain computes all of itself at the next call, and one
  // turned incremental starts from a full computation: what it reads
  // outside is read again, in the call sites' copies too.
  for (const bool inner_incremental : {false, true}) {
    SCOPED_TRACE(inner_incremental ? "turned plain" : "turned incremental");
    ExpectTwinsAgree([inner_incremental](Twin& t) {
      Nest nest(t, 2, false, inner_incremental);
      ReadOutside(t, nest);
      Vorl& inner = *nest.levels.front();
      t.NoteRun();
      t.NoteRun();
      t.calls = 10;
      if (t.subject) inner.SetIncremental(!inner_incremental);
      t.NoteRun();
      t.NoteRun();
      // Moved without an invalidation, then a call with a new argument: a
      // plain graph's copy computes all of itself.
      if (t.subject) inner.SetIncremental(false);
      t.calls = 20;
      t.g->SetParam("x", Value(std::int64_t{6}));
      t.NoteRun();
    });
  }
}

TEST(IncrementalNested, EveryChangeOfACalleeReachesTheCallers) {
  // Each change of the innermost graph, then what it reads outside moved
  // and its node invalidated: the caller agrees with its plain twin.
  struct Case {
    const char* name;
    void (*change)(Twin& t, Vorl& inner);
  };
  const Case cases[] = {
      {"Clear, then built again",
       [](Twin& /*t*/, Vorl& inner) {
         inner.Clear();
         inner.SetParam("w0", Value(std::int64_t{7}));
         inner.SetOutput(inner.Op("add", inner.Param("x"), inner.Param("w0")));
       }},
      {"Clear, no target", [](Twin& /*t*/, Vorl& inner) { inner.Clear(); }},
      {"SetRegistry after Clear",
       [](Twin& t, Vorl& inner) {
         inner.Clear();
         inner.SetRegistry(&t.reg);
         inner.SetParam("w0", Value(std::int64_t{3}));
         inner.SetOutput(inner.Op("mul", inner.Param("x"), inner.Param("w0")));
       }},
      {"SetOutput to the same node",
       [](Twin& /*t*/, Vorl& inner) { inner.SetOutput(inner.Output()); }},
      {"a node made after the last run",
       [](Twin& /*t*/, Vorl& inner) {
         inner.Op("add", inner.Param("w0"), std::int64_t{1000});
       }},
      // The plain twin's graphs stay plain.
      {"SetIncremental on",
       [](Twin& t, Vorl& inner) {
         if (t.subject) inner.SetIncremental(true);
       }},
      {"SetIncremental off",
       [](Twin& t, Vorl& inner) {
         if (t.subject) inner.SetIncremental(false);
       }},
      {"SetIncremental on and off",
       [](Twin& t, Vorl& inner) {
         if (t.subject) inner.SetIncremental(true);
         if (t.subject) inner.SetIncremental(false);
       }},
  };
  for (const Case& c : cases) {
    for (const bool inner_incremental : {false, true}) {
      SCOPED_TRACE(std::string(c.name) +
                   (inner_incremental ? ", inner graphs incremental" : ""));
      ExpectTwinsAgree([&c, inner_incremental](Twin& t) {
        Nest nest(t, 2, false, inner_incremental);
        auto read = ReadOutside(t, nest);
        Vorl& inner = *nest.levels.front();
        t.NoteRunOrError();
        t.NoteRunOrError();
        c.change(t, inner);
        t.NoteRunOrError();
        t.NoteRunOrError();
        t.calls = 10;
        inner.Invalidate(read);
        t.NoteRunOrError();
        t.calls = 20;
        inner.Invalidate(read);
        t.NoteRunOrError();
      });
    }
  }
}

TEST_F(IncrementalTest, ParametersSetToTheirValuesAreHeardByNoObserver) {
  auto observer = std::make_shared<CallNames>();
  g_->SetOutput(g_->Op("twice", g_->Param("a")));
  g_->SetParam("a", Value(std::int64_t{1}));
  Run();
  Run();
  g_->AddObserver(observer);
  g_->SetParam("a", Value(std::int64_t{2}));
  EXPECT_EQ(Run(), 4);
  EXPECT_EQ(observer->names, (Calls{"param[a]", "twice"}));
  observer->names.clear();
  for (int i = 0; i < 3; ++i) {
    g_->SetParam("a", Value(std::int64_t{2}));
    EXPECT_EQ(Run(), 4);
  }
  EXPECT_EQ(observer->names, Calls{});
}

TEST(IncrementalCases, ATypeErrorOfAPushNamesTheNode) {
  ExpectTwinsAgree([](Twin& t) {
    t.reg.Register("twice", [](std::int64_t a) { return 2 * a; });
    t.g->SetRegistry(&t.reg);
    t.Incremental(true);
    auto first = t.g->Op("twice", t.g->Param("x"));
    t.g->SetOutput(t.g->Op("twice", first));
    t.g->SetParam("x", Value(std::int64_t{1}));
    t.NoteRun();
    t.NoteRun();
    t.g->SetParam("x", Value(std::string("one")));
    t.NoteRunOrError();
    t.g->SetParam("x", Value(std::int64_t{4}));
    t.NoteRunOrError();
  });
}

TEST_F(IncrementalTest, AParameterSetBackToAnEqualValueKeepsTheObjectHeld) {
  // Set to another value and then to one equal to the held one by its
  // coarse operator==: no change, and the object held stays, as early
  // cutoff keeps it for a computed node.
  g_->SetOutput(g_->Param("c"));
  g_->SetParam("c", Value(Coarse{1, 1, "a"}));
  g_->Run();
  EXPECT_EQ(g_->Run()[0].Get<Coarse>().extra, 1);
  g_->SetParam("c", Value(Coarse{2, 2, "b"}));
  g_->SetParam("c", Value(Coarse{1, 9, "c"}));
  EXPECT_EQ(g_->Run()[0].Get<Coarse>().extra, 1);
  g_->SetParam("c", Value(Coarse{3, 3, "d"}));
  EXPECT_EQ(g_->Run()[0].Get<Coarse>().extra, 3);
}

TEST(Incremental, AMillionNodeChainRunsOnTheDefaultStack) {
  Registry reg;
  std::int64_t calls = 0;
  reg.Register("inc1", [&calls](std::int64_t a) {
    ++calls;
    return a + 1;
  });
  auto g = New("chain");
  g->SetRegistry(&reg);
  g->SetIncremental(true);
  constexpr std::int64_t kLength = 1000000;
  std::shared_ptr<Operation> node = g->Param("x");
  std::shared_ptr<Operation> middle;
  for (std::int64_t i = 0; i < kLength; ++i) {
    node = g->Op("inc1", node);
    if (i == kLength / 2) middle = node;
  }
  g->SetParam("x", Value(std::int64_t{0}));
  EXPECT_EQ(g->Run()[0].Get<std::int64_t>(), kLength);
  EXPECT_EQ(g->Run()[0].Get<std::int64_t>(), kLength);
  g->SetParam("x", Value(std::int64_t{1}));  // pushed down the whole chain
  EXPECT_EQ(g->Run()[0].Get<std::int64_t>(), kLength + 1);
  calls = 0;
  g->Invalidate(middle);  // recomputes to the same value: cut off there
  EXPECT_EQ(g->Run()[0].Get<std::int64_t>(), kLength + 1);
  EXPECT_EQ(calls, 1);
  g->SetIncremental(false);
  EXPECT_EQ(middle->Process().Get<std::int64_t>(), kLength / 2 + 2);
  EXPECT_EQ(calls, 1);
}

TEST(Incremental, AGraphGoneWithChangesPendingReleasesItsNodes) {
  // Found by the fuzz target: a node invalidated after the last run kept
  // its own clock, and so itself, alive.
  Registry reg;
  reg.Register("twice", [](std::int64_t a) { return 2 * a; });
  std::weak_ptr<Operation> node;
  std::weak_ptr<Operation> target;
  {
    auto g = New("g");
    g->SetRegistry(&reg);
    g->SetIncremental(true);
    auto n = g->Op("twice", std::int64_t{1});
    g->SetOutput(g->Op("twice", n));
    g->Run();
    g->Run();  // tracked: its roots are held
    g->Invalidate(n);
    node = n;
    target = g->Output();
  }
  EXPECT_TRUE(node.expired());
  EXPECT_TRUE(target.expired());
}

}  // namespace
}  // namespace vorl
