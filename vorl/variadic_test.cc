// Variadic functions: a last parameter std::span<const T> that takes any
// number of inputs, each converted to T.

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <numeric>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "gtest_extra.h"
#include "vorl/eval/eval_access.h"
#include "vorl/vorl.h"

namespace vorl {
namespace {

double Sum(std::span<const double> xs) {
  return std::accumulate(xs.begin(), xs.end(), 0.0);
}

// Returns "p" and `k`; appended, as g++ 12 warns falsely (-Wrestrict) on
// the same text built with operator+.
std::string ParamName(int k) {
  std::string name = "p";
  name += std::to_string(k);
  return name;
}

TEST(VariadicType, DescribesTheSpanByItsElement) {
  const TypeDesc sum = Value(Sum).Type();
  EXPECT_TRUE(sum.IsVariadic());
  EXPECT_EQ(sum.Name(), "func(...float64) float64");
  ASSERT_EQ(sum.NumIn(), 1u);
  EXPECT_EQ(sum.In(0), TypeDesc::Of<double>());

  const TypeDesc mixed =
      Value([](std::int64_t, const std::string&, std::span<const float>) {
        return 1;
      }).Type();
  EXPECT_TRUE(mixed.IsVariadic());
  EXPECT_EQ(mixed.Name(), "func(int64, string, ...float32) int32");

  // A vector is one input holding a vector, and a scalar is one scalar: both
  // are other types than the span's.
  const TypeDesc vector =
      Value([](const std::vector<double>& v) { return v.size(); }).Type();
  EXPECT_FALSE(vector.IsVariadic());
  EXPECT_EQ(vector.Name(), "func([]float64) uint64");
  const TypeDesc scalar = Value([](double x) { return x; }).Type();
  EXPECT_FALSE(scalar.IsVariadic());
  EXPECT_NE(scalar, sum);
  EXPECT_FALSE(TypeDesc::Of<int>().IsVariadic());
  EXPECT_FALSE(TypeDesc().IsVariadic());
}

TEST(VariadicCallable, TakesAnyNumberOfArgumentsAfterTheFixedOnes) {
  const Callable sum(Sum);
  EXPECT_EQ(sum.InvokeFirst({}).Get<double>(), 0.0);
  const Value three[] = {1.0, 2.0, 4.5};
  EXPECT_EQ(sum.InvokeFirst(three).Get<double>(), 7.5);

  const Callable scaled([](double factor, std::span<const double> xs) {
    return factor * Sum(xs);
  });
  const Value only_factor[] = {2.0};
  EXPECT_EQ(scaled.InvokeFirst(only_factor).Get<double>(), 0.0);
  const Value some[] = {2.0, 1.0, 3.0};
  EXPECT_EQ(scaled.InvokeFirst(some).Get<double>(), 8.0);
  EXPECT_THROW_MSG(scaled.InvokeFirst({}), UsageError,
                   "Invalid number of params expected: 1 got 0");
}

// One argument type against one element type: whether it widens.
struct WideningCase {
  const char* name;
  Value argument;
  bool widens;
};

template <class T>
void CheckWidening(const std::vector<WideningCase>& cases) {
  const Callable count([](std::span<const T> xs) {
    long double total = 0;
    for (const T& x : xs) total += static_cast<long double>(x);
    return static_cast<double>(total);
  });
  for (const WideningCase& c : cases) {
    SCOPED_TRACE(c.name);
    // The argument is third, so that its position shows in the error.
    const Value args[] = {T{1}, T{2}, c.argument};
    if (c.widens) {
      EXPECT_EQ(count.InvokeFirst(args).template Get<double>(), 3.0 + 7.0);
    } else if (auto e = EXPECT_THROW_EXACTLY(count.InvokeFirst(args),
                                             TypeMismatchError)) {
      EXPECT_EQ(e->position(), 2);
      EXPECT_EQ(e->expected(), TypeDesc::Of<T>().Name());
      EXPECT_EQ(e->got(), c.argument.IsEmpty() ? std::string("<nil>")
                                               : c.argument.Type().Name());
    }
  }
}

TEST(VariadicCallable, WidensEachArgumentByTheUsualRules) {
  CheckWidening<double>({
      {"int8", static_cast<signed char>(7), true},
      {"uint8", static_cast<unsigned char>(7), true},
      {"int16", static_cast<short>(7), true},
      {"uint16", static_cast<unsigned short>(7), true},
      {"int32", 7, true},
      {"uint32", 7u, true},
      {"float32", 7.0f, true},
      {"float64", 7.0, true},
      {"int64", std::int64_t{7}, false},
      {"uint64", std::uint64_t{7}, false},
      {"bool", true, false},
      {"char", 'a', false},
      {"string", std::string("7"), false},
      {"empty", Value(), false},
  });
  CheckWidening<std::int64_t>({
      {"int8", static_cast<signed char>(7), true},
      {"uint8", static_cast<unsigned char>(7), true},
      {"int16", static_cast<short>(7), true},
      {"uint16", static_cast<unsigned short>(7), true},
      {"int32", 7, true},
      {"uint32", 7u, true},
      {"int64", std::int64_t{7}, true},
      {"uint64", std::uint64_t{7}, false},
      {"float32", 7.0f, false},
      {"float64", 7.0, false},
  });
  CheckWidening<float>({
      {"int8", static_cast<signed char>(7), true},
      {"uint8", static_cast<unsigned char>(7), true},
      {"int16", static_cast<short>(7), true},
      {"uint16", static_cast<unsigned short>(7), true},
      {"float32", 7.0f, true},
      {"int32", 7, false},
      {"float64", 7.0, false},
  });
  CheckWidening<std::uint32_t>({
      {"uint8", static_cast<unsigned char>(7), true},
      {"uint16", static_cast<unsigned short>(7), true},
      {"uint32", 7u, true},
      {"int8", static_cast<signed char>(7), false},
      {"int32", 7, false},
      {"uint64", std::uint64_t{7}, false},
  });
}

TEST(VariadicCallable, ASpanHeldInAValueIsOneArgumentNotItsElements) {
  // A span a caller put into a Value would point at memory the Value does
  // not own: it is one argument of its own type, which is not float64.
  static const double data[] = {1, 2};
  const Value held{std::span<const double>(data)};
  const Callable sum(Sum);
  const Value args[] = {held};
  if (auto e = EXPECT_THROW_EXACTLY(sum.InvokeFirst(args), TypeMismatchError)) {
    EXPECT_EQ(e->position(), 0);
    EXPECT_EQ(e->expected(), "float64");
  }
  // The same as a node's one input, which evaluation calls another way.
  Registry reg;
  reg.Register("sum", Sum);
  auto g = New("g");
  g->SetRegistry(&reg);
  auto node = g->Op("sum", held);
  if (auto e = EXPECT_THROW_EXACTLY(g->Run(node), TypeMismatchError)) {
    EXPECT_EQ(e->position(), 0);
    EXPECT_EQ(e->node_name(), "sum");
  }
}

TEST(VariadicCallable, SpanOfValuesSeesTheArgumentsAsTheyAre) {
  const Callable kinds([](std::span<const Value> xs) {
    std::string out;
    for (const Value& x : xs) out += x.Type().Name() + ";";
    return out;
  });
  const Value args[] = {1, std::string("a"), Value(), 2.0};
  EXPECT_EQ(kinds.InvokeFirst(args).Get<std::string>(),
            "int32;string;;float64;");
}

class VariadicNodeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    reg_.Register("sum", [this](std::span<const double> xs) {
      ++sum_calls_;
      return Sum(xs);
    });
    reg_.Register("scale", [](double factor, std::span<const double> xs) {
      return factor * Sum(xs);
    });
    reg_.Register("total", [](const std::vector<double>& v) { return Sum(v); });
    reg_.Register("inc", [this](double x) {
      ++inc_calls_;
      return x + 1;
    });
    g_->SetRegistry(&reg_);
  }

  Registry reg_;
  std::shared_ptr<Vorl> g_ = New("g");
  int sum_calls_ = 0;
  int inc_calls_ = 0;
};

TEST_F(VariadicNodeTest, TakesNodesConstantsAndParametersAsOneNode) {
  auto a = g_->Op("inc", 1.0);
  auto s = g_->Op("sum", a, 10, g_->Param("x"), 0.5f);
  ASSERT_NE(s, nullptr) << g_->Err.Message();
  g_->SetParam("x", 100.0);
  g_->SetOutput(s);
  EXPECT_EQ(g_->Run()[0].Get<double>(), 2.0 + 10 + 100 + 0.5);
  EXPECT_EQ(sum_calls_, 1);

  // Its description lists one input type per input.
  const OpSpec spec = s->Spec();
  EXPECT_EQ(spec.Name, "sum");
  EXPECT_EQ(spec.OutputType, TypeDesc::Of<double>());
  EXPECT_EQ(spec.InputType, std::vector<TypeDesc>(4, TypeDesc::Of<double>()));
  EXPECT_EQ(g_->Op("scale", 2.0, 1.0)->Spec().InputType.size(), 2u);

  // The text tree shows every input below it.
  EXPECT_EQ(g_->String(),
            "Param[x] - 100\n"
            " <- Name: sum (output: float64)\n"
            "   <- Name: inc (output: float64)\n"
            "     <- Val: 1\n"
            "   <- Val: 10\n"
            "   <- Name: param[x] (output: float64)\n"
            "   <- Val: 0.5\n");
}

TEST_F(VariadicNodeTest, ZeroAndOneHundredThousandInputs) {
  auto none = g_->Op("sum");
  ASSERT_NE(none, nullptr) << g_->Err.Message();
  EXPECT_TRUE(none->Spec().InputType.empty());
  EXPECT_EQ(g_->Run(none)[0].Get<double>(), 0.0);

  std::vector<Value> many;
  double expected = 0;
  for (int k = 0; k < 100000; ++k) {
    many.emplace_back(k % 7);  // int32, widened
    expected += k % 7;
  }
  auto big = g_->OpWithInputs("sum", many);
  ASSERT_NE(big, nullptr) << g_->Err.Message();
  EXPECT_EQ(g_->Run(big)[0].Get<double>(), expected);
  EXPECT_EQ(big->Spec().InputType.size(), 100000u);
}

TEST_F(VariadicNodeTest, ChecksTheFixedCountAtCreation) {
  EXPECT_EQ(g_->Op("scale"), nullptr);
  EXPECT_EQ(g_->Err.Message(),
            "Creating: scale - Invalid number of params expected: 1 got 0");
  // The count comes first: a function without results given too few inputs
  // reports the count.
  reg_.Register("scaled_sink", [](double, std::span<const double>) {});
  g_->Err = Error();
  EXPECT_EQ(g_->Op("scaled_sink"), nullptr);
  EXPECT_EQ(
      g_->Err.Message(),
      "Creating: scaled_sink - Invalid number of params expected: 1 got 0");
  g_->Err = Error();
  EXPECT_EQ(g_->Op("scaled_sink", 1.0), nullptr);
  EXPECT_EQ(g_->Err.Message(),
            "Creating: scaled_sink - Func it should have at least 1 output");
}

TEST_F(VariadicNodeTest, RegistersVolatileAndRefusesAFunctionWithoutResult) {
  int calls = 0;
  reg_.RegisterVolatile("count", [&calls](std::span<const double> xs) {
    ++calls;
    return static_cast<double>(xs.size());
  });
  reg_.Register("sink", [](std::span<const double>) {});
  g_->SetIncremental(true);
  auto count = g_->Op("count", 1.0, 2.0);
  g_->SetOutput(count);
  EXPECT_EQ(g_->Run()[0].Get<double>(), 2.0);
  EXPECT_EQ(g_->Run()[0].Get<double>(), 2.0);
  EXPECT_EQ(calls, 2);  // volatile: called at every run
  EXPECT_EQ(g_->Op("sink", 1.0), nullptr);
  EXPECT_EQ(g_->Err.Message(),
            "Creating: sink - Func it should have at least 1 output");
}

TEST_F(VariadicNodeTest, VectorParameterKeepsItsMeaning) {
  auto t = g_->Op("total", std::vector<double>{1, 2, 3});
  EXPECT_EQ(g_->Run(t)[0].Get<double>(), 6.0);
  EXPECT_EQ(g_->Op("total", 1.0, 2.0), nullptr);
  EXPECT_EQ(g_->Err.Message(),
            "Creating: total - Invalid number of params expected: 1 got 2");
}

TEST_F(VariadicNodeTest, TypeErrorNamesTheNodeAndTheInputPosition) {
  auto s = g_->Op("scale", 2.0, 1.0, 2.0, std::string("three"));
  SetLabel(s, "C7");
  if (auto e = EXPECT_THROW_EXACTLY(g_->Run(s), TypeMismatchError)) {
    EXPECT_EQ(e->position(), 3);
    EXPECT_EQ(e->node_label(), "C7");
    EXPECT_STREQ(e->what(),
                 "operation \"scale\" [C7] of graph g_vorl: argument 3 of "
                 "func(float64, ...float64) float64: expected float64, got "
                 "string");
  }
}

TEST_F(VariadicNodeTest, IncrementalRecomputesOnlyWhatAChangedInputReaches) {
  g_->SetIncremental(true);
  std::vector<Value> inputs;
  std::vector<std::shared_ptr<Operation>> incs;
  for (int k = 0; k < 50; ++k) {
    incs.push_back(g_->Op("inc", g_->Param(ParamName(k))));
    inputs.emplace_back(incs.back());
    g_->SetParam(ParamName(k), static_cast<double>(k));
  }
  inputs.emplace_back(1000.0);
  auto s = g_->OpWithInputs("sum", inputs);
  g_->SetOutput(s);
  double expected = 1000;
  for (int k = 0; k < 50; ++k) expected += k + 1;
  EXPECT_EQ(g_->Run()[0].Get<double>(), expected);
  EXPECT_EQ(sum_calls_, 1);
  EXPECT_EQ(inc_calls_, 50);

  // Nothing changed: nothing is called.
  EXPECT_EQ(g_->Run()[0].Get<double>(), expected);
  EXPECT_EQ(sum_calls_, 1);
  EXPECT_EQ(inc_calls_, 50);

  // One input changed: that input and the sum recompute.
  g_->SetParam("p17", 117.0);
  EXPECT_EQ(g_->Run()[0].Get<double>(), expected + 100);
  EXPECT_EQ(sum_calls_, 2);
  EXPECT_EQ(inc_calls_, 51);

  // An input recomputed to the same value does not recompute the sum.
  g_->Invalidate(incs[3]);
  EXPECT_EQ(g_->Run()[0].Get<double>(), expected + 100);
  EXPECT_EQ(sum_calls_, 2);
  EXPECT_EQ(inc_calls_, 52);
}

TEST_F(VariadicNodeTest, CopiesOfTheGraphCopyTheNode) {
  auto s = g_->Op("sum", 1.0, g_->Param("x"), 3.0);
  g_->SetOutput(s);
  g_->SetParam("x", 2.0);
  auto copy = g_->Clone("copy");
  EXPECT_EQ(copy->Run()[0].Get<double>(), 6.0);
  EXPECT_EQ(copy->Output()->Spec().InputType.size(), 3u);
}

TEST_F(VariadicNodeTest, DotDrawsEveryInput) {
  auto s = g_->Op("sum", g_->Op("inc", 1.0), g_->Op("inc", 2.0), 3.0);
  g_->SetOutput(s);
  const std::string dot = ToDot(*g_);
  std::size_t edges = 0;
  for (std::size_t at = dot.find("->"); at != std::string::npos;
       at = dot.find("->", at + 2)) {
    ++edges;
  }
  // Two inc nodes with a constant each, the sum with three inputs.
  EXPECT_EQ(edges, 5u) << dot;
}

// A caller's own operation that reads a counter outside the graph.
class Ticker final : public Operation {
 public:
  explicit Ticker(const int* source) : source_(source) {}
  Value Process() override {
    ++calls;
    return static_cast<double>(*source_);
  }
  OpSpec Spec() override { return {{}, "ticker", TypeDesc::Of<double>()}; }
  int calls = 0;

 private:
  const int* source_;
};

TEST_F(VariadicNodeTest, CustomOperationRecomputesEveryRunAndTheRestStays) {
  g_->SetIncremental(true);
  int source = 5;
  auto ticker = std::make_shared<Ticker>(&source);
  std::vector<Value> cells;
  for (int k = 0; k < 20; ++k) {
    g_->SetParam(ParamName(k), static_cast<double>(k));
    cells.emplace_back(g_->Op("inc", g_->Param(ParamName(k))));
  }
  auto cells_sum = g_->OpWithInputs("sum", cells);
  auto total = g_->Op("sum", cells_sum, ticker);
  g_->SetOutput(total);
  double expected = 0;
  for (int k = 0; k < 20; ++k) expected += k + 1;

  struct Tick {
    const char* name;
    int source;        // the ticker's source before the run
    int param;         // the parameter changed before the run, or -1
    int ticker_calls;  // calls of the ticker so far
    int inc_calls;     // calls of inc so far
    int sum_calls;     // calls of sum so far
  };
  const Tick ticks[] = {
      {"first run", 5, -1, 1, 20, 2},
      {"nothing changed", 5, -1, 2, 20, 2},  // the ticker is asked again
      {"ticker changed", 6, -1, 3, 20, 3},   // only the total recomputes
      {"a cell changed", 6, 7, 4, 21, 5},
      {"nothing changed again", 6, -1, 5, 21, 5},
  };
  double changed = 0;
  for (const Tick& t : ticks) {
    SCOPED_TRACE(t.name);
    source = t.source;
    if (t.param >= 0) {
      changed += 100;
      g_->SetParam(ParamName(t.param), t.param + changed);
    }
    EXPECT_EQ(g_->Run()[0].Get<double>(), expected + changed + source);
    EXPECT_EQ(ticker->calls, t.ticker_calls);
    EXPECT_EQ(inc_calls_, t.inc_calls);
    EXPECT_EQ(sum_calls_, t.sum_calls);
    // The rest of the graph is not visited again: the run went through the
    // readers of what changed, not through every node, so the nodes no
    // change reached still hold the run number of the run that last
    // computed or confirmed them.
    const auto& first =
        static_cast<const opHandler&>(*cells.front().AsOperation());
    if (std::string_view(t.name) != "first run") {
      EXPECT_LT(first.runID(), g_->RunID());
    }
  }
}

// A caller's own operation that sums nodes it evaluates itself.
class SumOfNodes final : public Operation {
 public:
  explicit SumOfNodes(std::vector<std::shared_ptr<Operation>> nodes)
      : nodes_(std::move(nodes)) {}
  Value Process() override {
    double total = 0;
    for (const auto& node : nodes_) total += node->Process().Get<double>();
    return total;
  }
  OpSpec Spec() override { return {{}, "sum_of", TypeDesc::Of<double>()}; }

 private:
  std::vector<std::shared_ptr<Operation>> nodes_;
};

TEST_F(VariadicNodeTest, CustomOperationReadingNodesSeesTheirChanges) {
  g_->SetIncremental(true);
  std::vector<std::shared_ptr<Operation>> cells;
  for (int k = 0; k < 4; ++k) {
    g_->SetParam(ParamName(k), static_cast<double>(k));
    cells.push_back(g_->Op("inc", g_->Param(ParamName(k))));
  }
  auto custom = std::make_shared<SumOfNodes>(cells);
  g_->SetOutput(g_->Op("sum", custom, 100.0));
  EXPECT_EQ(g_->Run()[0].Get<double>(), 110.0);
  for (int change = 1; change <= 3; ++change) {
    SCOPED_TRACE(change);
    g_->SetParam(ParamName(change), change + 10.0 * change);
    double expected = 100;
    for (int k = 0; k < 4; ++k)
      expected += k + 1 + (k <= change && k > 0 ? 10.0 * k : 0);
    EXPECT_EQ(g_->Run()[0].Get<double>(), expected);
    EXPECT_EQ(g_->Run()[0].Get<double>(), expected);
  }
}

}  // namespace
}  // namespace vorl
