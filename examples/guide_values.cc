// examples/guide_values.cc - the usage guide's snippets about values: how
// numbers widen on their way into a function, how a caller's own types
// render, and which results a node keeps.
//
//   [1 2 3] ──> minmax   (a std::tuple: the node keeps the minimum)
//   [1 2 3] ──> span     (a std::pair: the node keeps the pair)
//   1, 2.5, x ──> sum ──> scale   (functions over any number of inputs)
//
// The regions between "// [NAME]" and "// [/NAME]" are quoted in
// docs/USAGE.md word for word; guide_test checks that they still are.

#include <algorithm>
#include <cstdint>
#include <iostream>
#include <memory>
#include <numeric>
#include <ostream>
#include <span>
#include <tuple>
#include <utility>
#include <vector>

#include "vorl/vorl.h"

using Floats = std::vector<float>;

// [own-types]
namespace geo {

// No operator<<: a value renders as its type's name in braces.
struct Point {
  int x;
  int y;
};

// An operator<< found for the type is used as it is.
struct Meters {
  double value;
};
std::ostream& operator<<(std::ostream& os, const Meters& m) {
  return os << m.value << " m";
}

}  // namespace geo
// [/own-types]

namespace {

void Widening() {
  // [widening]
  vorl::Registry reg;
  reg.Register("inc", [](std::int64_t x) { return x + 1; });
  std::shared_ptr<vorl::Vorl> g = vorl::New("w");
  g->SetRegistry(&reg);
  auto a = g->Op("inc", 1);                        // an int widens to int64
  auto b = g->Op("inc", std::uint32_t{7});         // so does a uint32
  auto c = g->Op("inc", 1.5);                      // a double never narrows
  std::cout << vorl::Value(g->Run(a, b)) << "\n";  // [2 8]
  try {
    g->Run(c);
  } catch (const vorl::TypeMismatchError& e) {
    std::cout << e.got() << "\n";  // float64
  }
  // [/widening]
}

void OwnTypes() {
  // [own-types-use]
  std::cout << vorl::Value(geo::Point{1, 2}) << "\n";  // {geo.Point}
  std::cout << vorl::Value(geo::Meters{2.5}) << "\n";  // 2.5 m
  const std::vector<geo::Meters> legs = {{1}, {2}};
  std::cout << vorl::Value(legs) << "\n";                 // [1 m 2 m]
  std::cout << vorl::TypeDesc::Of<geo::Point>() << "\n";  // geo.Point
  // [/own-types-use]
}

void Results() {
  // [results]
  vorl::Registry reg;
  reg.Register("span", [](const Floats& v) {  // one result, a pair
    auto [lo, hi] = std::minmax_element(v.begin(), v.end());
    return std::pair{*lo, *hi};
  });
  reg.Register("minmax", [](const Floats& v) {  // two results
    auto [lo, hi] = std::minmax_element(v.begin(), v.end());
    return std::tuple{*lo, *hi};
  });
  std::shared_ptr<vorl::Vorl> g = vorl::New("r");
  g->SetRegistry(&reg);
  auto span = g->Op("span", Floats{1, 2, 3});
  auto minmax = g->Op("minmax", Floats{1, 2, 3});
  std::cout << vorl::Value(g->Run(span, minmax)) << "\n";  // [{1 3} 1]
  std::cout << span->Spec().OutputType << "\n";    // std.pair<float, float>
  std::cout << minmax->Spec().OutputType << "\n";  // float32
  // [/results]
}

void NoTarget() {
  // [no-target]
  // A graph with no node and no output: Run still returns one value, empty.
  std::shared_ptr<vorl::Vorl> empty = vorl::New("empty");
  std::cout << vorl::Value(empty->Run()) << "\n";  // [<nil>]
  std::cout << empty->Err << "\n";                 // Empty operation
  // [/no-target]
}

void Variadic() {
  // [variadic]
  vorl::Registry reg;
  reg.Register("sum", [](std::span<const double> xs) {
    return std::accumulate(xs.begin(), xs.end(), 0.0);
  });
  reg.Register("scale", [](double factor, std::span<const double> xs) {
    return factor * std::accumulate(xs.begin(), xs.end(), 0.0);
  });
  std::shared_ptr<vorl::Vorl> g = vorl::New("v");
  g->SetRegistry(&reg);
  g->SetParam("x", 0.5);
  auto sum = g->Op("sum", 1, 2.5f, g->Param("x"));  // int and float widen
  auto scaled = g->Op("scale", 10.0, sum, 1.0);
  std::cout << vorl::Value(g->Run(sum, scaled)) << "\n";  // [4 50]
  std::cout << scaled->Spec()
            << "\n";  // {[float64 float64 float64] scale float64}
  std::cout << vorl::Value(g->Op("scale", 2.0)) << "\n";  // <operation scale>
  // [/variadic]
}

}  // namespace

int main() {
  Widening();
  OwnTypes();
  Results();
  NoTarget();
  Variadic();
  return 0;
}
