// tests/incremental_model.h - an independent model of incremental runs, and
// a harness that drives the same session on an incremental graph, on a
// plain graph and on the model, and tells where they differ.
//
// A session is a DAG of parameters and function nodes over int64 values
// and a list of steps (SetParam, Invalidate, SetOutput, Run, Run of a list).
// The model evaluates a run as the rule says, from scratch: nodes in the
// order a full run reaches them (depth-first from the roots, inputs left to
// right, each node once), a function node called when it holds no value,
// was invalidated, is volatile, or when an argument differs from the one it
// got at its last call. Functions return small numbers, so that equal
// results (early cutoff) are common, and some throw. Used by the tests and
// by the incremental fuzz target.

#ifndef VORL_TESTS_INCREMENTAL_MODEL_H_
#define VORL_TESTS_INCREMENTAL_MODEL_H_

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "vorl/eval/incremental.h"
#include "vorl/vorl.h"

namespace vorl::fixtures {

// Returns `prefix` followed by `n` in decimal.
inline std::string Numbered(char prefix, std::int64_t n) {
  std::string out = std::to_string(n);
  out.insert(0, 1, prefix);
  return out;
}

// One input of a node: a constant, or node `node`.
struct ModelInput {
  bool constant;
  std::int64_t value;  // the constant
  int node;            // the node
};

// A node: a parameter (`param` >= 0) or a function node.
struct ModelNode {
  int param = -1;
  bool is_volatile = false;
  std::vector<ModelInput> inputs;  // a function node's, at most 3
};

// What a function node with id `id` returns for `args`: a small number,
// or a throw (std::runtime_error "boom") for some arguments.
inline std::int64_t ModelFunction(int id, const std::vector<std::int64_t>& args,
                                  std::int64_t volatile_calls) {
  std::int64_t sum = id;
  for (std::size_t k = 0; k < args.size(); ++k) {
    sum += args[k] * static_cast<std::int64_t>(k + 2);
  }
  sum += volatile_calls / 2;
  const std::int64_t out = ((sum % 5) + 5) % 5;
  if (out == 4 && id % 3 == 0) throw std::runtime_error("boom");
  return out;
}

// One step of a session.
struct ModelStep {
  enum Kind {
    kSetParam,
    kInvalidate,
    kSetOutput,
    kRun,
    kRunList,
    kProcess,       // node `a` processed directly
    kToggle,        // the incremental graph turns incremental off or on
    kProcessGraph,  // the graph's Process
  } kind;
  int a = 0;  // the parameter, the node, the output, a root
  int b = 0;  // the value set, a second root
};

// The model: values and call records of every node, by the rule alone.
class IncrementalModel {
 public:
  explicit IncrementalModel(std::vector<ModelNode> nodes)
      : nodes_(std::move(nodes)), state_(nodes_.size()) {}

  void SetParam(int p, std::int64_t v) { params_[p] = v; }
  void Invalidate(int n) { state_[n].invalid = true; }

  // Runs `roots` in order; returns the values (nullopt where a run threw
  // before reaching it), appends the ids of the function nodes called, and
  // returns whether it threw.
  bool Run(const std::vector<int>& roots, std::vector<int>& calls,
           std::vector<std::optional<std::int64_t>>& out) {
    std::vector<bool> done(nodes_.size(), false);
    out.assign(roots.size(), std::nullopt);
    for (std::size_t r = 0; r < roots.size(); ++r) {
      if (!Visit(roots[r], done, calls)) return true;
      out[r] = state_[roots[r]].value;
    }
    return false;
  }

  std::int64_t volatile_calls(int n) const { return state_[n].volatile_calls; }

 private:
  struct State {
    bool has = false;
    std::int64_t value = 0;
    std::vector<std::int64_t> last_args;
    bool invalid = false;
    std::int64_t volatile_calls = 0;
  };

  // Evaluates node `n` after its inputs; false when a function threw.
  bool Visit(int n, std::vector<bool>& done, std::vector<int>& calls) {
    if (done[n]) return true;
    const ModelNode& node = nodes_[n];
    State& s = state_[n];
    if (node.param >= 0) {
      done[n] = true;
      s.value = params_.at(node.param);
      s.has = true;
      return true;
    }
    std::vector<std::int64_t> args;
    for (const ModelInput& in : node.inputs) {
      if (in.constant) {
        args.push_back(in.value);
        continue;
      }
      if (!Visit(in.node, done, calls)) return false;
      args.push_back(state_[in.node].value);
    }
    done[n] = true;
    if (s.has && !s.invalid && !node.is_volatile && args == s.last_args) {
      return true;
    }
    calls.push_back(n);
    s.last_args = args;
    s.invalid = false;
    s.has = false;
    if (node.is_volatile) ++s.volatile_calls;
    try {
      s.value = ModelFunction(n, args, s.volatile_calls);
    } catch (const std::runtime_error&) {
      return false;
    }
    s.has = true;
    return true;
  }

  std::vector<ModelNode> nodes_;
  std::vector<State> state_;
  std::map<int, std::int64_t> params_;
};

// A session on two graphs of the same nodes (one incremental, one plain)
// and on the model. Step() applies a step to all three and returns what
// differed (empty: nothing).
class IncrementalHarness {
 public:
  // `reference` makes the incremental graph use the reference engine.
  explicit IncrementalHarness(std::vector<ModelNode> nodes,
                              bool reference = false)
      : nodes_(nodes), model_(nodes) {
    for (int k = 0; k <= 3; ++k) {
      registry_.Register(Numbered('f', k), MakeFunction(k, false));
    }
    registry_.RegisterVolatile("v", MakeFunction(0, true));
    incremental_ = Build("inc", true);
    plain_ = Build("plain", false);
    internal::SetIncrementalReference(*incremental_.graph->Clock(), reference);
  }

  // Sets parameters 0 to num_params - 1 to `value`.
  void SetAllParams(int num_params, int value) {
    for (int p = 0; p < num_params; ++p) {
      Step({ModelStep::kSetParam, p, value});
    }
  }

  std::string Step(const ModelStep& step) {
    switch (step.kind) {
      case ModelStep::kSetParam:
        for (Built* g : {&incremental_, &plain_}) {
          g->graph->SetParam(Numbered('p', step.a),
                             Value(static_cast<std::int64_t>(step.b)));
        }
        model_.SetParam(step.a, step.b);
        return "";
      case ModelStep::kInvalidate:
        if (nodes_[step.a].param >= 0) return "";
        incremental_.graph->Invalidate(incremental_.nodes[step.a]);
        plain_.graph->Invalidate(plain_.nodes[step.a]);
        model_.Invalidate(step.a);
        return "";
      case ModelStep::kSetOutput:
        output_ = step.a;
        incremental_.graph->SetOutput(incremental_.nodes[step.a]);
        plain_.graph->SetOutput(plain_.nodes[step.a]);
        return "";
      case ModelStep::kRun:
        return Compare({output_}, false);
      case ModelStep::kRunList:
        return Compare({step.a, step.b}, true);
      case ModelStep::kProcess:
        return CompareDirect(step.a, false);
      case ModelStep::kProcessGraph:
        return CompareDirect(output_, true);
      case ModelStep::kToggle:
        // From here on calls follow no model: only the values are compared.
        model_valid_ = false;
        incremental_.graph->SetIncremental(!incremental_.graph->Incremental());
        return "";
    }
    return "";
  }

  // What the last step made the incremental graph call, as node ids.
  const std::vector<int>& last_calls() const { return incremental_.calls; }

  // How many function calls the incremental graph made, and the plain one.
  std::size_t incremental_calls() const { return incremental_calls_; }
  std::size_t plain_calls() const { return plain_calls_; }
  Vorl& incremental_graph() { return *incremental_.graph; }

 private:
  struct Built {
    std::shared_ptr<Vorl> graph;
    std::vector<std::shared_ptr<Operation>> nodes;
    std::vector<int> calls;
    std::vector<std::int64_t> volatile_calls;
  };

  // The function of arity `k` (plus the id): records the call in the graph
  // it belongs to (its first constant tells which) and computes as the
  // model does.
  Value MakeFunction(int k, bool is_volatile) {
    auto body = [this, is_volatile](std::int64_t which, std::int64_t id,
                                    std::vector<std::int64_t> args) {
      Built& g = which == 0 ? incremental_ : plain_;
      g.calls.push_back(static_cast<int>(id));
      (which == 0 ? incremental_calls_ : plain_calls_) += 1;
      std::int64_t vc = 0;
      if (is_volatile) vc = ++g.volatile_calls[static_cast<std::size_t>(id)];
      return ModelFunction(static_cast<int>(id), args, vc);
    };
    switch (k) {
      case 0:
        return Value(std::function<std::int64_t(std::int64_t, std::int64_t)>(
            [body](std::int64_t w, std::int64_t id) {
              return body(w, id, {});
            }));
      case 1:
        return Value(std::function<std::int64_t(std::int64_t, std::int64_t,
                                                std::int64_t)>(
            [body](std::int64_t w, std::int64_t id, std::int64_t a) {
              return body(w, id, {a});
            }));
      case 2:
        return Value(std::function<std::int64_t(std::int64_t, std::int64_t,
                                                std::int64_t, std::int64_t)>(
            [body](std::int64_t w, std::int64_t id, std::int64_t a,
                   std::int64_t b) {
              return body(w, id, {a, b});
            }));
      default:
        return Value(
            std::function<std::int64_t(std::int64_t, std::int64_t, std::int64_t,
                                       std::int64_t, std::int64_t)>(
                [body](std::int64_t w, std::int64_t id, std::int64_t a,
                       std::int64_t b, std::int64_t c) {
                  return body(w, id, {a, b, c});
                }));
    }
  }

  Built Build(const std::string& name, bool incremental) {
    Built g;
    g.graph = New(name);
    g.graph->SetRegistry(&registry_);
    g.graph->SetIncremental(incremental);
    g.volatile_calls.assign(nodes_.size(), 0);
    const std::int64_t which = incremental ? 0 : 1;
    for (std::size_t n = 0; n < nodes_.size(); ++n) {
      const ModelNode& node = nodes_[n];
      if (node.param >= 0) {
        g.nodes.push_back(g.graph->Param(Numbered('p', node.param)));
        continue;
      }
      std::vector<Value> inputs{Value(which),
                                Value(static_cast<std::int64_t>(n))};
      for (const ModelInput& in : node.inputs) {
        inputs.push_back(in.constant ? Value(in.value)
                                     : Value(g.nodes[in.node]));
      }
      const std::string op =
          node.is_volatile
              ? std::string("v")
              : Numbered('f', static_cast<std::int64_t>(node.inputs.size()));
      g.nodes.push_back(g.graph->OpWithInputs(op, std::move(inputs)));
      if (!g.nodes.back())
        throw std::logic_error(std::string(g.graph->Err.Message()));
    }
    return g;
  }

  // Processes node `n` (the graph, with `graph`) directly on both graphs
  // and compares what they return or throw; calls follow no model after.
  std::string CompareDirect(int n, bool graph) {
    model_valid_ = false;
    std::string seen[2];
    for (Built* g : {&incremental_, &plain_}) {
      g->calls.clear();
      std::string& out = seen[g == &incremental_ ? 0 : 1];
      try {
        out = (graph ? g->graph->Process() : g->nodes[n]->Process()).String();
      } catch (const std::runtime_error& e) {
        if (std::string(e.what()) != "boom") throw;
        out = "threw";
      }
    }
    if (seen[0] == seen[1]) return "";
    return "processed " + std::to_string(n) + ": incremental " + seen[0] +
           ", plain " + seen[1] + "; ";
  }

  // Runs `roots` on both graphs and the model and compares values, throws
  // and calls.
  std::string Compare(const std::vector<int> roots, bool list) {
    if (!model_valid_) return CompareGraphs(roots, list);
    std::vector<int> model_calls;
    std::vector<std::optional<std::int64_t>> model_out;
    const bool model_threw = model_.Run(roots, model_calls, model_out);
    std::string diff;
    for (Built* g : {&incremental_, &plain_}) {
      g->calls.clear();
      std::vector<Value> out;
      bool threw = false;
      try {
        if (list) {
          out = g->graph->Run(g->nodes[roots[0]], g->nodes[roots[1]]);
        } else {
          out = g->graph->Run();
        }
      } catch (const std::runtime_error& e) {
        if (std::string(e.what()) != "boom") throw;
        threw = true;
      }
      const std::string who = g == &incremental_ ? "incremental" : "plain";
      if (threw != model_threw) {
        diff += who + (threw ? " threw, the model did not; "
                             : " did not throw, the model did; ");
        continue;
      }
      if (!threw) {
        for (std::size_t r = 0; r < roots.size(); ++r) {
          const std::int64_t* got = out[r].TryGet<std::int64_t>();
          if (got == nullptr || *got != *model_out[r]) {
            diff += who + " root " + std::to_string(r) + " is " +
                    out[r].String() + ", the model's " +
                    std::to_string(*model_out[r]) + "; ";
          }
        }
      }
      if (g == &incremental_ && g->calls != model_calls) {
        diff += "incremental called [" + Join(g->calls) + "], the model [" +
                Join(model_calls) + "]; ";
      }
    }
    return diff;
  }

  // Runs `roots` on both graphs and compares what they return or throw.
  std::string CompareGraphs(const std::vector<int>& roots, bool list) {
    std::string seen[2];
    for (Built* g : {&incremental_, &plain_}) {
      g->calls.clear();
      std::string& out = seen[g == &incremental_ ? 0 : 1];
      try {
        const std::vector<Value> values =
            list ? g->graph->Run(g->nodes[roots[0]], g->nodes[roots[1]])
                 : g->graph->Run();
        for (const Value& v : values) out += v.String() + " ";
      } catch (const std::runtime_error& e) {
        if (std::string(e.what()) != "boom") throw;
        out = "threw";
      }
    }
    if (seen[0] == seen[1]) return "";
    return "ran: incremental " + seen[0] + ", plain " + seen[1] + "; ";
  }

  static std::string Join(const std::vector<int>& v) {
    std::string out;
    for (const int x : v) {
      if (!out.empty()) out += ' ';
      out += std::to_string(x);
    }
    return out;
  }

  std::vector<ModelNode> nodes_;
  IncrementalModel model_;
  Registry registry_;
  Built incremental_;
  Built plain_;
  int output_ = 0;
  bool model_valid_ = true;  // no step yet that the model does not follow
  std::size_t incremental_calls_ = 0;
  std::size_t plain_calls_ = 0;
};

}  // namespace vorl::fixtures

#endif  // VORL_TESTS_INCREMENTAL_MODEL_H_
