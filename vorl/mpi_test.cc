// Tests of vorl/mpi, run by ctest under mpiexec at 2 and 4 ranks (and once
// over TCP): mpi::Run against a one-process Run of the same graph, values
// across ranks, and every fault, on every rank.
//
// Every rank runs every test in the same order, so that the collective
// calls meet. Results are compared on rank 0 (the only one that gets
// them), call counts summed over the ranks.

#include "vorl/mpi.h"

#include <gtest/gtest.h>
#include <mpi.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <stdexcept>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "gtest_extra.h"
#include "vorl/vorl.h"

namespace {

using vorl::Value;
using vorl::Vorl;
namespace mpi = vorl::mpi;

// Set by main before any test runs and points at a session on main's stack. The helpers and tests
// dereference it unchecked, so nothing may call them from a static initialiser or after main
// returns.
mpi::Session* session = nullptr;

int Rank() { return session->Rank(); }
int Size() { return session->Size(); }

// Calls of the test functions on this rank.
std::atomic<long> calls{0};
// Calls of "nap" on this rank.
std::atomic<long> naps{0};
// What "stop_here" requests a stop of.
std::stop_source stopper;
// Set by "throw_first" as it throws; "nap"s that start after it count in
// `late_naps`.
std::atomic<bool> thrown{false};
std::atomic<long> late_naps{0};

// Returns the calls of every rank since `before` (this rank's count then).
long CallsSince(long before) {
  // Collective: every rank has to reach this call, also when only rank 0 looks at the results, or
  // the ranks that did call it wait forever. It uses the world communicator, while the session
  // works on its own duplicate, so the two kinds of traffic stay apart.
  long mine = calls.load() - before;
  long all = 0;
  MPI_Allreduce(&mine, &all, 1, MPI_LONG, MPI_SUM, MPI_COMM_WORLD);
  return all;
}

struct Opaque {  // a type with no serializer
  int x;
};
struct Point {  // one that gets a serializer
  int x;
  int y;
};

// Registers "inc" and "add", counted in `calls`.
void RegisterIncAndAdd(vorl::Registry& reg) {
  // Shared by the two registries used here, so that calls made through either of them land in the
  // same counter.
  reg.Register("inc", [](std::int64_t x) {
    ++calls;
    return x + 1;
  });
  reg.Register("add", [](std::int64_t a, std::int64_t b) {
    ++calls;
    return a + b;
  });
}

vorl::Registry& Functions() {
  static vorl::Registry* r = [] {
    auto* reg = new vorl::Registry;
    RegisterIncAndAdd(*reg);
    reg->Register("sum4", [](std::int64_t a, std::int64_t b, std::int64_t c,
                             std::int64_t d) {
      ++calls;
      return a + b + c + d;
    });
    reg->Register("scale", [](const std::vector<float>& v, float k) {
      ++calls;
      std::vector<float> out(v);
      for (float& x : out) x *= k;
      return out;
    });
    reg->Register("total", [](const std::vector<float>& v) {
      ++calls;
      double t = 0;
      for (float x : v) t += x;
      return t;
    });
    reg->Register("greet", [](const std::string& who) {
      ++calls;
      return "hello " + who;
    });
    reg->Register("concat", [](const std::string& a, const std::string& b) {
      ++calls;
      return a + "|" + b;
    });
    reg->Register("opaque", [](std::int64_t x) {
      ++calls;
      return Opaque{static_cast<int>(x)};
    });
    reg->Register("unwrap", [](const Opaque& o) {
      ++calls;
      return std::int64_t{o.x};
    });
    reg->Register("point", [](std::int64_t x) {
      ++calls;
      return Point{static_cast<int>(x), -static_cast<int>(x)};
    });
    reg->Register("norm", [](const Point& p) {
      ++calls;
      return std::int64_t{p.x * p.x + p.y * p.y};
    });
    reg->Register("boom", [](std::int64_t x) -> std::int64_t {
      ++calls;
      if (x == 13) throw std::runtime_error("thirteen on rank");
      return x;
    });
    reg->Register("as_value", [](std::int64_t x) {
      ++calls;
      return Value(Opaque{static_cast<int>(x)});
    });
    reg->Register("nap", [](std::int64_t x) {
      ++calls;
      ++naps;
      if (thrown.load()) ++late_naps;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      return x;
    });
    // Long enough that a stop another rank requests 20 ms into it reaches
    // this one before it ends, on a loaded machine too.
    reg->Register("long_nap", [](std::int64_t x) {
      ++calls;
      std::this_thread::sleep_for(std::chrono::milliseconds(600));
      return x;
    });
    reg->Register("throw_first", [](std::int64_t) -> std::int64_t {
      ++calls;
      thrown.store(true);
      throw std::runtime_error("thrown first");
    });
    reg->Register("fail_here", [](std::int64_t rank) -> std::int64_t {
      ++calls;
      throw std::runtime_error("fault on rank " + std::to_string(rank));
    });
    reg->Register("whereami", [](std::int64_t) {
      ++calls;
      return "r" + std::to_string(session->Rank());
    });
    reg->Register("join4", [](const std::string& a, const std::string& b,
                              const std::string& c, const std::string& d) {
      ++calls;
      return a + b + c + d;
    });
    reg->Register("stop_here", [](std::int64_t x) {
      ++calls;
      stopper.request_stop();
      return x;
    });
    return reg;
  }();
  return *r;
}

// Registers Point's serializer the first time; returns what that
// registration returned (an error when one was registered before) every
// time.
const vorl::Error& RegisterPoint() {
  static const vorl::Error result = vorl::RegisterSerializer<Point>(
      [](const Point& p, std::string& out) {
        out.append(reinterpret_cast<const char*>(&p), sizeof p);
      },
      [](std::string_view in) {
        if (in.size() != sizeof(Point)) throw vorl::SerializeError("Point");
        Point p;
        std::memcpy(&p, in.data(), sizeof p);
        return p;
      });
  return result;
}

// The graph's name matters to the fault tests: the expected messages spell it with "_vorl"
// appended, as in "cut_vorl" for "cut".
std::shared_ptr<Vorl> NewGraph(const std::string& name) {
  std::shared_ptr<Vorl> g = vorl::New(name);
  g->SetRegistry(&Functions());
  return g;
}

// Graph builders, each making the same graph on every call.
using Builder = std::function<std::shared_ptr<Vorl>()>;

// 21 "inc" nodes in a row, one before the loop and 20 in it, so x = 1 gives 22. There is nothing
// to run side by side; a placement that scatters the nodes makes the value cross ranks again and
// again.
std::shared_ptr<Vorl> Chain() {
  auto g = NewGraph("chain");
  auto n = g->Op("inc", g->Param("x"));
  for (int i = 0; i < 20; ++i) n = g->Op("inc", n);
  g->SetOutput(n);
  g->SetParam("x", std::int64_t{1});
  return g;
}

// With x = 5, a is 6, b is 7, c is 16 and the result 23. Both b and c read a, so its value may be
// needed on two ranks while its function must still run once.
std::shared_ptr<Vorl> Diamond() {
  auto g = NewGraph("diamond");
  auto a = g->Op("inc", g->Param("x"));
  auto b = g->Op("inc", a);
  auto c = g->Op("add", a, std::int64_t{10});
  g->SetOutput(g->Op("add", b, c));
  g->SetParam("x", std::int64_t{5});
  return g;
}

// Eight independent legs behind one source. With x = 100 the source is 101 and leg i is 102 + i,
// so the halves are 414 and 430 and the result is 844.
std::shared_ptr<Vorl> FanOut() {
  auto g = NewGraph("fan");
  auto src = g->Op("inc", g->Param("x"));
  std::vector<std::shared_ptr<vorl::Operation>> legs;
  for (int i = 0; i < 8; ++i) {
    legs.push_back(g->Op("add", g->Op("inc", src), std::int64_t{i}));
  }
  auto l = g->Op("sum4", legs[0], legs[1], legs[2], legs[3]);
  auto r = g->Op("sum4", legs[4], legs[5], legs[6], legs[7]);
  g->SetOutput(g->Op("add", l, r));
  g->SetParam("x", std::int64_t{100});
  return g;
}

// A graph used as an input of another: its nodes keep their own run number.
std::shared_ptr<Vorl> Nested() {
  // With y = 7 the inner graph gives 8 + 1000 = 1008. The outer one adds 2 to that, and with x = 1
  // adds b = 2, for 1012.
  auto inner = NewGraph("inner");
  inner->SetOutput(inner->Op("add", inner->Op("inc", inner->Param("y")),
                             std::int64_t{1000}));
  inner->SetParam("y", std::int64_t{7});
  auto g = NewGraph("outer");
  auto a = g->Op("inc", inner);
  auto b = g->Op("inc", g->Param("x"));
  g->SetOutput(g->Op("add", g->Op("inc", a), b));
  g->SetParam("x", std::int64_t{1});
  return g;
}

// A graph called like a function from nodes on several ranks.
std::shared_ptr<Vorl> GraphCalls() {
  // Kept for the whole process, like the registry in Functions, because the caller graphs and
  // "twice" itself refer to it. Registering "twice" once also keeps repeated builds from adding it
  // again.
  static vorl::Registry* with_call = [] {
    auto* reg = new vorl::Registry;
    RegisterIncAndAdd(*reg);
    auto twice = vorl::New("twice");
    twice->SetRegistry(reg);
    twice->SetOutput(twice->Op("add", twice->Param("v"), twice->Param("v")));
    vorl::RegisterGraph(*reg, "twice", twice, {"v"});
    return reg;
  }();
  auto g = vorl::New("caller");
  g->SetRegistry(with_call);
  // With x = 3: a = 2 * 4 = 8, b = 2 * 9 = 18, c = 2 * 3 = 6, so the result is 32. Each "twice"
  // node also runs the "add" inside the called graph, and that call is counted as well.
  auto a = g->Op("twice", g->Op("inc", g->Param("x")));
  auto b = g->Op("twice", g->Op("inc", a));
  auto c = g->Op("twice", g->Param("x"));
  g->SetOutput(g->Op("add", g->Op("add", a, b), c));
  g->SetParam("x", std::int64_t{3});
  return g;
}

// Texts across ranks.
std::shared_ptr<Vorl> Texts() {
  // The value of a is read by both "concat" nodes, and b is 5006 characters long, so short and
  // long strings are both tried. The result is a, b and a again, joined by bars.
  auto g = NewGraph("texts");
  auto a = g->Op("greet", g->Param("who"));
  auto b = g->Op("greet", std::string(5000, 'w'));
  g->SetOutput(g->Op("concat", g->Op("concat", a, b), a));
  g->SetParam("who", std::string("ranks"));
  return g;
}

struct GraphCase {
  const char* name;
  Builder build;
};
const GraphCase kGraphs[] = {
    {"chain", Chain},   {"diamond", Diamond},        {"fan-out", FanOut},
    {"nested", Nested}, {"graph calls", GraphCalls}, {"texts", Texts},
};

// Placements, by the position of each node in a walk of the graph.
struct PlacementCase {
  const char* name;
  // Returns a node's rank from its position and the number of ranks; a
  // null function is the default placement.
  std::function<int(std::size_t position, int size)> rank;
};
// With 4 ranks, "round-robin" puts positions 0 to 5 on ranks 0, 1, 2, 3, 0, 1, while "every third
// moves" puts positions 0 to 2 on rank 0 and 3 to 5 on rank 1. The first cuts nearly every edge,
// the second leaves some neighbours together.
const PlacementCase kPlacements[] = {
    {"default", nullptr},
    {"all on 0", [](std::size_t, int) { return 0; }},
    {"all on the last", [](std::size_t, int size) { return size - 1; }},
    {"round-robin", [](std::size_t i, int size) { return int(i % size); }},
    {"every third moves",
     [](std::size_t i, int size) { return int((i / 3) % size); }},
};

// Returns the placement of `c` for `graph`: the nodes numbered in the
// order VisitOperations meets them, the same on every rank.
mpi::Placement PlaceBy(const PlacementCase& c, Vorl& graph) {
  // An empty mpi::Placement is what makes Run use its default placement.
  if (!c.rank) return {};
  // Keyed by node address, which differs between ranks; only the position taken from it agrees.
  // The map is shared so that copies of the returned function use the same one. The placement fits
  // this graph object only, since a node of another build is not found and falls to rank 0.
  auto positions = std::make_shared<std::map<const vorl::Operation*, int>>();
  vorl::VisitOperations(graph, [&](const vorl::VisitedOperation& v) {
    // The size is read before the insertion, so the first node gets 0. A node met again keeps its
    // first position and uses up no number.
    positions->emplace(&v.operation, int(positions->size()));
  });
  const int size = Size();
  auto rank = c.rank;
  return [positions, rank, size](const vorl::Operation& node) {
    const auto it = positions->find(&node);
    // Nodes of graphs called from a node are not walked: they are not in
    // the plan either, so this is never reached for them.
    return it == positions->end() ? 0 : rank(std::size_t(it->second), size);
  };
}

TEST(MpiRun, MatchesRunOnOneProcess) {
  for (const GraphCase& gc : kGraphs) {
    for (const PlacementCase& pc : kPlacements) {
      SCOPED_TRACE(std::string(gc.name) + ", " + pc.name);
      // Two separate builds, so that parameters, results or run numbers left by one way of running
      // cannot help the other. The placement is made for the spread one, the graph it will be used
      // with.
      std::shared_ptr<Vorl> local = gc.build();
      std::shared_ptr<Vorl> spread = gc.build();
      const mpi::Placement place = PlaceBy(pc, *spread);
      for (int run = 0; run < 3; ++run) {
        SCOPED_TRACE(run);
        // Runs 0 and 1 use the same parameters, to show that a graph can be run again; run 2 must
        // pick up new ones. Both names are set on every graph, although "chain" takes only x and
        // "texts" only who.
        if (run == 2) {  // parameters changed between runs
          for (const auto& g : {local, spread}) {
            g->SetParam("x", std::int64_t{40});
            g->SetParam("who", std::string("again"));
          }
        }
        // Every rank runs the whole local graph, so the sum over the ranks is Size() times the
        // calls of one run. For "chain" on 4 ranks that is 84, and 84 / 4 = 21 is what the spread
        // run must make in all ranks together.
        long before = calls.load();
        const std::vector<Value> want = local->Run();
        const long local_calls = calls.load() - before;
        long all_local = 0;
        MPI_Allreduce(&local_calls, &all_local, 1, MPI_LONG, MPI_SUM,
                      MPI_COMM_WORLD);
        before = calls.load();
        const std::vector<Value> got = mpi::Run(*spread, *session, place);
        // Counts before the ranks part ways below, because the sum is collective. An equal count
        // shows that no node was computed twice or left out, which equal results alone would not.
        EXPECT_EQ(CallsSince(before), all_local / Size());
        if (Rank() == 0) {
          EXPECT_EQ(Value(got).String(), Value(want).String());
        } else {
          EXPECT_TRUE(got.empty());
        }
      }
    }
  }
}

TEST(MpiRun, LocalThreadsGiveTheSameResults) {
  for (const GraphCase& gc : kGraphs) {
    SCOPED_TRACE(gc.name);
    std::shared_ptr<Vorl> local = gc.build();
    std::shared_ptr<Vorl> spread = gc.build();
    const std::vector<Value> want = local->Run();
    // Both values differ from 1, so both take the path where worker threads compute and the
    // calling thread sends and receives. The placement is left empty, which selects the default
    // one.
    for (int threads : {0, 2}) {
      SCOPED_TRACE(threads);
      const long before = calls.load();
      const std::vector<Value> got =
          mpi::Run(*spread, *session, {}, vorl::ParallelOptions{threads});
      const long spent = CallsSince(before);
      EXPECT_GT(spent, 0);
      if (Rank() == 0) {
        EXPECT_EQ(Value(got).String(), Value(want).String());
      }
    }
  }
}

TEST(MpiRun, MovesLargeVectorsAndOwnTypes) {
  ASSERT_FALSE(RegisterPoint());
  auto g = NewGraph("values");
  std::vector<float> big(1 << 18);  // 1 MiB
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = float(i % 97);
  g->SetParam("v", big);
  auto scaled = g->Op("scale", g->Param("v"), 2.0f);   // rank 1
  auto total = g->Op("total", scaled);                 // rank 0
  auto point = g->Op("point", std::int64_t{3});        // rank 1
  auto norm = g->Op("norm", point);                    // rank 0
  auto text = g->Op("greet", std::string(3000, 'z'));  // rank 1
  auto both = g->Op("concat", text, g->Op("greet", std::string("0")));
  std::vector<Value> want;
  {
    double t = 0;
    for (float x : big) t += 2 * x;
    want = {Value(t), Value(std::int64_t{18}),
            Value("hello " + std::string(3000, 'z') + "|hello 0")};
  }
  const std::map<const vorl::Operation*, int> ranks = {
      {scaled.get(), 1}, {point.get(), 1}, {text.get(), 1}};
  auto place = [&](const vorl::Operation& node) {
    const auto it = ranks.find(&node);
    return it == ranks.end() ? 0 : it->second % Size();
  };
  for (const auto& target : {total, norm, both}) {
    g->SetOutput(target);
    const std::vector<Value> got = mpi::Run(*g, *session, place);
    if (Rank() == 0) {
      const std::size_t i = target == total ? 0 : target == norm ? 1 : 2;
      ASSERT_EQ(got.size(), 1u);
      EXPECT_EQ(got[0].String(), want[i].String());
    }
  }
  // Values sent and received outside a run.
  if (Size() >= 2) {
    if (Rank() == 1) session->Send(Value(big), 0);
    if (Rank() == 0) {
      const Value back = session->Receive(1);
      EXPECT_EQ(back.Get<std::vector<float>>(), big);
    }
  }
}

// Expects `statement` to throw `E` with `message` on every rank (and the
// rank to go on), calling no function anywhere.
#define EXPECT_FAULT_EVERYWHERE(statement, E, message)           \
  do {                                                           \
    const long before_ = calls.load();                           \
    EXPECT_THROW_MSG(statement, E, message);                     \
    EXPECT_EQ(CallsSince(before_), 0) << "functions ran anyway"; \
  } while (false)

// Only "opaque" sits on the last rank. The number sent to it can travel; its own result cannot, so
// that edge is the fault. This needs at least two ranks, or no edge would be cut.
TEST(MpiRun, CutEdgeWithoutSerializerFailsBeforeAnyCall) {
  auto g = NewGraph("cut");
  auto o = g->Op("opaque", g->Op("inc", std::int64_t{1}));
  g->SetOutput(g->Op("unwrap", o));
  // Taken from TypeDesc rather than written out, so the expected message follows whatever spelling
  // the library gives the type.
  const std::string type = vorl::TypeDesc::Of<Opaque>().Name();
  auto place = [&](const vorl::Operation& node) {
    return &node == o.get() ? Size() - 1 : 0;
  };
  EXPECT_FAULT_EVERYWHERE(
      mpi::Run(*g, *session, place), vorl::SerializeError,
      "mpi::Run: operation \"opaque\" of graph cut_vorl sends a value of "
      "type " +
          type + " to rank 0, and no serializer is registered for " + type +
          " (vorl::RegisterSerializer)");
  // On one rank the same graph runs.
  const std::vector<Value> res =
      mpi::Run(*g, *session, [](const vorl::Operation&) { return 0; });
  // "inc" turns 1 into 2, which is wrapped and unwrapped unchanged. Having no serializer does no
  // harm while the value stays on one rank.
  if (Rank() == 0) {
    EXPECT_EQ(Value(res).String(), "[2]");
  }
}

TEST(MpiRun, ValueThatCannotCrossIsReportedEverywhere) {
  // Declared as a vorl::Value: known only once it is computed.
  auto g = NewGraph("late");
  auto v = g->Op("as_value", std::int64_t{4});
  g->SetOutput(g->Op("unwrap", v));
  auto place = [&](const vorl::Operation& node) {
    return &node == v.get() ? Size() - 1 : 0;
  };
  const std::string type = vorl::TypeDesc::Of<Opaque>().Name();
  const std::string message =
      "mpi::Run: operation \"as_value\" of graph late_vorl sends a value to "
      "rank 0: No serializer for type " +
      type;
  // The error arises where the value is sent, so the last rank gets the SerializeError itself and
  // the others a RankError with the same text. All ranks must still enter Run, which is why both
  // branches call it.
  if (Rank() == Size() - 1) {
    EXPECT_THROW_MSG(mpi::Run(*g, *session, place), vorl::SerializeError,
                     message);
  } else if (auto e = EXPECT_THROW_EXACTLY(mpi::Run(*g, *session, place),
                                           mpi::RankError)) {
    EXPECT_EQ(std::string(e->what()), message);
    EXPECT_EQ(e->rank(), Size() - 1);
  }
}

TEST(MpiRun, PlacementOutOfRangeFailsEverywhere) {
  auto g = Diamond();
  // Size() is one past the last rank: with 4 ranks the text ends "on rank 4; the ranks are 0 to
  // 3". Every node is misplaced, and the message is expected to name the parameter node.
  const std::string message =
      "mpi::Run: the placement puts operation \"param[x]\" of graph "
      "diamond_vorl on rank " +
      std::to_string(Size()) + "; the ranks are 0 to " +
      std::to_string(Size() - 1);
  EXPECT_FAULT_EVERYWHERE(
      mpi::Run(*g, *session, [](const vorl::Operation&) { return Size(); }),
      vorl::UsageError, message);
  // Only one rank's placement is wrong: the same error everywhere.
  EXPECT_FAULT_EVERYWHERE(mpi::Run(*g, *session,
                                   [](const vorl::Operation&) {
                                     // The other ranks see a valid placement and still have to
                                     // throw, so the error must be passed on before any function
                                     // starts.
                                     return Rank() == Size() - 1 ? Size() : 0;
                                   }),
                          vorl::UsageError, message);
  EXPECT_FAULT_EVERYWHERE(
      mpi::Run(*g, *session, [](const vorl::Operation&) { return -1; }),
      vorl::UsageError,
      "mpi::Run: the placement puts operation \"param[x]\" of graph "
      "diamond_vorl on rank -1; the ranks are 0 to " +
          std::to_string(Size() - 1));
}

TEST(MpiRun, FaultsFoundBeforeTheRunReportTheLowestRank) {
  // Every rank but 0 places every node on a rank of its own outside the
  // range: rank r on -r. Every rank throws rank 1's.
  if (Size() < 2) GTEST_SKIP() << "no rank but 0";
  auto g = Diamond();
  EXPECT_FAULT_EVERYWHERE(
      mpi::Run(
          *g, *session,
          [](const vorl::Operation&) { return Rank() == 0 ? 0 : -Rank(); }),
      vorl::UsageError,
      "mpi::Run: the placement puts operation \"param[x]\" of graph "
      "diamond_vorl on rank -1; the ranks are 0 to " +
          std::to_string(Size() - 1));
}

TEST(MpiRun, DifferentGraphsOrPlacementsFailEverywhere) {
  // The last rank builds one node more.
  auto g = NewGraph("differs");
  auto n = g->Op("inc", std::int64_t{1});
  if (Rank() == Size() - 1) n = g->Op("inc", n);
  g->SetOutput(n);
  const std::string message =
      "mpi::Run: the ranks run different graphs (node count, operation "
      "names or placement differ) for graph differs_vorl";
  EXPECT_FAULT_EVERYWHERE(mpi::Run(*g, *session, {}), vorl::UsageError,
                          message);
  // Same shape, another name.
  auto h = NewGraph("differs");
  // The node count is the same on all ranks, so only the comparison of names can tell these graphs
  // apart. A single rank has nobody to differ from, hence the guard below.
  h->SetOutput(h->Op(Rank() == 0 ? "inc" : "boom", std::int64_t{1}));
  if (Size() > 1) {
    EXPECT_FAULT_EVERYWHERE(mpi::Run(*h, *session, {}), vorl::UsageError,
                            message);
  }
  // Same graph, placements that disagree.
  auto d = Diamond();
  if (Size() > 1) {
    // Each rank places all nodes on itself. Every answer is in range, so the range check passes
    // and only comparing placements between ranks finds the disagreement.
    EXPECT_FAULT_EVERYWHERE(
        mpi::Run(*d, *session, [](const vorl::Operation&) { return Rank(); }),
        vorl::UsageError,
        "mpi::Run: the ranks run different graphs (node count, operation "
        "names or placement differ) for graph diamond_vorl");
  }
  // A graph without a target on every rank: what Run does.
  auto empty = NewGraph("empty");
  // Not a fault: nothing is thrown, rank 0 gets one empty value, and the reason is left in the
  // graph's Err on every rank.
  const std::vector<Value> res = mpi::Run(*empty, *session, {});
  if (Rank() == 0) {
    ASSERT_EQ(res.size(), 1u);
    EXPECT_TRUE(res[0].IsEmpty());
  }
  EXPECT_EQ(empty->Err.Message(), "Empty operation");
}

TEST(MpiRun, ThrowingFunctionReachesEveryRankAndTheSessionGoesOn) {
  auto g = NewGraph("throws");
  auto bad = g->Op("boom", g->Param("x"));
  std::vector<std::shared_ptr<vorl::Operation>> legs;
  for (int i = 0; i < 6; ++i) legs.push_back(g->Op("inc", bad));
  g->SetOutput(g->Op("add", g->Op("sum4", legs[0], legs[1], legs[2], legs[3]),
                     g->Op("add", legs[4], legs[5])));
  const int thrower = Size() - 1;
  auto place = [&](const vorl::Operation& node) {
    if (&node == bad.get()) return thrower;
    for (std::size_t i = 0; i < legs.size(); ++i) {
      // The cast is needed because i % Size() is unsigned and long, while the other returns are
      // int, and a lambda with a deduced type must return one type.
      if (&node == legs[i].get()) return int(i % Size());
    }
    return 0;
  };
  g->SetParam("x", std::int64_t{13});
  // The second attempt must fail in the same way, which shows that the first left neither a stored
  // result nor stray messages behind.
  for (int attempt = 0; attempt < 2; ++attempt) {
    SCOPED_TRACE(attempt);
    const long before = calls.load();
    if (Rank() == thrower) {
      EXPECT_THROW_MSG(mpi::Run(*g, *session, place), std::runtime_error,
                       "thirteen on rank");
    } else if (auto e = EXPECT_THROW_EXACTLY(mpi::Run(*g, *session, place),
                                             mpi::RankError)) {
      EXPECT_EQ(std::string(e->what()), "thirteen on rank");
      EXPECT_EQ(e->rank(), thrower);
    }
    // Every leg reads the result of "boom", so none can start, and the failed call itself is the
    // one counted.
    EXPECT_EQ(CallsSince(before), 1);  // the throwing one only
  }
  // "boom" now passes 1 through and each of the six legs is 2, so the sums are 8 and 4 and the
  // result is 12.
  g->SetParam("x", std::int64_t{1});
  const std::vector<Value> res = mpi::Run(*g, *session, place);
  if (Rank() == 0) {
    EXPECT_EQ(Value(res).String(), "[12]");
  }
}

TEST(MpiRun, AFunctionReachingAGraphTheRunGoesThroughIsACycle) {
  // The target of `inner` processes `inner` again, from inside a run of a
  // graph that goes through it: a cycle, as Run reports it, on the rank
  // that computes it and, from there, on every other.
  vorl::Registry reg;
  Vorl* reentered = nullptr;
  int reenters = 0;  // on this rank
  reg.Register("reenter", [&reentered, &reenters](std::int64_t x) {
    ++reenters;
    reentered->Process();
    return x;
  });
  reg.Register("inc", [](std::int64_t x) { return x + 1; });
  auto inner = vorl::New("reentered");
  inner->SetRegistry(&reg);
  reentered = inner.get();
  inner->SetOutput(inner->Op("reenter", std::int64_t{1}));
  auto g = vorl::New("around");
  g->SetRegistry(&reg);
  g->SetOutput(g->Op("inc", std::shared_ptr<vorl::Operation>(inner)));
  const std::string cycle = "Cycle detected at operation reentered_vorl";
  EXPECT_THROW_MSG(g->Run(), vorl::UsageError, cycle);
  // Found at once, not one call further in.
  EXPECT_EQ(reenters, 1);
  reenters = 0;
  const int computer = Size() - 1;
  auto place = [&](const vorl::Operation&) { return computer; };
  if (Rank() == computer) {
    EXPECT_THROW_MSG(mpi::Run(*g, *session, place), vorl::UsageError, cycle);
  } else if (auto e = EXPECT_THROW_EXACTLY(mpi::Run(*g, *session, place),
                                           mpi::RankError)) {
    EXPECT_EQ(std::string(e->what()), cycle);
    EXPECT_EQ(e->rank(), computer);
  }
  EXPECT_EQ(reenters, Rank() == computer ? 1 : 0);
}

// An empty graph is accepted as the graph being run, but not as an input: it would evaluate itself
// inside the run, so no rank can be given its work. The error names the inner graph, not the one
// passed to Run.
TEST(MpiRun, OperationsThatEvaluateThemselvesAreRefused) {
  // An inner graph with no target, used as an input.
  auto inner = NewGraph("hollow");
  auto g = NewGraph("leafy");
  g->SetOutput(g->Op("inc", g->Op("inc", inner)));
  EXPECT_FAULT_EVERYWHERE(
      mpi::Run(*g, *session, {}), vorl::UsageError,
      "mpi::Run: graph hollow_vorl evaluates itself (a caller's own "
      "operation, or a graph without a target) and cannot be placed; run "
      "the graph with Run");
  // Negative threads, as RunParallel refuses them.
  EXPECT_FAULT_EVERYWHERE(
      mpi::Run(*Chain(), *session, {}, vorl::ParallelOptions{-1}),
      vorl::UsageError, "ParallelOptions::max_threads must not be negative");
}

// A graph and the nodes and graphs a case of repeated runs refers to.
struct Twin {
  std::shared_ptr<Vorl> graph;
  std::shared_ptr<Vorl> inner;  // a graph it uses
  std::map<std::string, std::shared_ptr<vorl::Operation>> nodes;
};

// An inner graph, y -> inc ("b") -> add 1000 (its target), used by the
// graph `outer`.
Twin WithInner(const std::string& outer) {
  Twin t;
  t.inner = NewGraph("inner");
  t.nodes["b"] = t.inner->Op("inc", t.inner->Param("y"));
  t.nodes["inner target"] =
      t.inner->Op("add", t.nodes["b"], std::int64_t{1000});
  t.inner->SetOutput(t.nodes["inner target"]);
  t.inner->SetParam("y", std::int64_t{1});
  t.graph = NewGraph(outer);
  t.graph->SetParam("x", std::int64_t{5});
  return t;
}

// Runs after the first that meet values already current: the nodes of a
// graph used as an input keep their run number until that graph runs, and
// an incremental graph keeps what did not change.
struct RepeatCase {
  const char* name;
  std::function<Twin()> build;
  // Changes `t` before run `run` (0 to 3); null: nothing.
  std::function<void(Twin& t, int run)> change;
  // The rank of `node` at run `run`; null: the default placement.
  std::function<int(const Twin& t, const vorl::Operation& node, int run)> place;
};

bool Is(const Twin& t, const char* name, const vorl::Operation& node) {
  return t.nodes.at(name).get() == &node;
}

const RepeatCase kRepeats[] = {
    {"a node read below an input graph's target, default placement",
     [] {
       Twin t = WithInner("below");
       t.graph->SetOutput(t.graph->Op("add", t.inner, t.nodes["b"]));
       return t;
     },
     nullptr, nullptr},
    {"a node read below an input graph's target, on one rank",
     [] {
       Twin t = WithInner("below");
       t.graph->SetOutput(t.graph->Op("add", t.inner, t.nodes["b"]));
       return t;
     },
     nullptr,
     [](const Twin&, const vorl::Operation&, int) { return Size() - 1; }},
    {"a node read below an input graph's target, spread",
     [] {
       Twin t = WithInner("below");
       t.graph->SetOutput(t.graph->Op("add", t.inner, t.nodes["b"]));
       return t;
     },
     nullptr,
     [](const Twin& t, const vorl::Operation& node, int) {
       return Is(t, "b", node)              ? Size() - 1
              : Is(t, "inner target", node) ? 1 % Size()
                                            : 0;
     }},
    {"a node of another graph as the target",
     [] {
       Twin t = WithInner("borrows");
       t.graph->SetOutput(t.nodes["inner target"]);
       return t;
     },
     nullptr, nullptr},
    {"a node of another graph as the target, on the last rank",
     [] {
       Twin t = WithInner("borrows");
       t.graph->SetOutput(t.nodes["b"]);
       return t;
     },
     nullptr,
     [](const Twin&, const vorl::Operation&, int) { return Size() - 1; }},
    {"an incremental graph, nothing changed, then a parameter",
     [] {
       Twin t;
       t.graph = Diamond();
       t.graph->SetIncremental(true);
       return t;
     },
     [](Twin& t, int run) {
       if (run == 3) t.graph->SetParam("x", std::int64_t{40});
     },
     nullptr},
    {"an incremental graph, nothing changed, on the last rank",
     [] {
       Twin t;
       t.graph = FanOut();
       t.graph->SetIncremental(true);
       return t;
     },
     [](Twin& t, int run) {
       if (run == 2) t.graph->SetParam("x", std::int64_t{7});
     },
     [](const Twin&, const vorl::Operation&, int) { return Size() - 1; }},
    {"an incremental graph, a value compared by identity across ranks",
     [] {
       // Point has no operator==: a value received anew is a changed one.
       RegisterPoint();
       Twin t;
       t.graph = NewGraph("identity");
       t.nodes["point"] = t.graph->Op("point", t.graph->Param("x"));
       t.graph->SetOutput(t.graph->Op("norm", t.nodes["point"]));
       t.graph->SetParam("x", std::int64_t{3});
       t.graph->SetIncremental(true);
       return t;
     },
     [](Twin& t, int run) {
       if (run == 2) t.graph->SetParam("x", std::int64_t{4});
     },
     [](const Twin& t, const vorl::Operation& node, int) {
       return Is(t, "point", node) ? Size() - 1 : 0;
     }},
    {"an input graph's node moved after its parameter changed",
     [] {
       Twin t = WithInner("moves");
       t.graph->SetOutput(t.graph->Op("add", t.graph->Op("inc", t.inner),
                                      t.graph->Param("x")));
       return t;
     },
     [](Twin& t, int run) {
       if (run == 1) t.inner->SetParam("y", std::int64_t{100});
     },
     [](const Twin& t, const vorl::Operation& node, int run) {
       const bool inner = Is(t, "b", node) || Is(t, "inner target", node);
       return inner ? run % Size() : 0;
     }},
    {"an input graph moved by the default placement after SetOutput",
     [] {
       Twin t = WithInner("retargets");
       t.nodes["n1"] = t.graph->Op("add", t.inner, t.graph->Param("x"));
       t.nodes["n2"] = t.graph->Op("add", t.graph->Param("x"), t.inner);
       t.graph->SetOutput(t.nodes["n1"]);
       return t;
     },
     [](Twin& t, int run) {
       if (run == 1) t.graph->SetOutput(t.nodes["n2"]);
       if (run == 2) t.inner->SetParam("y", std::int64_t{100});
       if (run == 3) t.graph->SetOutput(t.nodes["n1"]);
     },
     nullptr},
    {"an input graph's target replaced by a larger one between runs",
     [] {
       Twin t = WithInner("grows");
       t.graph->SetOutput(t.graph->Op("add", t.inner, t.graph->Param("x")));
       return t;
     },
     [](Twin& t, int run) {
       // The graph's kept plan goes through the inner graph's old target:
       // the run plans anew, with steps the kept plan does not have.
       if (run != 1) return;
       std::shared_ptr<vorl::Operation> longer = t.nodes["inner target"];
       for (int i = 0; i < 40; ++i) longer = t.inner->Op("inc", longer);
       t.inner->SetOutput(longer);
     },
     nullptr},
};

TEST(MpiRun, RepeatedRunsMatchRun) {
  for (const RepeatCase& rc : kRepeats) {
    SCOPED_TRACE(rc.name);
    Twin local = rc.build();
    Twin spread = rc.build();
    for (int run = 0; run < 4; ++run) {
      SCOPED_TRACE(run);
      if (rc.change) {
        rc.change(local, run);
        rc.change(spread, run);
      }
      mpi::Placement place;
      if (rc.place) {
        place = [&, run](const vorl::Operation& node) {
          return rc.place(spread, node, run);
        };
      }
      long before = calls.load();
      const std::vector<Value> want = local.graph->Run();
      const long local_calls = calls.load() - before;
      before = calls.load();
      std::vector<Value> got;
      EXPECT_NO_THROW(got = mpi::Run(*spread.graph, *session, place));
      EXPECT_EQ(CallsSince(before), local_calls);
      if (Rank() == 0) {
        EXPECT_EQ(Value(got).String(), Value(want).String());
      } else {
        EXPECT_TRUE(got.empty());
      }
    }
  }
}

TEST(MpiRun, DefaultPlacementSpreadsIndependentBranches) {
  // A root with four inputs, each a chain of two: input k and what only it
  // reads on rank k mod Size().
  auto g = NewGraph("spreads");
  std::vector<std::shared_ptr<vorl::Operation>> legs;
  for (std::int64_t k = 0; k < 4; ++k) {
    legs.push_back(g->Op("whereami", g->Op("inc", std::int64_t{k})));
  }
  g->SetOutput(g->Op("join4", legs[0], legs[1], legs[2], legs[3]));
  std::string want;
  for (int k = 0; k < 4; ++k) want += "r" + std::to_string(k % Size());
  // And a node with two inputs under one with two.
  auto h = NewGraph("spreads2");
  auto left = h->Op("concat", h->Op("whereami", std::int64_t{0}),
                    h->Op("whereami", std::int64_t{1}));
  h->SetOutput(h->Op("concat", left, h->Op("whereami", std::int64_t{2})));
  // The root on 0; left on 0 with its inputs on 0 and 1; the right input
  // on 1.
  const std::string want2 =
      "r0|r" + std::to_string(1 % Size()) + "|r" + std::to_string(1 % Size());
  for (int run = 0; run < 2; ++run) {
    const std::vector<Value> got = mpi::Run(*g, *session, {});
    const std::vector<Value> got2 = mpi::Run(*h, *session, {});
    if (Rank() == 0) {
      ASSERT_EQ(got.size(), 1u);
      EXPECT_EQ(got[0].String(), want);
      ASSERT_EQ(got2.size(), 1u);
      EXPECT_EQ(got2[0].String(), want2);
    }
  }
}

TEST(MpiRun, FaultsOnSeveralRanksReportTheLowest) {
  // Each rank's own first node throws on the faulty ranks, with a message
  // naming the rank.
  struct Case {
    const char* name;
    std::function<bool(int rank)> faulty;
  };
  const Case cases[] = {
      {"every rank", [](int) { return true; }},
      {"all but rank 0", [](int r) { return r != 0; }},
      {"the last rank", [](int r) { return r == Size() - 1; }},
      {"rank 1 and the last",
       [](int r) { return r == 1 % Size() || r == Size() - 1; }},
  };
  for (const Case& c : cases) {
    for (int threads : {1, 3}) {
      SCOPED_TRACE(std::string(c.name) + ", threads " +
                   std::to_string(threads));
      auto g = NewGraph("faults");
      std::map<const vorl::Operation*, int> ranks;
      std::vector<std::shared_ptr<vorl::Operation>> firsts;
      for (int r = 0; r < Size(); ++r) {
        auto first = c.faulty(r) ? g->Op("fail_here", std::int64_t{r})
                                 : g->Op("inc", std::int64_t{r});
        ranks[first.get()] = r;
        firsts.push_back(g->Op("inc", first));
        ranks[firsts.back().get()] = r;
      }
      auto root = firsts[0];
      for (std::size_t i = 1; i < firsts.size(); ++i) {
        root = g->Op("add", root, firsts[i]);
      }
      g->SetOutput(root);
      auto place = [&](const vorl::Operation& node) {
        const auto it = ranks.find(&node);
        return it == ranks.end() ? 0 : it->second;
      };
      int lowest = 0;
      while (!c.faulty(lowest)) ++lowest;
      const vorl::ParallelOptions options{threads};
      // The first run waits for every rank's word before it starts: a rank
      // that hears of another's failure meanwhile starts nothing. The
      // second is one the ranks agreed on, which every rank starts at once.
      for (int run = 0; run < 2; ++run) {
        SCOPED_TRACE(run);
        int seen = -1;
        std::string message;
        try {
          mpi::Run(*g, *session, place, options);
          ADD_FAILURE() << "no fault reported";
        } catch (const mpi::RankError& e) {
          seen = e.rank();
          message = e.what();
          EXPECT_NE(seen, Rank());
        } catch (const std::runtime_error& e) {
          seen = Rank();
          message = e.what();
        }
        EXPECT_EQ(message, "fault on rank " + std::to_string(seen));
        EXPECT_GE(seen, lowest);
        if (threads == 1 && run == 1) {
          // Each rank's first node runs before any message is read.
          EXPECT_EQ(seen, lowest);
        }
        // The same report everywhere.
        int low = 0;
        int high = 0;
        MPI_Allreduce(&seen, &low, 1, MPI_INT, MPI_MIN, MPI_COMM_WORLD);
        MPI_Allreduce(&seen, &high, 1, MPI_INT, MPI_MAX, MPI_COMM_WORLD);
        EXPECT_EQ(low, high);
      }
    }
  }
}

TEST(MpiRun, NoNodeStartsAfterAThrow) {
  // The last rank computes src, then twelve readers of it: first one that
  // throws, two long naps (which its other threads start beside it, so
  // that its part ends long after the throw), then nine that nap; every
  // other rank has twelve nappers that read src too, so they start once
  // src has come, just before the fault.
  auto g = NewGraph("halts");
  const int thrower = Size() - 1;
  auto src = g->Op("inc", g->Param("x"));
  std::map<const vorl::Operation*, int> ranks = {{src.get(), thrower}};
  std::vector<std::shared_ptr<vorl::Operation>> legs;
  for (int r = 0; r < Size(); ++r) {
    for (int i = 0; i < 12; ++i) {
      const char* op = "nap";
      if (r == thrower && i == 0) op = "throw_first";
      if (r == thrower && (i == 1 || i == 2)) op = "long_nap";
      legs.push_back(g->Op(op, src));
      ranks[legs.back().get()] = r;
    }
  }
  // The thrower's legs first, in plan order.
  std::rotate(legs.begin(), legs.end() - 12, legs.end());
  auto root = legs[0];
  for (std::size_t i = 1; i < legs.size(); ++i) {
    root = g->Op("add", root, legs[i]);
  }
  g->SetOutput(root);
  auto place = [&](const vorl::Operation& node) {
    const auto it = ranks.find(&node);
    return it == ranks.end() ? 0 : it->second;
  };
  for (int threads : {1, 3}) {
    SCOPED_TRACE(threads);
    g->SetParam("x", std::int64_t{12});
    thrown = false;
    const long before = naps.load();
    const long late_before = late_naps.load();
    if (Rank() == thrower) {
      EXPECT_THROW_MSG(mpi::Run(*g, *session, place, {threads}),
                       std::runtime_error, "thrown first");
      // Only those that raced with it, on the other threads.
      EXPECT_LE(late_naps.load() - late_before, threads - 1);
    } else {
      EXPECT_THROW_EXACTLY(mpi::Run(*g, *session, place, {threads}),
                           mpi::RankError);
      // Those started before the fault came, at most one per thread.
      EXPECT_LE(naps.load() - before, threads);
    }
  }
  // The session goes on.
  const std::vector<Value> res = mpi::Run(*Diamond(), *session, {}, {3});
  if (Rank() == 0) {
    EXPECT_EQ(Value(res).String(), "[23]");
  }
}

TEST(MpiRun, StopIsHonouredOnEveryRank) {
  for (int threads : {1, 3}) {
    SCOPED_TRACE(threads);
    auto g = Diamond();
    const std::string cancelled = "Run of graph diamond_vorl was cancelled";
    // Requested before the run, on the last rank only.
    {
      std::stop_source source;
      if (Rank() == Size() - 1) source.request_stop();
      vorl::ParallelOptions options{threads, source.get_token()};
      EXPECT_FAULT_EVERYWHERE(mpi::Run(*g, *session, {}, options),
                              vorl::Cancelled, cancelled);
    }
    // Requested as the run starts (by an observer), on the last rank only:
    // still before any function is called anywhere.
    {
      struct StopsAtStart : vorl::Observer {
        std::stop_source source;
        void OnRunStart(const vorl::RunEvent&) override {
          source.request_stop();
        }
      };
      auto observer = std::make_shared<StopsAtStart>();
      auto h = Diamond();
      if (Rank() == Size() - 1) h->AddObserver(observer);
      vorl::ParallelOptions options{threads, observer->source.get_token()};
      EXPECT_FAULT_EVERYWHERE(mpi::Run(*h, *session, {}, options),
                              vorl::Cancelled, cancelled);
    }
    // Requested by a function on the last rank: nothing after it starts,
    // anywhere.
    auto s = NewGraph("stops");
    auto first = s->Op("stop_here", s->Param("x"));
    auto second = s->Op("inc", first);
    s->SetOutput(s->Op("inc", second));
    s->SetParam("x", std::int64_t{1});
    auto place = [&](const vorl::Operation& node) {
      return &node == first.get() || &node == second.get() ? Size() - 1 : 0;
    };
    stopper = std::stop_source();
    vorl::ParallelOptions options{threads, stopper.get_token()};
    long before = calls.load();
    EXPECT_THROW_MSG(mpi::Run(*s, *session, place, options), vorl::Cancelled,
                     "Run of graph stops_vorl was cancelled");
    EXPECT_EQ(CallsSince(before), 1);
    // Requested by a function on the last rank, whose reader there is a
    // node of another graph (whose clock knows nothing of this run's
    // stop): it does not start either.
    {
      auto inner = NewGraph("stops_inner");
      auto o = NewGraph("stops_outer");
      auto start = o->Op("stop_here", o->Param("x"));
      auto reader = inner->Op("inc", start);
      o->SetOutput(o->Op("inc", reader));
      o->SetParam("x", std::int64_t{1});
      auto oplace = [&](const vorl::Operation& node) {
        return &node == start.get() || &node == reader.get() ? Size() - 1 : 0;
      };
      stopper = std::stop_source();
      const long before_inner = calls.load();
      EXPECT_THROW_MSG(
          mpi::Run(*o, *session, oplace, {threads, stopper.get_token()}),
          vorl::Cancelled, "Run of graph stops_outer_vorl was cancelled");
      EXPECT_EQ(CallsSince(before_inner), 1);
    }
    // Requested on rank 0 while it waits for a value from the last rank.
    auto w = NewGraph("waits");
    auto slow = w->Op("long_nap", w->Param("x"));
    auto after = w->Op("inc", slow);
    w->SetOutput(w->Op("inc", after));
    w->SetParam("x", std::int64_t{1});
    auto wplace = [&](const vorl::Operation& node) {
      return &node == slow.get() || &node == after.get() ? Size() - 1 : 0;
    };
    std::stop_source waiting;
    std::thread requester;
    if (Rank() == 0) {
      requester = std::thread([&waiting] {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        waiting.request_stop();
      });
    }
    before = calls.load();
    if (Size() > 1) {
      EXPECT_THROW_MSG(
          mpi::Run(*w, *session, wplace, {threads, waiting.get_token()}),
          vorl::Cancelled, "Run of graph waits_vorl was cancelled");
      // The nap ran unless the stop reached the last rank before it began
      // (a loaded machine can hold that rank back 20 ms); its readers never.
      EXPECT_LE(CallsSince(before), 1);
    }
    if (requester.joinable()) requester.join();
    // The session and the graphs go on.
    const std::vector<Value> res = mpi::Run(*g, *session, {}, {threads});
    const std::vector<Value> res2 = mpi::Run(*s, *session, place, {threads});
    if (Rank() == 0) {
      EXPECT_EQ(Value(res).String(), "[23]");
      EXPECT_EQ(Value(res2).String(), "[3]");
    }
  }
}

// A caller's own operation: evaluates itself.
class Fixed final : public vorl::Operation {
 public:
  Value Process() override { return Value(std::int64_t{7}); }
  vorl::OpSpec Spec() override {
    return {{}, "fixed", vorl::TypeDesc::Of<std::int64_t>()};
  }
};

TEST(MpiRun, ADeadlineThatIsMetChangesNothing) {
  const std::chrono::milliseconds deadline(60000);
  for (const GraphCase& gc : kGraphs) {
    for (int threads : {1, 3}) {
      SCOPED_TRACE(std::string(gc.name) + ", threads " +
                   std::to_string(threads));
      std::shared_ptr<Vorl> local = gc.build();
      std::shared_ptr<Vorl> spread = gc.build();
      const mpi::Placement place = PlaceBy(kPlacements[3], *spread);
      const std::vector<Value> want = local->Run();
      const std::vector<Value> got =
          mpi::Run(*spread, *session, place, {threads}, deadline);
      if (Rank() == 0) {
        EXPECT_EQ(Value(got).String(), Value(want).String());
      }
    }
  }
  // A list, and the faults found before and during the run.
  auto g = Diamond();
  const std::vector<Value> list = mpi::Run(
      *g, *session, std::vector<std::shared_ptr<vorl::Operation>>{nullptr}, {},
      {}, deadline);
  if (Rank() == 0) {
    EXPECT_EQ(Value(list).String(), "[<nil>]");
  }
  EXPECT_FAULT_EVERYWHERE(
      mpi::Run(
          *g, *session, [](const vorl::Operation&) { return -1; }, {},
          deadline),
      vorl::UsageError,
      "mpi::Run: the placement puts operation \"param[x]\" of graph "
      "diamond_vorl on rank -1; the ranks are 0 to " +
          std::to_string(Size() - 1));
  auto t = NewGraph("throws");
  auto bad = t->Op("boom", std::int64_t{13});
  t->SetOutput(t->Op("inc", bad));
  auto place = [&](const vorl::Operation& node) {
    return &node == bad.get() ? Size() - 1 : 0;
  };
  if (Rank() == Size() - 1) {
    EXPECT_THROW_MSG(mpi::Run(*t, *session, place, {}, deadline),
                     std::runtime_error, "thirteen on rank");
  } else {
    EXPECT_THROW_EXACTLY(mpi::Run(*t, *session, place, {}, deadline),
                         mpi::RankError);
  }
  const std::vector<Value> res = mpi::Run(*g, *session, {}, {}, deadline);
  if (Rank() == 0) {
    EXPECT_EQ(Value(res).String(), "[23]");
  }
  // A deadline further off than the clock reaches is never met either.
  for (const std::chrono::milliseconds far :
       {std::chrono::milliseconds::max(),
        std::chrono::duration_cast<std::chrono::milliseconds>(
            std::chrono::hours(24 * 365 * 300))}) {
    SCOPED_TRACE(far.count());
    const std::vector<Value> later = mpi::Run(*g, *session, {}, {}, far);
    if (Rank() == 0) {
      EXPECT_EQ(Value(later).String(), "[23]");
    }
  }
}

TEST(MpiRunList, MatchesRunOfTheList) {
  // Sinks of a graph, a graph it uses and a node of that graph, nullptr,
  // and a node given twice.
  struct Built {
    std::shared_ptr<Vorl> graph;
    std::shared_ptr<Vorl> inner;
    std::vector<std::shared_ptr<vorl::Operation>> ops;
  };
  auto build = [] {
    Built b;
    b.inner = NewGraph("inner");
    auto y = b.inner->Op("inc", b.inner->Param("y"));
    b.inner->SetOutput(b.inner->Op("add", y, std::int64_t{1000}));
    b.inner->SetParam("y", std::int64_t{1});
    b.graph = NewGraph("sinks");
    auto s0 = b.graph->Op("inc", b.graph->Param("x"));
    auto s1 = b.graph->Op("add", s0, std::int64_t{10});
    auto s2 = b.graph->Op("inc", b.inner);
    auto s3 = b.graph->Op("add", b.graph->Op("inc", s0), s2);
    b.graph->SetParam("x", std::int64_t{5});
    b.ops = {s1, s2, b.inner, nullptr, s3, s1, y};
    return b;
  };
  for (const PlacementCase& pc : kPlacements) {
    SCOPED_TRACE(pc.name);
    Built local = build();
    Built spread = build();
    const mpi::Placement place = PlaceBy(pc, *spread.graph);
    for (int run = 0; run < 3; ++run) {
      SCOPED_TRACE(run);
      if (run == 2) {
        local.graph->SetParam("x", std::int64_t{40});
        spread.graph->SetParam("x", std::int64_t{40});
      }
      long before = calls.load();
      const std::vector<Value> want = local.graph->Run(local.ops);
      const long local_calls = calls.load() - before;
      before = calls.load();
      std::vector<Value> got;
      EXPECT_NO_THROW(got =
                          mpi::Run(*spread.graph, *session, spread.ops, place));
      EXPECT_EQ(CallsSince(before), local_calls);
      if (Rank() == 0) {
        EXPECT_EQ(Value(got).String(), Value(want).String());
      } else {
        EXPECT_TRUE(got.empty());
      }
    }
  }
  // With local threads too.
  Built local = build();
  Built spread = build();
  const std::vector<Value> want = local.graph->Run(local.ops);
  const std::vector<Value> got =
      mpi::Run(*spread.graph, *session, spread.ops, {}, {3});
  if (Rank() == 0) {
    EXPECT_EQ(Value(got).String(), Value(want).String());
  }
  // An empty list is the target.
  spread.graph->SetOutput(spread.ops[0]);
  const std::vector<Value> target =
      mpi::Run(*spread.graph, *session,
               std::vector<std::shared_ptr<vorl::Operation>>{}, {});
  if (Rank() == 0) {
    EXPECT_EQ(Value(target).String(), "[16]");
  }
}

TEST(MpiRunList, DefaultPlacementSpreadsTheList) {
  auto g = NewGraph("spread_list");
  std::vector<std::shared_ptr<vorl::Operation>> sinks;
  std::string want = "[";
  for (std::int64_t k = 0; k < 5; ++k) {
    sinks.push_back(g->Op("whereami", g->Op("inc", std::int64_t{k})));
    want += (k > 0 ? " r" : "r") + std::to_string(k % Size());
  }
  want += "]";
  const std::vector<Value> got = mpi::Run(*g, *session, sinks, {});
  if (Rank() == 0) {
    EXPECT_EQ(Value(got).String(), want);
  }
}

TEST(MpiRunList, OwnOperationIsRefused) {
  auto g = NewGraph("own");
  auto n = g->Op("inc", std::int64_t{1});
  const std::vector<std::shared_ptr<vorl::Operation>> ops = {
      n, std::make_shared<Fixed>()};
  EXPECT_FAULT_EVERYWHERE(
      mpi::Run(*g, *session, ops, {}), vorl::UsageError,
      "mpi::Run: operation fixed evaluates itself (a caller's own "
      "operation, or a graph without a target) and cannot be placed; run "
      "the graph with Run");
  // A list that does not reach the graph's own-operation target runs.
  g->SetOutput(ops[1]);
  const std::vector<Value> res = mpi::Run(*g, *session, std::vector{n}, {});
  if (Rank() == 0) {
    EXPECT_EQ(Value(res).String(), "[2]");
  }
}

// The graph of the agreement cases: x -> boom -> inc (a) -> inc (b), a + 10
// (c), b + c (the target): 23 for x = 5; "boom" throws for 13.
struct Agreed {
  std::shared_ptr<Vorl> graph;
  std::shared_ptr<vorl::Operation> k, a, b, c, out;
  // Which rank each node is on; changed by the cases.
  std::map<const vorl::Operation*, int> rank_of;
  int threads = 1;
  std::stop_source stop;

  Agreed() {
    graph = NewGraph("agreed");
    k = graph->Op("boom", graph->Param("x"));
    a = graph->Op("inc", k);
    b = graph->Op("inc", a);
    c = graph->Op("add", a, std::int64_t{10});
    out = graph->Op("add", b, c);
    graph->SetOutput(out);
    graph->SetParam("x", std::int64_t{5});
    rank_of = {{k.get(), Size() - 1},
               {a.get(), Size() - 1},
               {b.get(), 1 % Size()},
               {c.get(), 0},
               {out.get(), 0}};
  }
  mpi::Placement Place() const {
    return [this](const vorl::Operation& node) {
      const auto it = rank_of.find(&node);
      return it == rank_of.end() ? Size() - 1 : it->second;  // the parameter
    };
  }
};

bool OnLast() { return Rank() == Size() - 1; }

// A change made after two runs that the ranks agreed on, and what the run
// after it gives: `want` on rank 0 and `want_calls` calls in all (-1: not
// counted), or the fault `fault` of kind `kind`; then `restore` and the
// value of the run after it.
struct ChangeCase {
  const char* name;
  std::function<void(Agreed&)> change;
  enum Kind { kValue, kUsage, kCancelled, kThrows } kind;
  std::string want;  // the value, or the fault's message
  long want_calls;
  std::function<void(Agreed&)> restore;
  std::string after;
};

const ChangeCase kChanges[] = {
    {"nothing", [](Agreed&) {}, ChangeCase::kValue, "[23]", 5, nullptr, "[23]"},
    {"a parameter, on every rank",
     [](Agreed& t) { t.graph->SetParam("x", std::int64_t{10}); },
     ChangeCase::kValue, "[33]", 5, nullptr, "[33]"},
    {"a parameter, only on the rank that holds it",
     [](Agreed& t) {
       if (OnLast()) t.graph->SetParam("x", std::int64_t{10});
     },
     ChangeCase::kValue, "[33]", 5, nullptr, "[33]"},
    {"a parameter, only on a rank that does not hold it",
     [](Agreed& t) {
       if (Rank() == 0 && !OnLast()) t.graph->SetParam("x", std::int64_t{10});
     },
     ChangeCase::kValue, "[23]", 5, nullptr, "[23]"},
    {"the placement, on every rank",
     [](Agreed& t) {
       t.rank_of[t.c.get()] = Size() - 1;
       t.rank_of[t.out.get()] = Size() - 1;
     },
     ChangeCase::kValue, "[23]", 5, nullptr, "[23]"},
    {"the placement, on one rank",
     [](Agreed& t) {
       if (OnLast()) t.rank_of[t.c.get()] = Size() - 1;
     },
     ChangeCase::kUsage,
     "mpi::Run: the ranks run different graphs (node count, operation "
     "names or placement differ) for graph agreed_vorl",
     -1, [](Agreed& t) { t.rank_of[t.c.get()] = 0; }, "[23]"},
    {"the target, on every rank", [](Agreed& t) { t.graph->SetOutput(t.b); },
     ChangeCase::kValue, "[7]", 3, nullptr, "[7]"},
    {"the target, on one rank",
     [](Agreed& t) {
       if (OnLast()) t.graph->SetOutput(t.b);
     },
     ChangeCase::kUsage,
     "mpi::Run: the ranks run different graphs (node count, operation "
     "names or placement differ) for graph agreed_vorl",
     -1, [](Agreed& t) { t.graph->SetOutput(t.out); }, "[23]"},
    {"a plain Run of another target on one rank: its plan is built anew",
     [](Agreed& t) {
       if (!OnLast()) return;
       // Twice: the second run keeps a plan for b in place of the target's.
       t.graph->SetOutput(t.b);
       t.graph->Run();
       t.graph->Run();
       t.graph->SetOutput(t.out);
     },
     ChangeCase::kValue, "[23]", 5, nullptr, "[23]"},
    {"the graph, a node added on one rank",
     [](Agreed& t) {
       if (OnLast()) t.graph->SetOutput(t.graph->Op("inc", t.out));
     },
     ChangeCase::kUsage,
     "mpi::Run: the ranks run different graphs (node count, operation "
     "names or placement differ) for graph agreed_vorl",
     -1, [](Agreed& t) { t.graph->SetOutput(t.out); }, "[23]"},
    {"a stop requested on one rank",
     [](Agreed& t) {
       if (OnLast()) t.stop.request_stop();
     },
     ChangeCase::kCancelled, "Run of graph agreed_vorl was cancelled", -1,
     [](Agreed& t) { t.stop = std::stop_source(); }, "[23]"},
    {"negative threads on one rank",
     [](Agreed& t) {
       if (OnLast()) t.threads = -1;
     },
     ChangeCase::kUsage, "ParallelOptions::max_threads must not be negative",
     -1, [](Agreed& t) { t.threads = 1; }, "[23]"},
    {"local threads, on one rank",
     [](Agreed& t) {
       if (OnLast()) t.threads = 3;
     },
     ChangeCase::kValue, "[23]", 5, nullptr, "[23]"},
    {"a function that throws on the last rank",
     [](Agreed& t) { t.graph->SetParam("x", std::int64_t{13}); },
     ChangeCase::kThrows, "thirteen on rank", -1,
     [](Agreed& t) { t.graph->SetParam("x", std::int64_t{5}); }, "[23]"},
};

TEST(MpiAgreement, ChangesAfterAnAgreedRunAreSeenEverywhere) {
  for (const ChangeCase& cc : kChanges) {
    SCOPED_TRACE(cc.name);
    Agreed t;
    // Two runs: the second is one the ranks agreed on.
    for (int run = 0; run < 2; ++run) {
      const std::vector<Value> res =
          mpi::Run(*t.graph, *session, t.Place(), {t.threads});
      if (Rank() == 0) {
        EXPECT_EQ(Value(res).String(), "[23]");
      }
    }
    cc.change(t);
    auto run = [&] {
      return mpi::Run(*t.graph, *session, t.Place(),
                      {t.threads, t.stop.get_token()});
    };
    const long before = calls.load();
    switch (cc.kind) {
      case ChangeCase::kValue: {
        const std::vector<Value> res = run();
        if (Rank() == 0) {
          EXPECT_EQ(Value(res).String(), cc.want);
        }
        EXPECT_EQ(CallsSince(before), cc.want_calls);
        break;
      }
      case ChangeCase::kUsage:
        EXPECT_THROW_MSG(run(), vorl::UsageError, cc.want);
        break;
      case ChangeCase::kCancelled:
        EXPECT_THROW_MSG(run(), vorl::Cancelled, cc.want);
        break;
      case ChangeCase::kThrows:
        if (OnLast()) {
          EXPECT_THROW_MSG(run(), std::runtime_error, cc.want);
        } else if (auto e = EXPECT_THROW_EXACTLY(run(), mpi::RankError)) {
          EXPECT_EQ(e->rank(), Size() - 1);
          EXPECT_STREQ(e->what(), cc.want.c_str());
        }
        break;
    }
    if (cc.restore) cc.restore(t);
    // The runs after it, the second of them agreed on again.
    for (int again = 0; again < 2; ++again) {
      SCOPED_TRACE(again);
      const std::vector<Value> res =
          mpi::Run(*t.graph, *session, t.Place(), {t.threads});
      if (Rank() == 0) {
        EXPECT_EQ(Value(res).String(), cc.after);
      }
    }
  }
}

TEST(MpiAgreement, RanksAgreedOnDifferentGraphsTakeNoValueOfTheOther) {
  if (Size() < 2) GTEST_SKIP() << "one rank agrees with itself";
  // Two graphs of one name, each agreed on by every rank, whose first step
  // is on rank 1 and whose target on rank 0 reads it. Then the even ranks
  // run one and the odd ranks the other: each starts at once, and rank 0
  // must not take rank 1's value as its own graph's.
  std::map<const vorl::Operation*, int> rank_of;
  auto make = [&](const char* op) {
    auto g = NewGraph("twins");
    auto first = g->Op(op, g->Param("x"));
    auto target = g->Op("inc", first);
    g->SetOutput(target);
    g->SetParam("x", std::int64_t{5});
    rank_of[first.get()] = 1;
    rank_of[target.get()] = 0;
    return g;
  };
  auto even = make("inc");
  auto odd = make("boom");
  const mpi::Placement place = [&](const vorl::Operation& node) {
    const auto it = rank_of.find(&node);
    return it == rank_of.end() ? 1 : it->second;  // the parameter
  };
  for (int run = 0; run < 2; ++run) {
    const std::vector<Value> a = mpi::Run(*even, *session, place, {1});
    const std::vector<Value> b = mpi::Run(*odd, *session, place, {1});
    if (Rank() == 0) {
      EXPECT_EQ(Value(a).String(), "[7]");
      EXPECT_EQ(Value(b).String(), "[6]");
    }
  }
  const long before = calls.load();
  EXPECT_THROW_MSG(
      mpi::Run(Rank() % 2 == 0 ? *even : *odd, *session, place, {1}),
      vorl::UsageError,
      "mpi::Run: the ranks run different graphs (node count, "
      "operation names or placement differ) for graph "
      "twins_vorl");
  // Rank 0 has nothing of its own to compute before its target, which
  // reads rank 1's value: it calls nothing.
  if (Rank() == 0) {
    EXPECT_EQ(calls.load() - before, 0);
  }
  const std::vector<Value> again = mpi::Run(*even, *session, place, {1});
  if (Rank() == 0) {
    EXPECT_EQ(Value(again).String(), "[7]");
  }
}

constexpr int kToldTag = 77;  // "tell_last"'s word, on MPI_COMM_WORLD

// Returns whether "tell_last"'s word arrives within `patience`, receiving
// it if so.
bool WordArrives(std::chrono::milliseconds patience) {
  const auto until = std::chrono::steady_clock::now() + patience;
  for (;;) {
    int flag = 0;
    MPI_Iprobe(0, kToldTag, MPI_COMM_WORLD, &flag, MPI_STATUS_IGNORE);
    if (flag) {
      int word = 0;
      MPI_Recv(&word, 1, MPI_INT, 0, kToldTag, MPI_COMM_WORLD,
               MPI_STATUS_IGNORE);
      return true;
    }
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

TEST(MpiAgreement, AnUnchangedRankStartsWithoutWaiting) {
  if (Size() < 2) GTEST_SKIP() << "one rank waits for no other";
  // Rank 0's function tells the last rank, outside the run, that it was
  // called; the last rank looks for that word before it calls mpi::Run.
  // Where rank 0 waits for the others before it starts, the word cannot
  // come before the last rank's call; where it starts at once, it does.
  vorl::Registry reg;
  RegisterIncAndAdd(reg);
  reg.Register("tell_last", [](std::int64_t x) {
    int word = 1;
    MPI_Send(&word, 1, MPI_INT, Size() - 1, kToldTag, MPI_COMM_WORLD);
    return x;
  });
  auto g = vorl::New("told");
  g->SetRegistry(&reg);
  auto told = g->Op("tell_last", g->Param("x"));
  auto last = g->Op("inc", told);
  g->SetOutput(last);
  g->SetParam("x", std::int64_t{1});
  int moved = 0;  // the rank of `last`
  const mpi::Placement place = [&](const vorl::Operation& node) {
    return &node == last.get() ? moved : 0;
  };
  // Returns whether the word came first, on the last rank.
  auto run = [&](std::chrono::milliseconds patience) {
    bool first = false;
    if (OnLast()) first = WordArrives(patience);
    const std::vector<Value> res = mpi::Run(*g, *session, place, {1});
    if (OnLast() && !first) {
      EXPECT_TRUE(WordArrives(std::chrono::seconds(20)));
    }
    if (Rank() == 0) {
      EXPECT_EQ(Value(res).String(), "[2]");
    }
    return first;
  };
  const auto a_while = std::chrono::milliseconds(300);
  const auto long_enough = std::chrono::seconds(20);
  const bool new_plan = run(a_while);
  const bool agreed = run(long_enough);
  moved = Size() - 1;  // on every rank: a placement not agreed on yet
  const bool new_placement = run(a_while);
  const bool agreed_again = run(long_enough);
  g->SetParam("x", std::int64_t{1});  // no change of plan or placement
  const bool new_value = run(long_enough);
  if (OnLast()) {
    EXPECT_FALSE(new_plan);
    EXPECT_TRUE(agreed);
    EXPECT_FALSE(new_placement);
    EXPECT_TRUE(agreed_again);
    EXPECT_TRUE(new_value);
  }
}

// The incremental graph: x -> inc (a), y -> inc (b), a + b (c), inc c (d),
// d + a (e, the target).
struct Increments {
  std::shared_ptr<Vorl> graph;
  std::shared_ptr<vorl::Operation> a, b, c, d, e;
  Increments() {
    graph = NewGraph("increments");
    a = graph->Op("inc", graph->Param("x"));
    b = graph->Op("inc", graph->Param("y"));
    c = graph->Op("add", a, b);
    d = graph->Op("inc", c);
    e = graph->Op("add", d, a);
    graph->SetOutput(e);
    graph->SetParam("x", std::int64_t{1});
    graph->SetParam("y", std::int64_t{2});
    graph->SetIncremental(true);
  }
};

TEST(MpiRun, IncrementalGraphMatchesRun) {
  // Changes before each run, made alike on every rank.
  const std::vector<std::pair<const char*, std::function<void(Increments&)>>>
      changes = {
          {"first run", [](Increments&) {}},
          {"nothing changed", [](Increments&) {}},
          {"x", [](Increments& t) { t.graph->SetParam("x", std::int64_t{4}); }},
          {"y", [](Increments& t) { t.graph->SetParam("y", std::int64_t{9}); }},
          {"x set to what it is",
           [](Increments& t) { t.graph->SetParam("x", std::int64_t{4}); }},
          {"nothing changed again", [](Increments&) {}},
          {"y again",
           [](Increments& t) { t.graph->SetParam("y", std::int64_t{1}); }},
          {"both",
           [](Increments& t) {
             t.graph->SetParam("x", std::int64_t{0});
             t.graph->SetParam("y", std::int64_t{0});
           }},
      };
  for (const PlacementCase& pc : kPlacements) {
    for (int threads : {1, 3}) {
      SCOPED_TRACE(std::string(pc.name) + ", threads " +
                   std::to_string(threads));
      Increments local;
      Increments spread;
      const mpi::Placement place = PlaceBy(pc, *spread.graph);
      for (const auto& [name, change] : changes) {
        SCOPED_TRACE(name);
        change(local);
        change(spread);
        long before = calls.load();
        const std::vector<Value> want = local.graph->Run();
        const long local_calls = calls.load() - before;
        before = calls.load();
        std::vector<Value> got;
        EXPECT_NO_THROW(
            got = mpi::Run(*spread.graph, *session, place, {threads}));
        EXPECT_EQ(CallsSince(before), local_calls);
        if (Rank() == 0) {
          EXPECT_EQ(Value(got).String(), Value(want).String());
        }
      }
    }
  }
}

TEST(MpiSession, MessagesOfTheSessionAreNotTakenByRuns) {
  // Sent to the next rank before a run, received after it.
  const int to = (Rank() + 1) % Size();
  const int from = (Rank() + Size() - 1) % Size();
  session->Send(Value("before the run, from " + std::to_string(Rank())), to);
  auto g = Diamond();
  std::vector<Value> res;
  EXPECT_NO_THROW(res = mpi::Run(*g, *session, {}));
  if (Rank() == 0) {
    EXPECT_EQ(Value(res).String(), "[23]");
  }
  EXPECT_EQ(session->Receive(from).Get<std::string>(),
            "before the run, from " + std::to_string(from));
}

TEST(MpiSession, SendsToItself) {
  for (std::size_t size :
       {std::size_t{100}, std::size_t{1000}, std::size_t{5000},
        std::size_t{1} << 16, std::size_t{1} << 20}) {
    SCOPED_TRACE(size);
    session->Send(Value(std::string(size, 'a')), Rank());
    session->Send(Value(std::string(size, 'b')), Rank());
    EXPECT_EQ(session->Receive(Rank()).Get<std::string>(),
              std::string(size, 'a'));
    EXPECT_EQ(session->Receive(Rank()).Get<std::string>(),
              std::string(size, 'b'));
  }
  // Nothing is left, and nothing else could send it: no wait for ever.
  EXPECT_THROW_MSG(session->Receive(Rank()), vorl::UsageError,
                   "mpi::Session::Receive: rank " + std::to_string(Rank()) +
                       " has sent itself nothing to receive");
}

TEST(MpiSession, ReceiveTakesTheNamedRanksValue) {
  // Every rank, rank 0 included, sends rank 0 its own value; rank 0 takes
  // them from the last rank down.
  session->Send(Value("from " + std::to_string(Rank())), 0);
  if (Rank() == 0) {
    for (int r = Size() - 1; r >= 0; --r) {
      EXPECT_EQ(session->Receive(r).Get<std::string>(),
                "from " + std::to_string(r));
    }
  }
  MPI_Barrier(MPI_COMM_WORLD);
}

// The refused second session must leave the first one working, which the rank checks after it
// confirm. The send aims one past the last rank and has to throw, as no rank could receive it.
TEST(MpiSession, OneAtATime) {
  int argc = 0;
  char** argv = nullptr;
  EXPECT_THROW_MSG(mpi::Session second(argc, argv), vorl::UsageError,
                   "mpi::Session: a session is already live");
  EXPECT_GE(Rank(), 0);
  EXPECT_LT(Rank(), Size());
  EXPECT_THROW_MSG(session->Send(Value(1), Size()), vorl::UsageError,
                   "mpi::Session::Send: no rank " + std::to_string(Size()));
}

}  // namespace

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  // Lives until main returns, so MPI is finalised only after the last collective call below.
  // GoogleTest reads its own flags first.
  mpi::Session s(argc, argv);
  session = &s;
  // One rank's report is enough to read; every rank's verdict counts.
  if (s.Rank() != 0) {
    auto& listeners = ::testing::UnitTest::GetInstance()->listeners();
    // Release hands the printer over to the caller, who then has to delete it.
    delete listeners.Release(listeners.default_result_printer());
  }
  int failed = RUN_ALL_TESTS();
  int any = 0;
  // The maximum makes every process return nonzero when any rank failed, even one whose output was
  // silenced. The line on stderr then says which rank it was.
  MPI_Allreduce(&failed, &any, 1, MPI_INT, MPI_MAX, MPI_COMM_WORLD);
  if (failed != 0) {
    std::fprintf(stderr, "mpi_test: rank %d failed\n", s.Rank());
  }
  return any;
}
