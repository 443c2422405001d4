// examples/mpi.cc - one graph across the ranks of an MPI job.
//
//   param[a] ──> primes ──┐   (the default placement puts each branch on
//   param[b] ──> primes ──┤    a rank of its own, round-robin; the sum
//   param[c] ──> primes ──┼─> add4 on rank 0)
//   param[d] ──> primes ──┘
//
// Run it with `mpiexec -n 2 ./example_mpi` (any number of ranks works).
// Every rank builds the same graph and calls vorl::mpi::Run; each computes
// the branches placed on it and sends their counts to rank 0, which adds
// them and prints the result. A function that throws on any rank makes Run
// throw on every rank, and the next run goes on as usual.

#include "vorl/mpi.h"

#include <cstdint>
#include <iostream>
#include <stdexcept>
#include <vector>

#include "vorl/vorl.h"

namespace {

// Counts the primes in [from, from + 50000), by trial division.
std::int64_t CountPrimes(std::int64_t from) {
  if (from < 0) throw std::invalid_argument("a range starts below zero");
  std::int64_t count = 0;
  for (std::int64_t n = from; n < from + 50000; ++n) {
    bool prime = n >= 2;
    for (std::int64_t d = 2; prime && d * d <= n; ++d) prime = n % d != 0;
    count += prime;
  }
  return count;
}

std::int64_t Add4(std::int64_t a, std::int64_t b, std::int64_t c,
                  std::int64_t d) {
  return a + b + c + d;
}

}  // namespace

int main(int argc, char** argv) {
  vorl::mpi::Session session(argc, argv);
  vorl::Register("primes", CountPrimes);
  vorl::Register("add4", Add4);

  std::shared_ptr<vorl::Vorl> g = vorl::New("primes");
  std::vector<std::shared_ptr<vorl::Operation>> counts;
  for (const char* name : {"a", "b", "c", "d"}) {
    counts.push_back(g->Op("primes", g->Param(name)));
  }
  g->SetOutput(g->Op("add4", counts[0], counts[1], counts[2], counts[3]));
  g->SetParam("a", std::int64_t{0});
  g->SetParam("b", std::int64_t{50000});
  g->SetParam("c", std::int64_t{100000});
  g->SetParam("d", std::int64_t{150000});

  // Collective: every rank runs it, rank 0 gets the value.
  std::vector<vorl::Value> res = vorl::mpi::Run(*g, session, {});
  if (session.Rank() == 0) std::cout << "primes: " << vorl::Value(res) << "\n";

  // A branch that throws, wherever it is placed: every rank throws.
  g->SetParam("c", std::int64_t{-1});
  try {
    vorl::mpi::Run(*g, session, {});
  } catch (const std::exception& e) {
    if (session.Rank() == 0) std::cout << "failed: " << e.what() << "\n";
  }

  // Placed by hand: everything on the last rank, the sum included.
  g->SetParam("c", std::int64_t{100000});
  const int last = session.Size() - 1;
  res = vorl::mpi::Run(*g, session,
                       [last](const vorl::Operation&) { return last; });
  if (session.Rank() == 0) std::cout << "again:  " << vorl::Value(res) << "\n";
}
