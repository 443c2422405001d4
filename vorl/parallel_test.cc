#include "vorl/parallel.h"

#include <gtest/gtest.h>

namespace vorl {
namespace {
TEST(Parallel, Smoke) {
  Registry reg;
  reg.Register("inc", [](std::int64_t x) { return x + 1; });
  auto g = New("g");
  g->SetRegistry(&reg);
  auto a = g->Op("inc", std::int64_t{1});
  auto b = g->Op("inc", a);
  auto c = g->Op("inc", a);
  g->SetOutput(g->Op("inc", b));
  EXPECT_EQ(Value(RunParallel(*g)).String(), "[4]");
  EXPECT_EQ(Value(RunParallel(*g)).String(), "[4]");
  const std::vector<std::shared_ptr<Operation>> ops = {b, c, nullptr};
  EXPECT_EQ(Value(RunParallel(*g, ops)).String(), "[3 3 <nil>]");
  EXPECT_EQ(Value(RunParallel(*g, ops)).String(), "[3 3 <nil>]");
}
}  // namespace
}  // namespace vorl
