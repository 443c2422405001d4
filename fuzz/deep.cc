// fuzz/deep.cc - deep lists of values and their expected renderings.

#include "fuzz/deep.h"

#include <utility>
#include <vector>

#include "fuzz/model.h"

namespace vorl_fuzz {

vorl::Value Nest(vorl::Value leaf, std::size_t depth) {
  for (std::size_t i = 0; i < depth; ++i) {
    leaf = std::vector<vorl::Value>{std::move(leaf)};
  }
  return leaf;
}

std::string Bracketed(const std::string& inner, std::size_t depth) {
  std::string out;
  out.reserve(2 * depth + inner.size());
  out.append(depth, '[');
  out += inner;
  out.append(depth, ']');
  return out;
}

std::size_t DeepSource::Depth() {
  Input& in = values_.in();
  if (in.Integer<std::uint16_t>() != kDeepKey) return 1 + in.Pick(kMaxShallow);
  const std::size_t extra = in.Pick(kMaxDeep - kMinDeep + 1);
  if (!deep_left_) return 1 + extra % kMaxShallow;
  deep_left_ = false;
  return kMinDeep + extra;
}

Deep DeepSource::Next() {
  Input& in = values_.in();
  const std::size_t shape = in.Pick(4);
  const vorl::Value leaf = values_.Constant(1);
  const std::string leaf_text = Ref(leaf);
  switch (shape) {
    case 0: {
      const std::size_t depth = Depth();
      return {Nest(leaf, depth), Bracketed(leaf_text, depth), depth};
    }
    case 1: {
      // The same nested list twice, around a value of another kind.
      const std::size_t depth = Depth();
      const vorl::Value inner = Nest(leaf, depth);
      const vorl::Value middle = values_.Constant(1);
      const std::string text = Bracketed(leaf_text, depth);
      return {std::vector<vorl::Value>{inner, middle, inner},
              "[" + text + " " + Ref(middle) + " " + text + "]", depth + 1};
    }
    case 2: {
      // Nested lists side by side, each built on its own.
      const std::size_t width = 2 + in.Pick(kMaxWide - 1);
      const std::size_t depth = Depth() / width;
      std::vector<vorl::Value> wide(width);
      std::string text = "[";
      for (std::size_t i = 0; i < width; ++i) {
        wide[i] = Nest(leaf, depth);
        if (i > 0) text += ' ';
        text += Bracketed(leaf_text, depth);
      }
      return {std::move(wide), text + "]", depth + 1};
    }
    default: {
      // Levels taken off one at a time by assigning the value the element
      // of its own list; another share of the whole may be held meanwhile.
      const std::size_t depth = Depth();
      vorl::Value v = Nest(leaf, depth);
      const vorl::Value whole = in.Bool() ? v : vorl::Value();
      const std::size_t off = in.Pick(depth + 1);
      const vorl::Value& self = v;
      v = self;
      for (std::size_t i = 0; i < off; ++i) {
        v = v.Get<std::vector<vorl::Value>>()[0];
      }
      if (!whole.IsEmpty()) {
        FUZZ_CHECK(whole.String() == Bracketed(leaf_text, depth),
                   "a share of a list lost levels");
      }
      return {std::move(v), Bracketed(leaf_text, depth - off), depth};
    }
  }
}

}  // namespace vorl_fuzz
