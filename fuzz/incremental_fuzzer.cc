// fuzz/incremental_fuzzer.cc - libFuzzer target for incremental runs.
//
// Every input is decoded into a DAG of parameters and function nodes
// (tests/incremental_model.h) and a sequence of steps: SetParam, Invalidate,
// SetOutput, Run, Run of a list, a node's and the graph's Process, and
// incremental mode turned off or on. The harness applies each step to an
// incremental graph, to a plain graph of the same nodes and to the model of
// the rule, and the target aborts when they differ: a value, a throw, or
// (until a step the model does not follow) the functions the incremental
// graph called and their order.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "incremental_model.h"

namespace {

using vorl::fixtures::IncrementalHarness;
using vorl::fixtures::ModelNode;
using vorl::fixtures::ModelStep;

// Reads bytes from the input, zeros once it is used up.
class Reader {
 public:
  Reader(const std::uint8_t* data, std::size_t size)
      : data_(data), size_(size) {}
  unsigned Next() { return pos_ < size_ ? data_[pos_++] : 0; }
  bool Done() const { return pos_ >= size_; }

 private:
  const std::uint8_t* data_;
  std::size_t size_;
  std::size_t pos_ = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data,
                                      std::size_t size) {
  Reader in(data, size);
  const int params = 1 + static_cast<int>(in.Next() % 4);
  const int funcs = 1 + static_cast<int>(in.Next() % 48);
  std::vector<ModelNode> nodes;
  for (int p = 0; p < params; ++p) nodes.push_back({p, false, {}});
  for (int f = 0; f < funcs; ++f) {
    const unsigned shape = in.Next();
    ModelNode node;
    node.is_volatile = shape % 17 == 0;
    const unsigned arity = node.is_volatile ? 0 : 1 + shape % 3;
    for (unsigned k = 0; k < arity; ++k) {
      const unsigned pick = in.Next();
      if (pick % 7 == 0) {
        node.inputs.push_back({true, static_cast<std::int64_t>(pick % 3), 0});
      } else {
        node.inputs.push_back(
            {false, 0, static_cast<int>(pick % nodes.size())});
      }
    }
    nodes.push_back(node);
  }
  const int n = static_cast<int>(nodes.size());
  IncrementalHarness h(nodes);
  h.SetAllParams(params, 1);
  h.Step({ModelStep::kSetOutput, n - 1, 0});
  for (int i = 0; i < 256 && !in.Done(); ++i) {
    const unsigned kind = in.Next() % 11;
    const int a = static_cast<int>(in.Next());
    const int b = static_cast<int>(in.Next());
    ModelStep step{ModelStep::kRun, 0, 0};
    if (kind == 0 || kind == 1) {
      step = {ModelStep::kSetParam, a % params, b % 4};
    } else if (kind == 2) {
      step = {ModelStep::kInvalidate, a % n, 0};
    } else if (kind == 3) {
      step = {ModelStep::kSetOutput, a % n, 0};
    } else if (kind == 4) {
      step = {ModelStep::kRunList, a % n, b % n};
    } else if (kind == 8) {
      step = {ModelStep::kProcess, a % n, 0};
    } else if (kind == 9) {
      step = {ModelStep::kProcessGraph, 0, 0};
    } else if (kind == 10 && b % 4 == 0) {
      step = {ModelStep::kToggle, 0, 0};
    }
    const std::string diff = h.Step(step);
    if (!diff.empty()) {
      std::fprintf(stderr, "incremental run differs at step %d: %s\n", i,
                   diff.c_str());
      std::abort();
    }
  }
  return 0;
}
