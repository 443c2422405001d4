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
#include <cstdint>
#include <cstring>
#include <exception>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "vorl/eval/clock_state.h"
#include "vorl/eval/compute.h"
#include "vorl/eval/errors.h"
#include "vorl/eval/eval_access.h"
#include "vorl/eval/graph_state.h"
#include "vorl/eval/plan.h"
#include "vorl/eval/plan_cache.h"
#include "vorl/eval/run.h"
#include "vorl/eval/walk.h"
#include "vorl/internal/operation_access.h"

namespace vorl::mpi {

struct Session::Impl {
  MPI_Comm comm = MPI_COMM_NULL;
  int rank = 0;
  int size = 1;
  bool owns_mpi = false;    // MPI was initialised by this session
  std::uint64_t runs = 0;   // Run calls so far: the number in messages
  std::string receive_buf;  // kept from message to message
  std::string send_buf;     // Session::Send's, likewise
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
enum class Fault : std::uint64_t { kNone = 0, kUsage = 1, kSerialize = 2 };

[[noreturn]] void ThrowFault(Fault fault, const std::string& message) {
  if (fault == Fault::kSerialize) throw SerializeError(message);
  throw UsageError(message);
}

// Phase 1: every rank says whether it found a fault and what the plan's
// hash is; returns when all found none and agree, else throws on every
// rank the fault of the lowest rank that found one, or that the graphs
// differ.
void Agree(Session::Impl& s, Fault fault, const std::string& message,
           std::uint64_t hash, const std::string& graph_name) {
  std::uint64_t words[3] = {fault != Fault::kNone ? 1u : 0u, hash, ~hash};
  Check(MPI_Allreduce(MPI_IN_PLACE, words, 3, MPI_UINT64_T, MPI_BOR, s.comm),
        "MPI_Allreduce");
  if (words[0] != 0) {
    // Each rank's fault and message, then the lowest rank's, everywhere.
    const long long mine[2] = {static_cast<long long>(fault),
                               static_cast<long long>(message.size())};
    std::vector<long long> all(2 * static_cast<std::size_t>(s.size));
    Check(MPI_Allgather(mine, 2, MPI_LONG_LONG, all.data(), 2, MPI_LONG_LONG,
                        s.comm),
          "MPI_Allgather");
    std::vector<int> counts(s.size);
    std::vector<int> displs(s.size);
    int total = 0;
    for (int r = 0; r < s.size; ++r) {
      counts[r] = static_cast<int>(all[2 * r + 1]);
      displs[r] = total;
      total += counts[r];
    }
    std::string texts(static_cast<std::size_t>(total), '\0');
    Check(MPI_Allgatherv(message.data(), static_cast<int>(message.size()),
                         MPI_CHAR, texts.data(), counts.data(), displs.data(),
                         MPI_CHAR, s.comm),
          "MPI_Allgatherv");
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
    for (const PlanSource& src : plan.root_sources) {
      if (src.IsStep() && default_[src.index()] < 0) default_[src.index()] = 0;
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
      try {
        if (graph)
          internal::ThrowCycle(internal::StateOf(op).clock.GraphName());
        internal::ThrowNodeCycle(op);
      } catch (const UsageError& e) {
        return e.what();
      }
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
  std::string message;
};

// One run of a plan on this rank: phases 2 to 4.
class RankRun {
 public:
  RankRun(Session::Impl& s, const Plan& plan, Layout& layout, int threads)
      : s_(s), plan_(plan), l_(layout), threads_(threads) {}

  // Runs it; writes the roots' values to `outputs` on rank 0.
  void Run(std::span<Value> outputs);

 private:
  void FindNeeded();
  void Schedule();
  void Loop();
  void LoopThreads();
  // Computes step `s`; throws what its function throws.
  void Compute(PlanIndex s);
  // Makes step `t`'s value available: sends it and readies its readers.
  void Finished(PlanIndex t);
  void Send(PlanIndex t);
  // Receives one message, waiting for it when `wait`; returns whether there
  // was one.
  bool ReceiveOne(bool wait);
  void Fail(std::exception_ptr error);
  void Close();
  const Value& Arg(const PlanSource& src, const opHandler& reader) const;

  Session::Impl& s_;
  const Plan& plan_;
  Layout& l_;
  int threads_;  // 1: this thread computes; else oneTBB's workers (0: all)
  std::vector<PlanIndex> ready_;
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

void RankRun::FindNeeded() {
  const std::size_t n = plan_.steps.size();
  std::fill(l_.state.begin(), l_.state.end(), StepState::kSkipped);
  // Which steps are current, as their owners see them.
  std::vector<std::uint64_t> current;
  const bool own_clock_only = plan_.clocks.size() == 1 && plan_.graphs.empty();
  if (!own_clock_only) {
    current.assign((n + 63) / 64, 0);
    for (PlanIndex t = 0; t < n; ++t) {
      if (l_.owner[t] == s_.rank &&
          EvalAccess::IsCurrent(*plan_.steps[t].node)) {
        current[t / 64] |= std::uint64_t{1} << (t % 64);
      }
    }
    Check(MPI_Allreduce(MPI_IN_PLACE, current.data(),
                        static_cast<int>(current.size()), MPI_UINT64_T, MPI_BOR,
                        s_.comm),
          "MPI_Allreduce");
  }
  auto is_current = [&](PlanIndex t) {
    return !current.empty() && ((current[t / 64] >> (t % 64)) & 1) != 0;
  };
  l_.needed.clear();
  const auto num_events = static_cast<PlanIndex>(plan_.events.size());
  for (PlanIndex pc = 0; pc < num_events; ++pc) {
    const PlanIndex event = plan_.events[pc];
    const PlanIndex index = internal::EventIndex(event);
    switch (internal::EventOp(event)) {
      case internal::PlanOp::kEnter:
        if (is_current(index)) {
          l_.state[index] = StepState::kCurrent;
          pc = plan_.steps[index].compute_event;
        }
        break;
      case internal::PlanOp::kCompute:
      case internal::PlanOp::kComputeConst:
        l_.state[index] = StepState::kNeeded;
        l_.needed.push_back(index);
        break;
      case internal::PlanOp::kCheck: {
        const internal::PlanInput& in = plan_.inputs[index];
        if (!is_current(in.step) && l_.state[in.step] != StepState::kNeeded) {
          // The same on every rank: the bits are everyone's.
          throw UsageError(
              "mpi::Run: " + NodeName(*plan_.steps[in.step].node) +
              " is read below a node that is current and again elsewhere, "
              "where it is not; run the graph with Run");
        }
        break;
      }
      case internal::PlanOp::kLeaf:  // refused in phase 1
      case internal::PlanOp::kGraphEnter:
      case internal::PlanOp::kGraphExit:
        break;
    }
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

void RankRun::Compute(PlanIndex s) {
  opHandler& node = *plan_.steps[s].node;
  const std::span<const PlanSource> sources = plan_.SourcesOf(s);
  std::vector<Value> args(sources.size());
  for (std::size_t i = 0; i < sources.size(); ++i) {
    args[i] = Arg(sources[i], node);
  }
  internal::Compute(node, args);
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
                    static_cast<int>(r), kValueTag, s_.comm, &requests_.back()),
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
  for (const PlanIndex r : plan_.ReadersOf(t)) {
    if (l_.owner[r] != s_.rank || l_.state[r] != StepState::kNeeded) continue;
    if (--l_.pending[r] == 0) ready_.push_back(r);
  }
}

bool RankRun::ReceiveOne(bool wait) {
  MPI_Message message;
  MPI_Status status;
  if (wait) {
    Check(MPI_Mprobe(MPI_ANY_SOURCE, MPI_ANY_TAG, s_.comm, &message, &status),
          "MPI_Mprobe");
  } else {
    int flag = 0;
    Check(MPI_Improbe(MPI_ANY_SOURCE, MPI_ANY_TAG, s_.comm, &flag, &message,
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
    failures_.push_back({status.MPI_SOURCE, std::string(rest)});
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

void RankRun::Fail(std::exception_ptr error) {
  stop_ = true;
  if (own_error_) return;
  own_error_ = std::move(error);
  std::string message = [&] {
    try {
      std::rethrow_exception(own_error_);
    } catch (...) {
      return CurrentMessage();
    }
  }();
  auto bytes = std::make_shared<std::string>();
  bytes->append(reinterpret_cast<const char*>(&s_.runs), sizeof s_.runs);
  *bytes += message;
  for (int r = 0; r < s_.size; ++r) {
    if (r == s_.rank) continue;
    requests_.emplace_back();
    Check(MPI_Isend(bytes->data(), static_cast<int>(bytes->size()), MPI_BYTE, r,
                    kFailTag, s_.comm, &requests_.back()),
          "MPI_Isend");
    ++sent_[static_cast<std::size_t>(r)];
  }
  buffers_.push_back(std::move(bytes));
}

void RankRun::Loop() {
  while (!stop_ && (computed_ < mine_ || received_ < awaiting_)) {
    try {
      if (ready_.empty()) {
        ReceiveOne(true);
        continue;
      }
      const PlanIndex s = ready_.back();
      ready_.pop_back();
      Compute(s);
      Finished(s);
      // What arrived meanwhile, a failure above all.
      while (s_.size > 1 && ReceiveOne(false)) {
      }
    } catch (const MpiError&) {
      throw;  // the transport failed: nothing more can be said
    } catch (...) {
      Fail(std::current_exception());
    }
  }
}

void RankRun::LoopThreads() {
  // The ready steps go to oneTBB's workers in batches, and this thread
  // takes part in each batch while it waits for it (a rank bound to one
  // core may have no worker at all); between batches it sends what they
  // computed and receives what came.
  tbb::task_group group;
  // The workers compute for this thread, and with its graph calls.
  const internal::CallContext calls = internal::CallsOfThisThread();
  std::vector<PlanIndex> batch;
  std::vector<std::exception_ptr> errors;
  auto run_batch = [&] {
    errors.assign(batch.size(), nullptr);
    auto body = [&] {
      for (std::size_t i = 0; i < batch.size(); ++i) {
        group.run([&, i] {
          const internal::CallsOnBehalf on_behalf(calls);
          try {
            Compute(batch[i]);
          } catch (...) {
            errors[i] = std::current_exception();
          }
        });
      }
      group.wait();
    };
    if (l_.arena) {
      l_.arena->execute(body);
    } else {
      body();
    }
  };
  while (!stop_ && (computed_ < mine_ || received_ < awaiting_)) {
    try {
      if (ready_.empty()) {
        ReceiveOne(true);  // nothing to do here but wait for a value
        continue;
      }
      batch.assign(ready_.rbegin(), ready_.rend());
      ready_.clear();
      if (batch.size() == 1) {
        Compute(batch[0]);
        errors.assign(1, nullptr);
      } else {
        run_batch();
      }
      for (std::size_t i = 0; i < batch.size(); ++i) {
        if (errors[i]) {
          Fail(errors[i]);
        } else if (!stop_) {
          Finished(batch[i]);
        }
      }
      while (s_.size > 1 && ReceiveOne(false)) {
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
  int mine[2] = {0, 0};
  Check(MPI_Reduce_scatter_block(counts.data(), mine, 2, MPI_INT, MPI_SUM,
                                 s_.comm),
        "MPI_Reduce_scatter_block");
  stop_ = stop_ || mine[1] > 0;
  while (messages_ < static_cast<std::size_t>(mine[0])) ReceiveOne(true);
  if (!requests_.empty()) {
    Check(MPI_Waitall(static_cast<int>(requests_.size()), requests_.data(),
                      MPI_STATUSES_IGNORE),
          "MPI_Waitall");
  }
  requests_.clear();
  buffers_.clear();
}

void RankRun::Run(std::span<Value> outputs) {
  FindNeeded();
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
  if (own_error_) std::rethrow_exception(own_error_);
  if (!failures_.empty()) {
    const Failure& first = *std::min_element(
        failures_.begin(), failures_.end(),
        [](const Failure& a, const Failure& b) { return a.rank < b.rank; });
    throw RankError(first.rank, first.message);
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
               const Placement& place, const ParallelOptions& local)
      : s_(s), graph_(graph), place_(place), local_(local) {}

  void Execute(internal::PlanEntry& entry, std::span<Value> outputs) override;

  bool entered = false;  // Execute was called

 private:
  Session::Impl& s_;
  internal::GraphState& graph_;
  const Placement& place_;
  const ParallelOptions& local_;
};

void MpiScheduler::Execute(internal::PlanEntry& entry,
                           std::span<Value> outputs) {
  entered = true;
  std::shared_ptr<const Plan> plan = entry.plan;
  // A graph whose target changed since the plan was built: the cache
  // builds it anew next time; this run builds its own now.
  bool changed = false;
  for (const internal::PlanGraph& g : plan->graphs) {
    changed = changed || g.graph->target_version != g.version;
  }
  std::shared_ptr<Layout> layout;
  if (changed) {
    plan->MarkStale();
    plan = internal::BuildPlan(plan->roots);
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
    if (local_.max_threads < 0) {
      found(Fault::kUsage, "ParallelOptions::max_threads must not be negative");
    }
    if (!l.structure_error.empty()) found(Fault::kUsage, l.structure_error);
    for (const internal::PlanGraph& g : plan->graphs) {
      if (g.graph->processing) {
        try {
          internal::ThrowCycle(g.graph->clock.GraphName());
        } catch (const UsageError& e) {
          found(Fault::kUsage, e.what());
        }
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
  Agree(s_, fault, message, h.Get(), graph_.clock.GraphName());

  // Phases 2 to 4, the plan's clocks and graphs held as the serial walk
  // holds them.
  for (RunClock* clock : plan->clocks) {
    internal::BeginEvaluation(*clock);
    ++internal::StateOf(*clock).open;
  }
  for (const internal::PlanGraph& g : plan->graphs) g.graph->processing = true;
  struct Close {
    const Plan& plan;
    ~Close() {
      for (RunClock* clock : plan.clocks) --internal::StateOf(*clock).open;
      for (const internal::PlanGraph& g : plan.graphs) {
        g.graph->processing = false;
      }
    }
  } close{*plan};
  int threads = local_.max_threads;
  if (threads > 1) {
    threads = std::min(threads, tbb::this_task_arena::max_concurrency());
  }
  if (threads > 1 && l.arena_threads != threads) {
    l.arena = std::make_unique<tbb::task_arena>(threads);
    l.arena_threads = threads;
  } else if (threads == 0) {
    l.arena.reset();
    l.arena_threads = -1;
  }
  RankRun(s_, *plan, l, threads).Run(outputs);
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
    Check(MPI_Comm_rank(impl_->comm, &impl_->rank), "MPI_Comm_rank");
    Check(MPI_Comm_size(impl_->comm, &impl_->size), "MPI_Comm_size");
  } catch (...) {
    if (impl_->comm != MPI_COMM_NULL) MPI_Comm_free(&impl_->comm);
    if (impl_->owns_mpi) MPI_Finalize();
    session_live.store(false);
    throw;
  }
}

Session::~Session() {
  if (impl_->comm != MPI_COMM_NULL) MPI_Comm_free(&impl_->comm);
  if (impl_->owns_mpi) MPI_Finalize();
  session_live.store(false);
}

int Session::Rank() const noexcept { return impl_->rank; }
int Session::Size() const noexcept { return impl_->size; }

void Session::Send(const Value& value, int rank) {
  if (rank < 0 || rank >= impl_->size) {
    throw UsageError("mpi::Session::Send: no rank " + std::to_string(rank));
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
  if (rank < 0 || rank >= impl_->size) {
    throw UsageError("mpi::Session::Receive: no rank " + std::to_string(rank));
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

std::vector<Value> Run(Vorl& graph, Session& session, const Placement& place,
                       const ParallelOptions& local) {
  Session::Impl& s = SessionAccess::Of(session);
  ++s.runs;
  internal::GraphState& state = internal::StateOf(graph);
  MpiScheduler scheduler(s, state, place, local);
  std::vector<Value> results;
  std::string refused;
  const std::shared_ptr<Operation>& target = internal::TargetOf(state);
  if (target && OperationAccess::Kind(*target) == OpKind::kCustom) {
    refused = "mpi::Run: the target of graph " + state.clock.GraphName() +
              " is a caller's own operation, which evaluates itself and "
              "cannot be placed; run the graph with Run";
  } else {
    try {
      results = internal::RunGraph(state, {}, {&scheduler, true});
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
    Agree(s, refused.empty() ? Fault::kNone : Fault::kUsage, refused,
          0x6e6f20706c616eull, state.clock.GraphName());
  }
  if (s.rank != 0) results.clear();
  return results;
}

}  // namespace vorl::mpi
