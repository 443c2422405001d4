// vorl/mpi.cc - Run across the ranks of an MPI job (see vorl/mpi.h).
//
// mpi::Run is a scheduler of the run shell (vorl/eval/run.h), as the
// parallel runner is: every rank's shell advances the run number, picks the
// target and the plan, and hands the plan here. Every rank then holds the
// same plan, step for step, so a step's index names the same node on every
// rank. A run goes in four phases:
//  1. Agreement: each rank places every step, hashes the plan's shape with
//     the placement, and checks what it can before anything is called (a
//     rank out of range, types without a serializer on edges between ranks,
//     operations that cannot be placed). One allreduce tells every rank
//     whether all agree; when not, every rank throws the same error.
//  2. The needed steps: what a checked walk would compute, found by every
//     rank alike from which steps are current, as their owners see it (an
//     allreduce of those bits, only for plans through other graphs' nodes:
//     on the graph's own clock nothing is current after the run number
//     moved on).
//  3. Execution: a rank computes its needed steps as their inputs arrive,
//     and sends each value to every other rank that reads it, once per
//     rank (non-blocking sends, so that no two ranks wait for each other).
//     Every MPI call is made on the calling thread; with local threads, the
//     steps run on oneTBB's workers meanwhile. A rank whose function throws
//     tells every other rank, and no further step starts anywhere.
//  4. Closing: one reduce-scatter tells each rank how many messages were
//     sent to it and whether any rank failed; it receives what it has not
//     read yet, waits for its own sends, and returns or throws, so that the
//     next run starts on an empty line.
//
// A message of a run is the run's number (8 bytes), the step (4 bytes) and
// the serialised value (vorl/serialize.h); a failure, the run's number and
// the message.

#include "vorl/mpi.h"

#include <mpi.h>
#include <oneapi/tbb/task_arena.h>
#include <oneapi/tbb/task_group.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <deque>
#include <exception>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "vorl/eval/calls.h"
#include "vorl/eval/clock_state.h"
#include "vorl/eval/compute.h"
#include "vorl/eval/errors.h"
#include "vorl/eval/eval_access.h"
#include "vorl/eval/graph_state.h"
#include "vorl/eval/plan.h"
#include "vorl/eval/plan_cache.h"
#include "vorl/eval/plan_hold.h"
#include "vorl/eval/run.h"
#include "vorl/eval/sanitizer_order.h"
#include "vorl/eval/walk.h"
#include "vorl/internal/operation_access.h"
#include "vorl/internal/serialize_head.h"
#include "vorl/run_control.h"

namespace vorl::mpi {

struct Session::Impl {
  // Send and Receive's; Run's messages and collectives go on a communicator
  // of their own, so that the two never meet.
  MPI_Comm comm = MPI_COMM_NULL;
  MPI_Comm run_comm = MPI_COMM_NULL;
  int rank = 0;
  int size = 1;
  bool owns_mpi = false;    // MPI was initialised by this session
  std::uint64_t runs = 0;   // Run calls so far: the number in messages
  std::string receive_buf;  // kept from message to message
  std::string send_buf;     // Session::Send's, likewise
  // What this rank sent itself and has not received, in order: a blocking
  // send to oneself waits for ever once MPI stops buffering it.
  std::deque<std::string> to_self;
  // Set once a run missed its deadline: MPI may still use what that run
  // handed it (buffers of sends and collectives under way), which is kept
  // here; the session refuses any further use, and its destructor ends the
  // job.
  bool broken = false;
  std::vector<std::shared_ptr<const void>> abandoned;
};

struct SessionAccess {
  static Session::Impl& Of(Session& session) noexcept { return *session.impl_; }
};

namespace {

using internal::EvalAccess;
using internal::OperationAccess;
using internal::Plan;
using internal::PlanIndex;
using internal::PlanSource;
using internal::SourceKind;
using internal::StepState;

constexpr int kValueTag = 11;  // a step's value, in a run
constexpr int kFailTag = 12;   // a rank's failure, in a run
constexpr int kUserTag = 13;   // Session::Send

// The one live session.
std::atomic<bool> session_live{false};

[[noreturn]] void ThrowMpi(int code, const char* call) {
  char text[MPI_MAX_ERROR_STRING];
  int length = 0;
  if (MPI_Error_string(code, text, &length) != MPI_SUCCESS) length = 0;
  throw MpiError(std::string("MPI: ") + call + " failed: " +
                 std::string(text, static_cast<std::size_t>(length)));
}
void Check(int code, const char* call) {
  if (code != MPI_SUCCESS) ThrowMpi(code, call);
}

// Thrown by every use of a session after a run missed its deadline.
[[noreturn]] void ThrowBroken() {
  throw MpiError(
      "mpi::Session: a run missed its deadline, and the session cannot go "
      "on; end the job");
}

// The deadline of one run, if it has one: then every wait of the run polls
// and gives up once it has passed, with MpiError naming it.
class Deadline {
 public:
  Deadline(Session::Impl& s, std::chrono::milliseconds limit,
           const std::string& graph)
      : s_(s), limit_(limit), at_(Until(limit)), graph_(graph) {}

  // Returns when `limit` from now is: the clock's last time point for a
  // limit beyond it, which is never reached (now + limit would overflow).
  static std::chrono::steady_clock::time_point Until(
      std::chrono::milliseconds limit) {
    const auto now = std::chrono::steady_clock::now();
    if (limit.count() <= 0) return now;
    const auto room = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::steady_clock::time_point::max() - now);
    return limit >= room ? std::chrono::steady_clock::time_point::max()
                         : now + limit;
  }

  // Returns whether the run has a deadline.
  bool Set() const noexcept { return limit_.count() > 0; }

  // Throws once the deadline has passed.
  void Check() const {
    if (Set() && std::chrono::steady_clock::now() >= at_) Miss();
  }

  // Marks the session unusable and throws MpiError naming the deadline.
  [[noreturn]] void Miss() const {
    s_.broken = true;
    throw MpiError("mpi::Run: graph " + graph_ +
                   " did not end within its deadline of " +
                   std::to_string(limit_.count()) + " ms");
  }

  // Waits for `request`; past the deadline, keeps `keep` (what MPI reads or
  // writes for it) with the session and throws.
  void Wait(MPI_Request& request, std::shared_ptr<const void> keep) const {
    if (!Set()) {
      ::vorl::mpi::Check(MPI_Wait(&request, MPI_STATUS_IGNORE), "MPI_Wait");
      return;
    }
    Poll(
        [&] {
          int done = 0;
          ::vorl::mpi::Check(MPI_Test(&request, &done, MPI_STATUS_IGNORE),
                             "MPI_Test");
          return done != 0;
        },
        std::move(keep));
  }

  // Calls `done` until it returns true, pausing between calls; past the
  // deadline (if set), keeps `keep` with the session and throws.
  template <class Done>
  void Poll(Done&& done, std::shared_ptr<const void> keep = nullptr) const {
    auto pause = std::chrono::microseconds(1);
    while (!done()) {
      if (Set() && std::chrono::steady_clock::now() >= at_) {
        if (keep) s_.abandoned.push_back(std::move(keep));
        Miss();
      }
      std::this_thread::sleep_for(pause);
      pause = std::min(2 * pause, std::chrono::microseconds(1000));
    }
  }

 private:
  Session::Impl& s_;
  std::chrono::milliseconds limit_;
  std::chrono::steady_clock::time_point at_;
  const std::string& graph_;
};

// Runs one collective call: `blocking` without a deadline; else `start`,
// its non-blocking form, and a wait for it that gives up at the deadline,
// keeping `keep` (its buffers) alive for MPI then.
template <class Blocking, class Start>
void Collective(const Deadline& deadline, const char* call,
                const std::shared_ptr<const void>& keep, Blocking&& blocking,
                Start&& start) {
  if (!deadline.Set()) {
    Check(blocking(), call);
    return;
  }
  MPI_Request request;
  Check(start(&request), call);
  deadline.Wait(request, keep);
}

// FNV-1a, over the words and texts that make a plan's shape.
class Hash {
 public:
  void Add(const void* data, std::size_t n) noexcept {
    const auto* p = static_cast<const unsigned char*>(data);
    for (std::size_t i = 0; i < n; ++i) {
      h_ = (h_ ^ p[i]) * 0x100000001b3ull;
    }
  }
  void Add(std::uint64_t word) noexcept { Add(&word, sizeof word); }
  void Add(const std::string& text) noexcept {
    Add(text.size());
    Add(text.data(), text.size());
  }
  std::uint64_t Get() const noexcept { return h_; }

 private:
  std::uint64_t h_ = 0xcbf29ce484222325ull;
};

// Returns "operation "NAME" of graph GRAPH" for a step's node.
std::string NodeName(opHandler& node) {
  return "operation \"" + internal::SpecName(node) + "\" of graph " +
         EvalAccess::ClockOf(node)->GraphName();
}

// Returns what() of the exception being handled.
std::string CurrentMessage() {
  try {
    throw;
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown exception";
  }
}

// The kinds of error the agreement carries, to be thrown alike everywhere.
// kCancelled carries the name of the graph.
enum class Fault : std::uint64_t {
  kNone = 0,
  kUsage = 1,
  kSerialize = 2,
  kCancelled = 3,
};

[[noreturn]] void ThrowFault(Fault fault, const std::string& message) {
  if (fault == Fault::kSerialize) throw SerializeError(message);
  if (fault == Fault::kCancelled) throw Cancelled(message);
  throw UsageError(message);
}

// Phase 1: every rank says whether it found a fault and what the plan's
// hash is; returns when all found none and agree, else throws on every
// rank the fault of the lowest rank that found one, or that the graphs
// differ.
void Agree(Session::Impl& s, const Deadline& deadline, Fault fault,
           const std::string& message, std::uint64_t hash,
           const std::string& graph_name) {
  // On the heap: a collective given up at the deadline still writes them.
  struct Buffers {
    std::uint64_t words[3];
    long long mine[2];
    std::vector<long long> all;
    std::vector<int> counts;
    std::vector<int> displs;
    std::string message;
    std::string texts;
  };
  const auto b = std::make_shared<Buffers>();
  std::uint64_t* words = b->words;
  words[0] = fault != Fault::kNone ? 1u : 0u;
  words[1] = hash;
  words[2] = ~hash;
  Collective(
      deadline, "MPI_Allreduce", b,
      [&] {
        return MPI_Allreduce(MPI_IN_PLACE, words, 3, MPI_UINT64_T, MPI_BOR,
                             s.run_comm);
      },
      [&](MPI_Request* r) {
        return MPI_Iallreduce(MPI_IN_PLACE, words, 3, MPI_UINT64_T, MPI_BOR,
                              s.run_comm, r);
      });
  if (words[0] != 0) {
    // Each rank's fault and message, then the lowest rank's, everywhere.
    b->mine[0] = static_cast<long long>(fault);
    b->mine[1] = static_cast<long long>(message.size());
    b->message = message;
    std::vector<long long>& all = b->all;
    all.resize(2 * static_cast<std::size_t>(s.size));
    Collective(
        deadline, "MPI_Allgather", b,
        [&] {
          return MPI_Allgather(b->mine, 2, MPI_LONG_LONG, all.data(), 2,
                               MPI_LONG_LONG, s.run_comm);
        },
        [&](MPI_Request* r) {
          return MPI_Iallgather(b->mine, 2, MPI_LONG_LONG, all.data(), 2,
                                MPI_LONG_LONG, s.run_comm, r);
        });
    std::vector<int>& counts = b->counts;
    std::vector<int>& displs = b->displs;
    counts.resize(s.size);
    displs.resize(s.size);
    int total = 0;
    for (int r = 0; r < s.size; ++r) {
      counts[r] = static_cast<int>(all[2 * r + 1]);
      displs[r] = total;
      total += counts[r];
    }
    std::string& texts = b->texts;
    texts.assign(static_cast<std::size_t>(total), '\0');
    const int length = static_cast<int>(b->message.size());
    Collective(
        deadline, "MPI_Allgatherv", b,
        [&] {
          return MPI_Allgatherv(b->message.data(), length, MPI_CHAR,
                                texts.data(), counts.data(), displs.data(),
                                MPI_CHAR, s.run_comm);
        },
        [&](MPI_Request* r) {
          return MPI_Iallgatherv(b->message.data(), length, MPI_CHAR,
                                 texts.data(), counts.data(), displs.data(),
                                 MPI_CHAR, s.run_comm, r);
        });
    for (int r = 0; r < s.size; ++r) {
      if (all[2 * r] != 0) {
        ThrowFault(static_cast<Fault>(all[2 * r]),
                   texts.substr(displs[r], counts[r]));
      }
    }
  }
  if ((words[1] & words[2]) != 0) {
    throw UsageError(
        "mpi::Run: the ranks run different graphs (node count, operation "
        "names or placement differ) for graph " +
        graph_name);
  }
}

// What mpi::Run keeps beside one plan (vorl/eval/plan_cache.h): the plan's
// shape, what can never be placed, and the arrays of a run.
class Layout final : public internal::PlanExtension {
 public:
  explicit Layout(const Plan& plan) {
    plan.LinkReaders();
    const std::size_t n = plan.steps.size();
    Hash h;
    h.Add(n);
    h.Add(plan.clocks.size());
    h.Add(plan.graphs.size());
    for (PlanIndex s = 0; s < n; ++s) {
      opHandler& node = *plan.steps[s].node;
      h.Add(internal::SpecName(node));
      h.Add(static_cast<std::uint64_t>(OperationAccess::Kind(node)));
      for (const PlanSource& src : plan.SourcesOf(s)) {
        h.Add((static_cast<std::uint64_t>(src.kind()) << 32) | src.index());
      }
    }
    for (const PlanSource& src : plan.root_sources) {
      h.Add((static_cast<std::uint64_t>(src.kind()) << 32) | src.index());
    }
    shape_hash = h.Get();
    for (const internal::PlanInput& in : plan.inputs) {
      if (in.step != internal::kNoIndex || in.op == nullptr) continue;
      structure_error = LeafError(*in.op, in.on_path);
      break;
    }
    owner.resize(n);
    state.resize(n);
    pending.resize(n);
    available.resize(n);
    expected.resize(n);
    remote.resize(n);
  }

  // Returns the ranks of the default placement over `size` ranks.
  const std::vector<int>& DefaultPlacement(const Plan& plan, int size) {
    if (default_size_ == size) return default_;
    const std::size_t n = plan.steps.size();
    default_.assign(n, -1);
    // The roots as the inputs of one node on rank 0: a target on 0, a list
    // round-robin from 0.
    int root = 0;
    for (const PlanSource& src : plan.root_sources) {
      if (!src.IsStep()) continue;
      int& r = default_[src.index()];
      if (r < 0) r = root % size;
      ++root;
    }
    // From the roots down: a step's node inputs take its rank when it has
    // one, and the ranks after its own in turn when it has several.
    for (PlanIndex s = static_cast<PlanIndex>(n); s-- > 0;) {
      if (default_[s] < 0) default_[s] = 0;
      int k = 0;
      std::size_t steps = 0;
      for (const PlanSource& src : plan.SourcesOf(s)) steps += src.IsStep();
      for (const PlanSource& src : plan.SourcesOf(s)) {
        if (!src.IsStep()) continue;
        int& r = default_[src.index()];
        if (r < 0) r = steps == 1 ? default_[s] : (default_[s] + k) % size;
        ++k;
      }
    }
    default_size_ = size;
    return default_;
  }

  std::uint64_t shape_hash = 0;
  // Why no run of the plan can be placed (an operation evaluating itself,
  // a cycle); empty when it can.
  std::string structure_error;

  // Per run, indexed like the steps.
  std::vector<int> owner;
  std::vector<StepState> state;
  std::vector<std::uint32_t> pending;  // inputs not here yet (own steps)
  std::vector<char> available;         // the value is here
  std::vector<char> expected;          // a value this rank receives
  std::vector<Value> remote;           // values received
  std::vector<char> send_to;           // [step * size + rank]
  std::vector<PlanIndex> needed;
  std::unique_ptr<tbb::task_arena> arena;
  int arena_threads = -1;

 private:
  static std::string LeafError(Operation& op, bool on_path) {
    const bool graph = OperationAccess::Kind(op) == OpKind::kGraph;
    if (on_path) {
      return internal::CycleMessage(
          graph ? internal::StateOf(op).clock.GraphName()
                : internal::SpecName(op));
    }
    const std::string name =
        graph ? "graph " + internal::StateOf(op).clock.GraphName()
              : "operation " + internal::SpecName(op);
    return "mpi::Run: " + name +
           " evaluates itself (a caller's own operation, or a graph without "
           "a target) and cannot be placed; run the graph with Run";
  }

  std::vector<int> default_;
  int default_size_ = 0;
};

// A failure met during a run: the rank's own, or one a rank told of.
struct Failure {
  int rank;
  bool cancelled;       // a stop: `message` is the name of the graph
  std::string message;  // else what() of what the function threw
};

// The kinds of failure message, in the byte after the run's number.
constexpr char kThrew = 'T';
constexpr char kStopped = 'C';

// oneTBB (not built for ThreadSanitizer) hands an enqueued task to a worker
// out of the sanitizer's sight: what the enqueuing thread did before
// HandOver() happens before what a worker does after TakeOver(). Nothing
// without ThreadSanitizer. The address is the tag's, never its contents.
constexpr char kHandOverTag = 0;
void HandOver() noexcept { internal::Released(&kHandOverTag); }
void TakeOver() noexcept { internal::Acquired(&kHandOverTag); }

// The steps of a rank's part that oneTBB's workers compute, for the thread
// that makes the MPI calls: it hands each over once its inputs are there
// and takes back what finished. Its destructor waits until the last task
// has let go of it.
class Crew {
 public:
  struct Done {
    PlanIndex step;
    bool ran;                  // false: not started, the run had halted
    std::exception_ptr error;  // what its function threw
  };

  Crew(std::function<void(PlanIndex)> compute, internal::CallContext calls)
      : compute_(std::move(compute)), calls_(calls) {}
  ~Crew() {
    // A task's last act, after handing its step back.
    while (tasks_.load(std::memory_order_acquire) != 0) {
      std::this_thread::yield();
    }
  }
  Crew(const Crew&) = delete;
  Crew& operator=(const Crew&) = delete;

  // Once set, no further step starts; set by a step that throws, at once,
  // and by the thread that hands out the steps.
  std::atomic<bool> halt{false};

  // Queues `step` behind those queued before, for a worker of `arena`.
  void Start(tbb::task_arena& arena, PlanIndex step) {
    {
      const std::lock_guard<std::mutex> lock(mutex_);
      queue_.push_back(step);
    }
    ++outstanding_;
    tasks_.fetch_add(1, std::memory_order_relaxed);
    HandOver();
    arena.enqueue([this] {
      TakeOver();
      RunOne();
      tasks_.fetch_sub(1, std::memory_order_release);
    });
  }

  // Moves what finished since the last call to `out`, first waiting up to
  // `wait` while nothing has.
  void Take(std::vector<Done>& out, std::chrono::microseconds wait) {
    out.clear();
    std::unique_lock<std::mutex> lock(mutex_);
    if (done_.empty() && wait.count() > 0) {
      cv_.wait_for(lock, wait, [&] { return !done_.empty(); });
    }
    out.swap(done_);
    outstanding_ -= out.size();
  }

  // Returns the steps handed over and not taken back.
  std::size_t Outstanding() const noexcept { return outstanding_; }

 private:
  void RunOne() {
    Done done{0, false, nullptr};
    {
      const std::lock_guard<std::mutex> lock(mutex_);
      done.step = queue_.front();
      queue_.pop_front();
    }
    if (!halt.load(std::memory_order_acquire)) {
      // The workers compute for the thread of the run, with its calls.
      const internal::CallsOnBehalf on_behalf(calls_);
      done.ran = true;
      try {
        compute_(done.step);
      } catch (...) {
        done.error = std::current_exception();
        halt.store(true, std::memory_order_release);
      }
    }
    const std::lock_guard<std::mutex> lock(mutex_);
    done_.push_back(std::move(done));
    cv_.notify_one();
  }

  std::atomic<std::size_t> tasks_{0};  // enqueued and not yet ended
  const std::function<void(PlanIndex)> compute_;
  const internal::CallContext calls_;
  std::mutex mutex_;
  std::condition_variable cv_;
  std::deque<PlanIndex> queue_;
  std::vector<Done> done_;
  std::size_t outstanding_ = 0;  // the handing thread's own
};

// One run of a plan on this rank: phases 2 to 4.
class RankRun {
 public:
  RankRun(Session::Impl& s, internal::GraphState& graph, const Plan& plan,
          Layout& layout, int threads, const std::stop_token* stop,
          const Deadline& deadline)
      : s_(s),
        graph_(graph),
        plan_(plan),
        l_(layout),
        threads_(threads),
        token_(stop != nullptr && stop->stop_possible() ? stop : nullptr),
        deadline_(deadline) {}
  ~RankRun() {
    // A run that missed its deadline may have sends under way.
    if (s_.broken) {
      for (auto& b : buffers_) s_.abandoned.push_back(std::move(b));
    }
  }
  RankRun(const RankRun&) = delete;
  RankRun& operator=(const RankRun&) = delete;

  // Runs it; writes the roots' values to `outputs` on rank 0.
  void Run(std::span<Value> outputs);

 private:
  // Agrees with the other ranks on what is current, and finds the needed
  // steps by it.
  void AgreeNeeded();
  void Schedule();
  void Loop();
  void LoopThreads();
  // Returns whether every step of this rank's part is computed and every
  // value it reads from others is here.
  bool Complete() const noexcept {
    return computed_ == mine_ && received_ == awaiting_;
  }
  // Computes step `s`, gathering its arguments in `args` (left empty);
  // throws what its function throws, or Cancelled once a stop is requested.
  void Compute(PlanIndex s, std::vector<Value>& args);
  // Makes step `t`'s value available: sends it and readies its readers.
  void Finished(PlanIndex t);
  void Send(PlanIndex t);
  // Receives one message, waiting for it when `wait`; returns whether there
  // was one.
  bool ReceiveOne(bool wait);
  // Receives what has arrived; returns whether anything had.
  bool ReceiveArrived();
  // Waits for one message, or for a stop to be requested (which fails the
  // run).
  void WaitForMessage();
  // Fails the run when a stop was requested here.
  void CheckStop();
  void Fail(std::exception_ptr error);
  void Close();
  const Value& Arg(const PlanSource& src, const opHandler& reader) const;

  Session::Impl& s_;
  internal::GraphState& graph_;
  const Plan& plan_;
  Layout& l_;
  int threads_;  // 1: this thread computes; else that many oneTBB workers
  const std::stop_token* token_;  // null: no stop can be requested
  const Deadline& deadline_;
  std::vector<PlanIndex> ready_;
  std::vector<Value> args_;   // the calling thread's arguments of a step
  std::size_t mine_ = 0;      // needed steps of this rank
  std::size_t computed_ = 0;  // of them, computed
  std::size_t awaiting_ = 0;  // values this rank receives
  std::size_t received_ = 0;  // of them, received
  bool stop_ = false;         // a rank failed: no further step starts
  std::exception_ptr own_error_;
  std::vector<Failure> failures_;
  // Sends under way, and their bytes.
  std::vector<MPI_Request> requests_;
  std::vector<std::shared_ptr<const std::string>> buffers_;
  std::vector<int> sent_;     // messages sent to each rank
  std::size_t messages_ = 0;  // messages received, values and failures
};

// The steps every rank takes as current alike, one bit each (none when
// empty), for FindNeeded.
struct AgreedBits {
  static constexpr bool kOwnMarks = false;
  const std::vector<std::uint64_t>& bits;
  bool operator()(PlanIndex t) const noexcept {
    return !bits.empty() && ((bits[t / 64] >> (t % 64)) & 1) != 0;
  }
};

void RankRun::AgreeNeeded() {
  const std::size_t n = plan_.steps.size();
  // Which steps are current, on whichever rank holds their value: their
  // owner, or the rank that computed them before the placement moved them.
  // On the graph's own clock nothing is once the run number moved on,
  // unless the graph is incremental. (On the heap, as what collectives
  // write: one given up at the deadline still writes them.)
  const auto bits = std::make_shared<std::vector<std::uint64_t>>();
  std::vector<std::uint64_t>& current = *bits;
  const bool own_clock_only =
      plan_.clocks.size() == 1 && plan_.clocks.front() == &graph_.clock &&
      plan_.graphs.empty() && !graph_.clock.Incremental();
  if (!own_clock_only) {
    // [current here, for any step | current on its owner]
    const std::size_t words = (n + 63) / 64;
    current.assign(2 * words, 0);
    for (PlanIndex t = 0; t < n; ++t) {
      if (!EvalAccess::IsCurrent(*plan_.steps[t].node)) continue;
      const std::uint64_t bit = std::uint64_t{1} << (t % 64);
      current[t / 64] |= bit;
      if (l_.owner[t] == s_.rank) current[words + t / 64] |= bit;
    }
    const int count = static_cast<int>(current.size());
    Collective(
        deadline_, "MPI_Allreduce", bits,
        [&] {
          return MPI_Allreduce(MPI_IN_PLACE, current.data(), count,
                               MPI_UINT64_T, MPI_BOR, s_.run_comm);
        },
        [&](MPI_Request* r) {
          return MPI_Iallreduce(MPI_IN_PLACE, current.data(), count,
                                MPI_UINT64_T, MPI_BOR, s_.run_comm, r);
        });
    // A step current on other ranks but not on its owner is this run's on
    // the lowest of them, which sends its value where it is read.
    std::vector<PlanIndex> moved;
    const auto held = std::make_shared<std::vector<int>>();
    std::vector<int>& holder = *held;
    for (PlanIndex t = 0; t < n; ++t) {
      const std::uint64_t bit = std::uint64_t{1} << (t % 64);
      if ((current[t / 64] & bit) == 0 ||
          (current[words + t / 64] & bit) != 0) {
        continue;
      }
      moved.push_back(t);
      holder.push_back(EvalAccess::IsCurrent(*plan_.steps[t].node)
                           ? s_.rank
                           : std::numeric_limits<int>::max());
    }
    if (!moved.empty()) {
      const int moves = static_cast<int>(holder.size());
      Collective(
          deadline_, "MPI_Allreduce", held,
          [&] {
            return MPI_Allreduce(MPI_IN_PLACE, holder.data(), moves, MPI_INT,
                                 MPI_MIN, s_.run_comm);
          },
          [&](MPI_Request* r) {
            return MPI_Iallreduce(MPI_IN_PLACE, holder.data(), moves, MPI_INT,
                                  MPI_MIN, s_.run_comm, r);
          });
      for (std::size_t i = 0; i < moved.size(); ++i) {
        l_.owner[moved[i]] = holder[i];
      }
    }
    current.resize(words);
  }
  l_.needed.clear();
  // Leaves were refused and changed graphs planned anew before: only a node
  // read again stale stops the walk, the same on every rank.
  PlanIndex stale = internal::kNoIndex;
  if (!internal::FindNeeded(plan_, AgreedBits{current}, l_.state, l_.needed,
                            &stale) &&
      stale != internal::kNoIndex) {
    throw UsageError("mpi::Run: " + NodeName(*plan_.steps[stale].node) +
                     " is read below a node that is current and again "
                     "elsewhere, where it is not; run the graph with Run");
  }
}

void RankRun::Schedule() {
  const std::size_t n = plan_.steps.size();
  const auto size = static_cast<std::size_t>(s_.size);
  l_.send_to.assign(n * size, 0);
  std::fill(l_.available.begin(), l_.available.end(), 0);
  std::fill(l_.expected.begin(), l_.expected.end(), 0);
  sent_.assign(size, 0);
  auto read_by = [&](PlanIndex t, int rank) {
    if (l_.owner[t] == rank) return;
    l_.send_to[t * size + static_cast<std::size_t>(rank)] = 1;
    if (rank == s_.rank && !l_.expected[t]) {
      l_.expected[t] = 1;
      ++awaiting_;
    }
  };
  for (const PlanIndex s : l_.needed) {
    for (const PlanSource& src : plan_.SourcesOf(s)) {
      if (src.IsStep()) read_by(src.index(), l_.owner[s]);
    }
  }
  for (const PlanSource& src : plan_.root_sources) {
    if (src.IsStep()) read_by(src.index(), 0);
  }
  for (PlanIndex t = 0; t < n; ++t) {
    if (l_.owner[t] == s_.rank && l_.state[t] == StepState::kCurrent) {
      l_.available[t] = 1;
    }
  }
  for (const PlanIndex s : l_.needed) {
    if (l_.owner[s] != s_.rank) continue;
    ++mine_;
    std::uint32_t waits = 0;
    for (const PlanSource& src : plan_.SourcesOf(s)) {
      if (src.IsStep() && !l_.available[src.index()]) ++waits;
    }
    l_.pending[s] = waits;
    if (waits == 0) ready_.push_back(s);
  }
  // Current values others read go out first. Ready steps are taken from
  // the back: reversed, the first in plan order comes first.
  std::reverse(ready_.begin(), ready_.end());
}

const Value& RankRun::Arg(const PlanSource& src,
                          const opHandler& reader) const {
  static const Value kEmpty;
  switch (src.kind()) {
    case SourceKind::kConstant:
      return EvalAccess::Inputs(reader)[src.index()];
    case SourceKind::kStep:
    case SourceKind::kCheck: {
      const PlanIndex t = src.index();
      if (l_.owner[t] == s_.rank) {
        return EvalAccess::Cache(*plan_.steps[t].node);
      }
      return l_.remote[t];
    }
    case SourceKind::kLeaf:
    case SourceKind::kNothing:
      break;
  }
  return kEmpty;
}

void RankRun::Compute(PlanIndex s, std::vector<Value>& args) {
  if (token_ != nullptr && token_->stop_requested()) {
    throw Cancelled(graph_.clock.GraphName());
  }
  opHandler& node = *plan_.steps[s].node;
  const std::span<const PlanSource> sources = plan_.SourcesOf(s);
  bool constants = true;
  for (const PlanSource& src : sources) {
    constants = constants && src.kind() == SourceKind::kConstant;
  }
  if (constants) {  // read where they are
    internal::ComputeInPlace(node);
    return;
  }
  args.resize(sources.size());
  for (std::size_t i = 0; i < sources.size(); ++i) {
    args[i] = Arg(sources[i], node);
  }
  try {
    internal::Compute(node, args);  // leaves them empty
  } catch (...) {
    for (Value& v : args) v.Clear();
    throw;
  }
}

void RankRun::Send(PlanIndex t) {
  const auto size = static_cast<std::size_t>(s_.size);
  std::shared_ptr<std::string> bytes;
  for (std::size_t r = 0; r < size; ++r) {
    if (!l_.send_to[t * size + r]) continue;
    if (!bytes) {
      bytes = std::make_shared<std::string>();
      bytes->append(reinterpret_cast<const char*>(&s_.runs), sizeof s_.runs);
      const std::uint32_t step = t;
      bytes->append(reinterpret_cast<const char*>(&step), sizeof step);
      const Value& v = EvalAccess::Cache(*plan_.steps[t].node);
      try {
        SerializeValue(v, *bytes);
      } catch (const SerializeError& e) {
        throw SerializeError("mpi::Run: " + NodeName(*plan_.steps[t].node) +
                             " sends a value to rank " + std::to_string(r) +
                             ": " + e.what());
      }
      buffers_.push_back(bytes);
    }
    requests_.emplace_back();
    Check(MPI_Isend(bytes->data(), static_cast<int>(bytes->size()), MPI_BYTE,
                    static_cast<int>(r), kValueTag, s_.run_comm,
                    &requests_.back()),
          "MPI_Isend");
    ++sent_[r];
  }
}

void RankRun::Finished(PlanIndex t) {
  l_.available[t] = 1;
  if (l_.owner[t] == s_.rank) {
    ++computed_;
    Send(t);
  }
  const std::size_t before = ready_.size();
  for (const PlanIndex r : plan_.ReadersOf(t)) {
    if (l_.owner[r] != s_.rank || l_.state[r] != StepState::kNeeded) continue;
    if (--l_.pending[r] == 0) ready_.push_back(r);
  }
  // Taken from the back: the first in plan order first.
  std::reverse(ready_.begin() + static_cast<std::ptrdiff_t>(before),
               ready_.end());
}

bool RankRun::ReceiveOne(bool wait) {
  MPI_Message message;
  MPI_Status status;
  if (wait) {
    Check(
        MPI_Mprobe(MPI_ANY_SOURCE, MPI_ANY_TAG, s_.run_comm, &message, &status),
        "MPI_Mprobe");
  } else {
    int flag = 0;
    Check(MPI_Improbe(MPI_ANY_SOURCE, MPI_ANY_TAG, s_.run_comm, &flag, &message,
                      &status),
          "MPI_Improbe");
    if (!flag) return false;
  }
  int count = 0;
  Check(MPI_Get_count(&status, MPI_BYTE, &count), "MPI_Get_count");
  std::string& buf = s_.receive_buf;
  buf.resize(static_cast<std::size_t>(count));
  Check(MPI_Mrecv(buf.data(), count, MPI_BYTE, &message, MPI_STATUS_IGNORE),
        "MPI_Mrecv");
  ++messages_;
  std::uint64_t run = 0;
  if (buf.size() < sizeof run ||
      (std::memcpy(&run, buf.data(), sizeof run), run != s_.runs) ||
      (status.MPI_TAG != kValueTag && status.MPI_TAG != kFailTag)) {
    throw MpiError("mpi::Run: a message that is not of this run arrived");
  }
  const std::string_view rest = std::string_view(buf).substr(sizeof run);
  if (status.MPI_TAG == kFailTag) {
    if (rest.empty() || (rest[0] != kThrew && rest[0] != kStopped)) {
      throw MpiError("mpi::Run: a message that is not of this run arrived");
    }
    failures_.push_back(
        {status.MPI_SOURCE, rest[0] == kStopped, std::string(rest.substr(1))});
    stop_ = true;
    return true;
  }
  std::uint32_t step = 0;
  if (rest.size() < sizeof step) {
    throw MpiError("mpi::Run: a message too short for a value arrived");
  }
  std::memcpy(&step, rest.data(), sizeof step);
  if (stop_ || step >= plan_.steps.size() || !l_.expected[step] ||
      l_.available[step]) {
    return true;  // drained after a failure: not needed any more
  }
  try {
    l_.remote[step] = DeserializeValue(rest.substr(sizeof step));
  } catch (const SerializeError& e) {
    throw SerializeError("mpi::Run: the value of " +
                         NodeName(*plan_.steps[step].node) + " from rank " +
                         std::to_string(status.MPI_SOURCE) + ": " + e.what());
  }
  ++received_;
  Finished(step);
  return true;
}

bool RankRun::ReceiveArrived() {
  if (s_.size == 1) return false;
  // A probe that finds nothing may just have let MPI take in what came (a
  // message is matched in the progress a probe makes): a second one looks
  // again, so that a failure is seen at the next step, not one later.
  bool any = false;
  for (int misses = 0; misses < 2;) {
    if (ReceiveOne(false)) {
      any = true;
    } else {
      ++misses;
    }
  }
  return any;
}

void RankRun::WaitForMessage() {
  if (token_ == nullptr && !deadline_.Set()) {
    ReceiveOne(true);
    return;
  }
  // Polled, so that a stop requested meanwhile is seen, and the deadline:
  // a blocking probe cannot be woken.
  deadline_.Poll([&] {
    if (ReceiveOne(false)) return true;
    if (token_ != nullptr && token_->stop_requested()) {
      CheckStop();
      return true;
    }
    return false;
  });
}

void RankRun::CheckStop() {
  if (token_ != nullptr && !own_error_ && token_->stop_requested()) {
    Fail(std::make_exception_ptr(Cancelled(graph_.clock.GraphName())));
  }
}

void RankRun::Fail(std::exception_ptr error) {
  stop_ = true;
  if (own_error_) return;
  own_error_ = std::move(error);
  auto bytes = std::make_shared<std::string>();
  bytes->append(reinterpret_cast<const char*>(&s_.runs), sizeof s_.runs);
  try {
    std::rethrow_exception(own_error_);
  } catch (const Cancelled& e) {
    *bytes += kStopped;
    *bytes += e.graph();
  } catch (...) {
    *bytes += kThrew;
    *bytes += CurrentMessage();
  }
  for (int r = 0; r < s_.size; ++r) {
    if (r == s_.rank) continue;
    requests_.emplace_back();
    Check(MPI_Isend(bytes->data(), static_cast<int>(bytes->size()), MPI_BYTE, r,
                    kFailTag, s_.run_comm, &requests_.back()),
          "MPI_Isend");
    ++sent_[static_cast<std::size_t>(r)];
  }
  buffers_.push_back(std::move(bytes));
}

void RankRun::Loop() {
  constexpr auto kProbeEvery = std::chrono::microseconds(10);
  auto probed = std::chrono::steady_clock::now();
  while (!stop_ && !Complete()) {
    try {
      if (ready_.empty()) {
        WaitForMessage();
        continue;
      }
      const PlanIndex s = ready_.back();
      ready_.pop_back();
      Compute(s, args_);
      Finished(s);
      if (s_.size == 1) continue;
      // What came meanwhile, a failure above all: after every step that
      // took a while, and every kProbeEvery between tiny ones, whose probes
      // would cost more than the steps.
      const auto now = std::chrono::steady_clock::now();
      if (now - probed >= kProbeEvery) {
        ReceiveArrived();
        probed = now;
      }
    } catch (const MpiError&) {
      throw;  // the transport failed: nothing more can be said
    } catch (...) {
      Fail(std::current_exception());
    }
  }
}

void RankRun::LoopThreads() {
  // Ready steps go to the workers the moment their inputs are here, first
  // in plan order first; this thread sends what they computed, receives
  // what came and hands out what that made ready, and the moment a rank
  // fails no further step starts.
  Crew crew(
      [this](PlanIndex s) {
        std::vector<Value> args;
        Compute(s, args);
      },
      internal::CallsOfThisThread());
  std::vector<Crew::Done> done;
  // Leaving, whatever the way, no step is left running: they use this run.
  struct Join {
    Crew& crew;
    ~Join() {
      crew.halt.store(true, std::memory_order_release);
      std::vector<Crew::Done> rest;
      while (crew.Outstanding() > 0) {
        crew.Take(rest, std::chrono::microseconds(1000));
      }
    }
  } join{crew};
  // How long to wait for a step to finish before looking at the messages
  // (and the stop token) again.
  const auto poll = std::chrono::microseconds(s_.size > 1 ? 50 : 1000);
  auto wait = std::chrono::microseconds(0);
  for (;;) {
    try {
      crew.Take(done, wait);
      bool moved = !done.empty();
      for (Crew::Done& d : done) {
        if (d.error) {
          Fail(d.error);
        } else if (d.ran && !stop_) {
          Finished(d.step);
        }
      }
      if (!ready_.empty()) CheckStop();  // before any further step starts
      if (stop_) {
        crew.halt.store(true, std::memory_order_release);
      } else {
        std::sort(ready_.begin(), ready_.end());
        for (const PlanIndex s : ready_) crew.Start(*l_.arena, s);
        ready_.clear();
      }
      if (crew.Outstanding() == 0 && (stop_ || Complete())) break;
      moved = ReceiveArrived() || moved;
      wait = std::chrono::microseconds(0);
      if (moved) continue;
      if (crew.Outstanding() == 0) {
        WaitForMessage();  // nothing runs here: only a message moves on
      } else {
        deadline_.Check();
        wait = poll;
      }
    } catch (const MpiError&) {
      throw;
    } catch (...) {
      Fail(std::current_exception());
    }
  }
}

void RankRun::Close() {
  // [messages sent to rank r, this rank failed] for every r; each rank gets
  // the total sent to it and the number of ranks that failed.
  std::vector<int> counts(2 * static_cast<std::size_t>(s_.size));
  for (int r = 0; r < s_.size; ++r) {
    counts[2 * r] = sent_[static_cast<std::size_t>(r)];
    counts[2 * r + 1] = own_error_ ? 1 : 0;
  }
  struct Counts {
    std::vector<int> all;
    int mine[2] = {0, 0};
  };
  const auto c = std::make_shared<Counts>();
  c->all = std::move(counts);
  int* const mine = c->mine;
  Collective(
      deadline_, "MPI_Reduce_scatter_block", c,
      [&] {
        return MPI_Reduce_scatter_block(c->all.data(), mine, 2, MPI_INT,
                                        MPI_SUM, s_.run_comm);
      },
      [&](MPI_Request* r) {
        return MPI_Ireduce_scatter_block(c->all.data(), mine, 2, MPI_INT,
                                         MPI_SUM, s_.run_comm, r);
      });
  stop_ = stop_ || mine[1] > 0;
  const auto expected = static_cast<std::size_t>(mine[0]);
  if (!deadline_.Set()) {
    while (messages_ < expected) ReceiveOne(true);
  } else {
    deadline_.Poll([&] {
      while (messages_ < expected && ReceiveOne(false)) {
      }
      return messages_ >= expected;
    });
  }
  if (!requests_.empty() && !deadline_.Set()) {
    Check(MPI_Waitall(static_cast<int>(requests_.size()), requests_.data(),
                      MPI_STATUSES_IGNORE),
          "MPI_Waitall");
  } else if (!requests_.empty()) {
    deadline_.Poll([&] {
      int done = 0;
      Check(MPI_Testall(static_cast<int>(requests_.size()), requests_.data(),
                        &done, MPI_STATUSES_IGNORE),
            "MPI_Testall");
      return done != 0;
    });
  }
  requests_.clear();
  buffers_.clear();
}

void RankRun::Run(std::span<Value> outputs) {
  AgreeNeeded();
  Schedule();
  try {
    for (PlanIndex t = 0; t < plan_.steps.size(); ++t) {
      if (l_.available[t]) Send(t);
    }
  } catch (const MpiError&) {
    throw;
  } catch (...) {
    Fail(std::current_exception());
  }
  if (threads_ == 1) {
    Loop();
  } else {
    LoopThreads();
  }
  Close();
  // What came from other ranks is not kept beyond the run.
  struct Drop {
    std::vector<Value>& remote;
    ~Drop() {
      for (Value& v : remote) v.Clear();
    }
  } drop{l_.remote};
  // Every rank throws the failure of the lowest rank that failed: its own
  // exception there, the others a RankError, or Cancelled everywhere.
  const Failure* lowest = nullptr;
  for (const Failure& f : failures_) {
    if (lowest == nullptr || f.rank < lowest->rank) lowest = &f;
  }
  if (own_error_ && (lowest == nullptr || s_.rank < lowest->rank)) {
    std::rethrow_exception(own_error_);
  }
  if (lowest != nullptr) {
    if (lowest->cancelled) throw Cancelled(lowest->message);
    throw RankError(lowest->rank, lowest->message);
  }
  if (s_.rank != 0) return;
  for (std::size_t r = 0; r < plan_.root_sources.size(); ++r) {
    const PlanSource& src = plan_.root_sources[r];
    if (!src.IsStep()) continue;
    const PlanIndex t = src.index();
    outputs[r] = l_.owner[t] == 0 ? EvalAccess::Cache(*plan_.steps[t].node)
                                  : l_.remote[t];
  }
}

// The scheduler of one mpi::Run call.
class MpiScheduler final : public internal::Scheduler {
 public:
  MpiScheduler(Session::Impl& s, internal::GraphState& graph,
               const Placement& place, const ParallelOptions& local,
               const Deadline& deadline)
      : s_(s),
        graph_(graph),
        place_(place),
        local_(local),
        deadline_(deadline) {}

  void Execute(internal::RunContext& run) override;

  bool entered = false;  // Execute was called

 private:
  Session::Impl& s_;
  internal::GraphState& graph_;
  const Placement& place_;
  const ParallelOptions& local_;
  const Deadline& deadline_;
};

void MpiScheduler::Execute(internal::RunContext& run) {
  internal::PlanEntry& entry = run.entry();
  const std::span<Value> outputs = run.outputs();
  entered = true;
  const std::shared_ptr<const Plan> plan = internal::PlanCache::Runnable(entry);
  std::shared_ptr<Layout> layout;
  if (plan != entry.plan) {  // built for this run alone
    layout = std::make_shared<Layout>(*plan);
  } else {
    if (!entry.extension) entry.extension = std::make_shared<Layout>(*plan);
    layout = std::static_pointer_cast<Layout>(entry.extension);
  }
  Layout& l = *layout;
  // Phase 1: what this rank can tell before anything is called.
  Fault fault = Fault::kNone;
  std::string message;
  auto found = [&](Fault f, std::string text) {
    if (fault == Fault::kNone) {
      fault = f;
      message = std::move(text);
    }
  };
  const std::size_t n = plan->steps.size();
  Hash h;
  h.Add(l.shape_hash);
  try {
    // A stop requested since the shell looked, on any rank, cancels the run
    // before anything is called.
    if (local_.stop.stop_requested()) {
      found(Fault::kCancelled, graph_.clock.GraphName());
    }
    if (local_.max_threads < 0) {
      found(Fault::kUsage, "ParallelOptions::max_threads must not be negative");
    }
    if (!l.structure_error.empty()) found(Fault::kUsage, l.structure_error);
    for (const internal::PlanGraph& g : plan->graphs) {
      if (g.graph->processing) {
        found(Fault::kUsage,
              internal::CycleMessage(g.graph->clock.GraphName()));
      }
    }
    const std::vector<int>* fixed =
        place_ ? nullptr : &l.DefaultPlacement(*plan, s_.size);
    for (PlanIndex t = 0; t < n && fault == Fault::kNone; ++t) {
      opHandler& node = *plan->steps[t].node;
      const int rank = fixed != nullptr ? (*fixed)[t] : place_(node);
      if (rank < 0 || rank >= s_.size) {
        found(Fault::kUsage, "mpi::Run: the placement puts " + NodeName(node) +
                                 " on rank " + std::to_string(rank) +
                                 "; the ranks are 0 to " +
                                 std::to_string(s_.size - 1));
      }
      l.owner[t] = rank;
      h.Add(static_cast<std::uint64_t>(rank));
    }
    // Values that cross ranks, by their declared types: what has none
    // cannot cross. A declared vorl::Value is known when it is sent.
    auto check_edge = [&](PlanIndex t, int to) {
      if (fault != Fault::kNone || l.owner[t] == to) return;
      opHandler& node = *plan->steps[t].node;
      const TypeDesc type = node.Spec().OutputType;
      if (type.IsNone() || type == TypeDesc::Of<Value>() ||
          HasSerializer(type)) {
        return;
      }
      found(Fault::kSerialize, "mpi::Run: " + NodeName(node) +
                                   " sends a value of type " + type.Name() +
                                   " to rank " + std::to_string(to) +
                                   ", and no serializer is registered for " +
                                   type.Name() + " (vorl::RegisterSerializer)");
    };
    for (PlanIndex s = 0; s < n && fault == Fault::kNone; ++s) {
      for (const PlanSource& src : plan->SourcesOf(s)) {
        if (src.IsStep()) check_edge(src.index(), l.owner[s]);
      }
    }
    for (const PlanSource& src : plan->root_sources) {
      if (src.IsStep()) check_edge(src.index(), 0);
    }
  } catch (...) {
    found(Fault::kUsage, CurrentMessage());
  }
  Agree(s_, deadline_, fault, message, h.Get(), graph_.clock.GraphName());

  // Phases 2 to 4, with the plan held, each graph it goes through marked as
  // processing for the whole run: which nodes a rank computes inside a
  // graph's region is not known on the others.
  const internal::PlanHold hold(*plan, internal::PlanHold::Graphs::kAll);
  // The workers of a rank's part: as many as asked for and the process may
  // use, in an arena of their own (this thread only hands them steps).
  const int cores = tbb::this_task_arena::max_concurrency();
  int threads =
      local_.max_threads == 0 ? cores : std::min(local_.max_threads, cores);
  threads = std::max(threads, 1);
  if (threads > 1 && l.arena_threads != threads) {
    l.arena = std::make_unique<tbb::task_arena>(threads, 0);
    l.arena_threads = threads;
  }
  RankRun(s_, graph_, *plan, l, threads, &local_.stop, deadline_).Run(outputs);
}

}  // namespace

Session::Session(int& argc, char**& argv) : impl_(std::make_unique<Impl>()) {
  if (session_live.exchange(true)) {
    throw UsageError("mpi::Session: a session is already live");
  }
  try {
    int finalized = 0;
    Check(MPI_Finalized(&finalized), "MPI_Finalized");
    if (finalized) {
      throw UsageError(
          "mpi::Session: MPI was finalised, and it starts once per process");
    }
    int initialized = 0;
    Check(MPI_Initialized(&initialized), "MPI_Initialized");
    if (!initialized) {
      int provided = 0;
      Check(MPI_Init_thread(&argc, &argv, MPI_THREAD_FUNNELED, &provided),
            "MPI_Init_thread");
      impl_->owns_mpi = true;
    }
    Check(MPI_Comm_dup(MPI_COMM_WORLD, &impl_->comm), "MPI_Comm_dup");
    Check(MPI_Comm_set_errhandler(impl_->comm, MPI_ERRORS_RETURN),
          "MPI_Comm_set_errhandler");
    Check(MPI_Comm_dup(impl_->comm, &impl_->run_comm), "MPI_Comm_dup");
    Check(MPI_Comm_rank(impl_->comm, &impl_->rank), "MPI_Comm_rank");
    Check(MPI_Comm_size(impl_->comm, &impl_->size), "MPI_Comm_size");
  } catch (...) {
    if (impl_->run_comm != MPI_COMM_NULL) MPI_Comm_free(&impl_->run_comm);
    if (impl_->comm != MPI_COMM_NULL) MPI_Comm_free(&impl_->comm);
    if (impl_->owns_mpi) MPI_Finalize();
    session_live.store(false);
    throw;
  }
}

Session::~Session() {
  if (impl_->broken) {
    // What the run left under way can never complete: the job ends.
    MPI_Abort(MPI_COMM_WORLD, 1);
  }
  if (impl_->run_comm != MPI_COMM_NULL) MPI_Comm_free(&impl_->run_comm);
  if (impl_->comm != MPI_COMM_NULL) MPI_Comm_free(&impl_->comm);
  if (impl_->owns_mpi) MPI_Finalize();
  session_live.store(false);
}

int Session::Rank() const noexcept { return impl_->rank; }
int Session::Size() const noexcept { return impl_->size; }

void Session::Send(const Value& value, int rank) {
  if (impl_->broken) ThrowBroken();
  if (rank < 0 || rank >= impl_->size) {
    throw UsageError("mpi::Session::Send: no rank " + std::to_string(rank));
  }
  if (rank == impl_->rank) {
    std::string bytes;
    SerializeValue(value, bytes);
    impl_->to_self.push_back(std::move(bytes));
    return;
  }
  std::string& bytes = impl_->send_buf;
  bytes.clear();
  std::string_view payload = internal::SerializeHead(value, bytes);
  // Below this a copy costs less than describing the two pieces to MPI.
  constexpr std::size_t kCopyBelow = 64 * 1024;
  if (payload.size() < kCopyBelow) {
    bytes.append(payload);
    payload = {};
  }
  if (payload.empty()) {
    Check(MPI_Send(bytes.data(), static_cast<int>(bytes.size()), MPI_BYTE, rank,
                   kUserTag, impl_->comm),
          "MPI_Send");
    return;
  }
  // The head and the numbers where they lie, as one message: the receiver
  // gets the bytes SerializeValue would have written.
  int lengths[2] = {static_cast<int>(bytes.size()),
                    static_cast<int>(payload.size())};
  MPI_Aint at[2];
  Check(MPI_Get_address(bytes.data(), &at[0]), "MPI_Get_address");
  Check(MPI_Get_address(payload.data(), &at[1]), "MPI_Get_address");
  MPI_Datatype both;
  Check(MPI_Type_create_hindexed(2, lengths, at, MPI_BYTE, &both),
        "MPI_Type_create_hindexed");
  struct Free {
    MPI_Datatype& type;
    ~Free() { MPI_Type_free(&type); }
  } free_type{both};
  Check(MPI_Type_commit(&both), "MPI_Type_commit");
  Check(MPI_Send(MPI_BOTTOM, 1, both, rank, kUserTag, impl_->comm), "MPI_Send");
}

Value Session::Receive(int rank) {
  if (impl_->broken) ThrowBroken();
  if (rank < 0 || rank >= impl_->size) {
    throw UsageError("mpi::Session::Receive: no rank " + std::to_string(rank));
  }
  if (rank == impl_->rank) {
    if (impl_->to_self.empty()) {
      throw UsageError("mpi::Session::Receive: rank " + std::to_string(rank) +
                       " has sent itself nothing to receive");
    }
    const std::string bytes = std::move(impl_->to_self.front());
    impl_->to_self.pop_front();
    return DeserializeValue(bytes);
  }
  MPI_Message message;
  MPI_Status status;
  Check(MPI_Mprobe(rank, kUserTag, impl_->comm, &message, &status),
        "MPI_Mprobe");
  int count = 0;
  Check(MPI_Get_count(&status, MPI_BYTE, &count), "MPI_Get_count");
  std::string& buf = impl_->receive_buf;
  buf.resize(static_cast<std::size_t>(count));
  Check(MPI_Mrecv(buf.data(), count, MPI_BYTE, &message, MPI_STATUS_IGNORE),
        "MPI_Mrecv");
  return DeserializeValue(buf);
}

namespace {

// mpi::Run of `ops`, or of the target when `ops` is empty.
std::vector<Value> RunOn(Vorl& graph, Session& session,
                         std::span<const std::shared_ptr<Operation>> ops,
                         const Placement& place, const ParallelOptions& local,
                         std::chrono::milliseconds limit) {
  Session::Impl& s = SessionAccess::Of(session);
  if (s.broken) ThrowBroken();
  ++s.runs;
  internal::GraphState& state = internal::StateOf(graph);
  const std::string graph_name = state.clock.GraphName();
  const Deadline deadline(s, limit, graph_name);
  MpiScheduler scheduler(s, state, place, local, deadline);
  std::vector<Value> results;
  Fault fault = Fault::kNone;
  std::string refused;
  const std::shared_ptr<Operation>& target = internal::TargetOf(state);
  if (ops.empty() && target &&
      OperationAccess::Kind(*target) == OpKind::kCustom) {
    refused = "mpi::Run: the target of graph " + state.clock.GraphName() +
              " is a caller's own operation, which evaluates itself and "
              "cannot be placed; run the graph with Run";
  } else {
    internal::RunRequest request;
    request.scheduler = &scheduler;
    request.exclusive = true;
    request.stop = &local.stop;
    request.scheduler_decides_current = true;
    try {
      results = internal::RunGraph(state, ops, request);
    } catch (const Cancelled& e) {
      if (scheduler.entered) throw;
      fault = Fault::kCancelled;  // requested before the run
      refused = e.graph();
    } catch (...) {
      // A fault of Execute was agreed on by every rank; one before it was
      // this rank's alone, and the others learn of it below.
      if (scheduler.entered) throw;
      refused = CurrentMessage();
    }
  }
  if (!scheduler.entered) {
    // No plan ran here (no target, or a fault before the plan): the ranks
    // agree on that, as on a plan.
    if (fault == Fault::kNone && !refused.empty()) fault = Fault::kUsage;
    Agree(s, deadline, fault, refused, 0x6e6f20706c616eull, graph_name);
  }
  if (s.rank != 0) results.clear();
  return results;
}

}  // namespace

std::vector<Value> Run(Vorl& graph, Session& session, const Placement& place,
                       const ParallelOptions& local,
                       std::chrono::milliseconds deadline) {
  return RunOn(graph, session, {}, place, local, deadline);
}

namespace detail {

std::vector<Value> RunOperations(
    Vorl& graph, Session& session,
    std::span<const std::shared_ptr<Operation>> ops, const Placement& place,
    const ParallelOptions& local, std::chrono::milliseconds deadline) {
  return RunOn(graph, session, ops, place, local, deadline);
}

}  // namespace detail

}  // namespace vorl::mpi
