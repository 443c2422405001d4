// Node labels: SetLabel and Label, and where they show.

#include <gtest/gtest.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "gtest_extra.h"
#include "vorl/vorl.h"

namespace vorl {
namespace {

// A node that is neither a function node nor a graph.
class Fixed final : public Operation {
 public:
  Value Process() override { return std::int64_t{7}; }
  OpSpec Spec() override { return {{}, "fixed", TypeDesc::Of<std::int64_t>()}; }
};

class LabelTest : public ::testing::Test {
 protected:
  void SetUp() override {
    reg_.Register("inc", [](std::int64_t x) { return x + 1; });
    reg_.Register("add", [](std::int64_t a, std::int64_t b) { return a + b; });
  }

  std::shared_ptr<Vorl> Graph(std::string name) {
    auto g = New(std::move(name));
    g->SetRegistry(&reg_);
    return g;
  }

  Registry reg_;
  std::shared_ptr<Vorl> g_ = Graph("g");
};

TEST_F(LabelTest, IsEmptyUntilSetAndBelongsToOneOperation) {
  auto a = g_->Op("inc", 1);
  auto b = g_->Op("inc", 2);
  auto p = g_->Param("x");
  const std::shared_ptr<Operation> graph = g_;
  for (const auto& op : {a, b, p, graph}) EXPECT_EQ(Label(*op), "");

  SetLabel(a, "tile 0,0");
  SetLabel(p, "input");
  SetLabel(graph, "pipeline");
  EXPECT_EQ(Label(*a), "tile 0,0");
  EXPECT_EQ(Label(*b), "");  // the same operation, another node
  EXPECT_EQ(Label(*p), "input");
  EXPECT_EQ(Label(*g_), "pipeline");

  SetLabel(a, "tile 0,1");  // replaces
  EXPECT_EQ(Label(*a), "tile 0,1");
  SetLabel(a, "");  // removes
  EXPECT_EQ(Label(*a), "");
  SetLabel(a, "again");
  EXPECT_EQ(Label(*a), "again");
  // Another graph's nodes have labels of their own.
  auto h = Graph("h");
  auto c = h->Op("inc", 3);
  SetLabel(c, "tile 0,0");
  EXPECT_EQ(Label(*c), "tile 0,0");
  EXPECT_EQ(Label(*a), "again");
}

TEST_F(LabelTest, RefusesWhatCannotCarryOne) {
  EXPECT_THROW_MSG(SetLabel(nullptr, "x"), UsageError,
                   "Cannot label a null operation");
  const std::shared_ptr<Operation> custom = std::make_shared<Fixed>();
  EXPECT_THROW_MSG(SetLabel(custom, "x"), UsageError,
                   "Cannot label operation fixed: only nodes and graphs "
                   "carry labels");
  EXPECT_EQ(Label(*custom), "");
  // A node made without a run clock belongs to no graph.
  const std::shared_ptr<Operation> lone = std::make_shared<opHandler>(
      nullptr, std::make_shared<const opHandler::SpecFunc>([] {
        return OpSpec{{}, "lone", TypeDesc()};
      }),
      std::vector<Value>{}, Callable([] { return 1; }));
  EXPECT_THROW_MSG(SetLabel(lone, "x"), UsageError,
                   "Cannot label operation lone: only nodes and graphs "
                   "carry labels");
}

TEST_F(LabelTest, TypeErrorsNameTheLabel) {
  auto inner = Graph("inner");
  auto failing_inside = inner->Op("inc", inner->Param("n"));
  inner->SetOutput(failing_inside);
  SetLabel(failing_inside, "inner step");
  SetLabel(inner, "the inner graph");  // graphs are not named in errors
  auto clock = std::make_shared<RunClock>();
  const std::shared_ptr<Operation> lone = std::make_shared<opHandler>(
      clock, std::make_shared<const opHandler::SpecFunc>([] {
        return OpSpec{{}, "lone", TypeDesc()};
      }),
      std::vector<Value>{Value("x")},
      Callable([](std::int64_t x) { return x; }));
  struct Case {
    const char* name;
    std::shared_ptr<Operation> node;
    const char* label;  // nullptr: none set
    const char* message;
    const char* graph;
    const char* node_label;  // TypeMismatchError::node_label()
  };
  const Case cases[] = {
      {"labelled", g_->Op("inc", std::string("s")), "tile 3,4",
       "operation \"inc\" [tile 3,4] of graph g_vorl: argument 0 of "
       "func(int64) int64: expected int64, got string",
       "g_vorl", "tile 3,4"},
      {"not labelled: as before", g_->Op("inc", std::string("s")), nullptr,
       "operation \"inc\" of graph g_vorl: argument 0 of func(int64) int64: "
       "expected int64, got string",
       "g_vorl", ""},
      {"unset parameter", g_->Op("add", 1, g_->Param("y")), "sum [y]",
       "operation \"add\" [sum [y]] of graph g_vorl: argument 1 of "
       "func(int64, int64) int64: parameter \"y\" of graph g_vorl is not set",
       "g_vorl", "sum [y]"},
      {"no graph name", lone, "solo",
       "operation \"lone\" [solo]: argument 0 of func(int64) int64: expected "
       "int64, got string",
       "", "solo"},
      {"raised in a graph called further in: the inner node names itself",
       g_->Op("inc", inner), "outer",
       "operation \"inc\" [inner step] of graph inner_vorl: argument 0 of "
       "func(int64) int64: parameter \"n\" of graph inner_vorl is not set",
       "inner_vorl", "inner step"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_NE(c.node, nullptr) << g_->Err;
    if (c.label != nullptr) SetLabel(c.node, c.label);
    // The first run of a target is evaluated by the reference evaluator,
    // the next ones by its plan; Process on the node by itself once more.
    for (int run = 0; run < 3; ++run) {
      SCOPED_TRACE(run);
      if (auto e = EXPECT_THROW_EXACTLY(g_->Run(c.node), TypeMismatchError)) {
        EXPECT_STREQ(e->what(), c.message);
        EXPECT_EQ(e->graph_name(), c.graph);
        EXPECT_EQ(e->node_label(), c.node_label);
      }
    }
    if (auto e = EXPECT_THROW_EXACTLY(c.node->Process(), TypeMismatchError)) {
      EXPECT_STREQ(e->what(), c.message);
    }
  }
}

TEST_F(LabelTest, LeaveTheTextTreeAsItIs) {
  auto inner = Graph("inner");
  inner->SetOutput(inner->Op("inc", 1));
  auto p = g_->Param("x");
  auto a = g_->Op("add", p, inner);
  g_->SetOutput(g_->Op("inc", a));
  g_->SetParam("x", std::int64_t{2});
  const std::string before = g_->String();
  SetLabel(a, "middle");
  SetLabel(p, "input");
  SetLabel(g_->Output(), "top");
  SetLabel(inner, "inner");
  SetLabel(g_, "outer");
  EXPECT_EQ(g_->String(), before);
  EXPECT_EQ(before.find("middle"), std::string::npos);
}

// Returns "NAME=LABEL" for every operation VisitOperations meets in `graph`,
// in the order met.
std::vector<std::string> VisitedLabels(Vorl& graph) {
  std::vector<std::string> out;
  VisitOperations(graph, [&out](const VisitedOperation& v) {
    EXPECT_EQ(v.label, Label(v.operation));
    out.push_back(
        (v.graph != nullptr ? v.graph->Name() : v.operation.Spec().Name) + "=" +
        std::string(v.label));
  });
  return out;
}

TEST_F(LabelTest, VisitorReportsThem) {
  auto inner = Graph("inner");
  auto in_node = inner->Op("inc", 1);
  inner->SetOutput(in_node);
  auto p = g_->Param("x");
  auto a = g_->Op("add", p, inner);
  auto custom = std::make_shared<Fixed>();
  g_->SetOutput(g_->Op("add", a, custom));
  SetLabel(a, "middle");
  SetLabel(p, "input");
  SetLabel(inner, "stage");
  SetLabel(in_node, "deep");
  const std::vector<std::string> expected = {
      "add=",     "add=middle", "param[x]=input", "inner_vorl=stage",
      "inc=deep", "fixed="};
  EXPECT_EQ(VisitedLabels(*g_), expected);
}

TEST_F(LabelTest, CloneCopiesThem) {
  auto p = g_->Param("x");
  auto a = g_->Op("inc", p);
  auto b = g_->Op("add", a, a);
  g_->SetOutput(b);
  SetLabel(p, "input");
  SetLabel(a, "shared");
  SetLabel(g_, "original");
  auto copy = g_->Clone("copy");
  EXPECT_EQ(Label(*copy), "original");
  const std::vector<std::string> expected = {"add=", "inc=shared",
                                             "param[x]=input"};
  EXPECT_EQ(VisitedLabels(*copy), expected);
  // The copy's labels are its own.
  const auto copied_a = static_cast<const opHandler&>(*copy->Output())
                            .inputs()[0]
                            .SharedOperation();
  ASSERT_NE(copied_a, a);
  SetLabel(copied_a, "changed");
  SetLabel(copy, "");
  EXPECT_EQ(Label(*a), "shared");
  EXPECT_EQ(Label(*g_), "original");
  // Errors of the copy's nodes name the copied labels.
  EXPECT_THROW_MSG(copy->Run(), TypeMismatchError,
                   "operation \"inc\" [changed] of graph copy_vorl: argument "
                   "0 of func(int64) int64: parameter \"x\" of graph "
                   "copy_vorl is not set");
}

TEST_F(LabelTest, DieWithTheirOperation) {
  // A node made where a labelled one was must not inherit its label. The
  // allocator usually hands the same block out again; nothing here depends
  // on it, but then the check bites. (That the table forgets the dead is
  // vorl/eval/labels_test.cc's.)
  for (int i = 0; i < 16; ++i) {
    auto old_node = g_->Op("inc", i);
    const void* address = old_node.get();
    SetLabel(old_node, "old");
    g_->Clear();
    old_node.reset();
    auto fresh = g_->Op("inc", i);
    SCOPED_TRACE(fresh.get() == address ? "same address" : "other address");
    EXPECT_EQ(Label(*fresh), "");
    g_->Clear();
  }
  for (int i = 0; i < 16; ++i) {
    auto old_graph = Graph("old");
    SetLabel(old_graph, "old");
    old_graph.reset();
    auto fresh = Graph("fresh");
    EXPECT_EQ(Label(*fresh), "");
  }
}

TEST_F(LabelTest, MayBeSetWhileTheGraphRunsElsewhere) {
  // One thread runs a failing node over and over; another relabels it and
  // labels other nodes of the same graph (made beforehand: making nodes is
  // using the graph, which belongs to one thread at a time). Every error
  // names one of the two labels in full.
  auto failing = g_->Op("inc", std::string("s"));
  g_->SetOutput(failing);
  SetLabel(failing, "first");
  std::vector<std::shared_ptr<Operation>> made;
  for (int i = 0; i < 200; ++i) {
    std::string name = std::to_string(i);  // "p" + ... trips g++ 12
    made.push_back(g_->Param(std::move(name)));
  }
  std::atomic<bool> done{false};
  std::thread labeller([&] {
    for (int i = 0; i < 200; ++i) {
      SetLabel(failing, i % 2 == 0 ? "second" : "first");
      SetLabel(made[static_cast<std::size_t>(i)], "fresh");
    }
    done = true;
  });
  int errors = 0;
  while (!done || errors == 0) {
    try {
      g_->Run(failing);
      ADD_FAILURE() << "the node did not throw";
      break;
    } catch (const TypeMismatchError& e) {
      ++errors;
      const std::string message = e.what();
      if (message.rfind("operation \"inc\" [first] of graph g_vorl: ", 0) &&
          message.rfind("operation \"inc\" [second] of graph g_vorl: ", 0)) {
        ADD_FAILURE() << message;
        break;
      }
    }
  }
  labeller.join();
  EXPECT_GT(errors, 0);
}

}  // namespace
}  // namespace vorl
