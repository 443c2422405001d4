// examples/guide_basics.cc - the usage guide's first steps: registering
// functions in the default registry and in a private one, building and
// running a graph, reading a value back, parameters reused across runs and
// the text tree of the graph they feed, and the text rendering of %v.
//
//   [1 2 3] ─┐
//            ├─> vecmul ──> min
//   [4 3 2] ─┘
//
//   param[x] ─┐
//             ├─> vecmul   (run once per value of x)
//   param[w] ─┘
//
// The regions between "// [NAME]" and "// [/NAME]" are quoted in
// docs/USAGE.md word for word; guide_test checks that they still are.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <iostream>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

// [include]
#include "vorl/vorl.h"
// [/include]

// [functions]
using Floats = std::vector<float>;

Floats VecMul(const Floats& a, const Floats& b) {
  Floats out(a.size());
  for (std::size_t i = 0; i < a.size(); ++i) out[i] = a[i] * b[i];
  return out;
}

// Several results come back as a std::tuple.
std::tuple<float, float> MinMax(const Floats& v) {
  auto [lo, hi] = std::minmax_element(v.begin(), v.end());
  return {*lo, *hi};
}
// [/functions]

namespace {

// The text the guide's %v line makes, kept to be printed.
// clang-format off
const std::string kFormatted =
    // [format]
    vorl::Format("%s has %d: %v %v %%", "g", 3, Floats{1, 2.5}, vorl::Value());
    // "g has 3: [1 2.5] <nil> %"
    // [/format]
// clang-format on

void RegisterAll() {
  // [register]
  vorl::Register("vecmul", VecMul);                             // a function
  vorl::Register("min", MinMax);                                // two results
  vorl::Register("inc", [](std::int64_t x) { return x + 1; });  // a lambda
  // [/register]
  std::cout << vorl::globalRegistry().Names().size() << " names\n";
}

void PrivateRegistry() {
  // [private-registry]
  vorl::Registry mine;
  mine.Register("vecmul", VecMul);
  std::shared_ptr<vorl::Vorl> g = vorl::New("g");
  g->SetRegistry(&mine);  // must outlive the graph's Op calls
  // [/private-registry]
  g->Op("vecmul", Floats{1, 2}, Floats{3, 4});
  std::cout << vorl::Value(g->Run()) << "\n";
}

void FirstGraph() {
  // [first-run]
  std::shared_ptr<vorl::Vorl> g = vorl::New("f1");
  auto n = g->Op("vecmul", Floats{1, 2, 3}, Floats{4, 3, 2});
  g->SetOutput(n);
  std::vector<vorl::Value> res = g->Run();  // one element: [[4 6 6]]
  // [/first-run]
  std::cout << vorl::Value(res) << "\n";
  // [get]
  float lo = g->Run(g->Op("min", n))[0].Get<float>();  // 4
  // [/get]
  std::cout << lo << "\n";
}

void Parameters() {
  // [params]
  std::shared_ptr<vorl::Vorl> g = vorl::New("scale");
  g->SetOutput(g->Op("vecmul", g->Param("x"), g->Param("w")));
  g->SetParam("w", Floats{2, 2});
  for (float x : {1.0f, 10.0f}) {
    g->SetParam("x", Floats{x, x});
    std::cout << vorl::Value(g->Run()) << "\n";  // [[2 2]], then [[20 20]]
  }
  // [/params]
  std::cout << *g;
}

}  // namespace

int main() {
  RegisterAll();
  PrivateRegistry();
  FirstGraph();
  Parameters();
  std::cout << kFormatted << "\n";
}
