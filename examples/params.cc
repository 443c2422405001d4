// examples/params.cc - one graph, run again and again with new parameters.
//
//   param[x] ──┐
//              ├─> vecmul ──┐
//   param[w] ──┘            ├─> vecadd   (output)
//   param[b] ───────────────┘
//
// The graph is built once. Each run reads the parameters as they are when
// the run starts; nothing is rebuilt.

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

  std::shared_ptr<vorl::Vorl> g = vorl::New("affine");
  auto scaled = g->Op("vecmul", g->Param("x"), g->Param("w"));
  g->SetOutput(g->Op("vecadd", scaled, g->Param("b")));
  if (g->Err) {
    std::cerr << g->Err.Message() << "\n";
    return 1;
  }

  g->SetParam("w", Floats{2, 2, 2});
  g->SetParam("b", Floats{1, 1, 1});
  for (const Floats& x : {Floats{1, 2, 3}, Floats{10, 20, 30}}) {
    g->SetParam("x", x);
    std::cout << "run " << g->RunID() + 1 << ": " << vorl::Value(g->Run())
              << "\n";
  }
  // A new weight is seen from the next run on.
  g->SetParam("w", Floats{0.5f, 0.5f, 0.5f});
  std::cout << "run " << g->RunID() + 1 << ": " << vorl::Value(g->Run())
            << "\n";
  std::cout << *g;
  return 0;
}
