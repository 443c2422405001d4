// examples/guide_threads.cc - the usage guide's snippet about threads:
// separate graphs on separate threads, sharing only what nobody changes.
//
//   worker N:  [1 2 3] ──┐
//                        ├─> scale   (output)
//          param[k] = N ─┘
//
// The regions between "// [NAME]" and "// [/NAME]" are quoted in
// docs/USAGE.md word for word; guide_test checks that they still are.

#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include "vorl/vorl.h"

using Floats = std::vector<float>;

int main() {
  // [threads]
  // Shared by every thread, and changed by none while they run: the
  // registry, filled before they start, and a constant value.
  vorl::Registry reg;
  reg.Register("scale", [](const Floats& v, float k) {
    Floats out = v;
    for (float& x : out) x *= k;
    return out;
  });
  const vorl::Value weights = Floats{1, 2, 3};

  std::vector<std::string> results(3);
  std::vector<std::thread> threads;
  for (int t = 0; t < 3; ++t) {
    threads.emplace_back([&reg, &weights, &results, t] {
      // Each thread builds, runs and destroys graphs of its own.
      std::shared_ptr<vorl::Vorl> g = vorl::New("worker");
      g->SetRegistry(&reg);
      g->SetOutput(g->Op("scale", weights, g->Param("k")));
      g->SetParam("k", static_cast<float>(t));
      results[t] = vorl::Value(g->Run()).String();
    });
  }
  for (std::thread& thread : threads) thread.join();
  for (const std::string& r : results) std::cout << r << "\n";
  // [[0 0 0]], then [[1 2 3]], then [[2 4 6]]
  // [/threads]
  return 0;
}
