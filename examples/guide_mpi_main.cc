// examples/guide_mpi_main.cc - the usage guide's whole MPI program: every
// rank builds the same graph, runs it collectively, and rank 0 prints it.
//
//   [1 2] ──> twice ──> twice
//
// Run it with `mpiexec -n 2 ./example_guide_mpi_main`. The region between
// "// [main]" and "// [/main]" is quoted in docs/USAGE.md word for word;
// guide_test checks that it still is. BuildTheGraph stands for the
// program's own graph.

#include <iostream>
#include <memory>
#include <vector>

#include "vorl/vorl.h"

namespace {

std::vector<float> Twice(const std::vector<float>& a) {
  std::vector<float> out;
  for (float x : a) out.push_back(2 * x);
  return out;
}

// Builds the same graph on every rank.
std::shared_ptr<vorl::Vorl> BuildTheGraph() {
  vorl::Register("twice", Twice);
  std::shared_ptr<vorl::Vorl> g = vorl::New("g");
  g->SetOutput(g->Op("twice", g->Op("twice", std::vector<float>{1, 2})));
  return g;
}

}  // namespace

// [main]
#include "vorl/mpi.h"

int main(int argc, char** argv) {
  vorl::mpi::Session session(argc, argv);           // MPI_Init_thread, funneled
  std::shared_ptr<vorl::Vorl> g = BuildTheGraph();  // the same on every rank
  std::vector<vorl::Value> res = vorl::mpi::Run(*g, session, {});
  if (session.Rank() == 0) std::cout << vorl::Value(res) << "\n";
}
// [/main]
