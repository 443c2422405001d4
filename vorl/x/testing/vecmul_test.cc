/*
 * Checks the multiply called directly on vectors of equal and unequal lengths, then run as a node
 * of a graph. The graph tests register the function, build the node with Op, make it the output
 * and only then call Run. One gives the graph a registry of its own, while the other uses the free
 * Register function.
 */
#include "vorl/x/testing/vecmul.h"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "vorl/vorl.h"

namespace vorl::demo {
namespace {

TEST(Vecmul, MultipliesUpToTheShorterInput) {
  struct Case {
    const char* name;
    std::vector<float> a, b, want;
  };
  // The values are exact in binary, so plain equality works: 0.5 times 3 is 1.5. Lengths 40 and 37
  // give 37 products of -3.
  const Case kCases[] = {
      {"demo vectors", {1, 2, 3}, {4, 3, 2}, {4, 6, 6}},
      {"first longer", {1, 2, 3, 4, 5}, {2, -1, 0.5f}, {2, -2, 1.5f}},
      {"second longer", {2, -1, 0.5f}, {1, 2, 3, 4, 5}, {2, -2, 1.5f}},
      {"first empty", {}, {1, 2}, {}},
      {"second empty", {1, 2}, {}, {}},
      {"both empty", {}, {}, {}},
      {"past one kernel block", std::vector<float>(40, 1.5f),
       std::vector<float>(37, -2.0f), std::vector<float>(37, -3.0f)},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    // Separate copies let the checks below notice a changed input.
    const std::vector<float> a = c.a;
    const std::vector<float> b = c.b;
    EXPECT_EQ(vecmul(a, b), c.want);
    EXPECT_EQ(a, c.a);
    EXPECT_EQ(b, c.b);
  }
}

TEST(Vecmul, RunsAsTheDemoGraph) {
  // Declared before the graph, which is given its address, so it is destroyed later.
  Registry registry;
  ASSERT_FALSE(registry.Register("vecmul", vecmul));
  std::shared_ptr<Vorl> g = New("f1");
  g->SetRegistry(&registry);
  const std::vector<float> a = {1, 2, 3};
  const std::vector<float> b = {4, 3, 2};
  std::shared_ptr<Operation> node = g->Op("vecmul", a, b);
  ASSERT_NE(node, nullptr);
  ASSERT_FALSE(g->Err) << g->Err.Message();
  g->SetOutput(node);

  const std::vector<Value> res = g->Run();
  ASSERT_EQ(res.size(), 1u);
  EXPECT_EQ(res[0].Get<std::vector<float>>(), (std::vector<float>{4, 6, 6}));
  // The outer brackets are the result list, the inner ones its single vector.
  EXPECT_EQ(Value(res).String(), "[[4 6 6]]");

  const OpSpec spec = node->Spec();
  EXPECT_EQ(spec.Name, "vecmul");
  ASSERT_EQ(spec.InputType.size(), 2u);
  EXPECT_EQ(spec.InputType[0].Name(), "[]float32");
  EXPECT_EQ(spec.InputType[1].Name(), "[]float32");
  EXPECT_EQ(spec.OutputType.Name(), "[]float32");

  EXPECT_EQ(g->String(),
            " <- Name: vecmul (output: []float32)\n"
            "   <- Val: [1 2 3]\n"
            "   <- Val: [4 3 2]\n");
}

TEST(Vecmul, RegistersInTheDefaultRegistry) {
  EXPECT_FALSE(Register("vecmul", vecmul));
  std::shared_ptr<Vorl> g = New("f1");
  g->SetOutput(g->Op("vecmul", std::vector<float>{1, 2, 3},
                     std::vector<float>{4, 3, 2}));
  ASSERT_FALSE(g->Err) << g->Err.Message();
  EXPECT_EQ(Value(g->Run()).String(), "[[4 6 6]]");
}

}  // namespace
}  // namespace vorl::demo
