// vorl/x/testing/logger.cc - timestamps and the single write of an entry.

#include "vorl/x/testing/logger.h"

#include <signal.h>
#include <time.h>

#include <cerrno>
#include <chrono>
#include <ctime>

namespace vorl::demo {
namespace {

// Keeps SIGPIPE from killing the process while one entry is written to a
// pipe whose reader has gone, and discards the SIGPIPE that write raised.
// A SIGPIPE that was already pending stays pending; the calling thread's
// signal mask is restored on scope exit.
class SigpipeBlock {
 public:
  SigpipeBlock() noexcept {
    sigemptyset(&pipe_);
    sigaddset(&pipe_, SIGPIPE);
    sigset_t pending;
    sigemptyset(&pending);
    was_pending_ = sigpending(&pending) == 0 && sigismember(&pending, SIGPIPE);
    blocked_ = pthread_sigmask(SIG_BLOCK, &pipe_, &old_) == 0;
  }
  ~SigpipeBlock() {
    if (!blocked_) return;
    if (broken_ && !was_pending_) {
      const timespec no_wait{};
      while (sigtimedwait(&pipe_, nullptr, &no_wait) == -1 && errno == EINTR) {
      }
    }
    pthread_sigmask(SIG_SETMASK, &old_, nullptr);
  }
  SigpipeBlock(const SigpipeBlock&) = delete;
  SigpipeBlock& operator=(const SigpipeBlock&) = delete;

  // Records that a write failed with EPIPE, so its signal is pending.
  void Broken() noexcept { broken_ = true; }

 private:
  sigset_t pipe_;
  sigset_t old_;
  bool was_pending_ = false;
  bool blocked_ = false;
  bool broken_ = false;
};

}  // namespace

std::string Logger::Timestamp() {
  const std::time_t now =
      std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
  // localtime_r, unlike localtime, need not look at TZ again by itself.
  tzset();
  std::tm local{};
  if (localtime_r(&now, &local) == nullptr) gmtime_r(&now, &local);
  char text[64];
  const std::size_t length =
      std::strftime(text, sizeof text, "%Y/%m/%d %H:%M:%S ", &local);
  return std::string(text, length);
}

bool Logger::Write(std::string_view entry) const noexcept {
  const int saved_errno = errno;
  bool ok = true;
  {
    SigpipeBlock sigpipe;
    while (!entry.empty()) {
      const ssize_t n = ::write(fd_, entry.data(), entry.size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        if (n < 0 && errno == EPIPE) sigpipe.Broken();
        ok = false;
        break;
      }
      entry.remove_prefix(static_cast<std::size_t>(n));
    }
  }
  errno = saved_errno;
  return ok;
}

}  // namespace vorl::demo
