// examples/guide_calls.cc - the usage guide's snippet about calling a graph
// like a function.
//
//   affine (a graph):  param[x] ──┐
//                                 ├─> mul ──┐
//                      param[w] ──┘         ├─> add   (x * w + b)
//                      param[b] ────────────┘
//
//   g:  param[v] ──> affine(v, 2, 1) ──> affine(_, 10, 0)   (output)
//
// The regions between "// [NAME]" and "// [/NAME]" are quoted in
// docs/USAGE.md word for word; guide_test checks that they still are.

#include <iostream>

#include "vorl/vorl.h"

int main() {
  // [graph-call]
  vorl::Registry reg;
  reg.Register("mul", [](double a, double b) { return a * b; });
  reg.Register("add", [](double a, double b) { return a + b; });

  // affine(x, w, b) = x * w + b, built once as a graph of three parameters,
  std::shared_ptr<vorl::Vorl> affine = vorl::New("affine");
  affine->SetRegistry(&reg);
  affine->SetOutput(affine->Op(
      "add", affine->Op("mul", affine->Param("x"), affine->Param("w")),
      affine->Param("b")));
  vorl::RegisterGraph(reg, "affine", affine, {"x", "w", "b"});

  // then used like any registered function: affine(affine(v, 2, 1), 10, 0).
  std::shared_ptr<vorl::Vorl> g = vorl::New("g");
  g->SetRegistry(&reg);
  auto inner = g->Op("affine", g->Param("v"), 2.0, 1.0);
  g->SetOutput(g->Op("affine", inner, 10.0, 0.0));
  for (double v : {1.0, 2.0}) {
    g->SetParam("v", v);
    std::cout << vorl::Value(g->Run()) << "\n";  // [30], then [50]
  }
  // Each node ran a copy of its own: the registered graph itself never ran.
  std::cout << affine->RunID() << "\n";  // 0
  std::cout << inner->Spec() << "\n";
  // {[vorl.Value vorl.Value vorl.Value] affine float64}
  // [/graph-call]
  return 0;
}
