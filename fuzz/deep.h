// fuzz/deep.h - lists of values nested tens of thousands of levels deep, in
// the shapes the fuzz targets render, hand to graphs and destroy.
//
// Each shape comes with the text it must render as, built level by level
// from the model's rendering of its innermost value, so that a check needs
// no renderer of its own:
//
//   DeepSource deep(values);
//   const Deep d = deep.Next();
//   FUZZ_CHECK(d.value.String() == d.rendered, "deep");
//
// A deep list of kMinDeep..kMaxDeep levels takes about a second to build,
// render and destroy under the sanitizers and coverage, a thousand times a
// plain input: one input builds at most one, and only when it holds the
// 16-bit key kDeepKey where a depth is read (the seeds do; a random input
// rarely does, and an input cut short reads 0 there). Other depths are
// shallow, up to kMaxShallow.

#ifndef VORL_FUZZ_DEEP_H_
#define VORL_FUZZ_DEEP_H_

#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz/fuzzer_common.h"
#include "vorl/vorl.h"

namespace vorl_fuzz {

// A deep list is this many levels deep or more...
inline constexpr std::size_t kMinDeep = 100'000;
// ...and at most this many; a shallow one at most kMaxShallow.
inline constexpr std::size_t kMaxDeep = 200'000;
inline constexpr std::size_t kMaxShallow = 64;
// What the input holds where a depth is read to ask for a deep list.
inline constexpr std::uint16_t kDeepKey = 0xFFFF;
// The most deep lists side by side in one list.
inline constexpr std::size_t kMaxWide = 8;

// Returns `depth` lists of values, each holding the next, around `leaf`.
vorl::Value Nest(vorl::Value leaf, std::size_t depth);

// Returns `inner` inside `depth` levels of brackets: how a value rendering
// as `inner` renders after Nest(value, depth).
std::string Bracketed(const std::string& inner, std::size_t depth);

// One deep shape and what it must render as.
struct Deep {
  vorl::Value value;
  std::string rendered;
  std::size_t levels = 0;  // the levels it was built with
};

// Draws deep shapes from an Input: one nested list, one nested list held
// twice in a list (shared), a wide list of nested lists, and a nested list
// with levels taken off by assigning it an element of its own list (with
// or without another share of it held meanwhile). Depths are shallow, or
// kMinDeep..kMaxDeep for the first list asked for with kDeepKey.
class DeepSource {
 public:
  // Reads from `values`, which must outlive the source.
  explicit DeepSource(ValueSource& values) : values_(values) {}

  // Returns the next shape.
  Deep Next();

  // Returns whether a list kMinDeep deep or more was built.
  bool BuiltDeep() const { return !deep_left_; }

 private:
  // Returns a depth drawn from the input.
  std::size_t Depth();

  ValueSource& values_;
  bool deep_left_ = true;  // no deep list built yet
};

}  // namespace vorl_fuzz

#endif  // VORL_FUZZ_DEEP_H_
