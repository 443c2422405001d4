// vorl/eval/scratch.h - the scratch stacks of the depth-first evaluator.
//
// Evaluating a node walks its inputs depth-first without recursion. Each
// node being worked on whose inputs are suspended while one of them is
// evaluated is a `Frame` on a `FrameStack`; every node has one argument slot
// per input on a shared `ArgStack`, and a computed child writes its value
// straight into its parent's slot. A graph's clock state keeps one
// `EvalScratch` and lends it to one evaluation at a time (`busy`), so runs
// after the first allocate nothing per node; an evaluation that starts while
// the clock's scratch is lent out (a function that evaluates a node of its
// own graph) uses stacks of its own.

#ifndef VORL_EVAL_SCRATCH_H_
#define VORL_EVAL_SCRATCH_H_

#include <cstddef>
#include <memory>

#include "vorl/value.h"

namespace vorl {

class opHandler;

namespace internal {

// A node whose inputs are being evaluated: the input it waits for and where
// its argument slots start.
struct Frame {
  opHandler* node;
  std::size_t next_input;
  std::size_t first_arg;
};

// A stack of frames; unlike std::vector its push and pop stay inline.
class FrameStack {
 public:
  bool empty() const noexcept { return size_ == 0; }
  std::size_t capacity() const noexcept { return capacity_; }
  Frame& back() noexcept { return data_[size_ - 1]; }
  Frame* begin() noexcept { return data_.get(); }
  Frame* end() noexcept { return data_.get() + size_; }
  void push_back(const Frame& f) {
    if (size_ == capacity_) Grow();
    data_[size_++] = f;
  }
  void pop_back() noexcept { --size_; }
  void clear() noexcept { size_ = 0; }
  // Makes room for `n` frames without growing again.
  void Reserve(std::size_t n) {
    if (n > capacity_) Grow(n);
  }

 private:
  void Grow(std::size_t at_least = 0);
  std::unique_ptr<Frame[]> data_;
  std::size_t size_ = 0;
  std::size_t capacity_ = 0;
};

// A stack of argument slots. Slots above the top are kept empty, so that
// pushing is a bump of the size and popping empties the slots it drops.
class ArgStack {
 public:
  std::size_t size() const noexcept { return size_; }
  Value& operator[](std::size_t i) noexcept { return data_[i]; }
  Value* data() noexcept { return data_.get(); }
  void Push(std::size_t n) {
    if (n > capacity_ - size_) Grow(n);
    size_ += n;
  }
  void PopTo(std::size_t size) noexcept {
    for (std::size_t i = size; i < size_; ++i) data_[i].Clear();
    size_ = size;
  }
  // Makes room for `n` slots without growing again.
  void Reserve(std::size_t n) {
    if (n > capacity_) Grow(n - size_);
  }

 private:
  void Grow(std::size_t n);
  std::unique_ptr<Value[]> data_;
  std::size_t size_ = 0;
  std::size_t capacity_ = 0;
};

// The stacks a clock lends to one evaluation at a time.
struct EvalScratch {
  bool busy = false;  // lent to an evaluation in progress
  FrameStack frames;
  ArgStack args;

  // Gives the stacks' memory back when they hold more than `most` frames:
  // for an evaluation that is not expected to come again.
  void ReleaseAbove(std::size_t most) {
    if (busy || frames.capacity() <= most) return;
    frames = FrameStack();
    args = ArgStack();
  }
};

}  // namespace internal
}  // namespace vorl

#endif  // VORL_EVAL_SCRATCH_H_
