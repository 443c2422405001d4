/*
 * Checks the graph type end to end: nodes are made by name from a registry, run, cached, printed,
 * walked, copied and destroyed. Fixture tests share one registry whose functions are simple enough
 * to work out by hand, and results are compared mostly as text through Value::String. A run
 * returns one value per requested operation, so expected texts carry an outer pair of brackets.
 * Tests outside the fixture build their own registry, since they count calls, go very deep or use
 * threads. The last test depends on another source file of the same program, whose static
 * initialiser must have registered a function before main.
 */
#include "vorl/vorl.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <span>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "gtest_extra.h"

namespace vorl {
namespace static_init_test {
// Both flags are defined outside the unnamed namespace of the defining file, which gives them the
// external linkage these declarations need. They start as false, so an initialiser that did not
// run shows up as a failed expectation.
extern bool registered_ok;
extern bool rejected_with_err_not_func;
}  // namespace static_init_test

namespace {

// Multiplies element by element up to the shorter length, so inputs of different sizes never read
// past an end and an empty one gives an empty result. For example {1, 2, 3} and {4, 3, 2} give {4,
// 6, 6}.
std::vector<float> Mul(const std::vector<float>& a,
                       const std::vector<float>& b) {
  std::vector<float> out(std::min(a.size(), b.size()));
  for (std::size_t i = 0; i < out.size(); ++i) out[i] = a[i] * b[i];
  return out;
}

// gtest builds a new fixture for each test, so the registry, the graph and the counter start
// afresh every time. The graphs get a plain pointer to reg_, which is why reg_ is declared before
// f1_: members are destroyed in reverse order, so the registry outlives the graph.
class GraphTest : public ::testing::Test {
 protected:
  void SetUp() override {
    reg_.Register("vecmul", Mul);
    // Returns how often it has been called, so the value of a "count" node tells whether it was
    // computed again or answered from its cache.
    reg_.Register("count", [this] { return ++count_; });
    reg_.Register("inc", [](std::int64_t x) { return x + 1; });
    // Takes a Value as it is, so it accepts an input of any type, and an empty one too.
    reg_.Register("id", [](const Value& v) { return v; });
    // Has no result, which Op refuses; it serves the failure cases further down.
    reg_.Register("sink", [](std::int64_t) {});
    f1_->SetRegistry(&reg_);
  }

  // Graphs made here share reg_ with f1_, and through "count" they also share count_.
  std::shared_ptr<Vorl> Graph(std::string name) {
    auto g = New(std::move(name));
    g->SetRegistry(&reg_);
    return g;
  }

  Registry reg_;
  std::shared_ptr<Vorl> f1_ = New("f1");
  std::int64_t count_ = 0;
};

TEST_F(GraphTest, RunsTheOutputAndAdvancesTheRunNumber) {
  f1_->SetOutput(f1_->Op("vecmul", std::vector<float>{1, 2, 3},
                         std::vector<float>{4, 3, 2}));
  EXPECT_EQ(f1_->RunID(), 0);
  const std::vector<Value> res = f1_->Run();
  ASSERT_EQ(res.size(), 1u);
  EXPECT_EQ(Value(res).String(), "[[4 6 6]]");
  EXPECT_EQ(f1_->RunID(), 1);
  f1_->Run();
  EXPECT_EQ(f1_->RunID(), 2);
  EXPECT_EQ(f1_->Name(), "f1_vorl");
  EXPECT_FALSE(f1_->Err);
}

// Both readers of `shared` see one call per run. In the first run count gives 1, so b is 1 and a
// is 1 + 1 = 2, listed in the order asked for. The second run makes the count 2, and the nullptr
// keeps its place as an empty value. In the third the same node is listed twice but still called
// once, giving 3 and 3.
TEST_F(GraphTest, RunWithOperationsKeepsTheirOrderAndSharesNodes) {
  auto shared = f1_->Op("count");
  auto a = f1_->Op("inc", shared);
  auto b = f1_->Op("id", shared);
  EXPECT_EQ(Value(f1_->Run(b, a)).String(), "[1 2]");
  EXPECT_EQ(count_, 1);
  EXPECT_EQ(Value(f1_->Run(a, nullptr, shared)).String(), "[3 <nil> 2]");
  EXPECT_EQ(f1_->RunID(), 2);
  const std::vector<std::shared_ptr<Operation>> list = {shared, shared};
  EXPECT_EQ(Value(f1_->Run(list)).String(), "[3 3]");
}

TEST_F(GraphTest, RunWithAnEmptyListRunsTheTarget) {
  const std::vector<std::shared_ptr<Operation>> none;
  struct Case {
    const char* name;
    std::function<std::vector<Value>(Vorl&)> run;
  };
  const Case cases[] = {
      {"empty span",
       [](Vorl& g) {
         return g.Run(std::span<const std::shared_ptr<Operation>>());
       }},
      {"empty vector", [&none](Vorl& g) { return g.Run(none); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto g = Graph("g");
    g->SetOutput(g->Op("count"));
    // The cases share the fixture's counter, so the expected value is taken relative to it: the
    // first case expects 1 and the second 2.
    const std::int64_t calls = count_;
    EXPECT_EQ(Value(c.run(*g)).String(), "[" + std::to_string(calls + 1) + "]");
    EXPECT_EQ(count_, calls + 1);
    EXPECT_EQ(g->RunID(), 1);
    EXPECT_FALSE(g->Err);

    // Like Run(): a graph without a target records "Empty operation".
    auto empty = Graph("empty");
    EXPECT_EQ(Value(c.run(*empty)).String(), "[<nil>]");
    EXPECT_EQ(empty->Err.Message(), "Empty operation");
    EXPECT_EQ(empty->RunID(), 1);
  }
}

// Without an output the target moves to each newly made node: 1 + 1 = 2, then 10 + 1 = 11. Once
// SetOutput has named a node, later nodes leave the target alone, so the value goes back to 2
// although a node for 20 was added.
TEST_F(GraphTest, TargetIsTheOutputElseTheLastNode) {
  auto first = f1_->Op("inc", std::int64_t{1});
  EXPECT_EQ(f1_->Process().String(), "2");
  f1_->Op("inc", std::int64_t{10});
  EXPECT_EQ(f1_->Process().String(), "11");
  f1_->SetOutput(first);
  f1_->Op("inc", std::int64_t{20});
  EXPECT_EQ(f1_->Process().String(), "2");
  EXPECT_EQ(f1_->Output(), first);
}

// Process does not start a run of its own. The first two calls therefore find the value of the
// current run, and the counter moves to 2 only after the second Run.
TEST_F(GraphTest, ProcessAnswersFromCachesUntilTheNextRun) {
  f1_->Op("count");
  f1_->Run();
  EXPECT_EQ(f1_->Process().String(), "1");
  EXPECT_EQ(f1_->Process().String(), "1");
  f1_->Run();
  EXPECT_EQ(f1_->Process().String(), "2");
}

TEST_F(GraphTest, FailedOpRecordsTheErrorAndBlocksLaterOps) {
  struct Case {
    const char* name;
    std::vector<Value> inputs;
    const char* want;
  };
  // Each case has one fault only: an unknown name, three inputs where two are needed, and a
  // function that gets the right number of inputs but returns nothing.
  const Case cases[] = {
      {"abc", {}, "Creating: abc - Does not exists"},
      {"vecmul",
       {std::vector<float>{}, std::vector<float>{}, std::vector<float>{}},
       "Creating: vecmul - Invalid number of params expected: 2 got 3"},
      {"sink",
       {std::int64_t{1}},
       "Creating: sink - Func it should have at least 1 output"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    auto g = Graph("g");
    auto ok = g->Op("inc", std::int64_t{1});
    // Shows that a last node existed, so that the nullptr found below is the work of the failed
    // call.
    ASSERT_NE(g->LastOp(), nullptr);
    EXPECT_EQ(g->OpWithInputs(c.name, c.inputs), nullptr);
    EXPECT_EQ(g->Err.Message(), c.want);
    EXPECT_EQ(g->LastOp(), nullptr);
    // While Err is set nothing is created, not even a valid node.
    EXPECT_EQ(g->Op("inc", std::int64_t{1}), nullptr);
    EXPECT_EQ(g->Err.Message(), c.want);
    EXPECT_NE(g->Param("p"), nullptr);  // parameters ignore Err
    // Once the caller clears Err, Op works again.
    g->Err = Error();
    EXPECT_NE(g->Op("inc", std::int64_t{1}), nullptr);
  }
}

// A factory may hand back an operation together with an error. Op then returns the operation and
// keeps it as the last node, while Err gets the message with the "Creating: both - " prefix. A
// caller that tests only the pointer would miss the error.
TEST_F(GraphTest, FactoryReturningAnOperationAndAnErrorRecordsBoth) {
  auto made = f1_->Param("made");
  reg_.Register("both", opFactory([made](Vorl&, std::vector<Value>) {
                  return FactoryResult{made, Error("partial")};
                }));
  EXPECT_EQ(f1_->Op("both"), made);
  EXPECT_EQ(f1_->Err.Message(), "Creating: both - partial");
  EXPECT_EQ(f1_->LastOp(), made);
}

TEST_F(GraphTest, EmptyGraphReportsEmptyOperation) {
  EXPECT_TRUE(f1_->Process().IsEmpty());
  EXPECT_EQ(f1_->Err.Message(), "Empty operation");
  // Cleared so that the next check sees the error recorded by Spec and not the one left by
  // Process.
  f1_->Err = Error();
  EXPECT_TRUE(f1_->Spec().IsEmpty());
  EXPECT_EQ(f1_->Err.Message(), "Empty operation");
  // Unlike Op, which does nothing while Err is set, Run goes ahead and puts its own error in place
  // of the earlier one.
  f1_->Err = Error("earlier");
  EXPECT_EQ(Value(f1_->Run()).String(), "[<nil>]");
  EXPECT_EQ(f1_->Err.Message(), "Empty operation");  // replaced
}

TEST_F(GraphTest, SpecDescribesTheTarget) {
  f1_->SetOutput(
      f1_->Op("vecmul", std::vector<float>{1}, std::vector<float>{2}));
  const OpSpec description = f1_->Spec();
  EXPECT_TRUE(description.InputType.empty());
  EXPECT_EQ(description.Name, "vorl");
  EXPECT_EQ(description.OutputType.Name(), "[]float32");
}

TEST_F(GraphTest, SetRegistryOnlyBeforeTheFirstNode) {
  Registry other;
  f1_->Op("inc", std::int64_t{1});
  EXPECT_THROW_MSG(f1_->SetRegistry(&other), UsageError,
                   "Cannot set registry after operation added");
  // Unchanged: nodes still come from the first registry.
  EXPECT_NE(f1_->Op("inc", std::int64_t{1}), nullptr);
  // A failed Op clears the last node, after which a registry is accepted.
  f1_->Op("missing");
  // Err has to be cleared as well, or the Op calls on the new registry would be refused because of
  // the failed one.
  f1_->Err = Error();
  other.Register("only_here", [] { return 5; });
  f1_->SetRegistry(&other);
  EXPECT_EQ(f1_->Op("only_here")->Process().String(), "5");
  // The new registry replaces the old one and is not added to it: "inc" was known only to the
  // first, so it can no longer be made.
  EXPECT_EQ(f1_->Op("inc", std::int64_t{1}), nullptr);
}

// A parameter node looks its name up when it is processed, so it can be made before the parameter
// is set, and two nodes for one name read the same value. An unset parameter reaches "id" as an
// empty value, because that function takes a Value.
TEST_F(GraphTest, ParametersAreReadWhenProcessed) {
  auto early = f1_->Param("x");
  auto use = f1_->Op("id", early);
  f1_->SetOutput(use);
  EXPECT_EQ(Value(f1_->Run()).String(), "[<nil>]");  // never set: empty
  f1_->SetParam("x", std::vector<float>{1, 2});
  EXPECT_EQ(Value(f1_->Run()).String(), "[[1 2]]");
  auto late = f1_->Param("x");
  EXPECT_EQ(late->Process().String(), "[1 2]");
  // A change within a run shows from the next run on.
  f1_->SetParam("x", "text");
  // `use` was computed in the current run and keeps that value; the new text shows after the next
  // Run.
  EXPECT_EQ(use->Process().String(), "[1 2]");
  EXPECT_EQ(Value(f1_->Run()).String(), "[text]");
  const OpSpec description = early->Spec();
  EXPECT_EQ(description.Name, "param[x]");
  EXPECT_TRUE(description.InputType.empty());
  // The type comes from the value held now, which is the text, and not from the vector the
  // parameter held before.
  EXPECT_EQ(description.OutputType.Name(), "string");
  EXPECT_TRUE(f1_->Param("absent")->Spec().OutputType.IsNone());
}

// String(), a Value holding the graph, and the stream operator must give the same text.
TEST_F(GraphTest, TextTreeOfTheDemonstrationGraph) {
  f1_->SetOutput(f1_->Op("vecmul", std::vector<float>{1, 2, 3},
                         std::vector<float>{4, 3, 2}));
  const std::string want =
      " <- Name: vecmul (output: []float32)\n"
      "   <- Val: [1 2 3]\n"
      "   <- Val: [4 3 2]\n";
  EXPECT_EQ(f1_->String(), want);
  EXPECT_EQ(Value(f1_).String(), want);
  std::ostringstream os;
  os << *f1_;
  EXPECT_EQ(os.str(), want);
}

TEST_F(GraphTest, TextTreeOfParametersNestingAndInnerGraphs) {
  auto inner = Graph("inner");
  inner->SetOutput(inner->Op("inc", std::int64_t{1}));
  auto empty_inner = Graph("empty");
  // Set in the order b, a to show that the tree lists parameters by name. Each level of nodes
  // below them is indented by two more spaces.
  f1_->SetParam("b", 2.5f);
  f1_->SetParam("a", std::vector<float>{1});
  auto mul = f1_->Op("vecmul", f1_->Param("a"), std::vector<float>{3});
  f1_->SetOutput(f1_->Op("id", f1_->Op("id", mul)));
  auto tree = f1_->String();
  EXPECT_EQ(tree,
            "Param[a] - [1]\n"
            "Param[b] - 2.5\n"
            " <- Name: id (output: vorl.Value)\n"
            "   <- Name: id (output: vorl.Value)\n"
            "     <- Name: vecmul (output: []float32)\n"
            "       <- Name: param[a] (output: []float32)\n"
            "       <- Val: [3]\n");

  // Inner graphs print as one line with the type of their target and are not opened up. The one
  // without a target has no name and no type, and asking for its description records an error on
  // that inner graph, not on `g`. `g` is never run, so inputs of the wrong type for vecmul do no
  // harm here.
  auto g = Graph("g");
  g->SetOutput(g->Op("vecmul", inner, empty_inner));
  EXPECT_EQ(g->String(),
            " <- Name: vecmul (output: []float32)\n"
            "   <- Name: vorl (output: int64)\n"
            "   <- Name:  (output: <nil>)\n");
  EXPECT_EQ(empty_inner->Err.Message(), "Empty operation");
  EXPECT_FALSE(inner->Err);
}

// Printing does not fall back to the last node as Process and Run do: with a node made but no
// output set, the tree is a single empty value.
TEST_F(GraphTest, TextTreeStartsFromTheOutputOnly) {
  f1_->Op("inc", std::int64_t{1});
  EXPECT_EQ(f1_->String(), " <- Val: <nil>\n");
  auto p = f1_->Param("never");
  f1_->SetOutput(p);
  EXPECT_EQ(f1_->String(), " <- Name: param[never] (output: <nil>)\n");
}

// Trace: the inner count gives 1, so the output is 2. Running the outer graph again does not
// advance the inner one, whose node still answers 1. After the inner graph's own Run the count is
// 2 and the output becomes 3.
TEST_F(GraphTest, GraphsNestAsOperations) {
  auto inner = Graph("inner");
  inner->SetOutput(inner->Op("count"));
  f1_->SetOutput(f1_->Op("inc", inner));
  EXPECT_EQ(Value(f1_->Run()).String(), "[2]");
  // The inner graph did not run again, so its node answers from its cache.
  EXPECT_EQ(Value(f1_->Run()).String(), "[2]");
  inner->Run();
  EXPECT_EQ(Value(f1_->Run()).String(), "[3]");
  EXPECT_EQ(f1_->Spec().OutputType.Name(), "int64");
}

// Graphs and function nodes both answer to the Operation pointer, but each also answers to its own
// class and not to the other's. A plain number and an empty value answer to neither.
TEST_F(GraphTest, ValuesTellGraphsFromNodesByTheirExactType) {
  auto node = f1_->Op("count");
  const Value graph_value(f1_);
  const Value node_value(node);
  EXPECT_TRUE(graph_value.Is<std::shared_ptr<Operation>>());
  EXPECT_TRUE(node_value.Is<std::shared_ptr<Operation>>());
  EXPECT_TRUE(graph_value.Is<std::shared_ptr<Vorl>>());
  EXPECT_FALSE(node_value.Is<std::shared_ptr<Vorl>>());
  EXPECT_TRUE(node_value.Is<std::shared_ptr<opHandler>>());
  EXPECT_FALSE(graph_value.Is<std::shared_ptr<opHandler>>());
  EXPECT_FALSE(Value(1).Is<std::shared_ptr<Operation>>());
  EXPECT_FALSE(Value().Is<std::shared_ptr<Vorl>>());
}

TEST_F(GraphTest, GraphsThatTargetEachOtherAreReportedAsCycles) {
  auto a = Graph("a");
  auto b = Graph("b");
  a->SetOutput(b);
  b->SetOutput(a);
  EXPECT_THROW(a->Run(), UsageError);
  EXPECT_THROW(a->Spec(), UsageError);
  // The graph now holds itself through a shared pointer, which would keep it alive; the parameter
  // is emptied below, after the check.
  a->SetParam("self", a);
  EXPECT_THROW(a->String(), UsageError);
  a->SetParam("self", Value());
  // Usable again once rewired.
  b->SetOutput(b->Op("inc", std::int64_t{4}));
  // a's target is b and b's target is now 4 + 1, so the value passes through both graphs.
  EXPECT_EQ(Value(a->Run()).String(), "[5]");
  a->Clear();  // no reference cycle left behind
}

// ---- VisitOperations --------------------------------------------------------

// A caller's own operation holding an input it keeps to itself.
class Opaque final : public Operation {
 public:
  explicit Opaque(Value hidden) : hidden_(std::move(hidden)) {}
  Value Process() override { return std::int64_t{7}; }
  OpSpec Spec() override {
    return {{}, "opaque", TypeDesc::Of<std::int64_t>()};
  }

 private:
  // Has no accessor, so a walk cannot learn of an operation held here: the visit must report no
  // inputs.
  Value hidden_;
};

// The switch has no default, so a compiler that warns about unhandled enumerators can point to a
// newly added kind. The last return covers a value outside the enumerators.
const char* KindName(OpKind kind) {
  switch (kind) {
    case OpKind::kFunction:
      return "function";
    case OpKind::kParameter:
      return "parameter";
    case OpKind::kGraph:
      return "graph";
    case OpKind::kCustom:
      return "custom";
  }
  return "?";
}

// Returns one line per visit: "DEPTH KIND NAME <- CONSUMER#INPUT", and checks
// what every visit says of the operation against the operation itself.
std::vector<std::string> Walk(Vorl& graph) {
  std::vector<std::string> lines;
  // Filled as operations are visited. It catches a second visit, and the lookup of the consumer
  // with at() throws if an operation is visited before the one that reads it.
  std::map<const Operation*, std::string> names;
  VisitOperations(graph, [&](const VisitedOperation& v) {
    // A graph is named by Name() and not by its Spec, which gives "vorl" for each graph with a
    // target, records an error on one without, and throws when targets form a cycle.
    const std::string name =
        v.graph != nullptr ? v.graph->Name() : v.operation.Spec().Name;
    EXPECT_EQ(names.count(&v.operation), 0u) << "visited twice: " << name;
    names[&v.operation] = name;
    EXPECT_EQ(v.graph != nullptr, v.kind == OpKind::kGraph) << name;
    EXPECT_EQ(v.graph, dynamic_cast<Vorl*>(&v.operation)) << name;
    if (const auto* node = dynamic_cast<const opHandler*>(&v.operation)) {
      // Compares addresses and not just contents: a visit must give a view of the node's own
      // inputs, not a copy of them.
      EXPECT_EQ(v.inputs.data(), node->inputs().data()) << name;
      EXPECT_EQ(v.inputs.size(), node->inputs().size()) << name;
    } else {
      EXPECT_TRUE(v.inputs.empty()) << name;
    }
    std::string line =
        std::to_string(v.depth) + " " + KindName(v.kind) + " " + name;
    // The starting operation has no consumer, so its line ends after the name.
    if (v.consumer != nullptr) {
      line += " <- " + names.at(v.consumer) + "#" + std::to_string(v.input);
    }
    lines.push_back(line);
  });
  return lines;
}

TEST_F(GraphTest, VisitsEveryReachedOperationOnceDepthFirst) {
  reg_.Register("neg", [](std::int64_t x) { return -x; });
  // The walk reads the wiring and calls no function, so what this returns does not matter; three
  // parameters are what counts.
  const auto pick = [](const Value& a, const Value&, const Value&) {
    return a;
  };
  reg_.Register("top", pick);
  reg_.Register("mid", pick);
  // Reached only through the field of the custom operation, so it must be absent from the expected
  // lines.
  auto hidden = f1_->Op("inc", std::int64_t{0});
  reg_.Register(
      "opaque", opFactory([hidden](Vorl&, std::vector<Value>) {
        return FactoryResult{std::make_shared<Opaque>(hidden), Error()};
      }));
  auto inner = Graph("inner");
  inner->SetOutput(inner->Op("neg", inner->Param("n")));
  auto a = f1_->Op("inc", f1_->Param("x"));
  auto b = f1_->Op("id", a);
  auto c = f1_->Op("mid", b, inner, a);  // `a` again, reached first via `b`
  f1_->SetOutput(f1_->Op("top", c, f1_->Op("opaque"), std::int64_t{5}));
  f1_->Op("inc", std::int64_t{9});  // the last node, but not the target
  ASSERT_FALSE(f1_->Err) << f1_->Err;

  // The number after # is the position of the input. `a` appears once, at depth 3 under "id", and
  // not again as mid#2. The constant 5 at top#2 is not an operation and gets no line.
  const std::vector<std::string> want = {
      "0 function top",
      "1 function mid <- top#0",
      "2 function id <- mid#0",
      "3 function inc <- id#0",
      "4 parameter param[x] <- inc#0",
      "2 graph inner_vorl <- mid#1",
      "3 function neg <- inner_vorl#0",
      "4 parameter param[n] <- neg#0",
      "1 custom opaque <- top#1",
  };
  EXPECT_EQ(Walk(*f1_), want);
  // Without an output, the walk starts from the last node.
  EXPECT_EQ(Walk(*inner), (std::vector<std::string>{
                              "0 function neg",
                              "1 parameter param[n] <- neg#0",
                          }));
  f1_->SetOutput(nullptr);
  EXPECT_EQ(Walk(*f1_), (std::vector<std::string>{"0 function inc"}));
  EXPECT_TRUE(Walk(*Graph("empty")).empty());
}

TEST_F(GraphTest, VisitsNeitherTheWalkedGraphNorAnythingTwiceInCycles) {
  {
    SCOPED_TRACE("graph as an input of its own output");
    f1_->SetOutput(f1_->Op("id", f1_));
    EXPECT_EQ(Walk(*f1_), (std::vector<std::string>{"0 function id"}));
    // The output node reads f1_ itself, so graph and node keep each other alive until Clear lets
    // go of the node.
    f1_->Clear();
  }
  {
    SCOPED_TRACE("graphs whose targets are each other");
    auto a = Graph("a");
    auto b = Graph("b");
    a->SetOutput(b);
    b->SetOutput(a);
    EXPECT_EQ(Walk(*a), (std::vector<std::string>{"0 graph b_vorl"}));
    EXPECT_EQ(Walk(*b), (std::vector<std::string>{"0 graph a_vorl"}));
    // Cutting one of the two links is enough to free both graphs, which otherwise hold each other.
    a->SetOutput(nullptr);
  }
  {
    SCOPED_TRACE("a graph reached from two nodes");
    auto inner = Graph("inner");
    inner->Op("count");
    // `inner` is input 0 of "id" and input 1 of "vecmul". Going depth first, the walk meets it
    // under "id" at depth 2, and the shallower link adds no second line.
    f1_->SetOutput(f1_->Op("vecmul", f1_->Op("id", inner), inner));
    EXPECT_EQ(Walk(*f1_), (std::vector<std::string>{
                              "0 function vecmul",
                              "1 function id <- vecmul#0",
                              "2 graph inner_vorl <- id#0",
                              "3 function count <- inner_vorl#0",
                          }));
  }
}

// The first chain is a single path of 300,000 nodes, so the deepest visit is at 299,999. In the
// second part each graph adds a level of its own, and the walked graph is not counted: 20,000
// graphs give 19,999 visits of a graph.
TEST(Graph, VisitsLongChainsAndDeepNestingWithoutRecursion) {
  Registry reg;
  reg.Register("id", [](const Value& v) { return v; });
  constexpr std::size_t kChain = 300'000;
  auto chain = New("chain");
  chain->SetRegistry(&reg);
  std::shared_ptr<Operation> n = chain->Op("id", 1);
  for (std::size_t i = 1; i < kChain; ++i) n = chain->Op("id", n);
  std::size_t visits = 0;
  std::size_t deepest = 0;
  VisitOperations(*chain, [&](const VisitedOperation& v) {
    ++visits;
    deepest = std::max(deepest, v.depth);
  });
  EXPECT_EQ(visits, kChain);
  EXPECT_EQ(deepest, kChain - 1);

  // Graphs inside graphs: each one's node reads the graph before it.
  constexpr std::size_t kNesting = 20'000;
  std::vector<std::shared_ptr<Vorl>> graphs;
  for (std::size_t i = 0; i < kNesting; ++i) {
    graphs.push_back(New("nest"));
    graphs.back()->SetRegistry(&reg);
    if (i == 0) {
      graphs.back()->Op("id", 1);
    } else {
      graphs.back()->Op("id", graphs[i - 1]);
    }
  }
  std::size_t nested = 0;
  VisitOperations(*graphs.back(), [&](const VisitedOperation& v) {
    nested += v.kind == OpKind::kGraph;
  });
  EXPECT_EQ(nested, kNesting - 1);
  // Taken apart from the innermost out, so that no destructor recurses.
  while (!graphs.empty()) graphs.pop_back();
}

TEST(Graph, LongChainsThroughGraphsAreDestroyedWithoutRecursion) {
  // Each link is a graph whose output is a node reading the next graph, or
  // a graph whose output is the next graph. Destroyed one inside another,
  // 200,000 links would need far more than an 8 MiB stack.
  Registry reg;
  reg.Register("id", [](const Value& v) { return v; });
  for (const bool through_nodes : {true, false}) {
    SCOPED_TRACE(through_nodes ? "node -> graph -> node" : "graph -> graph");
    auto head = New("link");
    std::weak_ptr<Vorl> tail_watch;
    auto cur = head;
    for (int i = 0; i < 200'000; ++i) {
      auto next = New("link");
      // The registry is set before Op makes the link's first node, as SetRegistry throws once a
      // node has been added.
      cur->SetRegistry(&reg);
      if (through_nodes) {
        cur->SetOutput(cur->Op("id", next));
      } else {
        cur->SetOutput(next);
      }
      cur = next;
    }
    tail_watch = cur;
    // From here the chain alone owns the last graph. It must still be alive now, and be gone once
    // the head is released, which proves that the whole chain was freed.
    cur.reset();
    EXPECT_FALSE(tail_watch.expired());
    head.reset();
    EXPECT_TRUE(tail_watch.expired());
  }
}

// ---- Copies
// ------------------------------------------------------------------

TEST(Graph, CloneComputesTheSameWithItsOwnNodesParametersAndCaches) {
  Registry reg;
  std::map<std::string, int> calls;
  reg.Register("add", [&calls](std::int64_t a, std::int64_t b) {
    ++calls["add"];
    return a + b;
  });
  reg.Register("twice", [&calls](std::int64_t a) {
    ++calls["twice"];
    return 2 * a;
  });
  auto other = New("other");  // a node of another graph: shared
  other->SetRegistry(&reg);
  auto shared = other->Op("twice", std::int64_t{5});
  auto g = New("g");
  g->SetRegistry(&reg);
  auto x = g->Param("x");
  auto sum = g->Op("add", x, shared);
  g->SetOutput(g->Op("add", sum, g->Op("twice", x)));
  g->SetParam("x", std::int64_t{1});
  EXPECT_EQ(Value(g->Run()).String(), "[13]");
  const std::map<std::string, int> original_calls = calls;

  auto copy = g->Clone("copy");
  EXPECT_EQ(copy->Name(), "copy_vorl");
  EXPECT_EQ(copy->RunID(), 0);
  EXPECT_EQ(copy->String(), g->String());
  ASSERT_TRUE(copy->Output());
  EXPECT_NE(copy->Output(), g->Output());
  EXPECT_EQ(copy->Params().at("x").String(), "1");
  // Counting starts anew so that only the copy's run is seen: two adds and one twice. The
  // original's run needed a second twice, for the shared node.
  calls.clear();
  EXPECT_EQ(Value(copy->Run()).String(), "[13]");
  // Its own nodes ran; the node of the other graph is the same node, current
  // in its own graph's run, so it did not.
  EXPECT_EQ(calls, (std::map<std::string, int>{{"add", 2}, {"twice", 1}}));
  // Still the number of the original's only run, so running the copy did not touch the original's
  // output node.
  EXPECT_EQ(static_cast<opHandler&>(*g->Output()).runID(), 1);

  // Parameters and caches are the copy's own.
  copy->SetParam("x", std::int64_t{10});
  EXPECT_EQ(Value(copy->Run()).String(), "[40]");
  EXPECT_EQ(Value(g->Process()).String(), "13");
  EXPECT_EQ(g->Params().at("x").String(), "1");
  EXPECT_EQ(Value(g->Run()).String(), "[13]");
  EXPECT_EQ(original_calls.at("add"), 2);
}

// Hears nothing it keeps.
class QuietObserver : public Observer {};

TEST(Graph, CloneOfAGraphWithoutTargetReportsEmptyOperation) {
  for (const int variant : {0, 1, 2, 3}) {
    const bool incremental = variant == 1;
    SCOPED_TRACE(variant);
    auto g = New("g");
    g->SetParam("x", std::int64_t{1});
    g->SetIncremental(incremental);
    if (variant == 2) g->AddObserver(std::make_shared<QuietObserver>());
    if (variant == 3) {  // the original ran, and lost its target since
      // After the output is taken away nothing is left to run: the parameter node made here does
      // not count as the last node.
      g->SetOutput(g->Param("x"));
      g->Run();
      g->SetOutput(nullptr);
    }
    auto copy = g->Clone("copy");
    EXPECT_FALSE(copy->Err);
    EXPECT_EQ(Value(copy->Run()).String(), "[<nil>]");
    EXPECT_EQ(copy->Err.Message(), "Empty operation");
    copy->Err = Error();
    EXPECT_TRUE(copy->Process().IsEmpty());
    EXPECT_EQ(copy->Err.Message(), "Empty operation");
    EXPECT_FALSE(g->Err);  // the original was not run
  }
}

TEST(Graph, CloneCopiesANodeHeldByAParameter) {
  // A parameter holding a node of the graph: the copy's parameter holds the
  // copy of that node, which reads the copy's parameters.
  Registry reg;
  reg.Register("inc", [](std::int64_t x) { return x + 1; });
  reg.Register("id", [](const Value& v) { return v; });
  auto g = New("g");
  g->SetRegistry(&reg);
  auto held = g->Op("inc", g->Param("x"));
  g->SetParam("node", held);
  g->SetParam("x", std::int64_t{1});
  // The output does not read `held`, so the copy can learn of that node through the parameter but
  // not from the target.
  g->SetOutput(g->Op("inc", std::int64_t{0}));
  auto copy = g->Clone("copy");
  const Value& copied = copy->Params().at("node");
  ASSERT_NE(copied.AsOperation(), nullptr);
  EXPECT_NE(copied.AsOperation(), held.get());
  copy->SetParam("x", std::int64_t{10});
  std::shared_ptr<Operation> copied_node = copied.SharedOperation();
  EXPECT_EQ(copy->Run(copied_node)[0].String(), "11");
  EXPECT_EQ(g->Run(held)[0].String(), "2");
  // The copied node must follow the clock of the copy, or it could not tell the copy's runs apart
  // from those of the original.
  EXPECT_EQ(static_cast<opHandler&>(*copied_node).clock(), copy->Clock());
  g->Clear();  // the parameter held its own graph's node
  copy->Clear();
}

TEST(Graph, AFunctionThatClearsItsRunningGraphDoesNotPullTheRunFromUnderIt) {
  // The plan of the run under way is the run's to keep, whichever way the
  // graph is run and however many runs it had before.
  Registry reg;
  std::shared_ptr<Vorl> g;
  int clear_at = 0;
  int calls = 0;
  reg.Register("inc", [](std::int64_t x) { return x + 1; });
  // Captures g by reference, because each round of the loops below puts a new graph into it.
  reg.Register("clear", [&](std::int64_t x) {
    if (++calls == clear_at) g->Clear();
    return x * 10;
  });
  for (const int runs : {1, 2, 3, 4}) {
    for (const bool list : {false, true}) {
      for (const bool incremental : {false, true}) {
        SCOPED_TRACE(Format("run %d, %s, %s", runs, list ? "Run(ops)" : "Run()",
                            incremental ? "incremental" : "not incremental"));
        g = New("g");
        g->SetRegistry(&reg);
        g->SetIncremental(incremental);
        auto top = g->Op("inc", g->Op("clear", g->Op("inc", g->Param("x"))));
        g->SetOutput(top);
        calls = 0;
        // The clearing happens in the middle of the last run, with the outer "inc" still to come.
        // That run must nevertheless finish with the right value: for run 2 it is (2 + 1) * 10 + 1
        // = 31.
        clear_at = runs;
        for (std::int64_t run = 1; run <= runs; ++run) {
          // Every run recomputes: the parameter changes.
          g->SetParam("x", run);
          const Value got = list ? g->Run(top)[0] : g->Run()[0];
          EXPECT_EQ(got.String(), std::to_string((run + 1) * 10 + 1));
        }
        // Cleared: no target, no parameter; the nodes still work.
        EXPECT_EQ(g->Output(), nullptr);
        EXPECT_TRUE(g->Params().empty());
        EXPECT_EQ(Value(g->Run()).String(), "[<nil>]");
        g->SetParam("x", std::int64_t{5});
        // The call counter has passed clear_at, so this run clears nothing: (5 + 1) * 10 + 1 = 61.
        EXPECT_EQ(g->Run(top)[0].String(), "61");
      }
    }
  }
}

// The label stands in brackets after the name when there is one, which tells apart two nodes of
// the same function. A null operation is refused with its own message and not dereferenced.
TEST(Graph, InvalidateOfAnotherGraphsNodeNamesItsLabel) {
  Registry reg;
  reg.Register("div", [](std::int64_t a) { return a; });
  auto g = New("g");
  auto h = New("h");
  g->SetRegistry(&reg);
  auto plain = g->Op("div", std::int64_t{1});
  auto labelled = g->Op("div", std::int64_t{2});
  SetLabel(labelled, "AL12");
  EXPECT_THROW_MSG(h->Invalidate(plain), UsageError,
                   "Invalidate: div is not a node of graph h_vorl");
  EXPECT_THROW_MSG(h->Invalidate(labelled), UsageError,
                   "Invalidate: div [AL12] is not a node of graph h_vorl");
  EXPECT_THROW_MSG(
      h->Invalidate(nullptr), UsageError,
      "Invalidate: a null operation is not a node of graph h_vorl");
  g->Invalidate(labelled);  // its own graph's
}

TEST(Graph, MessagesEscapeControlBytesOfLabelsAndNames) {
  // A label, operation or graph name with control bytes in it is written
  // into a message escaped, so that what() is the whole message; the
  // accessors keep the exact texts.
  Registry reg;
  // Joined from pieces because a hex escape takes every hex digit that follows: written as one
  // literal, the c would become part of the escape.
  const std::string op_name = std::string("in") + '\x01' + "c";
  reg.Register(op_name, [](std::int64_t x) { return x + 1; });
  const std::string graph_name("g\nh", 3);
  auto g = New(graph_name);
  g->SetRegistry(&reg);
  auto n = g->Op(op_name, std::string("text"));
  // The length is given because the text holds a zero byte, at which a plain C string would end
  // after the first letter.
  const std::string label("a\0b\x1f\x7f", 5);
  SetLabel(n, label);
  if (auto e = EXPECT_THROW_MSG(
          g->Run(n), TypeMismatchError,
          "operation \"in\\x01c\" [a\\x00b\\x1f\\x7f] of graph g\\x0ah_vorl: "
          "argument 0 of func(int64) int64: expected int64, got string")) {
    EXPECT_EQ(e->node_label(), label);
    EXPECT_EQ(e->node_name(), op_name);
    EXPECT_EQ(e->graph_name(), graph_name + "_vorl");
  }
  // And in the message of Invalidate, and of an unset parameter.
  auto other = New(std::string("o") + '\x02');
  EXPECT_THROW_MSG(other->Invalidate(n), UsageError,
                   "Invalidate: in\\x01c [a\\x00b\\x1f\\x7f] is not a node of "
                   "graph o\\x02_vorl");
  auto unset = g->Op(op_name, g->Param(std::string("p") + '\x03'));
  EXPECT_THROW_MSG(
      g->Run(unset), TypeMismatchError,
      "operation \"in\\x01c\" of graph g\\x0ah_vorl: argument 0 of "
      "func(int64) int64: parameter \"p\\x03\" of graph g\\x0ah_vorl "
      "is not set");
  // So are the names of cycles.
  auto loop = New(std::string("s") + '\x01');
  // The graph now holds itself, so the Clear below is needed to free it.
  loop->SetOutput(loop);
  EXPECT_THROW_MSG(loop->Run(), UsageError,
                   "Cycle detected at operation s\\x01_vorl");
  loop->Clear();
  // Printable text, a backslash included, stays as it is.
  SetLabel(n, "tile \\3 \"a\"");
  EXPECT_THROW_MSG(g->Run(n), TypeMismatchError,
                   "operation \"in\\x01c\" [tile \\3 \"a\"] of graph "
                   "g\\x0ah_vorl: argument 0 of func(int64) int64: expected "
                   "int64, got string");
}

// A graph used as an input is not copied: the original and the clone read the same `inner`, and a
// change to it reaches both. Only nodes the cloned graph made itself are doubled.
TEST(Graph, CloneKeepsGraphsAndCallersOperationsShared) {
  Registry reg;
  reg.Register("id", [](const Value& v) { return v; });
  auto inner = New("inner");
  inner->SetRegistry(&reg);
  inner->SetOutput(inner->Op("id", 7));
  auto g = New("g");
  g->SetRegistry(&reg);
  g->SetOutput(g->Op("id", inner));
  auto copy = g->Clone("g");
  const auto& node = static_cast<opHandler&>(*copy->Output());
  EXPECT_EQ(node.inputs()[0].AsOperation(), inner.get());
  EXPECT_EQ(Value(copy->Run()).String(), "[7]");
  EXPECT_EQ(inner->RunID(), 0);  // a graph input keeps its own run number
  // Without output, the last node is the copy's target.
  auto h = New("h");
  h->SetRegistry(&reg);
  h->Op("id", 3);
  EXPECT_EQ(Value(h->Clone("h2")->Run()).String(), "[3]");
  EXPECT_EQ(Value(New("empty")->Clone("e")->Run()).String(), "[<nil>]");
}

// Each thread works on its own copy and writes its own element of `results`, which has its full
// size before the first thread starts, so no lock is needed. The registry is shared, but its
// function keeps no state; one that counted its calls would race here.
TEST(Graph, ClonesRunOnThreadsBesideTheirOriginal) {
  Registry reg;
  reg.Register("inc", [](std::int64_t x) { return x + 1; });
  auto g = New("g");
  g->SetRegistry(&reg);
  std::shared_ptr<Operation> last = g->Param("x");
  for (int i = 0; i < 200; ++i) last = g->Op("inc", last);
  g->SetOutput(last);
  g->SetParam("x", std::int64_t{0});
  std::vector<std::shared_ptr<Vorl>> copies;
  for (int t = 0; t < 4; ++t) copies.push_back(g->Clone("g"));
  std::vector<std::string> results(copies.size());
  std::vector<std::thread> threads;
  for (std::size_t t = 0; t < copies.size(); ++t) {
    threads.emplace_back([&copies, &results, t] {
      copies[t]->SetParam("x", static_cast<std::int64_t>(1000 * t));
      for (int i = 0; i < 20; ++i) results[t] = copies[t]->Run()[0].String();
    });
  }
  for (int i = 0; i < 20; ++i) EXPECT_EQ(g->Run()[0].String(), "200");
  for (std::thread& t : threads) t.join();
  // Read only after the joins. Each copy adds 1 two hundred times to its own start, so copy 3 ends
  // at 3000 + 200 = 3200.
  for (std::size_t t = 0; t < copies.size(); ++t) {
    EXPECT_EQ(results[t], std::to_string(1000 * t + 200));
  }
}

TEST(Graph, ClonesLongChainsWithoutRecursion) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  // Sanitizers make each step slower and take more memory, so the chain is a tenth as long under
  // them.
  constexpr int kChain = 100'000;
#else
  constexpr int kChain = 1'000'000;
#endif
  Registry reg;
  reg.Register("inc", [](std::int64_t x) { return x + 1; });
  auto g = New("g");
  g->SetRegistry(&reg);
  std::shared_ptr<Operation> last = g->Op("inc", std::int64_t{0});
  for (int i = 1; i < kChain; ++i) last = g->Op("inc", last);
  // Leaves the graph as the only owner of the chain, as in ordinary use.
  last.reset();
  auto copy = g->Clone("copy");
  EXPECT_EQ(copy->Run()[0].String(), std::to_string(kChain));
  copy.reset();  // destroyed without recursion too
  // The original must still compute after the copy is gone, which shows that the two chains share
  // no nodes.
  EXPECT_EQ(g->Run()[0].String(), std::to_string(kChain));
}

// The graph gets no registry of its own, so it must find the function in the one that the free
// Register filled before main. The second flag tells that registering a plain number was refused
// with ErrNotFunc.
TEST(StaticInit, RegistersFromAnotherFilesStaticInitialiser) {
  EXPECT_TRUE(static_init_test::registered_ok);
  EXPECT_TRUE(static_init_test::rejected_with_err_not_func);
  auto g = New("g");
  auto n = g->Op("static_init_test.negate", std::int64_t{3});
  ASSERT_NE(n, nullptr) << g->Err;
  EXPECT_EQ(n->Process().String(), "-3");
}

}  // namespace
}  // namespace vorl
