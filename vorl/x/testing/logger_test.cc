/*
 * Runs Logger against in-process pipes and checks the exact bytes that come out of the read end. A
 * Pipe supplies the descriptor, a Logger writes an entry to it, and the test reads the entry back,
 * checks the shape of the 20-character stamp and compares the rest with the expected message.
 * Where a graph is needed, DemoGraph builds it on a registry local to the test. Further tests
 * cover the stamp's time, one write per entry, redirected standard error, a full pipe and writes
 * that fail.
 */
#include "vorl/x/testing/logger.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "vorl/vorl.h"
#include "vorl/x/testing/vecmul.h"

namespace vorl::demo {
namespace {

// Both ends of a pipe. Neither end blocks: an entry that does not fit at
// once (as in a packet-mode pipe full of small packets) fails the write
// instead of hanging the test.
class Pipe {
 public:
  // `flags` goes to pipe2 along with O_CLOEXEC. When pipe2 fails, both descriptors become -1, so
  // ok() is false and the destructor closes nothing.
  explicit Pipe(int flags = 0) {
    if (pipe2(fds_, O_CLOEXEC | flags) != 0) {
      fds_[0] = fds_[1] = -1;
      return;
    }
    // F_SETFL replaces the status flags, so the current ones are fetched first; setting O_NONBLOCK
    // alone would drop O_DIRECT and with it packet mode.
    for (int fd : fds_) fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
  }
  ~Pipe() {
    CloseRead();
    if (fds_[1] >= 0) close(fds_[1]);
  }
  Pipe(const Pipe&) = delete;
  Pipe& operator=(const Pipe&) = delete;

  bool ok() const { return fds_[0] >= 0; }
  int write_fd() const { return fds_[1]; }
  // Setting the descriptor to -1 makes a second call harmless, so a test may close the read end
  // early and the destructor will not close it again.
  void CloseRead() {
    if (fds_[0] >= 0) close(fds_[0]);
    fds_[0] = -1;
  }

  // Returns what one read(2) call yields (one packet in packet mode).
  std::string ReadOnce() {
    char buf[1 << 16];
    const ssize_t n = read(fds_[0], buf, sizeof buf);
    // End of file and errors both give an empty string, including the EAGAIN of a pipe that is
    // merely empty.
    return n > 0 ? std::string(buf, static_cast<std::size_t>(n)) : "";
  }
  // Returns everything written so far.
  std::string ReadAll() {
    std::string all;
    // Ends at the first empty read. The write end is usually still open here, so a blocking pipe
    // would hang on the last read instead of returning.
    for (std::string part = ReadOnce(); !part.empty(); part = ReadOnce()) {
      all += part;
    }
    return all;
  }

 private:
  int fds_[2];
};

// The shape has 10 date characters, a space, 8 time characters and a trailing space, so kStampSize
// is 20 and the message starts at index 20.
constexpr std::string_view kStampShape = "####/##/## ##:##:## ";
constexpr std::size_t kStampSize = kStampShape.size();

// Returns whether `entry` starts with a timestamp: '#' stands for a digit.
bool StartsWithStamp(std::string_view entry) {
  if (entry.size() < kStampSize) return false;
  for (std::size_t i = 0; i < kStampSize; ++i) {
    const bool ok = kStampShape[i] == '#' ? entry[i] >= '0' && entry[i] <= '9'
                                          : entry[i] == kStampShape[i];
    if (!ok) return false;
  }
  return true;
}

// Renders `t` in local time the long way, not through strftime.
std::string LocalStamp(std::time_t t) {
  std::tm tm{};
  localtime_r(&t, &tm);
  char buf[64];
  // tm_year counts from 1900 and tm_mon from 0, so 124 and 0 print as 2024 and 01.
  std::snprintf(buf, sizeof buf, "%04d/%02d/%02d %02d:%02d:%02d ",
                tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour,
                tm.tm_min, tm.tm_sec);
  return buf;
}

std::time_t Now() {
  return std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
}

int Twice(int x) { return 2 * x; }

// The demonstration graph over its own registry (which must outlive it).
std::shared_ptr<Vorl> DemoGraph(Registry& registry) {
  registry.Register("vecmul", vecmul);
  std::shared_ptr<Vorl> g = New("f1");
  g->SetRegistry(&registry);
  // The elementwise products are 1*4, 2*3 and 3*2, which is why running the graph gives [4 6 6].
  g->SetOutput(g->Op("vecmul", std::vector<float>{1, 2, 3},
                     std::vector<float>{4, 3, 2}));
  return g;
}

// The tree ends with a newline, so Print adds none after it, while Println adds one and leaves an
// empty line.
constexpr const char* kDemoTree =
    " <- Name: vecmul (output: []float32)\n"
    "   <- Val: [1 2 3]\n"
    "   <- Val: [4 3 2]\n";

TEST(Logger, WritesStampThenSpaceSeparatedOperandsAndNewline) {
  Registry registry;
  std::shared_ptr<Vorl> g = DemoGraph(registry);
  const std::shared_ptr<Operation> as_operation = g;
  // One Value holding a vector, hence the double brackets in "[[4 6 6]]": the outer pair is the
  // list, the inner pair the vector.
  const std::vector<Value> res = {Value(std::vector<float>{4, 6, 6})};
  struct Case {
    const char* name;
    std::function<bool(const Logger&)> print;
    std::string message;
  };
  const Case kCases[] = {
      {"result list", [&](const Logger& l) { return l.Print("res:", res); },
       "res: [[4 6 6]]\n"},
      {"mixed operands",
       [](const Logger& l) {
         return l.Print("a", 1, 2.5, std::string("b"), true, std::int64_t{-5},
                        std::vector<int>{1, 2});
       },
       "a 1 2.5 b true -5 [1 2]\n"},
      {"values", [](const Logger& l) { return l.Print(Value(), Value(7)); },
       "<nil> 7\n"},
      {"map",
       [](const Logger& l) {
         return l.Print(std::map<int, int>{{1, 2}});
       },
       "map[1:2]\n"},
      {"functions",
       [](const Logger& l) {
         const auto add = [](float a, float b) { return a + b; };
         const std::function<std::string(int)> name = [](int) {
           return std::string();
         };
         // A function and a pointer to it must render alike. Only signatures are printed, with int
         // shown as int32 and float as float32; none of the four is called.
         return l.Print(Twice, &Twice, add, name);
       },
       "func(int32) int32 func(int32) int32 func(float32, float32) float32 "
       "func(int32) string\n"},
      {"no operation",
       [](const Logger& l) {
         return l.Print(std::shared_ptr<Operation>(), "end");
       },
       "<nil> end\n"},
      {"no operands", [](const Logger& l) { return l.Print(); }, "\n"},
      {"empty text", [](const Logger& l) { return l.Print(""); }, "\n"},
      {"ends in newline", [](const Logger& l) { return l.Print("line\n"); },
       "line\n"},
      {"last operand ends in newline",
       [](const Logger& l) { return l.Print("ends", "with\n"); },
       "ends with\n"},
      {"inner newline only",
       [](const Logger& l) { return l.Print("two\n", "more"); },
       "two\n more\n"},
      {"two trailing newlines",
       [](const Logger& l) { return l.Print("x\n\n"); }, "x\n\n"},
      {"graph", [&](const Logger& l) { return l.Print("Recurse:", *g); },
       std::string("Recurse: ") + kDemoTree},
      {"shared graph", [&](const Logger& l) { return l.Print("Recurse:", g); },
       std::string("Recurse: ") + kDemoTree},
      {"graph as operation",
       [&](const Logger& l) { return l.Print(as_operation, "end"); },
       std::string(kDemoTree) + " end\n"},
      {"println result list",
       [&](const Logger& l) { return l.Println("res:", res); },
       "res: [[4 6 6]]\n"},
      {"println graph",
       [&](const Logger& l) { return l.Println("Recurse:", *g); },
       std::string("Recurse: ") + kDemoTree + "\n"},
      {"println ends in newline",
       [](const Logger& l) { return l.Println("line\n"); }, "line\n\n"},
      {"println no operands", [](const Logger& l) { return l.Println(); },
       "\n"},
      {"println mixed", [](const Logger& l) { return l.Println("a", 2); },
       "a 2\n"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    // A fresh pipe for each case keeps bytes left by a failed one out of the next.
    Pipe pipe;
    ASSERT_TRUE(pipe.ok());
    const Logger logger(pipe.write_fd());
    EXPECT_TRUE(c.print(logger));
    const std::string entry = pipe.ReadAll();
    // Must stop the test on failure: substr below throws if the entry is shorter than the stamp.
    ASSERT_TRUE(StartsWithStamp(entry)) << entry;
    EXPECT_EQ(entry.substr(kStampSize), c.message);
  }
}

TEST(Logger, StampsWithTheCurrentLocalTime) {
  Pipe pipe;
  ASSERT_TRUE(pipe.ok());
  const std::time_t before = Now();
  ASSERT_TRUE(Logger(pipe.write_fd()).Print("now"));
  const std::time_t after = Now();
  const std::string stamp = pipe.ReadAll().substr(0, kStampSize);
  bool matched = false;
  // The clock may tick during Print, so each second from one before to one after is tried: with
  // both readings at 100, the stamps for 99, 100 and 101 are accepted.
  for (std::time_t t = before - 1; t <= after + 1 && !matched; ++t) {
    matched = stamp == LocalStamp(t);
  }
  EXPECT_TRUE(matched) << "stamp \"" << stamp << "\", local time \""
                       << LocalStamp(before) << "\"";
  EXPECT_EQ(Logger::Timestamp().size(), kStampSize);
}

TEST(Logger, WritesEachEntryInOneWrite) {
  // In packet mode every write(2) is one packet and every read(2) returns
  // one packet, so an entry split over two writes would show.
  Pipe pipe(O_DIRECT);
  if (!pipe.ok()) GTEST_SKIP() << "packet-mode pipes are not supported here";
  Registry registry;
  std::shared_ptr<Vorl> g = DemoGraph(registry);
  const Logger logger(pipe.write_fd());
  ASSERT_TRUE(logger.Println("Recurse:", *g));
  ASSERT_TRUE(logger.Print("res:", g->Run()));
  ASSERT_TRUE(logger.Print("one", "two", 3));
  const std::string first = pipe.ReadOnce();
  const std::string second = pipe.ReadOnce();
  const std::string third = pipe.ReadOnce();
  EXPECT_EQ(first.substr(kStampSize),
            std::string("Recurse: ") + kDemoTree + "\n");
  EXPECT_EQ(second.substr(kStampSize), "res: [[4 6 6]]\n");
  EXPECT_EQ(third.substr(kStampSize), "one two 3\n");
  // A fourth packet would mean that one of the three entries took more than one write.
  EXPECT_EQ(pipe.ReadOnce(), "");
}

TEST(Logger, WritesToStandardErrorByDefault) {
  Pipe pipe;
  ASSERT_TRUE(pipe.ok());
  const int saved = dup(STDERR_FILENO);
  ASSERT_GE(saved, 0);
  ASSERT_EQ(dup2(pipe.write_fd(), STDERR_FILENO), STDERR_FILENO);
  const bool written = Logger().Print("to stderr");
  // Standard error is restored before any expectation on the result, so failure messages go to the
  // real stream and not into the pipe.
  dup2(saved, STDERR_FILENO);
  close(saved);
  EXPECT_TRUE(written);
  const std::string entry = pipe.ReadAll();
  ASSERT_TRUE(StartsWithStamp(entry)) << entry;
  EXPECT_EQ(entry.substr(kStampSize), "to stderr\n");
}

TEST(Logger, ReportsAnEntryThatOnlyPartlyFits) {
  // The pipe does not block: an entry larger than it can hold is written in
  // part, and the rest is refused.
  Pipe pipe;
  ASSERT_TRUE(pipe.ok());
  const int capacity = fcntl(pipe.write_fd(), F_GETPIPE_SZ);
  ASSERT_GT(capacity, 0);
  // Twice the capacity cannot fit: for 65536 bytes the entry is 20 + 131072 + 1 = 131093 bytes
  // long.
  const std::string big(2 * static_cast<std::size_t>(capacity), 'x');
  const Logger logger(pipe.write_fd());
  errno = 0;
  EXPECT_FALSE(logger.Print(big));
  // The refused write sets errno, so a zero here shows that Write put the caller's value back.
  EXPECT_EQ(errno, 0);
  const std::string written = pipe.ReadAll();
  ASSERT_TRUE(StartsWithStamp(written)) << written.substr(0, kStampSize);
  // Only an upper bound is checked, as the system decides how much it accepts; the next check
  // shows that those bytes are an unbroken prefix of the entry.
  EXPECT_LE(written.size(), static_cast<std::size_t>(capacity));
  EXPECT_EQ(written.substr(kStampSize),
            big.substr(0, written.size() - kStampSize));
  // Once drained, the pipe takes a whole entry again.
  EXPECT_TRUE(logger.Print("after"));
  EXPECT_EQ(pipe.ReadAll().substr(kStampSize), "after\n");
}

TEST(Logger, IgnoresFailedWrites) {
  {
    SCOPED_TRACE("pipe without reader");
    Pipe pipe;
    ASSERT_TRUE(pipe.ok());
    pipe.CloseRead();
    errno = 0;
    // Without the logger's care, SIGPIPE would end the test process here.
    EXPECT_FALSE(Logger(pipe.write_fd()).Print("lost"));
    EXPECT_EQ(errno, 0);
    sigset_t pending;
    sigemptyset(&pending);
    ASSERT_EQ(sigpending(&pending), 0);
    // The signal raised by the failed write must have been consumed, not left pending, and the
    // check after it shows that SIGPIPE is unblocked again.
    EXPECT_FALSE(sigismember(&pending, SIGPIPE));
    sigset_t mask;
    // With a null set the call changes nothing and just reports the current mask.
    ASSERT_EQ(pthread_sigmask(SIG_BLOCK, nullptr, &mask), 0);
    EXPECT_FALSE(sigismember(&mask, SIGPIPE));
  }
  {
    SCOPED_TRACE("invalid descriptor");
    // Fails with an error other than EPIPE, so no signal is involved and Print simply returns
    // false.
    EXPECT_FALSE(Logger(-1).Print("lost"));
  }
}

}  // namespace
}  // namespace vorl::demo
