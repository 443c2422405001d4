// fuzz/format_fuzzer.cc - libFuzzer target for Format, FormatTo, Errorf and
// the rendering of values.
//
// Every input is decoded into a bounded sequence of steps, each one of:
//   - format: a format text, a mode (Format with Values, Format with one
//     argument passed as itself, FormatTo, Errorf) and its arguments,
//     checked against the reference verbs (fuzz/model.h);
//   - render: a constant of any kind, checked against the rendering rules
//     and the float rule through every way of rendering it;
//   - render-held: a value that holds operations (a function node, a graph
//     with an output or a parameter, lists of them), rendered alike.
// The operations are made fresh for each value and hold no cycle.
//
// A new kind of value goes into ValueSource (fuzz/fuzzer_common.h) when
// every target may use it, or into a new step here: a `Step` enumerator
// (before kNumSteps), a `Do...` method that draws the value and passes it to
// CheckRendering or CheckFormat (fuzz/format_checks.h), and a case in
// DoStep. fuzz/make_corpus.py numbers the steps the same way.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "fuzz/catalog.h"
#include "fuzz/format_checks.h"
#include "fuzz/fuzzer_common.h"
#include "fuzz/model.h"
#include "vorl/vorl.h"

namespace vorl_fuzz {
namespace {

enum Step : std::size_t { kFormat, kRender, kRenderHeld, kNumSteps };

// One input's steps. Owns nothing beyond the step at hand.
class FormatSession {
 public:
  // Reads its steps from `in`, which must outlive the session.
  explicit FormatSession(Input& in) : in_(in), values_(in) {}

  // Runs up to kMaxSteps steps, until the input is consumed.
  void Run() {
    for (std::size_t step = 0; step < kMaxSteps && !in_.Empty(); ++step) {
      switch (in_.Pick(kNumSteps)) {
        case kFormat:
          FormatStep(values_, [this](int depth) { return Held(depth); });
          break;
        case kRender:
          RenderStep(values_);
          break;
        default:
          DoRenderHeld();
          break;
      }
    }
  }

 private:
  // Returns a node of a catalog function or factory with constant inputs
  // (the function's own count; 0..3 for a factory) on a graph of its own;
  // nullptr when Op refuses.
  std::shared_ptr<vorl::Operation> Node() {
    const Entry& e = values_.Function();
    std::vector<vorl::Value> inputs(e.kind == Kind::kFunction ? e.arity
                                                              : in_.Pick(4));
    for (vorl::Value& input : inputs) input = values_.Constant(1);
    return vorl::New("f")->OpWithInputs(e.name, std::move(inputs));
  }

  // Returns a graph: empty, with a node as its output (none when Op refused),
  // or with a constant parameter read by a parameter node as its output.
  std::shared_ptr<vorl::Vorl> Graph() {
    const std::shared_ptr<vorl::Vorl> g = vorl::New(in_.Text(kMaxName));
    switch (in_.Pick(3)) {
      case 0:
        break;
      case 1:
        g->SetOutput(Node());
        break;
      default: {
        const std::string name = in_.Text(kMaxName);
        g->SetParam(name, values_.Constant(1));
        g->SetOutput(g->Param(name));
        break;
      }
    }
    return g;
  }

  // Returns a value that may hold operations, lists starting `depth` levels
  // down.
  vorl::Value Held(int depth) {
    switch (in_.Pick(4)) {
      case 0:
        return values_.Constant(depth);
      case 1:
        if (std::shared_ptr<vorl::Operation> node = Node()) return node;
        return vorl::Value();
      case 2:
        return Graph();
      default: {
        if (depth >= kMaxListDepth) return std::int64_t{1};
        std::vector<vorl::Value> list(in_.Pick(kMaxListLength + 1));
        for (vorl::Value& e : list) e = Held(depth + 1);
        return list;
      }
    }
  }

  // Renders a value that may hold operations.
  void DoRenderHeld() {
    const vorl::Value v = Held(0);
    Trace("render held %s\n", std::string(v.Type().Name()).c_str());
    CheckRendering(v);
  }

  Input& in_;
  ValueSource values_;
};

}  // namespace
}  // namespace vorl_fuzz

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  vorl_fuzz::SelfTestModel();
  vorl_fuzz::CheckCatalog();
  vorl_fuzz::RegisterCatalog();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data,
                                      std::size_t size) {
  vorl_fuzz::Input in(data, size);
  vorl_fuzz::FormatSession session(in);
  session.Run();
  return 0;
}
