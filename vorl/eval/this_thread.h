// vorl/eval/this_thread.h - the library's only state per thread, in one
// struct.
//
// What a thread is doing for the library: the graph calls and runs under
// way on it (what tells a graph reaching itself through calls, and calls on
// two threads waiting for each other), the scheduler the calls it makes run
// with, and the worker it computes as (what observers are told). Everything
// else a run needs is handed to it, never looked up per thread.

#ifndef VORL_EVAL_THIS_THREAD_H_
#define VORL_EVAL_THIS_THREAD_H_

#include <atomic>
#include <cstddef>

namespace vorl::internal {

struct GraphState;
class Scheduler;

// One call or run of a graph under way on a thread; the thread's frames
// make a list, innermost first.
struct CallFrame {
  // The graph called or run (for a copy, the original): reaching it again
  // is a cycle.
  const GraphState* graph;
  // The graph whose target this frame evaluates: what the calls made from
  // it find wrong is recorded on it.
  GraphState* running;
  const CallFrame* outer;
  std::size_t depth;  // the calls under way, this one's included
};

// What one thread is doing for the library.
struct ThreadState {
  // The innermost call or run under way (nullptr: none).
  const CallFrame* innermost = nullptr;
  // The graph the thread waits to call (nullptr: none); read by other
  // threads, through the graph they wait for (GraphState::holder_waits).
  std::atomic<GraphState*> waiting{nullptr};
  // The scheduler of the calls this thread makes: that of the run it
  // computes nodes for (RunRequest::calls); nullptr: the serial walk.
  Scheduler* scheduler = nullptr;
  // The index of the worker computing on this thread (0 outside the
  // parallel runner's workers).
  std::size_t worker = 0;
};

// Returns the state of the calling thread.
ThreadState& ThisThread() noexcept;

}  // namespace vorl::internal

#endif  // VORL_EVAL_THIS_THREAD_H_
