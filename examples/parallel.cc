// examples/parallel.cc - independent branches computed at the same time.
//
//   param[a] ──> primes ──┐
//   param[b] ──> primes ──┤
//   param[c] ──> primes ──┼─> add4   (output)
//   param[d] ──> primes ──┘
//
// Each "primes" node counts the primes in a range of 50,000 numbers, which
// takes a few milliseconds. vorl::RunParallel (library vorl::parallel)
// computes the four counts on oneTBB's worker threads, then adds them; Run
// computes the same, one after the other. The functions run concurrently,
// so they must be safe to: these touch nothing shared.

#include "vorl/parallel.h"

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

int main() {
  vorl::Register("primes", CountPrimes);
  vorl::Register("add4", Add4);

  std::shared_ptr<vorl::Vorl> g = vorl::New("primes");
  std::vector<std::shared_ptr<vorl::Operation>> counts;
  for (const char* name : {"a", "b", "c", "d"}) {
    counts.push_back(g->Op("primes", g->Param(name)));
  }
  g->SetOutput(g->Op("add4", counts[0], counts[1], counts[2], counts[3]));
  if (g->Err) {
    std::cerr << g->Err.Message() << "\n";
    return 1;
  }

  // The primes below 200,000, in four ranges.
  g->SetParam("a", std::int64_t{0});
  g->SetParam("b", std::int64_t{50000});
  g->SetParam("c", std::int64_t{100000});
  g->SetParam("d", std::int64_t{150000});
  std::cout << "RunParallel: " << vorl::Value(vorl::RunParallel(*g)) << "\n";
  std::cout << "Run:         " << vorl::Value(g->Run()) << "\n";

  // A list of nodes runs the same way, here on two threads at most.
  const vorl::ParallelOptions two_threads{2};
  std::cout << "counts:      "
            << vorl::Value(vorl::RunParallel(*g, counts, two_threads)) << "\n";

  // A function that throws stops the run; the exception comes out as it was
  // thrown, and the graph works again once the cause is gone.
  g->SetParam("c", std::int64_t{-1});
  try {
    vorl::RunParallel(*g);
  } catch (const std::invalid_argument& e) {
    std::cout << "failed: " << e.what() << "\n";
  }
  g->SetParam("c", std::int64_t{100000});
  std::cout << "again:       " << vorl::Value(vorl::RunParallel(*g)) << "\n";
  return 0;
}
