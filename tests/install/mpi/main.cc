// A consumer of the installed vorl::mpi: one run on however many ranks it
// is started with (one, started as a plain program).
#include <iostream>
#include <vector>

#include "vorl/mpi.h"
#include "vorl/vorl.h"

int main(int argc, char** argv) {
  vorl::mpi::Session session(argc, argv);
  vorl::Register("twice", [](int x) { return 2 * x; });
  std::shared_ptr<vorl::Vorl> g = vorl::New("g");
  g->SetOutput(g->Op("twice", g->Op("twice", 51)));
  std::vector<vorl::Value> res = vorl::mpi::Run(*g, session, {});
  if (session.Rank() == 0) {
    std::cout << "mpi consumer ok: " << vorl::Value(res) << "\n";
  }
}
