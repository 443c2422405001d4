// tests/failure_model.h - a model of keep-going runs (RunOptions::keep_going,
// ParallelOptions::keep_going): a random DAG of parameters and nodes
// f(id, inputs...) that throw for some arguments, and what a run of every
// node must give.
//
// The model evaluates all nodes in creation order, from scratch: a node
// reading a failed node (the first such input, in input order) holds that
// node's failure and is not called; any other is called and either gives
// its value or throws, and then holds a failure naming itself.

#ifndef VORL_TESTS_FAILURE_MODEL_H_
#define VORL_TESTS_FAILURE_MODEL_H_

#include <cstdint>
#include <memory>
#include <random>
#include <span>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "vorl/vorl.h"

namespace vorl::fixtures {

class FailureModel {
 public:
  explicit FailureModel(std::uint32_t seed) : rng_(seed) {
    params_ = 1 + static_cast<int>(rng_() % 3);
    const int funcs = 1 + static_cast<int>(rng_() % 25);
    for (int f = 0; f < funcs; ++f) {
      std::vector<int> in;
      const int arity = static_cast<int>(rng_() % 4);
      for (int k = 0; k < arity; ++k) {
        in.push_back(static_cast<int>(rng_() % (params_ + f)));
      }
      inputs_.push_back(std::move(in));
    }
    for (int p = 0; p < params_; ++p) values_.push_back(rng_() % 5);
  }

  // Returns "p" and `k` (appended: g++ 12 warns falsely on operator+ here).
  static std::string ParamName(int k) {
    std::string name = "p";
    name += std::to_string(k);
    return name;
  }

  // What node `id` computes from `args`, or throws.
  static std::int64_t Function(std::int64_t id,
                               std::span<const std::int64_t> args) {
    std::int64_t out = id;
    for (const std::int64_t a : args) out = out * 3 + a;
    out %= 7;
    if (out == 3) throw std::runtime_error("bad " + std::to_string(id));
    return out;
  }

  // Builds the graph on `reg` ("f" must be registered as Function, logging
  // its calls): the parameters, then the nodes, in creation order.
  std::shared_ptr<Vorl> Build(Registry& reg, bool incremental = false) const {
    auto g = New("model");
    g->SetRegistry(&reg);
    g->SetIncremental(incremental);
    std::vector<std::shared_ptr<Operation>> made;
    for (int p = 0; p < params_; ++p) {
      g->SetParam(ParamName(p), values_[static_cast<std::size_t>(p)]);
      made.push_back(g->Param(ParamName(p)));
    }
    for (std::size_t f = 0; f < inputs_.size(); ++f) {
      std::vector<Value> in = {static_cast<std::int64_t>(f)};
      for (const int i : inputs_[f]) in.emplace_back(made[i]);
      made.push_back(g->OpWithInputs("f", std::move(in)));
    }
    return g;
  }

  // Sets a random parameter of the model to a random value and returns
  // its name and value, for the graph to make the same change.
  std::pair<std::string, std::int64_t> Change() {
    const int p = static_cast<int>(rng_() % params_);
    const auto value = static_cast<std::int64_t>(rng_() % 5);
    values_[static_cast<std::size_t>(p)] = value;
    return {ParamName(p), value};
  }

  // What every node holds after a keep-going run of all of them in
  // creation order ("!" and the failing node's id for a failure), the
  // calls made, and the nodes that threw.
  struct Expected {
    std::vector<std::string> held;
    std::vector<std::int64_t> calls;
    std::vector<std::int64_t> threw;
  };
  Expected Evaluate() const {
    Expected out;
    std::vector<std::int64_t> value;
    std::vector<std::int64_t> failed_by;  // -1: computed
    for (int p = 0; p < params_; ++p) {
      value.push_back(values_[static_cast<std::size_t>(p)]);
      failed_by.push_back(-1);
      out.held.push_back(std::to_string(value.back()));
    }
    for (std::size_t f = 0; f < inputs_.size(); ++f) {
      std::int64_t upstream = -1;
      std::vector<std::int64_t> args;
      for (const int i : inputs_[f]) {
        if (upstream < 0 && failed_by[static_cast<std::size_t>(i)] >= 0) {
          upstream = failed_by[static_cast<std::size_t>(i)];
        }
        args.push_back(value[static_cast<std::size_t>(i)]);
      }
      const auto id = static_cast<std::int64_t>(f);
      if (upstream < 0) {
        out.calls.push_back(id);
        try {
          value.push_back(Function(id, args));
        } catch (const std::runtime_error&) {
          upstream = id;
          out.threw.push_back(id);
          value.push_back(0);
        }
      } else {
        value.push_back(0);
      }
      failed_by.push_back(upstream);
      out.held.push_back(upstream < 0 ? std::to_string(value.back())
                                      : "!" + std::to_string(upstream));
    }
    return out;
  }

  // Returns what `values` (a run of every node of a graph Build made)
  // hold, written as Expected::held writes it; a Failure whose message is
  // not the one its node's failure has is written as "?" and the message.
  static std::vector<std::string> Held(const std::vector<Value>& values) {
    std::vector<std::string> held;
    for (const Value& v : values) {
      if (const Failure* f = v.TryGet<Failure>()) {
        // "operation "f" of graph model_vorl: bad ID"
        const std::string tail = f->message.substr(f->message.rfind(' ') + 1);
        held.push_back(
            f->message == "operation \"f\" of graph model_vorl: bad " + tail
                ? "!" + tail
                : "?" + f->message);
      } else {
        held.push_back(std::to_string(v.Get<std::int64_t>()));
      }
    }
    return held;
  }

 private:
  std::mt19937 rng_;
  int params_ = 0;
  std::vector<std::vector<int>> inputs_;
  std::vector<std::int64_t> values_;
};

}  // namespace vorl::fixtures

#endif  // VORL_TESTS_FAILURE_MODEL_H_
