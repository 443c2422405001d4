// examples/factory.cc - a node kind of one's own, through an opFactory.
//
//   [1 2] ──┐
//   [3 4] ──┼─> sum ──┐
//   [5 6] ──┘         ├─> vecmul   (output)
//        param[k] ────┘
//
// Registered functions have a fixed number of parameters. A factory builds
// any Operation it likes: here `sum` adds however many vectors it is given,
// and refuses to be created with none.

#include <iostream>
#include <memory>
#include <utility>
#include <vector>

#include "vorl/vorl.h"

namespace {

using Floats = std::vector<float>;

Floats VecMul(const Floats& a, const Floats& b) {
  Floats out(a.size());
  for (std::size_t i = 0; i < a.size() && i < b.size(); ++i) {
    out[i] = a[i] * b[i];
  }
  return out;
}

// Adds its inputs element by element. An input is a constant vector or an
// operation producing one; operations are asked for their value each time,
// and function nodes among them still compute once per run.
class Sum final : public vorl::Operation {
 public:
  explicit Sum(std::vector<vorl::Value> inputs) : inputs_(std::move(inputs)) {}

  vorl::Value Process() override {
    Floats total;
    for (const vorl::Value& input : inputs_) {
      vorl::Operation* op = input.AsOperation();
      const vorl::Value v = op != nullptr ? op->Process() : input;
      const Floats& x = v.Get<Floats>();  // throws TypeMismatchError
      if (total.size() < x.size()) total.resize(x.size());
      for (std::size_t i = 0; i < x.size(); ++i) total[i] += x[i];
    }
    return total;
  }

  vorl::OpSpec Spec() override {
    const vorl::TypeDesc floats = vorl::TypeDesc::Of<Floats>();
    return {std::vector<vorl::TypeDesc>(inputs_.size(), floats), "sum", floats};
  }

 private:
  std::vector<vorl::Value> inputs_;
};

vorl::FactoryResult MakeSum(vorl::Vorl&, std::vector<vorl::Value> inputs) {
  if (inputs.empty()) {
    return {nullptr, vorl::Error("sum needs at least one input")};
  }
  return {std::make_shared<Sum>(std::move(inputs)), vorl::Error()};
}

}  // namespace

int main() {
  vorl::Registry registry;  // a private registry instead of the default one
  registry.Register("vecmul", VecMul);
  // A value holding exactly an opFactory is stored as it is.
  registry.Register("sum", vorl::opFactory(MakeSum));

  std::shared_ptr<vorl::Vorl> g = vorl::New("weighted");
  g->SetRegistry(&registry);
  auto total = g->Op("sum", Floats{1, 2}, Floats{3, 4}, Floats{5, 6});
  g->SetOutput(g->Op("vecmul", total, g->Param("k")));
  g->SetParam("k", Floats{10, 100});
  std::cout << "result: " << vorl::Value(g->Run()) << "\n";
  std::cout << "sum describes itself as " << total->Spec() << "\n";

  std::shared_ptr<vorl::Vorl> bad = vorl::New("bad");
  bad->SetRegistry(&registry);
  if (bad->Op("sum") == nullptr) std::cout << bad->Err.Message() << "\n";
  return 0;
}
