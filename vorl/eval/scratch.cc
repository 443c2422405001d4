// vorl/eval/scratch.cc - growing the depth-first evaluator's stacks.

#include "vorl/eval/scratch.h"

#include <algorithm>

namespace vorl::internal {

void FrameStack::Grow(std::size_t at_least) {
  // push_back passes no minimum, so capacity goes 0, 16, 32; Reserve(100) at capacity 16 gets
  // exactly 100.
  const std::size_t capacity =
      std::max<std::size_t>({2 * capacity_, 16, at_least});
  auto data = std::make_unique<Frame[]>(capacity);
  std::copy(data_.get(), data_.get() + size_, data.get());
  data_ = std::move(data);
  capacity_ = capacity;
}

void ArgStack::Grow(std::size_t n) {
  // `n` counts slots beyond size_, not a total: capacity 4, size 3 and n 6 give 9.
  const std::size_t capacity = std::max(2 * capacity_, size_ + n);
  auto data = std::make_unique<Value[]>(capacity);
  // Slots from size_ up are empty, so only those below it are moved.
  for (std::size_t i = 0; i < size_; ++i) data[i] = std::move(data_[i]);
  data_ = std::move(data);
  capacity_ = capacity;
}

}  // namespace vorl::internal
