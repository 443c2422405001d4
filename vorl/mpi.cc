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
//     operations that cannot be placed). A rank that found a fault ends its
//     run at once (phase 4). A rank whose hash is the one every rank agreed
//     on at the plan's last run goes straight on (when nothing of its plan
//     can be current: on the graph's own clock, not incremental); any other
//     sends every rank a start message (its hash, and which steps are
//     current here) and waits for every rank's start or end message. A
//     rank that gets a start message answers with its own.
//  2. The needed steps: what a checked walk would compute, found by every
//     rank alike from which steps are current on which rank (from the start
//     messages).
//  3. Execution: a rank computes its needed steps as their inputs arrive,
//     and sends each value to every other rank that reads it, once per
//     rank (non-blocking sends, so that no two ranks wait for each other).
//     Every MPI call is made on the calling thread; with local threads, the
//     steps run on oneTBB's workers meanwhile. A value carries its sender's
//     hash: a rank takes only the values of its own plan.
//  4. Closing: every rank sends every other an end message (its hash, the
//     fault or failure it met, how many values it sent to that rank): at
//     once when it failed, so that no further step starts anywhere, else
//     when its part is done. It returns once it has every other rank's end
//     message and the values it announced, so every rank knows how every
//     rank's run went and decides alike; and the next run starts on an
//     empty line (a message of the next run that arrives before is kept for
//     it).
// A rank that went straight on therefore learns of a fault or another
// graph on another rank while it runs, and may have called functions; when
// nothing changed, a run sends no message beyond the end messages, and a
// rank that has nothing to send or receive waits only for the others' end.
//
// A message of a run starts with the run's number (8 bytes); a value then
// has the sender's hash (8), the step (4) and the serialised value
// (vorl/serialize.h).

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

// A session's state (Session::Impl, which adds nothing to it, is private
// to Session).
struct SessionState {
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
  // Messages of the next run that came while this rank was still ending
  // the last one (from ranks that had ended it), for the next run.
  struct Message {
    std::uint64_t run;
    int source;
    int tag;
    std::string bytes;
  };
  std::deque<Message> early;
  // Set once a run missed its deadline: MPI may still use what that run
  // handed it (buffers of sends and collectives under way), which is kept
  // here; the session refuses any further use, and its destructor ends the
  // job.
  bool broken = false;
  std::vector<std::shared_ptr<const void>> abandoned;
};

struct Session::Impl : SessionState {};

struct SessionAccess {
  static SessionState& Of(Session& session) noexcept { return *session.impl_; }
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
constexpr int kEndTag = 12;    // a rank's end of a run, and how it went
constexpr int kUserTag = 13;   // Session::Send
constexpr int kStartTag = 14;  // a rank's plan, before it starts a run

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
  Deadline(SessionState& s, std::chrono::milliseconds limit,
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
  SessionState& s_;
  std::chrono::milliseconds limit_;
  std::chrono::steady_clock::time_point at_;
  const std::string& graph_;
};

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

// Whether the ranks agreed on a plan's shape and placement at its last
// run, and on which hash: while a rank's hash stays that, it need not wait
// for the others before it starts.
struct Agreement {
  bool valid = false;
  std::uint64_t hash = 0;
};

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
  // What the ranks agreed on at the plan's last run.
  Agreement agreement;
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

// Thrown for a message that does not belong where it arrived.
[[noreturn]] void ThrowStrayMessage() {
  throw MpiError("mpi::Run: a message that is not of this run arrived");
}

// Thrown on every rank when their plans or placements differ.
[[noreturn]] void ThrowDifferentGraphs(const std::string& graph_name) {
  throw UsageError(
      "mpi::Run: the ranks run different graphs (node count, operation "
      "names or placement differ) for graph " +
      graph_name);
}

// How a step failed on a rank, in its end message.
constexpr char kThrew = 'T';    // its function threw: the text is what()
constexpr char kStopped = 'C';  // a stop: the text is the graph's name

// What a rank tells the others of one run: in its start message (sent when
// it waits for the others before anything is called) and in its end
// message (once its part is done, or it failed).
struct Status {
  std::uint64_t hash = 0;      // the plan's shape with its placement
  Fault fault = Fault::kNone;  // found before anything was called
  std::string fault_text;
  char failure = 0;  // kThrew or kStopped: how its part failed; 0: it did not
  std::string failure_text;
  std::vector<std::uint64_t> current;  // the steps current here, as bits
};

// Appends words and texts to a message.
class Writer {
 public:
  explicit Writer(std::string& out) noexcept : out_(out) {}
  template <class T>
  void Word(T value) {
    out_.append(reinterpret_cast<const char*>(&value), sizeof value);
  }
  void Text(const std::string& text) {
    Word(static_cast<std::uint32_t>(text.size()));
    out_ += text;
  }

 private:
  std::string& out_;
};

// Reads them back; a message too short for what it should hold is a stray.
class Reader {
 public:
  explicit Reader(std::string_view in) noexcept : in_(in) {}
  template <class T>
  T Word() {
    T value;
    Need(sizeof value);
    std::memcpy(&value, in_.data(), sizeof value);
    in_.remove_prefix(sizeof value);
    return value;
  }
  std::string Text() {
    const auto n = Word<std::uint32_t>();
    Need(n);
    std::string text(in_.substr(0, n));
    in_.remove_prefix(n);
    return text;
  }
  std::string_view Rest() const noexcept { return in_; }

 private:
  void Need(std::size_t n) const {
    if (in_.size() < n) ThrowStrayMessage();
  }
  std::string_view in_;
};

// Returns `status` as a message of run `run`, telling its receiver that
// `values` value messages were sent to it.
std::string Encode(std::uint64_t run, const Status& status,
                   std::uint32_t values, bool with_current) {
  std::string out;
  Writer w(out);
  w.Word(run);
  w.Word(status.hash);
  w.Word(static_cast<std::uint8_t>(status.fault));
  w.Text(status.fault_text);
  w.Word(status.failure);
  w.Text(status.failure_text);
  w.Word(values);
  const std::size_t words = with_current ? status.current.size() : 0;
  w.Word(static_cast<std::uint32_t>(words));
  for (std::size_t i = 0; i < words; ++i) w.Word(status.current[i]);
  return out;
}

// Reads what Encode wrote after the run's number.
Status Decode(Reader& in, std::uint32_t& values) {
  Status status;
  status.hash = in.Word<std::uint64_t>();
  const auto fault = in.Word<std::uint8_t>();
  if (fault > static_cast<std::uint8_t>(Fault::kCancelled)) {
    ThrowStrayMessage();
  }
  status.fault = static_cast<Fault>(fault);
  status.fault_text = in.Text();
  status.failure = in.Word<char>();
  if (status.failure != 0 && status.failure != kThrew &&
      status.failure != kStopped) {
    ThrowStrayMessage();
  }
  status.failure_text = in.Text();
  values = in.Word<std::uint32_t>();
  status.current.resize(in.Word<std::uint32_t>());
  for (std::uint64_t& word : status.current) word = in.Word<std::uint64_t>();
  return status;
}

// The messages of one run between this rank and the others. Every rank
// sends every other an end message and waits for every other's, so every
// rank knows how each rank's run went and decides alike (Decide). A rank
// that waits for the others before it starts sends them a start message
// first (Start), which each answers with its own unless it has ended.
class Line {
 public:
  // What takes the values that arrive for this rank's run.
  class Sink {
   public:
    virtual void Take(int source, std::uint32_t step,
                      std::string_view bytes) = 0;

   protected:
    ~Sink() = default;
  };

  // `agreement`, when not null, is set by Decide to what the ranks agreed
  // on (invalid after a fault or plans that differ).
  Line(SessionState& s, const Deadline& deadline, const std::string& graph_name,
       Agreement* agreement)
      : s_(s),
        deadline_(deadline),
        graph_name_(graph_name),
        agreement_(agreement),
        peers_(static_cast<std::size_t>(s.size)),
        sent_(static_cast<std::size_t>(s.size), 0) {}
  ~Line() {
    // Sends still under way (a run given up, or MPI failing): MPI may
    // still read their bytes.
    if (!closed_ || s_.broken) {
      for (auto& b : buffers_) s_.abandoned.push_back(std::move(b));
    }
  }
  Line(const Line&) = delete;
  Line& operator=(const Line&) = delete;

  // This rank's status, told in its start and end messages.
  Status own;
  // Set once a rank failed, found a fault or runs another plan: no further
  // step starts here.
  bool stop = false;

  // Sends this rank's start message, then waits until every other rank's
  // start or end message is here (or one tells of a fault or a failure).
  void Start() {
    if (s_.size == 1) return;
    Send(kStartTag);
    WaitFor([&] {
      if (stop) return true;
      for (int r = 0; r < s_.size; ++r) {
        if (r != s_.rank && !peers_[static_cast<std::size_t>(r)].heard) {
          return false;
        }
      }
      return true;
    });
  }

  // Sends this rank's end message, once: after it nothing is sent.
  void SendEnd() {
    if (s_.size > 1) Send(kEndTag);
  }

  // Sends the end message if not yet, waits for every other rank's and the
  // values it announced, then for this rank's sends.
  void End() {
    if (s_.size > 1) {
      SendEnd();
      WaitFor([&] {
        for (int r = 0; r < s_.size; ++r) {
          const Peer& p = peers_[static_cast<std::size_t>(r)];
          if (r != s_.rank && (!p.ended || p.received < p.values)) {
            return false;
          }
        }
        return true;
      });
      WaitForSends();
    }
    closed_ = true;
  }

  // After End: throws what every rank throws for this run (the fault of
  // the lowest rank that found one; the plans differing; the failure of
  // the lowest rank whose part failed: `own_error` where that is this
  // rank), or returns when the run went well everywhere.
  void Decide(const std::exception_ptr& own_error) {
    for (int r = 0; r < s_.size; ++r) {
      const Status& st = Of(r);
      if (st.fault == Fault::kNone) continue;
      if (agreement_ != nullptr) agreement_->valid = false;
      ThrowFault(st.fault, st.fault_text);
    }
    for (int r = 0; r < s_.size; ++r) {
      if (Of(r).hash == own.hash) continue;
      if (agreement_ != nullptr) agreement_->valid = false;
      ThrowDifferentGraphs(graph_name_);
    }
    if (agreement_ != nullptr) *agreement_ = {true, own.hash};
    for (int r = 0; r < s_.size; ++r) {
      const Status& st = Of(r);
      if (st.failure == 0) continue;
      if (r == s_.rank && own_error) std::rethrow_exception(own_error);
      if (st.failure == kStopped) throw Cancelled(st.failure_text);
      throw RankError(r, st.failure_text);
    }
  }

  // Sends the value message `bytes` to rank `to`.
  void Post(const std::shared_ptr<const std::string>& bytes, int to) {
    requests_.emplace_back();
    Check(MPI_Isend(bytes->data(), static_cast<int>(bytes->size()), MPI_BYTE,
                    to, kValueTag, s_.run_comm, &requests_.back()),
          "MPI_Isend");
    buffers_.push_back(bytes);
    ++sent_[static_cast<std::size_t>(to)];
  }

  // From now on the values go to `sink`, first those that came before.
  void SetSink(Sink* sink) {
    sink_ = sink;
    std::vector<std::pair<int, std::string>> held;
    held.swap(held_);
    for (const auto& [source, bytes] : held) {
      if (stop) break;
      Reader in(bytes);
      in.Word<std::uint64_t>();  // the run
      in.Word<std::uint64_t>();  // the hash
      const auto step = in.Word<std::uint32_t>();
      sink_->Take(source, step, in.Rest());
    }
  }

  // Sets `current` to the bit set of the steps (of `steps`) current on some
  // rank, and gives each step current somewhere but not on its owner to the
  // lowest rank where it is, which sends its value where it is read.
  void Current(std::size_t steps, std::vector<int>& owner,
               std::vector<std::uint64_t>& current) const {
    const std::size_t words = (steps + 63) / 64;
    current.assign(words, 0);
    auto has = [&](int rank, std::size_t t) {
      const std::vector<std::uint64_t>& bits = Of(rank).current;
      return t / 64 < bits.size() && ((bits[t / 64] >> (t % 64)) & 1) != 0;
    };
    for (std::size_t t = 0; t < steps; ++t) {
      int lowest = -1;
      for (int r = 0; r < s_.size && lowest < 0; ++r) {
        if (has(r, t)) lowest = r;
      }
      if (lowest < 0) continue;
      current[t / 64] |= std::uint64_t{1} << (t % 64);
      if (!has(owner[t], t)) owner[t] = lowest;
    }
  }

  // Receives one message, waiting for it when `wait`; returns whether
  // there was one.
  bool ReceiveOne(bool wait) {
    if (s_.size == 1) return false;
    if (!s_.early.empty() && s_.early.front().run == s_.runs) {
      SessionState::Message m = std::move(s_.early.front());
      s_.early.pop_front();
      Handle(m.source, m.tag, m.bytes);
      return true;
    }
    MPI_Message message;
    MPI_Status status;
    if (wait) {
      Check(MPI_Mprobe(MPI_ANY_SOURCE, MPI_ANY_TAG, s_.run_comm, &message,
                       &status),
            "MPI_Mprobe");
    } else {
      int flag = 0;
      Check(MPI_Improbe(MPI_ANY_SOURCE, MPI_ANY_TAG, s_.run_comm, &flag,
                        &message, &status),
            "MPI_Improbe");
      if (!flag) return false;
    }
    int count = 0;
    Check(MPI_Get_count(&status, MPI_BYTE, &count), "MPI_Get_count");
    std::string& buf = s_.receive_buf;
    buf.resize(static_cast<std::size_t>(count));
    Check(MPI_Mrecv(buf.data(), count, MPI_BYTE, &message, MPI_STATUS_IGNORE),
          "MPI_Mrecv");
    Handle(status.MPI_SOURCE, status.MPI_TAG, buf);
    return true;
  }

  // Receives what has arrived; returns whether anything had. A probe that
  // finds nothing may just have let MPI take in what came (a message is
  // matched in the progress a probe makes): a second one looks again, so
  // that a failure is seen at the next step, not one later.
  bool ReceiveArrived() {
    if (s_.size == 1 || Quiet()) return false;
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

 private:
  struct Peer {
    bool heard = false;          // its start or end message is here
    bool ended = false;          // its end message is here
    std::uint32_t values = 0;    // value messages it sent here, by its end
    std::uint32_t received = 0;  // of them, received
    Status status;
  };

  // Returns whether nothing more of this run can come: every other rank's
  // end message and the values it announced are here (so a rank that has
  // them probes no more while it computes).
  bool Quiet() const {
    if (ended_peers_ + 1 < s_.size) return false;
    for (const Peer& p : peers_) {
      if (p.received < p.values) return false;
    }
    return true;
  }

  const Status& Of(int rank) const {
    return rank == s_.rank ? own
                           : peers_[static_cast<std::size_t>(rank)].status;
  }

  // Sends the start or end message to every other rank, once each kind (no
  // start after the end).
  void Send(int tag) {
    if (ended_ || (tag == kStartTag && started_)) return;
    (tag == kStartTag ? started_ : ended_) = true;
    for (int r = 0; r < s_.size; ++r) {
      if (r == s_.rank) continue;
      auto bytes = std::make_shared<const std::string>(Encode(
          s_.runs, own, sent_[static_cast<std::size_t>(r)], tag == kStartTag));
      requests_.emplace_back();
      Check(MPI_Isend(bytes->data(), static_cast<int>(bytes->size()), MPI_BYTE,
                      r, tag, s_.run_comm, &requests_.back()),
            "MPI_Isend");
      buffers_.push_back(std::move(bytes));
    }
  }

  void Handle(int source, int tag, const std::string& bytes) {
    Reader in(bytes);
    const auto run = in.Word<std::uint64_t>();
    if (run == s_.runs + 1) {
      // From a rank that has ended this run: for the next one.
      s_.early.push_back({run, source, tag, bytes});
      return;
    }
    if (run != s_.runs || source < 0 || source >= s_.size ||
        source == s_.rank) {
      ThrowStrayMessage();
    }
    Peer& p = peers_[static_cast<std::size_t>(source)];
    if (p.ended) ThrowStrayMessage();
    switch (tag) {
      case kValueTag: {
        ++p.received;
        const auto hash = in.Word<std::uint64_t>();
        const auto step = in.Word<std::uint32_t>();
        if (hash != own.hash) {
          stop = true;  // another plan there: its end message tells
        } else if (stop) {
          // Not needed any more.
        } else if (sink_ != nullptr) {
          sink_->Take(source, step, in.Rest());
        } else {
          held_.emplace_back(source, bytes);
        }
        return;
      }
      case kStartTag:
      case kEndTag: {
        std::uint32_t values = 0;
        Status status = Decode(in, values);
        // The end tells no bits: those of the start stay.
        if (tag == kEndTag) status.current.swap(p.status.current);
        p.status = std::move(status);
        p.heard = true;
        if (p.status.fault != Fault::kNone || p.status.failure != 0 ||
            p.status.hash != own.hash) {
          stop = true;
        }
        if (tag == kEndTag) {
          p.ended = true;
          p.values = values;
          ++ended_peers_;
        } else {
          Send(kStartTag);  // so that it need not wait for this one's end
        }
        return;
      }
      default:
        ThrowStrayMessage();
    }
  }

  // Receives until `done` returns true, polling under a deadline.
  template <class Done>
  void WaitFor(Done&& done) {
    if (!deadline_.Set()) {
      while (!done()) ReceiveOne(true);
      return;
    }
    deadline_.Poll([&] {
      while (!done() && ReceiveOne(false)) {
      }
      return done();
    });
  }

  void WaitForSends() {
    if (requests_.empty()) return;
    if (!deadline_.Set()) {
      Check(MPI_Waitall(static_cast<int>(requests_.size()), requests_.data(),
                        MPI_STATUSES_IGNORE),
            "MPI_Waitall");
    } else {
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

  SessionState& s_;
  const Deadline& deadline_;
  const std::string& graph_name_;
  Agreement* agreement_;
  std::vector<Peer> peers_;  // by rank (this rank's unused)
  int ended_peers_ = 0;      // of them, those whose end message is here
  bool started_ = false;     // the start message is sent
  bool ended_ = false;       // the end message is sent
  bool closed_ = false;      // End returned
  Sink* sink_ = nullptr;
  std::vector<std::pair<int, std::string>> held_;  // values before a sink
  std::vector<MPI_Request> requests_;
  std::vector<std::shared_ptr<const std::string>> buffers_;
  std::vector<std::uint32_t> sent_;  // value messages sent to each rank
};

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

// One run of a plan on this rank: phases 2 to 4, its messages on `line`.
class RankRun final : Line::Sink {
 public:
  // `own_clock_only`: nothing of the plan can be current (the steps
  // current on any rank are not asked for).
  RankRun(SessionState& s, internal::GraphState& graph, const Plan& plan,
          Layout& layout, Line& line, bool own_clock_only, int threads,
          const std::stop_token* stop, const Deadline& deadline)
      : s_(s),
        graph_(graph),
        plan_(plan),
        l_(layout),
        line_(line),
        own_clock_only_(own_clock_only),
        threads_(threads),
        token_(stop != nullptr && stop->stop_possible() ? stop : nullptr),
        deadline_(deadline) {}
  RankRun(const RankRun&) = delete;
  RankRun& operator=(const RankRun&) = delete;

  // Runs it; writes the roots' values to `outputs` on rank 0.
  void Run(std::span<Value> outputs);

 private:
  void Take(int source, std::uint32_t step, std::string_view bytes) override;
  // Finds the needed steps by what is current on which rank (from every
  // rank's start message).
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
  // Waits for one message, or for a stop to be requested (which fails the
  // run).
  void WaitForMessage();
  // Fails the run when a stop was requested here.
  void CheckStop();
  // Fails the run with this rank's `error`, telling every rank at once.
  void Fail(std::exception_ptr error);
  const Value& Arg(const PlanSource& src, const opHandler& reader) const;

  SessionState& s_;
  internal::GraphState& graph_;
  const Plan& plan_;
  Layout& l_;
  Line& line_;
  const bool own_clock_only_;
  int threads_;  // 1: this thread computes; else that many oneTBB workers
  const std::stop_token* token_;  // null: no stop can be requested
  const Deadline& deadline_;
  std::vector<PlanIndex> ready_;
  std::vector<Value> args_;   // the calling thread's arguments of a step
  std::size_t mine_ = 0;      // needed steps of this rank
  std::size_t computed_ = 0;  // of them, computed
  std::size_t awaiting_ = 0;  // values this rank receives
  std::size_t received_ = 0;  // of them, received
  std::exception_ptr own_error_;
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
  // owner, or the rank that computed them before the placement moved them
  // (from every rank's start message). On the graph's own clock nothing is
  // once the run number moved on, unless the graph is incremental.
  std::vector<std::uint64_t> current;
  if (!own_clock_only_) line_.Current(n, l_.owner, current);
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
      Writer w(*bytes);
      w.Word(s_.runs);
      w.Word(line_.own.hash);
      w.Word(static_cast<std::uint32_t>(t));
      const Value& v = EvalAccess::Cache(*plan_.steps[t].node);
      try {
        SerializeValue(v, *bytes);
      } catch (const SerializeError& e) {
        throw SerializeError("mpi::Run: " + NodeName(*plan_.steps[t].node) +
                             " sends a value to rank " + std::to_string(r) +
                             ": " + e.what());
      }
    }
    line_.Post(bytes, static_cast<int>(r));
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

void RankRun::Take(int source, std::uint32_t step, std::string_view bytes) {
  if (step >= plan_.steps.size() || !l_.expected[step] || l_.available[step]) {
    return;  // not read here, or here already
  }
  try {
    l_.remote[step] = DeserializeValue(bytes);
  } catch (const SerializeError& e) {
    throw SerializeError("mpi::Run: the value of " +
                         NodeName(*plan_.steps[step].node) + " from rank " +
                         std::to_string(source) + ": " + e.what());
  }
  ++received_;
  Finished(step);
}

void RankRun::WaitForMessage() {
  if (token_ == nullptr && !deadline_.Set()) {
    line_.ReceiveOne(true);
    return;
  }
  // Polled, so that a stop requested meanwhile is seen, and the deadline:
  // a blocking probe cannot be woken.
  deadline_.Poll([&] {
    if (line_.ReceiveOne(false)) return true;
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
  line_.stop = true;
  if (own_error_) return;
  own_error_ = std::move(error);
  Status& own = line_.own;
  try {
    std::rethrow_exception(own_error_);
  } catch (const Cancelled& e) {
    own.failure = kStopped;
    own.failure_text = e.graph();
  } catch (...) {
    own.failure = kThrew;
    own.failure_text = CurrentMessage();
  }
  // Nothing more is sent from here: the end message tells every rank now.
  line_.SendEnd();
}

void RankRun::Loop() {
  constexpr auto kProbeEvery = std::chrono::microseconds(10);
  auto probed = std::chrono::steady_clock::now();
  while (!line_.stop && !Complete()) {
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
        line_.ReceiveArrived();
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
        } else if (d.ran && !line_.stop) {
          Finished(d.step);
        }
      }
      if (!ready_.empty()) CheckStop();  // before any further step starts
      if (line_.stop) {
        crew.halt.store(true, std::memory_order_release);
      } else {
        std::sort(ready_.begin(), ready_.end());
        for (const PlanIndex s : ready_) crew.Start(*l_.arena, s);
        ready_.clear();
      }
      if (crew.Outstanding() == 0 && (line_.stop || Complete())) break;
      moved = line_.ReceiveArrived() || moved;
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

void RankRun::Run(std::span<Value> outputs) {
  try {
    AgreeNeeded();
  } catch (const UsageError& e) {
    // Found alike on every rank (the bits are everyone's): a fault of the
    // run, thrown everywhere.
    line_.own.fault = Fault::kUsage;
    line_.own.fault_text = e.what();
    line_.End();
    line_.Decide(nullptr);
    throw;
  }
  Schedule();
  try {
    // The values current here that others read go out first, then come
    // the values that arrived before this rank was ready for them.
    for (PlanIndex t = 0; t < plan_.steps.size(); ++t) {
      if (l_.available[t] && l_.owner[t] == s_.rank) Send(t);
    }
    line_.SetSink(this);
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
  line_.End();
  // What came from other ranks is not kept beyond the run.
  struct Drop {
    std::vector<Value>& remote;
    ~Drop() {
      for (Value& v : remote) v.Clear();
    }
  } drop{l_.remote};
  line_.Decide(own_error_);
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
  MpiScheduler(SessionState& s, internal::GraphState& graph,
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
  SessionState& s_;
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
  // Nothing of a plan on the graph's own clock alone is current once the
  // run number moved on, unless the graph is incremental: no rank needs
  // to know what is current elsewhere.
  const bool own_clock_only =
      plan->clocks.size() == 1 && plan->clocks.front() == &graph_.clock &&
      plan->graphs.empty() && !graph_.clock.Incremental();
  h.Add(own_clock_only ? 1u : 2u);
  const std::string& graph_name = graph_.clock.GraphName();
  Line line(s_, deadline_, graph_name, &l.agreement);
  line.own.hash = h.Get();
  if (fault != Fault::kNone) {
    // Told to every rank in this rank's end message; nothing is held yet.
    line.own.fault = fault;
    line.own.fault_text = std::move(message);
    line.End();
    line.Decide(nullptr);
  }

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
  // Where the ranks agreed on this very plan and placement at its last run
  // and nothing of it can be current, this rank starts at once; else it
  // waits for every rank's start (or end) message, which tells it whether
  // they agree and which steps are current where.
  const bool agreed =
      own_clock_only && l.agreement.valid && l.agreement.hash == line.own.hash;
  if (!agreed) {
    if (!own_clock_only) {
      std::vector<std::uint64_t>& bits = line.own.current;
      bits.assign((n + 63) / 64, 0);
      for (PlanIndex t = 0; t < n; ++t) {
        if (EvalAccess::IsCurrent(*plan->steps[t].node)) {
          bits[t / 64] |= std::uint64_t{1} << (t % 64);
        }
      }
    }
    line.Start();
    if (line.stop) {
      line.End();
      line.Decide(nullptr);
    }
  }
  RankRun(s_, graph_, *plan, l, line, own_clock_only, threads, &local_.stop,
          deadline_)
      .Run(outputs);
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
  SessionState& s = SessionAccess::Of(session);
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
    // end the run as they end one of a plan.
    if (fault == Fault::kNone && !refused.empty()) fault = Fault::kUsage;
    Line line(s, deadline, graph_name, nullptr);
    line.own.hash = 0x6e6f20706c616eull;
    line.own.fault = fault;
    line.own.fault_text = std::move(refused);
    line.End();
    line.Decide(nullptr);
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
