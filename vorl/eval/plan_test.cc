#include "vorl/eval/plan.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "fresh_nodes.h"
#include "gtest_extra.h"
#include "under_sanitizer.h"
#include "vorl/eval/testing.h"
#include "vorl/eval/walk.h"
#include "vorl/vorl.h"

namespace vorl {
namespace {

// ---- Recipes: graphs described as data, built twice ------------------------

// An input of a node, or an operation given to Run(ops) / SetOutput: a
// constant, node `id`, graph `id`, or none.
struct In {
  enum Kind { kConst, kNode, kGraph, kNone } kind;
  std::int64_t v;
};
In C(std::int64_t v) { return {In::kConst, v}; }
In N(int id) { return {In::kNode, id}; }
In G(int id) { return {In::kGraph, id}; }
In None() { return {In::kNone, 0}; }

// Node `id` of graph `graph`: a function node "n<id>" of `inputs`, or the
// parameter node of `param` when that is set.
struct NodeSpec {
  int graph;
  std::vector<In> inputs;
  const char* param = nullptr;
};

struct Recipe {
  int graphs = 1;
  std::vector<NodeSpec> nodes;
  std::vector<In> outputs;  // per graph; missing ones stay unset
};

// What a test does to a graph world; functions can do it too, while they
// run (a re-entrant evaluation).
struct Action {
  enum Kind {
    kRun,           // graph a: Run()
    kRunOps,        // graph a: Run(ops)
    kProcessGraph,  // graph a: Process()
    kProcessNode,   // node a: Process()
    kSetParam,      // graph a: SetParam(name, v)
    kAdvance,       // graph a: Run(nullptr): the run number only
    kThrowAt,       // node a throws from now on (-1: none)
    kEmptyAt,       // node a returns an empty value from now on, or not
    kSetOutput,     // graph a: SetOutput(ops[0])
    kSpec,          // graph a: Spec()
    kString,        // graph a: String()
  } kind;
  int a = 0;
  std::vector<In> ops = {};
  std::int64_t v = 0;
  const char* name = "p";
};

template <std::size_t>
using ValueArg = const Value&;

// Builds a recipe's graphs over a registry of its own whose function of
// node i is "n<i>": it logs its call and arguments, may run an action
// (re-entry), may throw or return nothing, and otherwise returns 1000 * i
// plus the sum of its integer arguments. With `reference`, every graph
// evaluates with the reference evaluator.
class World {
 public:
  World(const Recipe& recipe, std::map<int, Action> reentry, bool reference)
      : reentry_(std::move(reentry)) {
    for (int g = 0; g < recipe.graphs; ++g) {
      graphs_.push_back(New("g" + std::to_string(g)));
      graphs_.back()->SetRegistry(&registry_);
      if (reference) internal::SetUseReference(*graphs_.back()->Clock(), true);
    }
    calls_.assign(recipe.nodes.size(), 0);
    for (std::size_t i = 0; i < recipe.nodes.size(); ++i) {
      const NodeSpec& spec = recipe.nodes[i];
      Vorl& graph = *graphs_[static_cast<std::size_t>(spec.graph)];
      if (spec.param != nullptr) {
        nodes_.push_back(graph.Param(spec.param));
        continue;
      }
      const std::string name = "n" + std::to_string(i);
      registry_.Register(name,
                         Function(static_cast<int>(i), spec.inputs.size()));
      std::vector<Value> inputs;
      for (const In& in : spec.inputs) inputs.push_back(ToValue(in));
      nodes_.push_back(graph.OpWithInputs(name, std::move(inputs)));
      if (nodes_.back() == nullptr) ADD_FAILURE() << graph.Err;
    }
    for (std::size_t g = 0; g < recipe.outputs.size(); ++g) {
      if (recipe.outputs[g].kind != In::kNone) {
        graphs_[g]->SetOutput(ToValue(recipe.outputs[g]).SharedOperation());
      }
    }
  }
  World(const World&) = delete;
  World& operator=(const World&) = delete;
  ~World() {
    for (auto& g : graphs_) g->Clear();  // graphs may feed themselves
  }

  // Does `action` and returns what it gave, or the exception it threw.
  std::string Do(const Action& action) {
    try {
      return DoUnguarded(action);
    } catch (const UsageError& e) {
      return std::string("UsageError: ") + e.what();
    } catch (const TypeMismatchError& e) {
      return std::string("TypeMismatchError: ") + e.what();
    } catch (const std::runtime_error& e) {
      return std::string("runtime_error: ") + e.what();
    }
  }

  // Returns every node's call count, run number and cache, and every
  // graph's run number and Err.
  std::string State() const {
    std::string out;
    for (std::size_t i = 0; i < nodes_.size(); ++i) {
      const auto* node = dynamic_cast<const opHandler*>(nodes_[i].get());
      if (node == nullptr) continue;
      out += "n" + std::to_string(i) + ":" + std::to_string(calls_[i]) + "/" +
             std::to_string(node->runID()) + "/" + node->cache().String() + " ";
    }
    for (const auto& g : graphs_) {
      out += g->Name() + ":" + std::to_string(g->RunID()) + "/" +
             std::string(g->Err.Message()) + " ";
    }
    return out;
  }

  const std::string& log() const { return log_; }
  const std::vector<int>& calls() const { return calls_; }
  Operation& node(int i) { return *nodes_[static_cast<std::size_t>(i)]; }
  Vorl& graph(int g) { return *graphs_[static_cast<std::size_t>(g)]; }

 private:
  Value ToValue(const In& in) const {
    switch (in.kind) {
      case In::kConst:
        return Value(in.v);
      case In::kNode:
        return Value(nodes_[static_cast<std::size_t>(in.v)]);
      case In::kGraph:
        return Value(graphs_[static_cast<std::size_t>(in.v)]);
      case In::kNone:
        break;
    }
    return Value();
  }

  Value Function(int id, std::size_t arity) {
    switch (arity) {
      case 0:
        return Make(id, std::make_index_sequence<0>());
      case 1:
        return Make(id, std::make_index_sequence<1>());
      case 2:
        return Make(id, std::make_index_sequence<2>());
      case 3:
        return Make(id, std::make_index_sequence<3>());
      case 4:
        return Make(id, std::make_index_sequence<4>());
      case 8:
        return Make(id, std::make_index_sequence<8>());
      default:
        ADD_FAILURE() << "no function of " << arity << " inputs";
        return Value();
    }
  }
  template <std::size_t... I>
  Value Make(int id, std::index_sequence<I...>) {
    return Value(
        std::function<Value(ValueArg<I>...)>([this, id](ValueArg<I>... args) {
          const std::array<Value, sizeof...(I)> list{args...};
          return Call(id, list);
        }));
  }

  Value Call(int id, std::span<const Value> args) {
    ++calls_[static_cast<std::size_t>(id)];
    log_ += "n" + std::to_string(id) + "(";
    std::uint64_t sum = 1000u * static_cast<std::uint64_t>(id);
    for (std::size_t k = 0; k < args.size(); ++k) {
      if (k > 0) log_ += ",";
      log_ += args[k].String();
      if (const auto* v = args[k].TryGet<std::int64_t>()) {
        sum += static_cast<std::uint64_t>(*v);
      } else {
        sum += args[k].IsEmpty() ? 7u : 1u;
      }
    }
    log_ += ")";
    const auto re = reentry_.find(id);
    if (re != reentry_.end() && depth_ < 3) {
      ++depth_;
      const std::string got = Do(re->second);
      --depth_;
      log_ += "{" + got + "}";
    }
    if (throw_at_ == id) throw std::runtime_error("boom " + std::to_string(id));
    if (empty_.count(id) != 0) return Value();
    return Value(static_cast<std::int64_t>(sum));
  }

  std::string DoUnguarded(const Action& action) {
    switch (action.kind) {
      case Action::kRun:
        return Value(graph(action.a).Run()).String();
      case Action::kRunOps: {
        std::vector<std::shared_ptr<Operation>> ops;
        for (const In& in : action.ops) {
          ops.push_back(ToValue(in).SharedOperation());
        }
        return Value(graph(action.a).Run(ops)).String();
      }
      case Action::kProcessGraph:
        return graph(action.a).Process().String();
      case Action::kProcessNode:
        return node(action.a).Process().String();
      case Action::kSetParam:
        graph(action.a).SetParam(action.name, Value(action.v));
        return "set";
      case Action::kAdvance:
        graph(action.a).Run(std::shared_ptr<Operation>());
        return "advanced";
      case Action::kThrowAt:
        throw_at_ = action.a;
        return "throw at " + std::to_string(action.a);
      case Action::kEmptyAt:
        if (action.v != 0) {
          empty_.insert(action.a);
        } else {
          empty_.erase(action.a);
        }
        return "empty";
      case Action::kSetOutput:
        graph(action.a).SetOutput(ToValue(action.ops.at(0)).SharedOperation());
        return "output";
      case Action::kSpec: {
        std::ostringstream os;
        os << graph(action.a).Spec();
        return os.str();
      }
      case Action::kString:
        return graph(action.a).String();
    }
    return "?";
  }

  Registry registry_;
  std::vector<std::shared_ptr<Vorl>> graphs_;
  std::vector<std::shared_ptr<Operation>> nodes_;
  std::map<int, Action> reentry_;
  std::string log_;
  std::vector<int> calls_;
  int throw_at_ = -1;
  std::set<int> empty_;
  int depth_ = 0;
};

// Runs `script` on a plan world and a reference world built from the same
// recipe and expects the same result, call log, calls per node and state
// after every action.
void ExpectSameAsReference(const Recipe& recipe,
                           const std::map<int, Action>& reentry,
                           const std::vector<Action>& script) {
  World plan(recipe, reentry, false);
  World reference(recipe, reentry, true);
  for (std::size_t i = 0; i < script.size(); ++i) {
    SCOPED_TRACE("action " + std::to_string(i));
    const std::string want = reference.Do(script[i]);
    const std::string got = plan.Do(script[i]);
    ASSERT_EQ(got, want);
    ASSERT_EQ(plan.log(), reference.log());
    ASSERT_EQ(plan.calls(), reference.calls());
    ASSERT_EQ(plan.State(), reference.State());
  }
}

Action Run(int g) { return {Action::kRun, g}; }
Action RunOps(int g, std::vector<In> ops) {
  return {Action::kRunOps, g, std::move(ops)};
}
Action ProcessGraph(int g) { return {Action::kProcessGraph, g}; }
Action ProcessNode(int n) { return {Action::kProcessNode, n}; }
Action SetParam(int g, const char* name, std::int64_t v) {
  return {Action::kSetParam, g, {}, v, name};
}
Action Advance(int g) { return {Action::kAdvance, g}; }
Action ThrowAt(int n) { return {Action::kThrowAt, n}; }
Action EmptyAt(int n, bool empty) {
  return {Action::kEmptyAt, n, {}, empty ? 1 : 0};
}
Action SetOutput(int g, In target) { return {Action::kSetOutput, g, {target}}; }
Action Spec(int g) { return {Action::kSpec, g}; }
Action String(int g) { return {Action::kString, g}; }

// ---- A table of shapes -----------------------------------------------------

struct ShapeCase {
  const char* name;
  Recipe recipe;
  std::map<int, Action> reentry;
  std::vector<Action> script;
};

std::vector<ShapeCase> Shapes() {
  const std::vector<Action> runs = {Run(0),         Run(0), ProcessGraph(0),
                                    ProcessNode(1), Run(0), ProcessNode(1),
                                    Spec(0)};
  return {
      {"chain",
       {1, {{0, {C(1)}}, {0, {N(0)}}, {0, {N(1)}}, {0, {N(2)}}}, {N(3)}},
       {},
       runs},
      {"diamond",
       {1, {{0, {}}, {0, {N(0)}}, {0, {N(0)}}, {0, {N(1), N(2)}}}, {N(3)}},
       {},
       runs},
      {"fan-out run together",
       {1, {{0, {}}, {0, {N(0)}}, {0, {N(0)}}, {0, {N(0)}}, {0, {N(0)}}}, {}},
       {},
       {RunOps(0, {N(1), N(2), N(3), N(4)}), RunOps(0, {N(4), N(1)}),
        RunOps(0, {N(4), N(1)}), RunOps(0, {None(), N(2), N(2), N(0)}),
        RunOps(0, {}), ProcessNode(3)}},
      {"wide",
       {1,
        {{0, {C(1)}},
         {0, {C(2)}},
         {0, {C(3)}},
         {0, {C(4)}},
         {0, {C(5)}},
         {0, {C(6)}},
         {0, {C(7)}},
         {0, {C(8)}},
         {0, {N(0), N(1), N(2), N(3), N(4), N(5), N(6), N(7)}}},
        {N(8)}},
       {},
       runs},
      {"shared nodes at several depths",
       {1,
        {{0, {}},
         {0, {N(0)}},
         {0, {N(1), N(0)}},
         {0, {N(2), N(1), N(0)}},
         {0, {N(3), N(2)}}},
        {N(4)}},
       {},
       {Run(0), ProcessNode(3), Run(0), RunOps(0, {N(2), N(4), N(3)})}},
      {"nodes of another graph follow its runs",
       {2, {{1, {}}, {0, {N(0)}}, {0, {N(1), N(0)}}}, {N(2), N(0)}},
       {},
       {Run(0), Run(0), Run(1), Run(0), Advance(1), Run(0), Advance(1),
        ProcessGraph(0), ProcessNode(2), Run(0)}},
      {"a third graph below a current node stays stale",
       {3, {{2, {}}, {1, {N(0)}}, {0, {N(1)}}, {0, {N(2), C(3)}}}, {N(3)}},
       {},
       {Run(0), Advance(2), ProcessGraph(0), Run(0), Advance(2), Advance(1),
        Run(0), ProcessNode(1), ProcessNode(0), Run(0)}},
      {"graphs as inputs",
       {3,
        {{1, {C(5)}}, {0, {G(1)}}, {0, {N(1), G(1)}}, {0, {G(2)}}},
        {N(2), N(0)}},
       {},
       {Run(0), Run(0), Run(1), Run(0), ProcessGraph(0),
        RunOps(0, {N(3), G(1), N(2)}), Spec(0), String(0)}},
      {"graphs as outputs of graphs",
       {3, {{2, {C(1)}}, {2, {N(0)}}}, {G(1), G(2), N(1)}},
       {},
       {Run(0), Run(0), Run(2), Run(0), Spec(0), SetOutput(2, None()), Run(0),
        Spec(0), SetOutput(2, N(0)), Run(0), Spec(1)}},
      {"parameters are read once per run",
       {1, {{0, {}, "x"}, {0, {N(0)}}, {0, {N(0), N(1)}}}, {N(2)}},
       {{1, SetParam(0, "x", 40)}},
       {Run(0), SetParam(0, "x", 2), Run(0), ProcessGraph(0), Run(0),
        SetParam(0, "x", 3), ProcessNode(2), Run(0)}},
      {"throwing at several depths",
       {1, {{0, {C(1)}}, {0, {N(0)}}, {0, {N(1), N(0)}}, {0, {N(2)}}}, {N(3)}},
       {},
       {Run(0), ThrowAt(0), Run(0), ProcessGraph(0), ThrowAt(-1),
        ProcessGraph(0), ThrowAt(2), Run(0), ProcessNode(2), ThrowAt(-1),
        ProcessGraph(0), ThrowAt(3), Run(0), ThrowAt(-1), ProcessGraph(0),
        Run(0)}},
      {"empty results are computed again when read again",
       {1, {{0, {}}, {0, {N(0)}}, {0, {N(0), N(1)}}}, {N(2)}},
       {},
       {EmptyAt(0, true), Run(0), Run(0), EmptyAt(2, true), Run(0),
        ProcessGraph(0), EmptyAt(0, false), ProcessGraph(0), Run(0)}},
      {"a cycle through a graph input",
       {2, {{0, {C(1)}}, {0, {N(0), G(1)}}}, {N(1), N(1)}},
       {},
       {Run(0), Run(1), ProcessNode(1), ProcessNode(0), SetOutput(1, N(0)),
        Run(0), Run(0)}},
      {"graphs that target each other",
       {2, {{1, {C(4)}}}, {G(1), G(0)}},
       {},
       {Run(0), Spec(0), Run(1), SetOutput(1, N(0)), Run(0), Spec(0)}},
      {"a function runs another graph",
       {2,
        {{1, {C(1)}}, {0, {}}, {0, {N(1)}}, {0, {N(2), N(0)}}},
        {N(3), N(0)}},
       {{2, Run(1)}},
       {Run(0), Run(0), ProcessGraph(0), Run(1), Run(0)}},
      {"a function processes its own ancestor",
       {1, {{0, {}}, {0, {N(0)}}, {0, {N(1)}}, {0, {N(2)}}}, {N(3)}},
       {{1, ProcessNode(3)}},
       {Run(0), Run(0), ProcessNode(3), ProcessNode(2)}},
      {"a function processes its own graph",
       {1, {{0, {}}, {0, {N(0)}}, {0, {N(1)}}}, {N(2)}},
       {{0, ProcessGraph(0)}},
       {Run(0), Run(0)}},
      {"a function runs its own graph",
       {1,
        {{0, {}}, {0, {N(0)}}, {0, {N(1), N(0)}}, {0, {N(2), N(0)}}},
        {N(3)}},
       {{1, Run(0)}},
       {Run(0), Run(0), ProcessGraph(0)}},
      {"a function processes a node not reached yet",
       {1,
        {{0, {}}, {0, {N(0)}}, {0, {}}, {0, {N(2)}}, {0, {N(1), N(3)}}},
        {N(4)}},
       {{1, ProcessNode(3)}},
       {Run(0), Run(0), ProcessGraph(0)}},
      {"a function advances the run of a node below it",
       {2, {{1, {}}, {0, {N(0)}}, {0, {N(1), N(0)}}}, {N(2), N(0)}},
       {{1, Advance(1)}},
       {Run(0), Run(0), Run(1), Run(0)}},
      {"a function of another graph's node processes its consumer",
       {2, {{1, {}}, {0, {N(0)}}, {0, {N(1)}}}, {N(2), N(0)}},
       {{0, ProcessNode(1)}},
       {ProcessNode(1), Advance(0), Advance(1), ProcessNode(1), Advance(0),
        Advance(1), ProcessNode(1), Advance(0), Advance(1), Run(0)}},
      {"a function changes the target of a graph being planned through",
       {2,
        {{1, {C(1)}}, {1, {C(2)}}, {0, {G(1)}}, {0, {N(2), G(1)}}},
        {N(3), N(0)}},
       {{2, SetOutput(1, N(1))}},
       {Run(0), Run(0), Run(1), Run(0), SetOutput(1, N(0)), Run(0)}},
  };
}

TEST(Plan, BehavesLikeTheReferenceOnATableOfShapes) {
  for (const ShapeCase& c : Shapes()) {
    SCOPED_TRACE(c.name);
    ExpectSameAsReference(c.recipe, c.reentry, c.script);
  }
}

// ---- Random graphs
// -----------------------------------------------------------

// Makes a random recipe: a few graphs, nodes of any graph reading earlier
// nodes, constants, parameters or graphs (so cycles through graphs occur),
// and random outputs.
Recipe RandomRecipe(std::mt19937& rng) {
  auto pick = [&rng](int n) {
    return std::uniform_int_distribution<int>(0, n - 1)(rng);
  };
  Recipe r;
  r.graphs = 1 + pick(3);
  const int nodes = 2 + pick(24);
  for (int i = 0; i < nodes; ++i) {
    NodeSpec spec{pick(r.graphs), {}};
    if (pick(8) == 0) {
      spec.param = pick(2) == 0 ? "p" : "q";
      r.nodes.push_back(spec);
      continue;
    }
    static constexpr int kArities[] = {0, 1, 1, 1, 2, 2, 3, 4};
    const int arity = i == 0 ? 0 : kArities[pick(8)];
    for (int k = 0; k < arity; ++k) {
      const int kind = pick(10);
      if (kind == 0) {
        spec.inputs.push_back(C(pick(5)));
      } else if (kind == 1) {
        spec.inputs.push_back(G(pick(r.graphs)));
      } else {
        // Mostly recent nodes, so that chains and shared nodes form.
        const int back = 1 + pick(std::min(i, 1 + pick(6)));
        spec.inputs.push_back(N(i - back));
      }
    }
    r.nodes.push_back(spec);
  }
  for (int g = 0; g < r.graphs; ++g) {
    const int kind = pick(6);
    if (kind == 0) {
      r.outputs.push_back(None());
    } else if (kind == 1) {
      r.outputs.push_back(G(pick(r.graphs)));
    } else {
      r.outputs.push_back(N(nodes - 1 - pick(std::min(nodes, 4))));
    }
  }
  return r;
}

Action RandomAction(std::mt19937& rng, const Recipe& r, bool inside) {
  auto pick = [&rng](int n) {
    return std::uniform_int_distribution<int>(0, n - 1)(rng);
  };
  const int nodes = static_cast<int>(r.nodes.size());
  auto any_op = [&]() -> In {
    const int k = pick(8);
    if (k == 0) return None();
    if (k == 1) return G(pick(r.graphs));
    return N(pick(nodes));
  };
  switch (pick(inside ? 8 : 14)) {
    case 0:
      return ProcessNode(pick(nodes));
    case 1:
      return ProcessGraph(pick(r.graphs));
    case 2:
      return Run(pick(r.graphs));
    case 3:
      return Advance(pick(r.graphs));
    case 4:
      return SetParam(pick(r.graphs), pick(2) == 0 ? "p" : "q", pick(50));
    case 5:
      return SetOutput(pick(r.graphs), any_op());
    case 6:
      return RunOps(pick(r.graphs), {any_op(), any_op()});
    case 7:
      return Spec(pick(r.graphs));
    case 8:
      return ThrowAt(pick(4) == 0 ? pick(nodes) : -1);
    case 9:
      return EmptyAt(pick(nodes), pick(3) == 0);
    case 10:
      return RunOps(pick(r.graphs), {any_op(), any_op(), any_op()});
    default:
      return Run(pick(r.graphs));
  }
}

TEST(Plan, BehavesLikeTheReferenceOnRandomGraphs) {
#ifdef VORL_UNDER_SANITIZER
  constexpr int kSeeds = 400;
#else
  constexpr int kSeeds = 2000;
#endif
  for (int seed = 0; seed < kSeeds; ++seed) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937 rng(static_cast<std::mt19937::result_type>(seed));
    const Recipe recipe = RandomRecipe(rng);
    std::map<int, Action> reentry;
    const int nodes = static_cast<int>(recipe.nodes.size());
    for (int i = 0; i < nodes; ++i) {
      if (std::uniform_int_distribution<int>(0, 9)(rng) == 0) {
        reentry.emplace(i, RandomAction(rng, recipe, true));
      }
    }
    std::vector<Action> script;
    for (int i = 0; i < 14; ++i) {
      script.push_back(RandomAction(rng, recipe, false));
    }
    ExpectSameAsReference(recipe, reentry, script);
    if (HasFatalFailure()) return;
  }
}

// ---- Calling functions
// --------------------------------------------------------

// Makes a fresh vector on every Process(), owned by nobody else once it is
// handed over.
class FreshVector final : public Operation {
 public:
  Value Process() override {
    return Value(std::vector<float>(64, static_cast<float>(++calls_)));
  }
  OpSpec Spec() override { return {{}, "fresh", TypeDesc()}; }

 private:
  int calls_ = 0;
};

TEST(Plan, FunctionsSeeAndKeepTheSameAsWithTheReference) {
  // The way a result is kept must not depend on the evaluator: a result
  // that refers to an argument (here one only the evaluator's slot owns),
  // the first of several results, conversions and mismatches.
  Registry reg;
  reg.Register("ref",
               [](const std::vector<float>& v) -> const std::vector<float>& {
                 return v;
               });
  reg.Register("pair", [](std::int64_t x) {
    return std::tuple<std::string, std::int64_t>("p" + std::to_string(x), x);
  });
  reg.Register("view", [](std::string_view s) { return std::string(s) + "!"; });
  reg.Register("inc", [](std::int64_t x) { return x + 1; });
  reg.Register("len", [](std::vector<float> v) {
    return static_cast<std::int64_t>(v.size());
  });
  for (const bool reference : {false, true}) {
    SCOPED_TRACE(reference ? "reference" : "plan");
    auto g = New("g");
    g->SetRegistry(&reg);
    internal::SetUseReference(*g->Clock(), reference);
    auto fresh = std::make_shared<FreshVector>();
    auto ref = g->Op("ref", fresh);
    auto len = g->Op("len", ref);
    auto pair = g->Op("pair", len);
    auto view = g->Op("view", pair);
    auto bad = g->Op("inc", std::vector<float>{1});
    for (int run = 1; run <= 3; ++run) {
      EXPECT_EQ(
          Value(g->Run(ref, view)).String(),
          "[" +
              Value(std::vector<float>(64, static_cast<float>(run))).String() +
              " p64!]");
    }
    EXPECT_EQ(static_cast<opHandler&>(*pair).cache().String(), "p64");
    EXPECT_THROW_MSG(g->Run(len, bad), TypeMismatchError,
                     "operation \"inc\" of graph g_vorl: argument 0 of "
                     "func(int64) int64: expected int64, got []float32");
    EXPECT_EQ(static_cast<opHandler&>(*len).cache().String(), "64");
    EXPECT_TRUE(static_cast<opHandler&>(*bad).cache().IsEmpty());
    EXPECT_EQ(static_cast<opHandler&>(*bad).runID(), g->RunID());
  }
}

// ---- What a plan is made of ------------------------------------------------

TEST(Plan, ChainNeedsTwoSlotsAndOneStepPerNode) {
  Registry reg;
  reg.Register("inc", [](std::int64_t x) { return x + 1; });
  auto g = New("g");
  g->SetRegistry(&reg);
  std::shared_ptr<Operation> last = g->Op("inc", std::int64_t{0});
  for (int i = 1; i < 1000; ++i) last = g->Op("inc", last);
  Operation* root = last.get();
  const auto plan = internal::BuildPlan(std::span<Operation* const>(&root, 1));
  EXPECT_EQ(plan->steps.size(), 1000u);
  EXPECT_EQ(plan->events.size(), 2000u);
  EXPECT_LE(plan->num_slots, 3u);
  EXPECT_TRUE(plan->may_run_unchecked);
  EXPECT_EQ(plan->steps.back().node, root);
  Value out;
  internal::RunPlan(*plan, std::span<Value>(&out, 1));
  EXPECT_EQ(out.String(), "1000");
}

// Returns which steps of `plan` FindNeeded finds needed, or nothing when it
// cannot foresee the walk.
std::optional<std::vector<bool>> Needed(const internal::Plan& plan) {
  std::vector<internal::StepState> state(plan.steps.size());
  std::vector<internal::PlanIndex> order;
  if (!internal::FindNeeded(plan, state, order)) return std::nullopt;
  std::vector<bool> needed(state.size());
  for (std::size_t s = 0; s < state.size(); ++s) {
    needed[s] = state[s] == internal::StepState::kNeeded;
  }
  return needed;
}

TEST(Plan, FindNeededForeseesTheNextWalk) {
  // After a throw, the next Process computes the failed node and those
  // above it only: that is what FindNeeded reports beforehand.
  Registry reg;
  bool fail = true;
  std::vector<int> called;
  reg.Register("f", [&](std::int64_t id, std::int64_t x) {
    called.push_back(static_cast<int>(id));
    if (id == 2 && fail) throw std::runtime_error("fail");
    return x + 1;
  });
  auto g = New("g");
  g->SetRegistry(&reg);
  auto n0 = g->Op("f", std::int64_t{0}, std::int64_t{0});
  auto n1 = g->Op("f", std::int64_t{1}, n0);
  auto n2 = g->Op("f", std::int64_t{2}, n1);
  auto n3 = g->Op("f", std::int64_t{3}, n2);
  g->SetOutput(n3);
  EXPECT_THROW(g->Run(), std::runtime_error);
  Operation* root = n3.get();
  const auto plan = internal::BuildPlan(std::span<Operation* const>(&root, 1));
  std::optional<std::vector<bool>> needed = Needed(*plan);
  ASSERT_TRUE(needed.has_value());
  EXPECT_EQ(*needed, (std::vector<bool>{false, false, true, true}));
  fail = false;
  called.clear();
  Value out;
  internal::RunPlan(*plan, std::span<Value>(&out, 1));
  EXPECT_EQ(out.String(), "4");
  EXPECT_EQ(called, (std::vector<int>{2, 3}));
  needed = Needed(*plan);
  ASSERT_TRUE(needed.has_value());
  EXPECT_EQ(*needed, std::vector<bool>(4, false));
}

// Checks, when a run of its graph starts and before each node's call, that
// AllNeeded says "every step is needed" of `plan` only where FindNeeded
// finds every step needed, and counts how often it said so.
class AllNeededProbe final : public Observer {
 public:
  void OnRunStart(const RunEvent&) override { Probe(run_start_); }
  void OnNodeStart(const NodeEvent&) override { Probe(node_start_); }

  const internal::Plan* plan = nullptr;
  int run_start() const { return run_start_; }
  int node_start() const { return node_start_; }

 private:
  void Probe(int& count) {
    if (plan == nullptr || !internal::AllNeeded(*plan)) return;
    ++count;
    const std::optional<std::vector<bool>> needed = Needed(*plan);
    ASSERT_TRUE(needed.has_value());
    EXPECT_EQ(*needed, std::vector<bool>(plan->steps.size(), true));
  }
  int run_start_ = 0;
  int node_start_ = 0;
};

TEST(Plan, AllNeededOnlyWhereFindNeededFindsEveryStep) {
  struct Case {
    const char* name;
    // What the plan reaches beside g's own nodes.
    enum { kOwnNodes, kLeaf, kOtherGraph } reaches;
    bool incremental;
    // Whether AllNeeded holds when the second run starts.
    bool at_second_run_start;
  };
  const Case cases[] = {
      {"own nodes", Case::kOwnNodes, false, true},
      {"a caller's own operation", Case::kLeaf, false, false},
      {"another graph", Case::kOtherGraph, false, false},
      {"incremental", Case::kOwnNodes, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Registry reg;
    reg.Register("add", [](std::int64_t a, std::int64_t b) { return a + b; });
    reg.Register("len", [](const std::vector<float>& v) {
      return static_cast<std::int64_t>(v.size());
    });
    auto g = New("g");
    auto other = New("other");
    g->SetRegistry(&reg);
    other->SetRegistry(&reg);
    g->SetParam("p", std::int64_t{1});
    std::shared_ptr<Operation> extra = g->Param("p");
    if (c.reaches == Case::kLeaf) {
      extra = g->Op(
          "len", std::shared_ptr<Operation>(std::make_shared<FreshVector>()));
    } else if (c.reaches == Case::kOtherGraph) {
      other->SetOutput(other->Op("add", std::int64_t{2}, std::int64_t{3}));
      extra = other;
    }
    auto left = g->Op("add", g->Param("p"), std::int64_t{1});
    auto right = g->Op("add", g->Param("p"), extra);
    g->SetOutput(g->Op("add", left, right));
    g->SetIncremental(c.incremental);
    Operation* root = g->Output().get();
    const auto plan =
        internal::BuildPlan(std::span<Operation* const>(&root, 1));
    auto probe = std::make_shared<AllNeededProbe>();
    probe->plan = plan.get();
    g->AddObserver(probe);
    g->Run();
    EXPECT_EQ(probe->run_start(), c.reaches == Case::kOwnNodes ? 1 : 0);
    g->Run();
    EXPECT_EQ(probe->run_start(),
              (c.reaches == Case::kOwnNodes ? 1 : 0) + c.at_second_run_start);
    // While a run is under way nothing is sure to be needed.
    EXPECT_EQ(probe->node_start(), 0);
    g->RemoveObserver(probe);
  }
}

// ---- Long chains of graphs -------------------------------------------------

#ifdef VORL_UNDER_SANITIZER
constexpr int kGraphChain = 20'000;
#else
constexpr int kGraphChain = 100'000;
#endif

TEST(Plan, LongChainsOfGraphsRunAndAreDescribed) {
  // Each graph's output reads the graph before it (an input), or is the
  // graph before it (an output): evaluated and described without
  // recursion, each graph with its own run number.
  Registry reg;
  int calls = 0;
  reg.Register("inc", [&calls](const Value& v) {
    ++calls;
    const auto* x = v.TryGet<std::int64_t>();
    return std::int64_t{x != nullptr ? *x + 1 : -1000000};
  });
  for (const bool through_inputs : {true, false}) {
    SCOPED_TRACE(through_inputs ? "graph -> node -> graph" : "graph -> graph");
    calls = 0;
    std::vector<std::shared_ptr<Vorl>> graphs;
    graphs.push_back(New("first"));
    graphs.back()->SetRegistry(&reg);
    graphs.back()->SetOutput(graphs.back()->Op("inc", std::int64_t{0}));
    for (int i = 1; i < kGraphChain; ++i) {
      auto g = New("link");
      g->SetRegistry(&reg);
      if (through_inputs) {
        g->SetOutput(g->Op("inc", graphs.back()));
      } else {
        g->SetOutput(graphs.back());
      }
      graphs.push_back(std::move(g));
    }
    Vorl& last = *graphs.back();
    const std::int64_t want = through_inputs ? kGraphChain : 1;
    EXPECT_EQ(Value(last.Run()).String(), Format("[%d]", want));
    EXPECT_EQ(calls, through_inputs ? kGraphChain : 1);
    // Only the last graph ran again: every other node is still current.
    EXPECT_EQ(Value(last.Run()).String(), Format("[%d]", want));
    EXPECT_EQ(calls, through_inputs ? kGraphChain + 1 : 1);
    EXPECT_EQ(last.RunID(), 2);
    EXPECT_EQ(graphs.front()->RunID(), 0);  // Process does not advance it
    EXPECT_EQ(last.Spec().OutputType, TypeDesc::Of<std::int64_t>());
    EXPECT_EQ(last.Spec().Name, "vorl");
    // A new run of the first graph does not reach the last: the nodes in
    // between are current in their own graphs, so nothing below them is
    // visited.
    graphs.front()->Run();
    EXPECT_EQ(calls, through_inputs ? kGraphChain + 2 : 2);
    EXPECT_EQ(Value(last.Run()).String(), Format("[%d]", want));
    EXPECT_EQ(calls, through_inputs ? kGraphChain + 3 : 2);
    // An empty graph at the far end: "Empty operation", as when described.
    graphs.front()->Clear();
    if (!through_inputs) {
      EXPECT_EQ(Value(last.Run()).String(), "[<nil>]");
      EXPECT_EQ(graphs.front()->Err.Message(), "Empty operation");
      EXPECT_TRUE(last.Spec().OutputType.IsNone());
    }
    std::weak_ptr<Vorl> watch = graphs.front();
    for (std::size_t i = 0; i + 1 < graphs.size(); ++i) graphs[i].reset();
    graphs.clear();  // destroyed without recursion
    EXPECT_TRUE(watch.expired());
  }
}

TEST(Plan, CycleThroughAChainOfGraphsIsReported) {
  Registry reg;
  reg.Register("id", [](const Value& v) { return v; });
  std::vector<std::shared_ptr<Vorl>> graphs;
  for (int i = 0; i < 1000; ++i) {
    graphs.push_back(New(Format("c%d", i)));
    graphs.back()->SetRegistry(&reg);
  }
  for (int i = 0; i < 1000; ++i) {
    graphs[static_cast<std::size_t>(i)]->SetOutput(
        graphs[static_cast<std::size_t>((i + 1) % 1000)]);
  }
  try {
    graphs[0]->Run();
    FAIL() << "expected UsageError";
  } catch (const UsageError& e) {
    EXPECT_STREQ(e.what(), "Cycle detected at operation c0_vorl");
  }
  EXPECT_THROW(graphs[5]->Spec(), UsageError);
  // Broken, the chain runs and every graph was left usable.
  graphs[999]->SetOutput(graphs[999]->Op("id", std::int64_t{7}));
  EXPECT_EQ(Value(graphs[0]->Run()).String(), "[7]");
  EXPECT_EQ(graphs[0]->Spec().OutputType, TypeDesc::Of<Value>());
  for (auto& g : graphs) g->Clear();
}

TEST(Plan, RunOpsKeepsNoOperationAlive) {
  // The plan of a Run(ops) list refers to the operations without owning
  // them, and a new operation made where a dead one was is not mistaken
  // for it.
  Registry reg;
  reg.Register("k", [](std::int64_t x) { return x; });
  auto g = New("g");
  auto maker = New("maker");
  maker->SetRegistry(&reg);
  for (std::int64_t i = 0; i < 50; ++i) {
    std::shared_ptr<Operation> op = maker->Op("k", i);
    maker->Clear();  // only `op` holds the node
    std::weak_ptr<Operation> watch = op;
    EXPECT_EQ(Value(g->Run(op)).String(), Format("[%d]", i));
    op.reset();
    EXPECT_TRUE(watch.expired());
  }
}

TEST(Plan, RunOpsDoesNotMistakeANewOperationForADeadOneAtItsAddress) {
  Registry reg;
  std::int64_t next = 0;
  reg.Register("k", Value(fixtures::FreshConstants(&next)));
  auto g = New("g");
  auto maker = New("maker");
  maker->SetRegistry(&reg);
  int reused = 0;
  for (int i = 0; i < 50; ++i) {
    std::shared_ptr<Operation> op = maker->Op("k");
    maker->Clear();  // only `op` holds the node
    const Operation* before = op.get();
    EXPECT_EQ(g->Run(op)[0].String(), std::to_string(2 * i));
    const std::size_t builds = internal::PlanBuilds(*g->Clock());
    op.reset();  // the node's memory is free again
    op = maker->Op("k");
    maker->Clear();
    reused += op.get() == before;
    EXPECT_EQ(g->Run(op)[0].String(), std::to_string(2 * i + 1));
    EXPECT_EQ(internal::PlanBuilds(*g->Clock()), builds + 1);
  }
  // The case must really have arisen for the test to mean anything.
  if (fixtures::kFreedMemoryIsReused) {
    EXPECT_GT(reused, 0);
  }
}

// Returns a factory of nodes of one input, each yielding its input plus
// one, allocated apart from their control block (as fixtures::
// FreshConstants does), named "finc".
opFactory FreshIncrements() {
  auto spec = std::make_shared<const opHandler::SpecFunc>([] {
    return OpSpec{
        {TypeDesc::Of<std::int64_t>()}, "finc", TypeDesc::Of<std::int64_t>()};
  });
  return [spec](Vorl& graph, std::vector<Value> inputs) -> FactoryResult {
    Callable fn([](std::int64_t x) { return x + 1; });
    return {std::shared_ptr<Operation>(new opHandler(
                graph.Clock(), spec, std::move(inputs), std::move(fn))),
            Error()};
  };
}

TEST(Plan, ProcessDoesNotMistakeANewNodeForADeadOneAtItsAddress) {
  // finc(k) processed directly in three runs has a kept plan; both die, and
  // the nodes made next take their addresses (the last freed first): a
  // constant where finc was, processed directly, gives its own value.
  Registry reg;
  std::int64_t next = 0;
  reg.Register("k", Value(fixtures::FreshConstants(&next)));
  reg.Register("finc", Value(FreshIncrements()));
  reg.Register("inc", [](std::int64_t x) { return x + 1; });
  auto g = New("g");
  g->SetRegistry(&reg);
  g->SetOutput(g->Op("inc", std::int64_t{0}));  // Run() advances the run
  // The nodes come from the registry itself, not from Op: the graph holds
  // every node Op makes (Nodes()), and these must die when let go.
  const auto make = [&reg, &g](std::string_view name,
                               std::vector<Value> inputs) {
    return reg.Get(name, *g, std::move(inputs)).first;
  };
  int reused = 0;
  for (int i = 0; i < 50; ++i) {
    std::shared_ptr<Operation> top = make("finc", {make("k", {})});
    const Operation* before = top.get();
    for (int time = 0; time < 3; ++time) {
      g->Run();
      EXPECT_EQ(top->Process().String(), std::to_string(2 * i + 1));
    }
    top.reset();  // both nodes' memory is free again
    std::shared_ptr<Operation> op = make("k", {});
    reused += op.get() == before;
    for (int time = 0; time < 2; ++time) {
      g->Run();
      EXPECT_EQ(op->Process().String(), std::to_string(2 * i + 1));
    }
  }
  if (fixtures::kFreedMemoryIsReused) {
    EXPECT_GT(reused, 0);
  }
}

TEST(Plan, KeptPlansAreUsedAgainAndRebuiltOnlyWhenTheirRootsChange) {
  Registry reg;
  reg.Register("inc", [](std::int64_t x) { return x + 1; });
  auto g = New("g");
  g->SetRegistry(&reg);
  auto inner = New("inner");
  inner->SetRegistry(&reg);
  inner->SetOutput(inner->Op("inc", std::int64_t{1}));
  auto a = g->Op("inc", inner);
  auto b = g->Op("inc", a);
  RunClock& clock = *g->Clock();
  const std::shared_ptr<Operation> list[] = {a, b};
  g->Run(list);
  const std::size_t built = internal::PlanBuilds(clock);
  for (int i = 0; i < 5; ++i) EXPECT_EQ(Value(g->Run(list)).String(), "[3 4]");
  EXPECT_EQ(internal::PlanBuilds(clock), built);
  // A graph the plan went through gets a new target: the run after notices,
  // evaluates that graph by itself, and the plan is built again once.
  inner->SetOutput(inner->Op("inc", std::int64_t{10}));
  EXPECT_EQ(Value(g->Run(list)).String(), "[12 13]");
  EXPECT_EQ(Value(g->Run(list)).String(), "[12 13]");
  EXPECT_EQ(internal::PlanBuilds(clock), built + 1);
  for (int i = 0; i < 5; ++i)
    EXPECT_EQ(Value(g->Run(list)).String(), "[12 13]");
  EXPECT_EQ(internal::PlanBuilds(clock), built + 1);
  // Another list, then the first again: one build each.
  g->Run(b);
  g->Run(list);
  EXPECT_EQ(internal::PlanBuilds(clock), built + 3);
  // The target's plan is kept beside the list's.
  g->SetOutput(b);
  g->Run();
  g->Run(list);
  g->Run();
  EXPECT_EQ(internal::PlanBuilds(clock), built + 4);
}

}  // namespace
}  // namespace vorl
