// vorl/eval/this_thread.cc - the state per thread (see
// vorl/eval/this_thread.h).

#include "vorl/eval/this_thread.h"

namespace vorl::internal {

ThreadState& ThisThread() noexcept {
  thread_local ThreadState state;
  return state;
}

}  // namespace vorl::internal
