// examples/guide_first.cc - the README's first graph, a whole program:
//
//   param[x] ──> twice ──> twice
//
// The region between "// [first-graph]" and "// [/first-graph]" is quoted in
// README.md word for word, and its output is the one the README shows;
// guide_test checks both.

// [first-graph]
#include <iostream>
#include <vector>

#include "vorl/vorl.h"

std::vector<float> twice(const std::vector<float>& a) {
  std::vector<float> out;
  for (float x : a) out.push_back(2 * x);
  return out;
}

int main() {
  vorl::Register("twice", twice);  // returns a vorl::Error
  std::shared_ptr<vorl::Vorl> g = vorl::New("g");
  auto n = g->Op("twice", g->Param("x"));  // inputs: constants, nodes,
  g->SetOutput(g->Op("twice", n));         // graphs, parameters
  g->SetParam("x", std::vector<float>{1, 2});
  std::vector<vorl::Value> res = g->Run();
  std::cout << vorl::Value(res) << '\n' << *g;  // [[4 8]], then the tree
  if (g->Err) std::cerr << g->Err.Message() << '\n';
}
// [/first-graph]
