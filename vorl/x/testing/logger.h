// vorl/x/testing/logger.h - a logger that writes timestamped entries, one
// write per entry, to a file descriptor.

#ifndef VORL_X_TESTING_LOGGER_H_
#define VORL_X_TESTING_LOGGER_H_

#include <unistd.h>

#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "vorl/vorl.h"

namespace vorl::demo {

namespace logger_internal {

// Appends the "%v" rendering of `operand`: an operation object (a graph
// included) renders as its String(), everything else as a Value would.
template <class T>
void AppendOperand(std::string& out, T& operand) {
  using D = std::remove_cvref_t<T>;
  if constexpr (std::is_base_of_v<Operation, D>) {
    out += operand.String();
  } else if constexpr (std::is_same_v<D, Value>) {
    operand.AppendTo(out);
  } else if constexpr (internal::IsSharedOperation<D>::value ||
                       internal::FunctionLike<std::decay_t<D>>) {
    // What FormatTo takes only inside a Value (a shared operation, a
    // function), as the library decides what becomes a Callable.
    Value(operand).AppendTo(out);
  } else {
    FormatTo(out, "%v", operand);
  }
}

}  // namespace logger_internal

// Writes log entries to a file descriptor it does not own (standard error
// unless told otherwise). An entry is the local date and time as
// "YYYY/MM/DD HH:MM:SS ", then the message: the operands rendered by the "%v"
// rules and separated by single spaces. Every entry ends with a newline,
// added only when the message does not already end with one. The local time
// zone is read again for every entry, so a changed TZ takes effect. Cheap to
// copy; copies write to the same descriptor.
class Logger {
 public:
  // Makes a logger writing to `fd`.
  explicit Logger(int fd = STDERR_FILENO) noexcept : fd_(fd) {}

  // Writes one entry whose message is `operands`, in a single write(2) call
  // (more only when the system accepts part of it). A graph, or a shared
  // pointer to any operation, renders as its String(): a graph as its text
  // tree. Returns whether the whole entry was written; a failed write (a
  // closed descriptor, a pipe without reader) is otherwise ignored, never
  // raises SIGPIPE and never throws. Exceptions from rendering pass through.
  template <class... Args>
  bool Print(Args&&... operands) const {
    return Write(Entry(false, operands...));
  }

  // Like Print, but the message is `operands` followed by a newline, so a
  // message that already ends with one leaves an empty line.
  template <class... Args>
  bool Println(Args&&... operands) const {
    return Write(Entry(true, operands...));
  }

  // Returns the descriptor entries go to.
  int fd() const noexcept { return fd_; }

  // Returns the current local date and time as "YYYY/MM/DD HH:MM:SS ".
  static std::string Timestamp();

 private:
  template <class... Args>
  static std::string Entry(bool newline, Args&... operands) {
    std::string entry = Timestamp();
    bool first = true;
    ((entry += first ? "" : " ", first = false,
      logger_internal::AppendOperand(entry, operands)),
     ...);
    if (newline || entry.back() != '\n') entry += '\n';
    return entry;
  }

  bool Write(std::string_view entry) const noexcept;

  int fd_;
};

}  // namespace vorl::demo

#endif  // VORL_X_TESTING_LOGGER_H_
