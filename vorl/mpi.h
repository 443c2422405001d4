// vorl/mpi.h - runs one graph across the processes of an MPI job, on one
// host or many (library vorl::mpi, on the MPI C API).
//
// Every rank builds the same graph, as MPI programs do; a placement says
// which rank computes each node, and a value crosses ranks only on an edge
// whose two ends are placed on different ranks, once per consuming rank per
// run:
//
//   int main(int argc, char** argv) {
//     vorl::mpi::Session session(argc, argv);      // MPI_Init_thread
//     std::shared_ptr<vorl::Vorl> g = BuildTheGraph();   // on every rank
//     std::vector<vorl::Value> res = vorl::mpi::Run(*g, session, {});
//     if (session.Rank() == 0) std::cout << vorl::Value(res) << "\n";
//   }
//
//   mpiexec -n 4 ./app
//
// Values that cross ranks are serialised (vorl/serialize.h): the built-in
// types travel as they are, others need RegisterSerializer on every rank.

#ifndef VORL_MPI_H_
#define VORL_MPI_H_

#include <chrono>
#include <concepts>
#include <functional>
#include <memory>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

#include "vorl/export.h"
#include "vorl/parallel.h"
#include "vorl/serialize.h"
#include "vorl/vorl.h"

namespace vorl::mpi {

// Thrown when an MPI call fails (errors are returned, never fatal, on the
// session's communicator): "MPI: CALL failed: MPI's error string".
class VORL_EXPORT MpiError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Thrown by Run when a function threw on another rank: what() is that
// exception's message, rank() that rank. When functions threw on several
// ranks, every rank but the lowest of them throws the lowest one's.
class VORL_EXPORT RankError : public std::runtime_error {
 public:
  RankError(int rank, const std::string& message)
      : std::runtime_error(message), rank_(rank) {}
  // Returns the rank whose function threw.
  int rank() const noexcept { return rank_; }

 private:
  int rank_;
};

// The process's place in an MPI job: initialises MPI, with every MPI call
// made on the thread that made the session (MPI_THREAD_FUNNELED: also when
// a rank's part of a run uses other threads), and works on its own
// duplicate of the world communicator, whose errors come back as MpiError.
// One session may be live in a process at a time, and MPI may be
// initialised once per process: the destructor finalises it (unless MPI
// was initialised before the session, by someone else, who then finalises
// it).
class VORL_EXPORT Session {
 public:
  // Initialises MPI with the program's arguments (MPI may take its own out
  // of them). Throws UsageError("mpi::Session: a session is already live")
  // while another session lives, UsageError("mpi::Session: MPI was
  // finalised, and it starts once per process") after one ended, and
  // MpiError when MPI cannot start.
  Session(int& argc, char**& argv);
  // Frees the communicator and finalises MPI when the session started it.
  ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // Returns this process's rank, 0 to Size() - 1.
  int Rank() const noexcept;
  // Returns the number of ranks.
  int Size() const noexcept;

  // Sends `value`, serialised, to rank `rank`, and returns once it is sent
  // (for point-to-point use outside Run; Run's own messages never mix with
  // these, also when a run starts before they are received). A value sent
  // to this rank itself is kept in the session until Receive takes it.
  // Throws SerializeError when the value has no serializer, UsageError for
  // a rank out of range, MpiError when MPI fails.
  void Send(const Value& value, int rank);
  // Returns the next value rank `rank` sent with Send (to this rank), in the
  // order sent, waiting for it. Throws SerializeError when the bytes cannot
  // be read here (a type with no serializer in this process), UsageError
  // ("mpi::Session::Receive: rank R has sent itself nothing to receive")
  // when `rank` is this rank and nothing it sent itself is left, which no
  // wait could change, as Send does otherwise.
  Value Receive(int rank);

 private:
  struct Impl;
  friend struct SessionAccess;
  std::unique_ptr<Impl> impl_;
};

// Says which rank computes a node (a function or parameter node of the
// graph or of a graph it uses); called with every node a run plans, on
// every rank, and must give the same answers on all of them. A node whose
// value is current on some rank (a node of a graph used as an input keeps
// its value until that graph runs) is not computed again where it is
// placed now: the rank that holds it sends it.
using Placement = std::function<int(const Operation& node)>;

// Runs `graph` across the session's ranks: like graph.Run() on one
// process, each node computed once per run, on the rank `place` gives it,
// with the values of its inputs placed elsewhere received from their ranks.
// Collective: every rank calls it with the same graph (every rank builds
// it the same way). Rank 0 returns the one-element list Run() would return;
// the other ranks return an empty list. With `place` empty, the nodes are
// placed by the default placement: the target on rank 0, and where a node
// has several node inputs, its inputs (and what only they read) round-robin
// over the ranks from the node's own, so that independent branches run on
// different ranks; a chain stays on one.
//
// A rank computes its part in plan order on the calling thread, which
// makes every MPI call; with `local.max_threads` other than 1 (and more
// than one core for the process) the nodes of its part run on up to that
// many of oneTBB's workers as soon as their inputs are there, first in
// plan order first (then their functions must be safe to call
// concurrently, as with RunParallel), while the calling thread sends,
// receives and hands them out. `local.stop` is honoured on every rank: once
// a stop is requested on any rank, before or during the run, no further
// node starts anywhere once its word arrived and every rank throws
// Cancelled for the graph; the session and the graph stay usable.
//
// The ranks agree on the graph and its placement at a run and keep that
// agreement while neither changes: a later run of the same plan with the
// same placement (on the graph's own clock, not incremental, where nothing
// can be current) does not wait for the other ranks before it starts, and
// sends no message beyond its values and one end message to every rank. A
// rank whose graph, placement or view of what is current may have changed
// (and every rank for other graphs) waits for every rank's word first.
//
// Faults, each reported on every rank, never a hang:
// - found before anything is called: a placement out of range (UsageError
//   naming the node and the rank), ranks whose graphs or placements differ
//   (UsageError), a value whose declared type has no serializer on an edge
//   between ranks (SerializeError naming the node and the type), a graph
//   that reaches an operation evaluating itself (a caller's own operation,
//   a graph without a target) or a cycle (UsageError); every rank throws
//   the error of the lowest rank that found one. No function runs for them
//   on a rank that waited for the others; on a rank that started at once
//   (its graph and placement unchanged since the ranks agreed) functions
//   may have run before the fault's word arrived, and no further node
//   starts from then on;
// - a function that throws: no further node starts on any rank (nodes
//   already running finish), the rank where it threw rethrows it unchanged,
//   the others throw RankError with its message; when functions threw on
//   several ranks, that is the lowest of them; the session and the graph
//   stay usable for the next run;
// - a value that turns out not to be serialisable when sent (a declared
//   type such as vorl::Value) is a SerializeError thrown like a function's;
// - a failing MPI call throws MpiError.
//
// With a `deadline` (zero: none), every wait of the run gives up once that
// long has passed since the call (what a partitioned network would make
// wait for many minutes): every rank that can throws MpiError("mpi::Run:
// graph NAME did not end within its deadline of N ms"), one running a
// function first lets it return. MPI cannot take back what such a run
// left under way, so the session is unusable after it (every use throws
// MpiError) and its destructor ends the whole job (MPI_Abort).
VORL_EXPORT std::vector<Value> Run(
    Vorl& graph, Session& session, const Placement& place,
    const ParallelOptions& local = {},
    std::chrono::milliseconds deadline = std::chrono::milliseconds::zero());

namespace detail {
// Run of a list of operations (the template below).
VORL_EXPORT std::vector<Value> RunOperations(
    Vorl& graph, Session& session,
    std::span<const std::shared_ptr<Operation>> ops, const Placement& place,
    const ParallelOptions& local, std::chrono::milliseconds deadline);
}  // namespace detail

// Runs the operations `ops` (nodes or graphs, of `graph` or of graphs it
// uses) across the session's ranks as graph.Run(ops) runs them on one
// process: the run number advances once and every node is computed once,
// a node shared by several operations too, on the rank `place` gives it.
// Rank 0 returns one value per operation, element i that of ops[i] (an
// empty Value for nullptr); the other ranks return an empty list. So a
// graph with many sinks needs no node to join them. An empty list is no
// operations given: Run(graph, session, place, local). The default
// placement places the operations as the inputs of one node on rank 0:
// round-robin over the ranks from rank 0, and what only each reads with
// it. Collective, with the faults of Run above; a caller's own operation
// in the list is refused as one reached by the graph is. (A template only
// so that Run(graph, session, {}, {}) still means the target with the
// default placement.)
//
//   std::vector<vorl::Value> sinks =
//       vorl::mpi::Run(*g, session, std::vector{a, b, c}, {});
template <class Ops>
requires std::convertible_to<const Ops&,
                             std::span<const std::shared_ptr<Operation>>>
    std::vector<Value> Run(Vorl& graph, Session& session, const Ops& ops,
                           const Placement& place,
                           const ParallelOptions& local = {},
                           std::chrono::milliseconds deadline =
                               std::chrono::milliseconds::zero()) {
  return detail::RunOperations(graph, session,
                               std::span<const std::shared_ptr<Operation>>(ops),
                               place, local, deadline);
}

}  // namespace vorl::mpi

#endif  // VORL_MPI_H_
