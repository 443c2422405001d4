// Runs the built demonstration program and checks what it writes.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

// Each test starts the built program as a child process, gathers its two output streams and exit
// status, and compares the text with a fixed shape. A child gets its time zone through the
// environment built for it, so this process keeps its own zone and can compute the expected
// stamps. Stamps differ on each run, so the shape is checked first, and only then are they cut out
// by position and matched against the seconds around the run. The last test runs the program under
// strace and counts its write calls.
extern char** environ;

namespace {

constexpr const char* kDemo = VORL_DEMO_PATH;

// Closes a descriptor on scope exit.
class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  ~Fd() { Reset(); }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  void Reset() {
    if (fd_ >= 0) close(fd_);
    // Clearing the number makes a second call harmless, so RunProgram can close a write end early
    // and the destructor then does nothing.
    fd_ = -1;
  }

 private:
  int fd_;
};

// The defaults describe a child that never started. The status is the raw value from waitpid, so
// WIFEXITED must hold before WEXITSTATUS means anything.
struct Outcome {
  bool started = false;
  int status = -1;
  std::string out;
  std::string err;
};

// Returns the current environment with TZ replaced by `tz` (kept as it is
// when `tz` is empty).
std::vector<std::string> Environment(std::string_view tz) {
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string_view entry(*e);
    // An inherited TZ is dropped because, with two entries, a lookup would usually find the first
    // one and miss the replacement.
    if (!tz.empty() && entry.starts_with("TZ=")) continue;
    env.emplace_back(entry);
  }
  if (!tz.empty()) env.push_back("TZ=" + std::string(tz));
  return env;
}

// Builds the null-terminated array that spawning expects. The pointers lead into the strings,
// which must stay alive and unchanged while the array is used.
std::vector<char*> Pointers(std::vector<std::string>& strings) {
  std::vector<char*> list;
  for (std::string& s : strings) list.push_back(s.data());
  list.push_back(nullptr);
  return list;
}

// Runs `argv` with `env`, standard input from /dev/null, and collects its
// standard output and standard error until it exits.
Outcome RunProgram(std::vector<std::string> argv,
                   std::vector<std::string> env) {
  Outcome outcome;
  int out_pipe[2];
  int err_pipe[2];
  // Close-on-exec keeps the original pipe ends out of the child; the copies made by dup2 below do
  // not carry the flag and stay open there.
  if (pipe2(out_pipe, O_CLOEXEC) != 0) return outcome;
  Fd out_read(out_pipe[0]), out_write(out_pipe[1]);
  if (pipe2(err_pipe, O_CLOEXEC) != 0) return outcome;
  Fd err_read(err_pipe[0]), err_write(err_pipe[1]);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null",
                                   O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, out_write.get(), STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, err_write.get(), STDERR_FILENO);
  std::vector<char*> args = Pointers(argv);
  std::vector<char*> envp = Pointers(env);
  pid_t pid = -1;
  const int rc =
      posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  // The parent must give up its write ends before reading. While one stays open its pipe never
  // reports end of file, and the loop below would wait forever.
  out_write.Reset();
  err_write.Reset();
  if (rc != 0) return outcome;
  outcome.started = true;

  // Both pipes are watched together, because draining one first could deadlock with a child
  // blocked on the other, full one.
  pollfd fds[2] = {{out_read.get(), POLLIN, 0}, {err_read.get(), POLLIN, 0}};
  std::string* sinks[2] = {&outcome.out, &outcome.err};
  int open_count = 2;
  while (open_count > 0) {
    if (poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (int i = 0; i < 2; ++i) {
      // Any event leads to a read, including a hang-up without data, since only the read reveals
      // end of file.
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      char buf[4096];
      const ssize_t n = read(fds[i].fd, buf, sizeof buf);
      if (n > 0) {
        sinks[i]->append(buf, static_cast<std::size_t>(n));
      } else if (n == 0 || errno != EINTR) {
        // A negative descriptor makes poll ignore this slot. The real descriptor is still closed
        // by its Fd.
        fds[i].fd = -1;
        --open_count;
      }
    }
  }
  while (waitpid(pid, &outcome.status, 0) < 0 && errno == EINTR) {
  }
  return outcome;
}

std::time_t Now() {
  return std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
}

std::string StampOf(const std::tm& tm) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04d/%02d/%02d %02d:%02d:%02d",
                tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour,
                tm.tm_min, tm.tm_sec);
  return buf;
}

// Renders `t` in this process's local time zone.
std::string LocalStamp(std::time_t t) {
  std::tm tm{};
  localtime_r(&t, &tm);
  return StampOf(tm);
}

// Renders `t` in a zone `offset` seconds east of UTC, with no daylight time.
std::string FixedStamp(std::time_t t, long offset) {
  // Shifting the time and then reading it as UTC gives the zone's wall clock: time 0 with offset
  // 20700 becomes 1970/01/01 05:45:00.
  const std::time_t shifted = t + offset;
  std::tm tm{};
  gmtime_r(&shifted, &tm);
  return StampOf(tm);
}

// What the program must write to standard error; '#' stands for a digit.
constexpr std::string_view kOutputShape =
    "####/##/## ##:##:## res: [[4 6 6]]\n"
    "####/##/## ##:##:## Recurse:  <- Name: vecmul (output: []float32)\n"
    "   <- Val: [1 2 3]\n"
    "   <- Val: [4 3 2]\n"
    "\n";
constexpr std::size_t kStampSize = 19;  // "YYYY/MM/DD HH:MM:SS"

// Returns whether `text` has exactly the shape of kOutputShape.
bool HasOutputShape(std::string_view text) {
  // Equal lengths make indexing the shape below valid, and also reject any extra output.
  if (text.size() != kOutputShape.size()) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const bool ok = kOutputShape[i] == '#' ? text[i] >= '0' && text[i] <= '9'
                                           : text[i] == kOutputShape[i];
    if (!ok) return false;
  }
  return true;
}

// Returns the timestamps of the two entries of output of that shape.
std::vector<std::string> Stamps(const std::string& text) {
  // Each '#' stands for one character, so positions in the shape hold for the text too: the first
  // newline is at 34, and the second stamp starts at 35. The text must have passed HasOutputShape.
  const std::size_t second = kOutputShape.find('\n') + 1;
  return {text.substr(0, kStampSize), text.substr(second, kStampSize)};
}

struct ZoneCase {
  const char* name;
  const char* tz;        // empty: the test's own environment
  bool local;            // expected stamps from this process's local time
  long offset;           // otherwise: seconds east of UTC
  const char* required;  // a file the zone needs, or nullptr
};

// POSIX zone strings count hours west of UTC, so their sign is the reverse of the offset:
// "XYZ-5:45" is 20700 seconds east and "ABC+11" is -39600.
constexpr ZoneCase kZones[] = {
    {"inherited zone", "", true, 0, nullptr},
    {"UTC", "UTC0", false, 0, nullptr},
    {"quarter-hour east", "XYZ-5:45", false, 5 * 3600 + 45 * 60, nullptr},
    {"west", "ABC+11", false, -11 * 3600, nullptr},
    {"zone file", "Asia/Kathmandu", false, 5 * 3600 + 45 * 60,
     "/usr/share/zoneinfo/Asia/Kathmandu"},
};

TEST(Demo, LogsResultAndTreeToStandardErrorInTheLocalZone) {
  for (const ZoneCase& zone : kZones) {
    SCOPED_TRACE(zone.name);
    if (zone.required != nullptr && access(zone.required, R_OK) != 0) {
      std::printf("skipping %s: %s is missing\n", zone.name, zone.required);
      continue;
    }
    const std::time_t before = Now();
    const Outcome run = RunProgram({kDemo}, Environment(zone.tz));
    const std::time_t after = Now();
    ASSERT_TRUE(run.started) << kDemo;
    ASSERT_TRUE(WIFEXITED(run.status)) << run.status;
    EXPECT_EQ(WEXITSTATUS(run.status), 0);
    EXPECT_EQ(run.out, "");
    ASSERT_TRUE(HasOutputShape(run.err)) << run.err;
    const std::vector<std::string> stamps = Stamps(run.err);
    for (std::size_t entry = 0; entry < stamps.size(); ++entry) {
      const std::string& stamp = stamps[entry];
      bool matched = false;
      // The program reads the clock somewhere between the two samples, so every second in that
      // span is tried, with two to spare on each side. For samples 100 and 101, this covers 98 to
      // 103.
      for (std::time_t t = before - 2; t <= after + 2 && !matched; ++t) {
        matched =
            stamp == (zone.local ? LocalStamp(t) : FixedStamp(t, zone.offset));
      }
      EXPECT_TRUE(matched) << "entry " << entry << " stamped " << stamp
                           << ", expected about "
                           << (zone.local ? LocalStamp(before)
                                          : FixedStamp(before, zone.offset));
    }
  }
}

TEST(Demo, IgnoresArguments) {
  const Outcome run =
      RunProgram({kDemo, "--help", "-x", "input.txt"}, Environment(""));
  ASSERT_TRUE(run.started) << kDemo;
  ASSERT_TRUE(WIFEXITED(run.status)) << run.status;
  EXPECT_EQ(WEXITSTATUS(run.status), 0);
  EXPECT_EQ(run.out, "");
  EXPECT_TRUE(HasOutputShape(run.err)) << run.err;
}

// Returns the full path of `program` found on PATH, or "".
std::string FindOnPath(const std::string& program) {
  const char* path = std::getenv("PATH");
  std::istringstream dirs(path != nullptr ? path : "");
  std::string dir;
  while (std::getline(dirs, dir, ':')) {
    // An empty PATH entry means the current directory.
    const std::string candidate = (dir.empty() ? "." : dir) + "/" + program;
    if (access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return "";
}

struct WriteCall {
  long fd;
  long asked;
  long written;
};

// Parses a strace line such as `123 write(2, "2026/"..., 36) = 36`.
std::optional<WriteCall> ParseWrite(const std::string& line) {
  const std::size_t call = line.find("write(");
  // Searching from the end passes over any similar text inside the quoted data. In the example
  // above, the three numbers read are 2, 36 and 36; strtol stops at the first character that is
  // not part of a number.
  const std::size_t result = line.rfind(") = ");
  if (call == std::string::npos || result == std::string::npos) {
    return std::nullopt;
  }
  const std::size_t count = line.rfind(", ", result);
  if (count == std::string::npos || count < call) return std::nullopt;
  return WriteCall{std::strtol(line.c_str() + call + 6, nullptr, 10),
                   std::strtol(line.c_str() + count + 2, nullptr, 10),
                   std::strtol(line.c_str() + result + 4, nullptr, 10)};
}

// Returns the environment with LeakSanitizer turned off, as it cannot run
// under ptrace; other programs ignore the variable.
std::vector<std::string> EnvironmentForTracing() {
  std::vector<std::string> env = Environment("");
  bool found = false;
  for (std::string& entry : env) {
    if (entry.starts_with("ASAN_OPTIONS=")) {
      // Appending keeps the caller's other options, and the later setting wins over an earlier one
      // of the same name.
      entry += ":detect_leaks=0";
      found = true;
    }
  }
  if (!found) env.push_back("ASAN_OPTIONS=detect_leaks=0");
  return env;
}

TEST(Demo, WritesEachEntryToStandardErrorInOneWrite) {
  const std::string strace = FindOnPath("strace");
  if (strace.empty()) GTEST_SKIP() << "strace is not installed";
  // mkstemp fills in the X characters in place, so this must be a writable array. Only the name is
  // needed, as strace opens the file itself.
  char trace_path[] = "/tmp/vorl-demo-strace-XXXXXX";
  const int trace_fd = mkstemp(trace_path);
  ASSERT_GE(trace_fd, 0);
  close(trace_fd);
  const Outcome run = RunProgram({strace, "-f", "-qq", "-e", "trace=write",
                                  "-e", "signal=none", "-o", trace_path, kDemo},
                                 EnvironmentForTracing());
  std::ifstream in(trace_path);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  // Removed before the first check that can leave the test, so failing and skipping leave no file
  // behind.
  unlink(trace_path);
  ASSERT_TRUE(run.started);
  // An installed strace may still be refused permission to trace, in which case it exits with an
  // error.
  if (!WIFEXITED(run.status) || WEXITSTATUS(run.status) != 0 || lines.empty()) {
    GTEST_SKIP() << "strace cannot trace here: " << run.err;
  }
  ASSERT_TRUE(HasOutputShape(run.err)) << run.err;

  // Writes to other descriptors belong to runtimes such as the sanitizers'.
  int to_stderr = 0;
  for (const std::string& line : lines) {
    const std::optional<WriteCall> call = ParseWrite(line);
    if (!call) continue;
    SCOPED_TRACE(line);
    EXPECT_NE(call->fd, 1) << "wrote to standard output";
    if (call->fd != 2) continue;
    // A short write or a failed one, reported as -1, would differ from the count asked for.
    EXPECT_EQ(call->written, call->asked);
    ++to_stderr;
  }
  // The second entry spans four lines, the last one blank, so a total of two shows that it was not
  // written line by line.
  EXPECT_EQ(to_stderr, 2);
}

}  // namespace
