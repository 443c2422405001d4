/*
 * Checks the label table by itself, then through the graph operations that fill and empty it. The
 * first test drives one table directly through replacing, removing and forgetting entries. The
 * second follows a clock's table from its making until its last labelled operation dies, counting
 * entries along the way. Its stages build on each other, and it holds the clock apart from the
 * graph so that the table can still be read at the end.
 */
#include "vorl/eval/labels.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "vorl/vorl.h"

namespace vorl::internal {
namespace {

TEST(LabelTable, SetsReplacesRemovesAndForgets) {
  auto g = New("g");
  auto a = g->Param("a");
  auto b = g->Param("b");
  LabelTable table;
  EXPECT_EQ(table.View(*a), "");
  EXPECT_EQ(table.size(), 0u);
  table.Set(*a, "one");
  table.Set(*b, "two");
  const std::string_view view = table.View(*a);
  table.Set(*g, "three");  // others come: the view stays valid
  EXPECT_EQ(view, "one");
  EXPECT_EQ(table.Copy(*b), "two");
  EXPECT_EQ(table.size(), 3u);
  table.Set(*a, "uno");
  EXPECT_EQ(table.View(*a), "uno");
  // An empty label takes the entry out: the count goes from 3 to 2.
  table.Set(*a, "");
  EXPECT_EQ(table.View(*a), "");
  EXPECT_EQ(table.size(), 2u);
  table.Forget(*b);
  table.Forget(*b);  // twice: nothing left to drop
  EXPECT_EQ(table.Copy(*b), "");
  EXPECT_EQ(table.size(), 1u);
}

TEST(LabelAccess, TableIsMadeWithTheFirstLabelAndForgetsTheDead) {
  Registry reg;
  reg.Register("inc", [](std::int64_t x) { return x + 1; });
  auto g = New("g");
  g->SetRegistry(&reg);
  const std::shared_ptr<RunClock> clock = g->Clock();
  auto unlabelled = g->Op("inc", 1);
  unlabelled.reset();
  // Making and destroying an unlabelled node must leave the clock without a table.
  EXPECT_EQ(LabelAccess::TableOf(*clock), nullptr);

  std::vector<std::shared_ptr<Operation>> nodes;
  for (int i = 0; i < 8; ++i) {
    nodes.push_back(g->Op("inc", i));
    SetLabel(nodes.back(), "node " + std::to_string(i));
  }
  auto inner = New("inner");
  auto use = g->Op("inc", inner);
  SetLabel(inner, "inner graph");
  SetLabel(g, "the graph");
  const LabelTable* table = LabelAccess::TableOf(*clock);
  ASSERT_NE(table, nullptr);
  // Eight nodes and the graph itself make 9; `use` has no label.
  EXPECT_EQ(table->size(), 9u);  // inner's label is on inner's own clock
  ASSERT_NE(LabelAccess::TableOf(*inner->Clock()), nullptr);
  EXPECT_EQ(LabelAccess::TableOf(*inner->Clock())->size(), 1u);

  g->Clear();
  nodes.clear();
  EXPECT_EQ(table->size(), 1u);  // the graph's own
  const std::shared_ptr<RunClock> inner_clock = inner->Clock();
  // `inner` is an input of `use`, so both handles are dropped before the count.
  use.reset();
  inner.reset();
  EXPECT_EQ(LabelAccess::TableOf(*inner_clock)->size(), 0u);
  g.reset();  // the clock lives on in `clock`
  EXPECT_EQ(table->size(), 0u);
}

}  // namespace
}  // namespace vorl::internal
