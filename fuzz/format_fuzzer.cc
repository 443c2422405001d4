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
//     with an output or a parameter, lists of them), rendered alike;
//   - format-verbs: a format built of texts and verbs of every UTF-8 kind
//     (multi-byte, cut short, overlong, surrogates, invalid bytes), checked
//     like format;
//   - render-deep: lists nested up to kMaxDeep levels (fuzz/deep.h), alone,
//     shared, side by side, or after assigning a value an element of its
//     own list, checked against the text they were built to render as and
//     rendered alike, then destroyed.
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
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "fuzz/catalog.h"
#include "fuzz/deep.h"
#include "fuzz/format_checks.h"
#include "fuzz/fuzzer_common.h"
#include "fuzz/model.h"
#include "vorl/vorl.h"

namespace vorl_fuzz {
namespace {

enum Step : std::size_t {
  kFormat,
  kRender,
  kRenderHeld,
  kFormatVerbs,
  kRenderDeep,
  kNumSteps
};

// One input's steps. Owns nothing beyond the step at hand.
class FormatSession {
 public:
  // Reads its steps from `in`, which must outlive the session.
  explicit FormatSession(Input& in) : in_(in), values_(in), deep_(values_) {}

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
        case kRenderHeld:
          DoRenderHeld();
          break;
        case kFormatVerbs:
          FormatWith(
              values_, [this](int depth) { return Held(depth); },
              VerbFormat(in_));
          break;
        default:
          DoRenderDeep();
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

  // Renders a deep list, which it alone holds and destroys afterwards:
  // alike through String, "%v", AppendTo and operator<<, also after a copy
  // and a move. (Its text was built with the model's rendering of its
  // innermost value: the model need not walk it again.)
  void DoRenderDeep() {
    Deep d = deep_.Next();
    Trace("render deep %zu\n", d.levels);
    auto clip = [](const std::string& s) { return s.substr(0, 256); };
    const std::string s = d.value.String();
    FUZZ_CHECK(s == d.rendered, clip(s) + "\n----\n" + clip(d.rendered));
    FUZZ_CHECK(vorl::Format("%v", d.value) == s, clip(s));
    std::string appended = "<";
    d.value.AppendTo(appended);
    FUZZ_CHECK(appended.size() == s.size() + 1 && appended.ends_with(s),
               clip(appended));
    std::ostringstream os;
    os << d.value;
    FUZZ_CHECK(os.str() == s, clip(os.str()));
    CheckTypeQueries(d.value);
    vorl::Value copy = d.value;
    d.value = vorl::Value();  // the copy holds the only share now
    const vorl::Value moved = std::move(copy);
    FUZZ_CHECK(moved.String() == s, clip(s));
  }

  Input& in_;
  ValueSource values_;
  DeepSource deep_;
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
