// A run of vorl::mpi that misses its deadline, run by ctest under mpiexec
// at 2 ranks (mpi_deadline_2): the last rank's node naps far past the
// deadline while rank 0 waits for its value. Rank 0 prints what it threw
// and what a further use of the session throws; then the session ends the
// job. The test passes on what rank 0 printed (the job's exit status is
// MPI_Abort's), and fails when the run waits for the nap instead, or the
// job goes on after the throw (ctest's time limit ends it first).

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <thread>

#include "vorl/mpi.h"
#include "vorl/vorl.h"

int main(int argc, char** argv) {
  vorl::mpi::Session session(argc, argv);
  vorl::Registry registry;
  registry.Register("nap", [](std::int64_t x) {
    // Far past the deadline and past ctest's limit for the test: only a
    // job that ends at the deadline ends in time.
    std::this_thread::sleep_for(std::chrono::seconds(1000));
    return x;
  });
  registry.Register("inc", [](std::int64_t x) { return x + 1; });
  std::shared_ptr<vorl::Vorl> g = vorl::New("late");
  g->SetRegistry(&registry);
  auto slow = g->Op("nap", std::int64_t{1});
  g->SetOutput(g->Op("inc", slow));
  const int last = session.Size() - 1;
  auto place = [&](const vorl::Operation& node) {
    return &node == slow.get() ? last : 0;
  };
  const auto start = std::chrono::steady_clock::now();
  try {
    vorl::mpi::Run(*g, session, place, {1}, std::chrono::milliseconds(200));
    std::printf("rank %d: the run ended in time\n", session.Rank());
  } catch (const vorl::mpi::MpiError& e) {
    const auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::steady_clock::now() - start);
    std::printf("rank %d: MpiError after %lld ms: %s\n", session.Rank(),
                static_cast<long long>(waited.count()), e.what());
    try {
      session.Send(vorl::Value(1), 0);
      std::printf("rank %d: the session went on\n", session.Rank());
    } catch (const vorl::mpi::MpiError& then) {
      std::printf("rank %d: then: %s\n", session.Rank(), then.what());
    }
  }
  std::fflush(stdout);
}  // ~Session: MPI_Abort, after a missed deadline
