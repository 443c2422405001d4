// examples/guide_mpi.cc - the usage guide's fragments about MPI runs, each
// inside the declarations it leaves out: a list of sinks run in one run, a
// placement by hand, and a run with a deadline.
//
//   [1 2] ──> tile ──> tile0       param[input] ──> simulate
//   [3 4] ──> tile ──> tile1
//   [5 6] ──> tile ──> tile2
//
// Run it with `mpiexec -n 2 ./example_guide_mpi`; rank 0 prints what each
// run returned. The regions between "// [NAME]" and "// [/NAME]" are quoted
// in docs/USAGE.md word for word; guide_test checks that they still are.

#include <chrono>
#include <cstdint>
#include <iostream>
#include <memory>
#include <vector>

#include "vorl/mpi.h"
#include "vorl/vorl.h"

namespace {

using Floats = std::vector<float>;

Floats Tile(const Floats& a) {
  Floats out;
  for (float x : a) out.push_back(x + 1);
  return out;
}

// The rank a node was computed on, for every rank to see.
std::int64_t Simulate(std::int64_t input, vorl::mpi::Session* session) {
  return input * 100 + session->Rank();
}

void Sinks(vorl::mpi::Session& session) {
  std::shared_ptr<vorl::Vorl> g = vorl::New("tiles");
  auto tile0 = g->Op("tile", Floats{1, 2});
  auto tile1 = g->Op("tile", Floats{3, 4});
  auto tile2 = g->Op("tile", Floats{5, 6});
  // [sinks]
  std::vector<std::shared_ptr<vorl::Operation>> sinks = {tile0, tile1, tile2};
  std::vector<vorl::Value> tiles = vorl::mpi::Run(*g, session, sinks, {});
  // [/sinks]
  if (session.Rank() == 0) std::cout << "tiles: " << vorl::Value(tiles) << "\n";
}

void Placed(vorl::mpi::Session& session) {
  std::shared_ptr<vorl::Vorl> g = vorl::New("placed");
  g->SetParam("input", std::int64_t{7});
  g->SetIncremental(true);  // keeps the value for the second run below
  // [placement]
  auto heavy = g->Op("simulate", g->Param("input"));
  vorl::mpi::Run(*g, session, [&](const vorl::Operation& node) {
    return &node == heavy.get() ? 1 : 0;  // simulate on rank 1, rest on 0
  });
  // [/placement]
  // Nothing changed: the value comes from the rank that computed it, which
  // is its last digit.
  std::vector<vorl::Value> res = vorl::mpi::Run(*g, session, {});
  if (session.Rank() == 0)
    std::cout << "simulate: " << vorl::Value(res) << "\n";
}

void Deadline(vorl::mpi::Session& session) {
  std::shared_ptr<vorl::Vorl> g = vorl::New("timed");
  g->Op("tile", Floats{8, 9});
  std::vector<vorl::Value> res;
  // [deadline]
  try {
    res = vorl::mpi::Run(*g, session, {}, {}, std::chrono::seconds(30));
  } catch (const vorl::mpi::MpiError& e) {
    std::cerr << e.what() << "\n";  // then let the session end the job
  }
  // [/deadline]
  if (session.Rank() == 0) std::cout << "timed: " << vorl::Value(res) << "\n";
}

}  // namespace

int main(int argc, char** argv) {
  vorl::mpi::Session session(argc, argv);
  vorl::Register("tile", Tile);
  vorl::Register("simulate", [&session](std::int64_t input) {
    return Simulate(input, &session);
  });
  Sinks(session);
  Placed(session);
  Deadline(session);
}
