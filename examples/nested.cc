// examples/nested.cc - a graph used as an input of another graph.
//
//   square (a graph):  param[v] ══> vecmul     (v * v: v feeds both inputs)
//
//   shifted:  square ──────┐
//                          ├─> vecadd          (output)
//             [10 20 30] ──┘
//
// A graph is an operation, so it can feed a node of another graph. Each
// graph counts its own runs: the inner graph's nodes keep their values until
// the inner graph itself runs again.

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

  std::shared_ptr<vorl::Vorl> shifted = vorl::New("shifted");
  shifted->SetOutput(shifted->Op("vecadd", square, Floats{10, 20, 30}));

  square->SetParam("v", Floats{1, 2, 3});
  std::cout << "first:  " << vorl::Value(shifted->Run()) << "\n";

  // Only the outer graph runs: the inner nodes still hold this run's values.
  square->SetParam("v", Floats{2, 2, 2});
  std::cout << "cached: " << vorl::Value(shifted->Run()) << "\n";

  // Running the inner graph starts a new run for its nodes.
  square->Run();
  std::cout << "fresh:  " << vorl::Value(shifted->Run()) << "\n";
  std::cout << "inner describes itself as " << square->Spec() << "\n";
  return 0;
}
