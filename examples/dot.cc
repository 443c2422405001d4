// examples/dot.cc - writes a graph's picture as Graphviz DOT text.
//
//   square (a graph):  param[v] ══> vecmul ───┐     (v * v)
//                                             │
//   picture:  [1 2 3] ──┐                     ├─> vecadd   (output)
//                       ├─> vecmul ───────────┘
//             [4 3 2] ──┘
//
// Render it with:  ./example_dot | dot -Tsvg > picture.svg

#include <iostream>
#include <vector>

#include "vorl/vorl.h"

namespace {

using Floats = std::vector<float>;

Floats VecMul(const Floats& a, const Floats& b) {
  Floats out(a.size());
  for (std::size_t i = 0; i < a.size() && i < b.size(); ++i) {
    out[i] = a[i] * b[i];
  }
  return out;
}

Floats VecAdd(const Floats& a, const Floats& b) {
  Floats out(a.size());
  for (std::size_t i = 0; i < a.size() && i < b.size(); ++i) {
    out[i] = a[i] + b[i];
  }
  return out;
}

}  // namespace

int main() {
  vorl::Register("vecmul", VecMul);
  vorl::Register("vecadd", VecAdd);

  std::shared_ptr<vorl::Vorl> square = vorl::New("square");
  auto v = square->Param("v");
  square->SetOutput(square->Op("vecmul", v, v));
  square->SetParam("v", Floats{1, 1, 1});

  std::shared_ptr<vorl::Vorl> g = vorl::New("picture");
  auto product = g->Op("vecmul", Floats{1, 2, 3}, Floats{4, 3, 2});
  g->SetOutput(g->Op("vecadd", square, product));

  std::cout << vorl::ToDot(*g);
  return 0;
}
