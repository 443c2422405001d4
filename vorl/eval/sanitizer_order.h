// vorl/eval/sanitizer_order.h - telling ThreadSanitizer of an order that
// oneTBB makes out of its sight.
//
// oneTBB is not built for ThreadSanitizer: a task handed to a worker, or a
// wait that ends, orders the threads without the sanitizer seeing it. The
// schedulers (vorl/parallel.cc, vorl/mpi.cc) mark such hand-overs with these
// two calls. Nothing without ThreadSanitizer.

#ifndef VORL_EVAL_SANITIZER_ORDER_H_
#define VORL_EVAL_SANITIZER_ORDER_H_

#if defined(__SANITIZE_THREAD__)
#define VORL_THREAD_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define VORL_THREAD_SANITIZER 1
#endif
#endif
#ifdef VORL_THREAD_SANITIZER
#include <sanitizer/tsan_interface.h>
#endif

namespace vorl::internal {

// What this thread did before Released(p) happens before what a thread does
// after a later Acquired(p), for any address `p` (never read).
inline void Released(const void* p) noexcept {
#ifdef VORL_THREAD_SANITIZER
  __tsan_release(const_cast<void*>(p));
#else
  (void)p;
#endif
}
inline void Acquired(const void* p) noexcept {
#ifdef VORL_THREAD_SANITIZER
  __tsan_acquire(const_cast<void*>(p));
#else
  (void)p;
#endif
}

}  // namespace vorl::internal

#endif  // VORL_EVAL_SANITIZER_ORDER_H_
