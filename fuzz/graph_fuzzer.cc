// fuzz/graph_fuzzer.cc - libFuzzer target that drives graph sessions of the
// vorl API from arbitrary bytes.
//
// Every input is decoded into a bounded sequence of steps on a small pool of
// graphs, nodes and registries: registering functions, factories and
// non-functions, creating nodes with right and wrong input counts, wiring
// graphs into each other (cycles included), parameters, outputs, runs,
// descriptions, text trees and DOT, invoking callables, and formatting
// values that hold the session's nodes and graphs. Alongside the
// sanitizers, the steps check what the library promises against the
// reference model (fuzz/model.h: error messages, run numbers, renderings,
// text trees) and abort on any difference. Every input runs twice: once
// through evaluation plans (or, for inputs of odd size, plans in every
// other graph and the reference evaluator in the rest, so that graphs of
// one kind are leaves of the other's plans), once with every graph
// evaluating through the reference evaluator (the depth-first one that
// plans replace). The transcripts of the two must be the same: what every
// step returned and threw, the catalog functions called with their
// arguments in order, and each node's run stamp and cache after every
// step. (An input that built a deep list, fuzz/deep.h, runs through plans
// only: it would take too long twice.) At the end of every input the
// cycles the steps made are broken, so that a leak reported by
// LeakSanitizer is a real one.
//
// A new kind of step is a `Step` enumerator (before kNumSteps), a `Do...`
// method and a case in DoStep; fuzz/make_corpus.py numbers the steps the
// same way. A check that belongs to an existing step, such as comparing the
// values a run returns with another evaluation of the same nodes, goes into
// that step's method (DoRun, DoProcess).
//
// Build with clang and -DVORL_BUILD_FUZZERS=ON; -DVORL_FUZZ_TRACE=ON prints
// the decoded steps of an input to stderr.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <sstream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "fuzz/catalog.h"
#include "fuzz/deep.h"
#include "fuzz/format_checks.h"
#include "fuzz/fuzzer_common.h"
#include "fuzz/model.h"
#include "vorl/eval/testing.h"
#include "vorl/vorl.h"

namespace vorl_fuzz {
namespace {

// ---- Bounds on the work of one input -------------------------------------

constexpr std::size_t kMaxGraphs = 4;
constexpr std::size_t kMaxNodes = 32;
constexpr std::size_t kMaxInputs = 4;
constexpr std::size_t kMaxParams = 6;
constexpr std::size_t kMaxChain = 200;
// A text tree expands shared nodes once per use, so every node carries an
// estimate of its tree's size and no node may exceed this many bytes.
constexpr std::size_t kMaxTreeBytes = 64 * 1024;
// A graph held inside a constant or a parameter renders as its whole tree
// wherever that value is rendered; such embeddings are few and weigh much.
constexpr std::size_t kMaxEmbeds = 2;
constexpr std::size_t kEmbedBytes = 16 * 1024;
constexpr std::size_t kNodeBytes = 64;
// A deep list in a session graph makes each later step that renders or
// walks it cost a tenth of a second or more: this many steps at most follow
// the one that put it there, so that an input stays well inside
// libFuzzer's time limit.
constexpr std::size_t kStepsAfterDeep = 2;

// The name no registry ever holds: Op with it clears a graph's last node.
constexpr std::string_view kUnregistered = "\x01unregistered";
constexpr const char* kParamNames[] = {"x", "y", "z", "w"};

// What an input adds to the text tree of the node that takes it.
struct Weight {
  std::size_t bytes = 0;
  std::size_t lines = 1;
};

struct Operand {
  vorl::Value value;
  Weight weight;
};

struct NodeSlot {
  std::shared_ptr<vorl::Operation> op;
  Weight weight;
  std::weak_ptr<vorl::Vorl> graph;  // the graph that made it
};

struct GraphSlot {
  std::shared_ptr<vorl::Vorl> graph;
  std::string name;
  int registry = 0;  // 0: none set, 1: the private one, 2: the default one
  // Set once a deep list is one of its parameters: its text tree is then
  // too large to place inside other values.
  bool heavy = false;
  std::set<std::string> params;
  std::vector<std::weak_ptr<vorl::Operation>> param_nodes;
};

// The steps, in the input's numbering (fuzz/make_corpus.py keeps a copy).
enum Step : std::size_t {
  kNew,
  kRegister,
  kOp,
  kParam,
  kSetParam,
  kSetOutput,
  kSetRegistry,
  kRun,
  kProcess,
  kSpec,
  kString,
  kErr,
  kFormat,
  kInvoke,
  kChain,
  kNode,
  kDrop,
  kDot,
  kClear,
  kDeep,
  kNumSteps
};

// How a session's graphs evaluate.
enum class Evaluation {
  kReference,  // every graph with the reference evaluator
  kPlans,      // every graph through plans
  kMixed,      // the second, fourth... graph made with the reference
};

// One input's world: a private registry, graphs, nodes, and what the steps
// expect of them.
class Session {
 public:
  // Reads its steps from `in`, which must outlive the session; starts from
  // the default registry as RegisterCatalog left it, and one graph "g".
  // Every graph it makes evaluates as `evaluation` says.
  Session(Input& in, Evaluation evaluation)
      : in_(in), values_(in), deep_(values_), evaluation_(evaluation) {
    CallLog().clear();
    NestedRuns().clear();
    AddGraph("g");
  }

  // Breaks the cycles the steps made and puts back the default registry
  // entries they replaced, so that every input starts alike.
  ~Session() {
    for (GraphSlot& g : graphs_) Cleanup(g);
    for (const std::string& name : replaced_) {
      for (const Entry& e : Catalog()) {
        if (e.name == name) vorl::Register(name, e.value);
      }
    }
    CheckDefaultRegistry();
  }

  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // Checks that the default registry holds the catalog's own functions and
  // factories again, so that the next input starts alike: a node made of
  // each name, given int64 inputs, is described as the catalog entry's and
  // computes what the entry computed when the process started.
  static void CheckDefaultRegistry() {
    struct Probe {
      std::string name;
      std::vector<vorl::Value> inputs;
      OpExpectation want;
      std::optional<std::string> result;  // none: the entry's callable threw
    };
    // Inputs of the parameter types where the catalog has them, so that
    // most probes compute without throwing.
    auto input_for = [](const vorl::TypeDesc& t) -> vorl::Value {
      if (t == vorl::TypeDesc::Of<float>()) return 1.5f;
      if (t == vorl::TypeDesc::Of<std::string>()) return std::string("s");
      if (t == vorl::TypeDesc::Of<std::vector<float>>()) {
        return std::vector<float>{1, 2};
      }
      return std::int64_t{4};
    };
    static const std::vector<Probe> probes = [&] {
      std::vector<Probe> list;
      const std::shared_ptr<vorl::Vorl> graph = vorl::New("probe");
      for (const Entry& e : Catalog()) {
        if (e.kind == Kind::kPlain) continue;
        const std::size_t n = e.kind == Kind::kFunction ? e.arity : 2;
        Probe p{std::string(e.name), {}, {}, std::nullopt};
        for (std::size_t i = 0; i < n; ++i) {
          p.inputs.push_back(e.kind == Kind::kFunction
                                 ? input_for(e.value.Type().In(i))
                                 : vorl::Value(std::int64_t{4}));
        }
        p.want = ExpectOp(RegistryModel(true), *graph, e.name, n);
        if (p.want.entry != nullptr) {
          Guard([&] {
            p.result = Ref(e.value.AsCallable().InvokeFirst(p.inputs));
          });
        }
        list.push_back(std::move(p));
      }
      return list;
    }();
    const std::shared_ptr<vorl::Vorl> graph = vorl::New("probe");
    for (const Probe& p : probes) {
      graph->Err = vorl::Error();
      const std::shared_ptr<vorl::Operation> op =
          graph->OpWithInputs(p.name, p.inputs);
      FUZZ_CHECK(
          (op != nullptr) == p.want.op && graph->Err.Message() == p.want.error,
          p.name + " is no longer the catalog's");
      if (p.want.entry == nullptr) continue;
      const vorl::OpSpec description = op->Spec();
      const vorl::TypeDesc type = p.want.entry->value.Type();
      FUZZ_CHECK(description.OutputType == type.Out(0), p.name);
      for (std::size_t i = 0; i < p.inputs.size(); ++i) {
        FUZZ_CHECK(description.InputType[i] == type.In(i), p.name);
      }
      if (!p.result) continue;
      const std::string got = Ref(op->Process());
      FUZZ_CHECK(got == *p.result, p.name + ": " + got + " vs " + *p.result);
    }
  }

  // Runs up to kMaxSteps steps (kStepsAfterDeep once a session graph holds
  // a deep list), until the input is consumed.
  void Run() {
    for (; steps_left_ > 0 && !in_.Empty(); --steps_left_) {
      const std::size_t kind = in_.Pick(kNumSteps);
      Note("step " + std::to_string(kind));
      DoStep(kind);
      NoteState();
    }
  }

  // Returns what the steps returned, threw and called, and the nodes' run
  // stamps and caches after each: the same whichever way graphs evaluate.
  const std::string& Transcript() const { return transcript_; }

  // Returns whether a step built a list kMinDeep deep or more.
  bool BuiltDeep() const { return deep_.BuiltDeep(); }

 private:
  // ---- The transcript ----

  void Note(const std::string& what) {
    transcript_ += what;
    transcript_ += '\n';
  }

  // Returns `f` made to note what it throws before the exception goes on.
  template <class F>
  auto Noting(F&& f) {
    return [this, &f] {
      try {
        f();
      } catch (const std::exception& e) {
        Note(std::string("threw ") + e.what());
        throw;
      }
    };
  }

  // Notes the calls made since the last note, then each pool node's run
  // stamp and cache (by type, and as it renders when that is short) and
  // each graph's run number and Err.
  void NoteState() {
    transcript_ += CallLog();
    CallLog().clear();
    for (const NodeSlot& n : nodes_) {
      const vorl::opHandler* h = AsFunctionNode(n.op.get());
      if (h == nullptr) continue;
      const vorl::Value& cache = h->cache();
      std::string text = cache.IsEmpty() ? "<nil>" : cache.Type().Name();
      if (IsIntegerValue(cache) || cache.Is<float>() ||
          cache.Is<std::string>()) {
        text += "=" + cache.String();
      }
      Note("node " + std::to_string(h->runID()) + " " + text);
    }
    for (const GraphSlot& g : graphs_) {
      Note("graph " + std::to_string(g.graph->RunID()) + " " +
           std::string(g.graph->Err.Message()));
    }
  }

  // Returns a new graph named `name` that evaluates as the session says.
  std::shared_ptr<vorl::Vorl> NewGraph(const std::string& name) {
    std::shared_ptr<vorl::Vorl> g = vorl::New(name);
    const bool reference =
        evaluation_ == Evaluation::kReference ||
        (evaluation_ == Evaluation::kMixed && made_graphs_ % 2 == 1);
    ++made_graphs_;
    if (reference) vorl::internal::SetUseReference(*g->Clock(), true);
    return g;
  }

  // ---- Operands: values that may hold the session's nodes and graphs ----

  // A graph to place inside a value, while the budget lasts.
  bool TakeEmbed() {
    if (embeds_ == kMaxEmbeds) return false;
    ++embeds_;
    return true;
  }

  // A value that may hold nodes and graphs, and what it adds to a tree line.
  Operand Holder(int depth) {
    switch (in_.Pick(4)) {
      case 0: {
        vorl::Value v = values_.Constant(depth);
        const std::size_t bytes = v.String().size();
        return {std::move(v), {bytes + 16}};
      }
      case 1:
        if (!nodes_.empty()) {
          return {nodes_[in_.Pick(nodes_.size())].op, {kNodeBytes}};
        }
        return {vorl::Value(), {16}};
      case 2: {
        const GraphSlot& g = graphs_[in_.Pick(graphs_.size())];
        if (!g.heavy && TakeEmbed()) return {g.graph, {kEmbedBytes}};
        return {std::string(g.name), {16 + g.name.size()}};
      }
      default: {
        if (depth >= kMaxListDepth) return {std::int64_t{1}, {17}};
        std::vector<vorl::Value> list(in_.Pick(kMaxListLength + 1));
        Weight w{2};
        for (vorl::Value& e : list) {
          Operand o = Holder(depth + 1);
          e = std::move(o.value);
          w.bytes += o.weight.bytes + 1;
        }
        return {std::move(list), w};
      }
    }
  }

  std::string ParamName(const GraphSlot& g) {
    const std::size_t k = in_.Pick(std::size(kParamNames) + 1);
    if (k < std::size(kParamNames)) return kParamNames[k];
    std::string name = in_.Text(kMaxName);
    return g.params.size() < kMaxParams || g.params.contains(name)
               ? name
               : std::string(kParamNames[0]);
  }

  std::string OpName() {
    if (in_.Bool()) return in_.Text(kMaxName);
    return std::string(values_.Function().name);
  }

  std::shared_ptr<vorl::Operation> NewParam(GraphSlot& g,
                                            const std::string& name) {
    std::shared_ptr<vorl::Operation> p = g.graph->Param(name);
    g.param_nodes.push_back(p);
    return p;
  }

  Operand NodeInput(GraphSlot& owner) {
    switch (in_.Pick(6)) {
      case 0: {
        vorl::Value v = values_.Constant(0);
        const std::size_t bytes = v.String().size();
        return {std::move(v), {bytes + 16}};
      }
      case 1:
        if (!nodes_.empty()) {
          const NodeSlot& n = nodes_[in_.Pick(nodes_.size())];
          return {n.op, n.weight};
        }
        return {vorl::Value(), {16}};
      case 2: {
        const bool self = in_.Bool();
        const GraphSlot& g = self ? owner : graphs_[in_.Pick(graphs_.size())];
        return {g.graph, {kNodeBytes}};
      }
      case 3: {
        GraphSlot& g = graphs_[in_.Pick(graphs_.size())];
        const std::string name = ParamName(g);
        return {NewParam(g, name), {kNodeBytes + name.size()}};
      }
      case 4:
        return Holder(1);
      default:
        return {vorl::Value(), {16}};
    }
  }

  std::shared_ptr<vorl::Operation> RunOperand() {
    switch (in_.Pick(3)) {
      case 0:
        return nullptr;
      case 1:
        if (!nodes_.empty()) return nodes_[in_.Pick(nodes_.size())].op;
        return nullptr;
      default:
        return graphs_[in_.Pick(graphs_.size())].graph;
    }
  }

  GraphSlot& PickGraph() { return graphs_[in_.Pick(graphs_.size())]; }

  void AddNode(std::shared_ptr<vorl::Operation> op, Weight w,
               const GraphSlot& g) {
    NodeSlot slot{std::move(op), w, g.graph};
    if (nodes_.size() < kMaxNodes) {
      nodes_.push_back(std::move(slot));
    } else {
      nodes_[in_.Pick(nodes_.size())] = std::move(slot);
    }
  }

  const NodeSlot* FindNode(const vorl::Operation* op) const {
    for (const NodeSlot& n : nodes_) {
      if (n.op.get() == op) return &n;
    }
    return nullptr;
  }

  void AddGraph(std::string name) {
    GraphSlot g;
    g.graph = NewGraph(name);
    g.name = std::move(name);
    vorl::Vorl& v = *g.graph;
    FUZZ_CHECK(v.Name() == g.name + "_vorl", v.Name());
    FUZZ_CHECK(v.RunID() == 0 && !v.Err && !v.Output() && !v.LastOp() &&
                   v.Params().empty(),
               g.name);
    FUZZ_CHECK(v.String() == " <- Val: <nil>\n", v.String());
    graphs_.push_back(std::move(g));
  }

  // Breaks every reference the steps gave the graph: output, last node and
  // parameters, and what its parameter nodes cached.
  void Cleanup(GraphSlot& g) {
    vorl::Vorl& v = *g.graph;
    v.SetOutput(nullptr);
    v.Err = vorl::Error();
    FUZZ_CHECK(v.Op(kUnregistered) == nullptr && !v.LastOp(),
               std::string(v.Err.Message()));
    for (const std::string& name : g.params) v.SetParam(name, vorl::Value());
    std::vector<std::shared_ptr<vorl::Operation>> live;
    for (const auto& p : g.param_nodes) {
      if (auto op = p.lock()) live.push_back(std::move(op));
    }
    // A new run makes each parameter node read its (now empty) value again.
    if (!live.empty()) {
      v.Run(std::span<const std::shared_ptr<vorl::Operation>>(live));
    }
    g.param_nodes.clear();
    // The graph holds every node it made, and a node may hold a graph that
    // holds it: what is left goes with them.
    v.Clear();
  }

  // ---- Steps ----

  void DoStep(std::size_t step) {
    switch (step) {
      case kNew:
        return DoNew();
      case kRegister:
        return DoRegister();
      case kOp:
        return DoOp();
      case kParam:
        return DoParam();
      case kSetParam:
        return DoSetParam();
      case kSetOutput:
        return DoSetOutput();
      case kSetRegistry:
        return DoSetRegistry();
      case kRun:
        return DoRun();
      case kProcess:
        return DoProcess();
      case kSpec:
        return DoSpec();
      case kString:
        return DoString();
      case kErr:
        return DoErr();
      case kFormat:
        return DoFormat();
      case kInvoke:
        return DoInvoke();
      case kChain:
        return DoChain();
      case kNode:
        return DoNode();
      case kDrop:
        return DoDrop();
      case kDot:
        return DoDot();
      case kClear:
        return DoClear();
      default:
        return DoDeep();
    }
  }

  void DoNew() {
    std::string name = in_.Text(kMaxName * 2);
    Trace("new %s\n", name.c_str());
    if (graphs_.size() == kMaxGraphs) {
      const std::size_t i = in_.Pick(graphs_.size());
      Cleanup(graphs_[i]);
      graphs_.erase(graphs_.begin() + static_cast<std::ptrdiff_t>(i));
    }
    AddGraph(std::move(name));
  }

  void DoRegister() {
    const bool mine = in_.Bool();
    std::string name;
    if (mine && in_.Bool()) {
      name = in_.Text(kMaxName);
    } else {
      name = std::string(values_.Function().name);
    }
    const std::vector<Entry>& catalog = Catalog();
    const std::size_t pick = in_.Pick(catalog.size() + 3);
    vorl::Value value;
    bool function = false;
    vorl::Registry& reg = mine ? registry_ : vorl::globalRegistry();
    if (pick < catalog.size()) {
      value = catalog[pick].value;
      function = catalog[pick].kind != Kind::kPlain;
    } else if (pick == catalog.size() + 2) {
      return RegisterReregistering(reg, mine, name);
    } else if (pick == catalog.size() || nodes_.empty()) {
      value = graphs_[in_.Pick(graphs_.size())].graph;
    } else {
      value = nodes_[in_.Pick(nodes_.size())].op;
    }
    Trace("register %s %s <- %zu\n", mine ? "private" : "default", name.c_str(),
          pick);
    const vorl::Error err = reg.Register(name, value);
    if (function) {
      FUZZ_CHECK(!err, std::string(err.Message()));
      (mine ? private_model_ : default_model_).Record(name, pick);
      if (!mine) replaced_.insert(name);
    } else {
      FUZZ_CHECK(err == vorl::ErrNotFunc, std::string(err.Message()));
      FUZZ_CHECK(err.Message() == "Is not a function",
                 std::string(err.Message()));
    }
  }

  // Registers under `name` in `reg` a factory that registers other
  // functions under its own name and another while it runs (inside
  // Registry::Get), then reads what it holds. It records what it registers
  // in the registry's model itself, whoever makes it run (DoOp, DoChain,
  // DoDeep); in the default registry it can only run during the session,
  // which puts back every name it registered under.
  void RegisterReregistering(vorl::Registry& reg, bool mine,
                             const std::string& name) {
    const std::vector<Entry>& catalog = Catalog();
    Reregistering r;
    r.then = static_cast<std::size_t>(&values_.Function() - catalog.data());
    r.other = std::string(values_.Function().name);
    r.other_then =
        static_cast<std::size_t>(&values_.Function() - catalog.data());
    r.token = in_.Text(kMaxText);
    Trace("register %s %s <- re-registering %s, %s <- %s\n",
          mine ? "private" : "default", name.c_str(),
          std::string(catalog[r.then].name).c_str(), r.other.c_str(),
          std::string(catalog[r.other_then].name).c_str());
    vorl::Registry* where = &reg;
    RegistryModel* model = mine ? &private_model_ : &default_model_;
    std::set<std::string>* replaced = mine ? nullptr : &replaced_;
    const vorl::Error err = reg.Register(
        name, vorl::opFactory([where, model, replaced, name, r](
                                  vorl::Vorl&, std::vector<vorl::Value>) {
          // Replaces this very factory: what it holds must stay alive
          // until it returns.
          FUZZ_CHECK(!where->Register(name, Catalog()[r.then].value), name);
          model->Record(name, r.then);
          FUZZ_CHECK(!where->Register(r.other, Catalog()[r.other_then].value),
                     r.other);
          model->Record(r.other, r.other_then);
          if (replaced != nullptr) replaced->insert(r.other);
          return vorl::FactoryResult{MakeConst(std::string(r.token)),
                                     vorl::Error()};
        }));
    FUZZ_CHECK(!err, std::string(err.Message()));
    model->Record(name, std::move(r));
    if (!mine) replaced_.insert(name);
  }

  void DoOp() {
    GraphSlot& g = PickGraph();
    const std::string name = OpName();
    const std::size_t n = in_.Pick(kMaxInputs + 1);
    std::vector<vorl::Value> inputs;
    Weight w{kNodeBytes + name.size()};
    for (std::size_t i = 0; i < n; ++i) {
      Operand o = NodeInput(g);
      if (w.bytes + o.weight.bytes + 2 * o.weight.lines > kMaxTreeBytes) {
        o = {std::int64_t{0}, {17}};
      }
      w.bytes += o.weight.bytes + 2 * o.weight.lines;
      w.lines += o.weight.lines;
      inputs.push_back(std::move(o.value));
    }
    Trace("op %s/%zu on %s\n", name.c_str(), n, g.name.c_str());
    vorl::Vorl& v = *g.graph;
    const vorl::Error err_before = v.Err;
    const std::shared_ptr<vorl::Operation> last_before = v.LastOp();
    const OpExpectation expect =
        ExpectOp(g.registry == 1 ? private_model_ : default_model_, v, name, n);
    std::shared_ptr<vorl::Operation> op;
    switch (n) {
      case 0:
        op = v.Op(name);
        break;
      case 1:
        op = v.Op(name, inputs[0]);
        break;
      case 2:
        op = v.Op(name, inputs[0], inputs[1]);
        break;
      case 3:
        op = v.Op(name, inputs[0], inputs[1], inputs[2]);
        break;
      default:
        op = v.OpWithInputs(name, inputs);
        break;
    }
    if (err_before) {
      FUZZ_CHECK(
          op == nullptr && v.LastOp() == last_before && v.Err == err_before,
          name);
      return;
    }
    const std::string detail =
        name + "/" + std::to_string(n) + ": " + std::string(v.Err.Message());
    FUZZ_CHECK(v.LastOp() == op, detail);
    FUZZ_CHECK((op != nullptr) == expect.op, detail);
    FUZZ_CHECK(v.Err.Message() == expect.error, detail);
    if (expect.token) {
      const vorl::OpSpec description = op->Spec();
      FUZZ_CHECK(description.Name == "const" && description.InputType.empty(),
                 detail);
      FUZZ_CHECK(op->Process().String() == *expect.token, detail);
    }
    if (expect.entry != nullptr) {
      const vorl::TypeDesc type = expect.entry->value.Type();
      const vorl::OpSpec description = op->Spec();
      FUZZ_CHECK(description.Name == name &&
                     description.InputType.size() == n &&
                     description.OutputType == type.Out(0),
                 detail);
      for (std::size_t i = 0; i < n; ++i) {
        FUZZ_CHECK(description.InputType[i] == type.In(i), detail);
      }
      const vorl::opHandler* h = AsFunctionNode(op.get());
      FUZZ_CHECK(h != nullptr && h->inputs().size() == n && h->runID() == 0 &&
                     h->cache().IsEmpty(),
                 detail);
      for (std::size_t i = 0; i < n; ++i) {
        FUZZ_CHECK(h->inputs()[i].AsOperation() == inputs[i].AsOperation() &&
                       h->inputs()[i].Type() == inputs[i].Type(),
                   detail);
      }
    }
    if (op) AddNode(std::move(op), w, g);
  }

  void DoParam() {
    GraphSlot& g = PickGraph();
    const std::string name =
        in_.Bool() ? in_.Text(kMaxName) : kParamNames[in_.Pick(4)];
    Trace("param %s on %s\n", name.c_str(), g.name.c_str());
    vorl::Vorl& v = *g.graph;
    const vorl::Error err_before = v.Err;
    const auto last_before = v.LastOp();
    const auto output_before = v.Output();
    std::shared_ptr<vorl::Operation> p = NewParam(g, name);
    FUZZ_CHECK(v.Err == err_before && v.LastOp() == last_before &&
                   v.Output() == output_before,
               name);
    const vorl::OpSpec description = p->Spec();
    const auto it = v.Params().find(name);
    FUZZ_CHECK(description.Name == "param[" + name + "]" &&
                   description.InputType.empty(),
               description.Name);
    FUZZ_CHECK(
        description.OutputType ==
            (it == v.Params().end() ? vorl::TypeDesc() : it->second.Type()),
        description.Name);
    AddNode(std::move(p), {kNodeBytes + name.size()}, g);
  }

  void DoSetParam() {
    GraphSlot& g = PickGraph();
    const std::string name = ParamName(g);
    Operand value = Holder(0);
    Trace("setparam %s on %s\n", name.c_str(), g.name.c_str());
    const vorl::TypeDesc type = value.value.Type();
    g.graph->SetParam(name, std::move(value.value));
    g.params.insert(name);
    const auto it = g.graph->Params().find(name);
    FUZZ_CHECK(it != g.graph->Params().end() && it->second.Type() == type,
               name);
  }

  void DoSetOutput() {
    GraphSlot& g = PickGraph();
    std::shared_ptr<vorl::Operation> out = RunOperand();
    Trace("setoutput on %s\n", g.name.c_str());
    g.graph->SetOutput(out);
    FUZZ_CHECK(g.graph->Output() == out, g.name);
  }

  void DoSetRegistry() {
    GraphSlot& g = PickGraph();
    const int choice = static_cast<int>(in_.Pick(3));
    Trace("setregistry %d on %s\n", choice, g.name.c_str());
    vorl::Registry* reg = choice == 0   ? nullptr
                          : choice == 1 ? &registry_
                                        : &vorl::globalRegistry();
    const bool refused = g.graph->LastOp() != nullptr;
    try {
      g.graph->SetRegistry(reg);
      FUZZ_CHECK(!refused, g.name);
      g.registry = choice;
    } catch (const vorl::UsageError& e) {
      FUZZ_CHECK(refused && std::string_view(e.what()) ==
                                "Cannot set registry after operation added",
                 e.what());
    }
  }

  void DoRun() {
    GraphSlot& g = PickGraph();
    vorl::Vorl& v = *g.graph;
    // 0..3: Run() and Run(ops...); 4: a span of 0..kMaxInputs; 5: a vector
    // of as many, passed as it is.
    const std::size_t form = in_.Pick(6);
    std::vector<std::shared_ptr<vorl::Operation>> ops(
        form >= 4 ? in_.Pick(kMaxInputs + 1) : form);
    for (auto& op : ops) op = RunOperand();
    Trace("run/%zu on %s\n", ops.size(), g.name.c_str());
    const std::int64_t before = v.RunID();
    const std::int64_t nested_before = NestedRuns()[&v];
    const std::int64_t all_nested_before = NestedRuns()[nullptr];
    // An empty list is no operations given: the run is Run()'s.
    const bool target_run = ops.empty();
    const bool no_target = !v.Output() && !v.LastOp();
    std::vector<vorl::Value> results;
    Guard(Noting([&] {
      switch (form) {
        case 0:
          results = v.Run();
          break;
        case 1:
          results = v.Run(ops[0]);
          break;
        case 2:
          results = v.Run(ops[0], ops[1]);
          break;
        case 3:
          results = v.Run(ops[0], ops[1], ops[2]);
          break;
        case 4:
          results =
              v.Run(std::span<const std::shared_ptr<vorl::Operation>>(ops));
          break;
        default:
          results = v.Run(ops);
          break;
      }
      FUZZ_CHECK(results.size() == (target_run ? 1 : ops.size()), g.name);
      // What follows holds while no function ran a graph ("rerun"): run
      // numbers that moved on make caches stale.
      if (NestedRuns()[nullptr] != all_nested_before) return;
      if (target_run && no_target) {
        FUZZ_CHECK(results[0].IsEmpty() && v.Err.Message() == "Empty operation",
                   g.name);
      } else if (target_run) {
        // The target was processed this run: processing it again in the
        // same run answers the same from the caches.
        vorl::Value again;
        if (Guard([&] { again = v.Process(); })) {
          Guard([&] {
            FUZZ_CHECK(Ref(again) == Ref(results[0]),
                       Ref(again) + "\n----\n" + Ref(results[0]));
          });
        }
      }
      for (std::size_t i = 0; i < ops.size(); ++i) {
        if (!ops[i]) {
          FUZZ_CHECK(results[i].IsEmpty(), g.name);
          continue;
        }
        // A node of this graph that produced a value was stamped this run.
        const vorl::opHandler* h = AsFunctionNode(ops[i].get());
        const NodeSlot* slot = FindNode(ops[i].get());
        if (h != nullptr && slot != nullptr && slot->graph.lock() == g.graph &&
            !results[i].IsEmpty()) {
          FUZZ_CHECK(h->runID() == v.RunID() && !h->cache().IsEmpty(), g.name);
        }
      }
    }));
    FUZZ_CHECK(v.RunID() == before + 1 + (NestedRuns()[&v] - nested_before),
               g.name);
    for (const vorl::Value& r : results) {
      Guard(Noting([&] { Note(r.String()); }));
      CheckTypeQueries(r);
    }
  }

  void DoProcess() {
    if (in_.Bool() && !nodes_.empty()) {
      const std::shared_ptr<vorl::Operation> op =
          nodes_[in_.Pick(nodes_.size())].op;
      Trace("process node\n");
      vorl::Value first;
      const std::int64_t nested_before = NestedRuns()[nullptr];
      if (!Guard(Noting([&] { first = op->Process(); }))) return;
      Guard(Noting([&] { Note(first.String()); }));
      if (first.IsEmpty() || HoldsOperation(first) ||
          AsFunctionNode(op.get()) == nullptr ||
          NestedRuns()[nullptr] != nested_before) {
        return;
      }
      // No run in between: the node answers from its cache, calling nothing.
      const std::uint64_t calls = Calls();
      const vorl::Value second = op->Process();
      FUZZ_CHECK(Calls() == calls, Ref(first));
      FUZZ_CHECK(Ref(second) == Ref(first), Ref(first));
      return;
    }
    GraphSlot& g = PickGraph();
    vorl::Vorl& v = *g.graph;
    Trace("process %s\n", g.name.c_str());
    const bool empty = !v.Output() && !v.LastOp();
    const std::int64_t before = v.RunID();
    const std::int64_t nested_before = NestedRuns()[&v];
    vorl::Value result;
    const bool done = Guard(Noting([&] { result = v.Process(); }));
    FUZZ_CHECK(v.RunID() == before + (NestedRuns()[&v] - nested_before),
               g.name);
    if (done) Guard(Noting([&] { Note(result.String()); }));
    if (empty) {
      FUZZ_CHECK(
          done && result.IsEmpty() && v.Err.Message() == "Empty operation",
          g.name);
    }
  }

  void DoSpec() {
    if (in_.Bool() && !nodes_.empty()) {
      const std::shared_ptr<vorl::Operation> op =
          nodes_[in_.Pick(nodes_.size())].op;
      Trace("describe node\n");
      Guard([&] {
        std::ostringstream os;
        os << op->Spec();
      });
      return;
    }
    GraphSlot& g = PickGraph();
    vorl::Vorl& v = *g.graph;
    Trace("describe %s\n", g.name.c_str());
    const std::shared_ptr<vorl::Operation> target =
        v.Output() ? v.Output() : v.LastOp();
    vorl::OpSpec description;
    if (!Guard([&] { description = v.Spec(); })) return;
    if (!target) {
      FUZZ_CHECK(description.IsEmpty() && v.Err.Message() == "Empty operation",
                 g.name);
      return;
    }
    FUZZ_CHECK(description.Name == "vorl" && description.InputType.empty(),
               description.Name);
    Guard([&] {
      FUZZ_CHECK(description.OutputType == target->Spec().OutputType, g.name);
    });
  }

  void DoString() {
    if (in_.Bool() && !nodes_.empty()) {
      const std::shared_ptr<vorl::Operation> op =
          nodes_[in_.Pick(nodes_.size())].op;
      Trace("string node\n");
      std::string s;
      if (!Guard([&] { s = op->String(); })) return;
      if (!IsGraph(*op)) {
        std::string name;
        Guard([&] { name = op->Spec().Name; });
        FUZZ_CHECK(s == "<operation " + name + ">", s);
      }
      return;
    }
    GraphSlot& g = PickGraph();
    vorl::Vorl& v = *g.graph;
    Trace("string %s\n", g.name.c_str());
    std::string first;
    if (!Guard([&] { first = v.String(); })) return;
    Guard([&] {
      std::ostringstream os;
      os << v;
      FUZZ_CHECK(os.str() == first, first + "\n----\n" + os.str());
    });
    Guard([&] {
      const std::string want = RefTree(v);
      FUZZ_CHECK(first == want, " got:\n" + first + "\nwant:\n" + want);
    });
  }

  void DoErr() {
    GraphSlot& g = PickGraph();
    vorl::Vorl& v = *g.graph;
    const std::string message(v.Err.Message());
    FUZZ_CHECK(message.empty() == !v.Err, message);
    switch (in_.Pick(3)) {
      case 0:
        break;
      case 1:
        v.Err = vorl::Error();
        break;
      default:
        v.Err = vorl::Errorf("fuzz %s", in_.Text(kMaxText));
        break;
    }
    Trace("err %s: %s -> %s\n", g.name.c_str(), message.c_str(),
          std::string(v.Err.Message()).c_str());
  }

  // Formats values that may hold this session's nodes and graphs.
  void DoFormat() {
    FormatStep(values_, [this](int depth) { return Holder(depth).value; });
  }

  void DoInvoke() {
    const Entry& e = values_.Function();
    std::vector<vorl::Value> args(in_.Pick(4));
    for (vorl::Value& a : args) a = Holder(1).value;
    Trace("invoke %s/%zu\n", std::string(e.name).c_str(), args.size());
    const vorl::Callable c = e.value.AsCallable();
    FUZZ_CHECK(c && c.Type() == e.value.Type(), std::string(e.name));
    const std::size_t arity = c.Type().NumIn();
    if (args.size() != arity) {
      for (int first = 0; first < 2; ++first) {
        try {
          if (first != 0) {
            (void)c.InvokeFirst(args);
          } else {
            (void)c.Invoke(args);
          }
          FUZZ_CHECK(false, std::string(e.name));
        } catch (const vorl::UsageError& u) {
          const std::string want =
              "Invalid number of params expected: " + std::to_string(arity) +
              " got " + std::to_string(args.size());
          FUZZ_CHECK(u.what() == want, u.what());
        }
      }
      return;
    }
    Guard([&] {
      const std::vector<vorl::Value> results = c.Invoke(args);
      FUZZ_CHECK(results.size() == c.Type().NumOut(), std::string(e.name));
      for (std::size_t i = 0; i < results.size(); ++i) {
        // A function returning a Value returns what that Value holds.
        const vorl::TypeDesc out = c.Type().Out(i);
        if (out == vorl::TypeDesc::Of<vorl::Value>()) continue;
        FUZZ_CHECK(results[i].Type() == out, std::string(e.name));
      }
    });
    Guard([&] { (void)c.InvokeFirst(args); });
  }

  void DoChain() {
    GraphSlot& g = PickGraph();
    static constexpr const char* kLinks[] = {"neg", "echo", "half", "twice"};
    const char* link = kLinks[in_.Pick(std::size(kLinks))];
    const std::size_t length = 1 + in_.Pick(kMaxChain);
    Operand prev = NodeInput(g);
    Trace("chain %s x%zu on %s\n", link, length, g.name.c_str());
    Weight w = prev.weight;
    std::shared_ptr<vorl::Operation> head;
    for (std::size_t i = 0; i < length; ++i) {
      const Weight next{kNodeBytes + w.bytes + 2 * w.lines, w.lines + 1};
      if (next.bytes > kMaxTreeBytes) break;
      std::shared_ptr<vorl::Operation> op = g.graph->Op(link, prev.value);
      if (!op) break;
      prev.value = op;
      head = std::move(op);
      w = next;
    }
    if (head) AddNode(std::move(head), w, g);
  }

  void DoNode() {
    if (nodes_.empty()) return;
    const std::shared_ptr<vorl::Operation> op =
        nodes_[in_.Pick(nodes_.size())].op;
    Trace("node\n");
    CheckTypeQueries(op);
    const vorl::opHandler* h = AsFunctionNode(op.get());
    if (h == nullptr) return;
    FUZZ_CHECK(h->runID() >= 0, "runID");
    Guard([&] { (void)h->cache().String(); });
    CheckTypeQueries(h->cache());
    for (const vorl::Value& input : h->inputs()) {
      CheckTypeQueries(input);
      if (input.AsOperation() == nullptr) Guard([&] { (void)Ref(input); });
    }
  }

  void DoDrop() {
    if (in_.Bool()) {
      if (nodes_.empty()) return;
      const std::size_t i = in_.Pick(nodes_.size());
      Trace("drop node %zu\n", i);
      nodes_.erase(nodes_.begin() + static_cast<std::ptrdiff_t>(i));
      return;
    }
    if (graphs_.size() == 1) return;
    const std::size_t i = in_.Pick(graphs_.size());
    Trace("drop graph %s\n", graphs_[i].name.c_str());
    Cleanup(graphs_[i]);
    graphs_.erase(graphs_.begin() + static_cast<std::ptrdiff_t>(i));
  }

  void DoDot() {
    GraphSlot& g = PickGraph();
    Trace("dot %s\n", g.name.c_str());
    std::string dot;
    if (!Guard([&] { dot = vorl::ToDot(*g.graph); })) return;
    CheckDot(dot);
    CheckDotLabels(*g.graph, dot);
  }

  // Checks that `dot`, the picture of `graph`, holds the labels the model
  // makes of what it draws: the graph's name, each nested graph's cluster,
  // each operation's name and type, and each constant input.
  static void CheckDotLabels(vorl::Vorl& graph, const std::string& dot) {
    auto has = [&dot](const std::string& text) {
      FUZZ_CHECK(dot.find(text) != std::string::npos,
                 text + "\n---- not in\n" + dot.substr(0, 4096));
    };
    has("digraph \"" + RefDotLabel(graph.Name()) + "\" {\n");
    std::set<const vorl::Operation*> seen{&graph};
    std::vector<vorl::Operation*> todo;
    // A graph's cluster holds its target; the drawn graph has no cluster.
    auto enter = [&](vorl::Vorl& g, bool top) {
      if (!top) has("label=\"" + RefDotLabel(g.Name()) + "\";\n");
      const std::shared_ptr<vorl::Operation>& target =
          g.Output() ? g.Output() : g.LastOp();
      if (target && seen.insert(target.get()).second) {
        todo.push_back(target.get());
      }
    };
    enter(graph, true);
    while (!todo.empty()) {
      vorl::Operation* op = todo.back();
      todo.pop_back();
      if (IsGraph(*op)) {
        enter(static_cast<vorl::Vorl&>(*op), false);
        continue;
      }
      Guard([&] {
        const vorl::OpSpec description = op->Spec();
        const vorl::TypeDesc type = description.OutputType;
        has("[label=\"" + RefDotLabel(description.Name) + "\\n" +
            RefDotLabel(type.IsNone() ? "<nil>" : type.Name()) + "\", shape=");
      });
      const vorl::opHandler* h = AsFunctionNode(op);
      if (h == nullptr) continue;
      for (const vorl::Value& input : h->inputs()) {
        if (vorl::Operation* in = input.AsOperation()) {
          if (seen.insert(in).second) todo.push_back(in);
          continue;
        }
        Guard([&] {
          has("[label=\"" + RefDotLabel(Ref(input), kDotValueChars) +
              "\", shape=note]");
        });
      }
    }
  }

  void DoClear() {
    GraphSlot& g = PickGraph();
    vorl::Vorl& v = *g.graph;
    Trace("clear %s\n", g.name.c_str());
    const vorl::Error err = v.Err;
    const std::int64_t run = v.RunID();
    v.Clear();
    FUZZ_CHECK(!v.Output() && !v.LastOp() && v.Params().empty() &&
                   v.Err == err && v.RunID() == run,
               g.name);
  }

  // Hands a deep list (fuzz/deep.h) to a graph of the session or to one of
  // the step's own: as the input of an "echo" or (twice) a "pair" node, as
  // a parameter, or both. Checks that the parameter, a parameter node, the
  // node's inputs, a run and the node's cache all hand on the very list,
  // and that it renders as built through String, %v, the text tree and
  // DOT. The step's own graph and all it holds die at the end of the step.
  // In a session graph a list kMinDeep deep or more goes in one place only
  // (the input of an echo, or a parameter), the node joins the pool and
  // dies with the session, and kStepsAfterDeep more steps follow at most.
  void DoDeep() {
    GraphSlot& g = PickGraph();
    const bool own = in_.Bool();
    std::size_t where = in_.Pick(3);  // 0 input, 1 parameter, 2 both
    bool pair = in_.Bool();
    const bool output = in_.Bool();
    std::string param;
    if (where != 0) param = own ? std::string("deep") : ParamName(g);
    const Deep d = deep_.Next();
    const bool heavy = !own && d.levels >= kMinDeep;
    if (heavy) {
      if (where == 2) where = 0;
      pair = false;
    }
    Trace("deep %zu: %s%s%s on %s\n", d.levels,
          where != 1 ? (pair ? "pair " : "echo ") : "",
          where != 0 ? "param " : "", param.c_str(),
          own ? "its own graph" : g.name.c_str());
    auto clip = [](const std::string& text) { return text.substr(0, 256); };
    FUZZ_CHECK(d.value.String() == d.rendered, clip(d.rendered));
    FUZZ_CHECK(vorl::Format("%v", d.value) == d.rendered, clip(d.rendered));
    // Whether `v` holds the very list `d` holds (a share of it).
    const auto* list = d.value.TryGet<std::vector<vorl::Value>>();
    auto same = [list, &d](const vorl::Value& v) {
      if (list == nullptr) return v.String() == d.rendered;  // a leaf: small
      return v.TryGet<std::vector<vorl::Value>>() == list;
    };

    std::shared_ptr<vorl::Vorl> mine = own ? NewGraph("deep") : nullptr;
    vorl::Vorl& v = own ? *mine : *g.graph;
    const RegistryModel& model =
        own || g.registry != 1 ? default_model_ : private_model_;
    if (where != 0) {
      v.SetParam(param, d.value);
      if (!own) {
        g.params.insert(param);
        g.heavy = true;
      }
      FUZZ_CHECK(same(v.Params().at(param)), param);
      const std::shared_ptr<vorl::Operation> p =
          own ? v.Param(param) : NewParam(g, param);
      Guard([&] { FUZZ_CHECK(same(p->Process()), param); });
    }
    std::shared_ptr<vorl::Operation> node;
    bool target = false;  // the node, made as asked, is what DOT draws
    const char* name = pair ? "pair" : "echo";
    if (where != 1 && !v.Err) {
      const OpExpectation expect = ExpectOp(model, v, name, pair ? 2 : 1);
      node = pair ? v.Op(name, d.value, d.value) : v.Op(name, d.value);
      const bool known = expect.entry != nullptr && expect.entry->name == name;
      if (node && known) {
        const vorl::opHandler* h = AsFunctionNode(node.get());
        FUZZ_CHECK(h != nullptr && same(h->inputs()[0]), name);
        if (output || own) v.SetOutput(node);
        target = v.Output() == node || (!v.Output() && v.LastOp() == node);
        const std::vector<vorl::Value> results = v.Run(node);
        FUZZ_CHECK(results.size() == 1, name);
        if (pair) {
          // [echo(a) echo(b)]: a new list of the two.
          const auto* both = results[0].TryGet<std::vector<vorl::Value>>();
          FUZZ_CHECK(both != nullptr && both->size() == 2 && same((*both)[0]) &&
                         same((*both)[1]) &&
                         h->cache().TryGet<std::vector<vorl::Value>>() == both,
                     name);
        } else {
          FUZZ_CHECK(same(results[0]) && same(h->cache()), name);
        }
      }
    }
    Guard([&] {
      const std::string tree = v.String();
      if (d.levels < kMinDeep) {
        const std::string want = RefTree(v);
        FUZZ_CHECK(tree == want, clip(tree) + "\n----\n" + clip(want));
        return;
      }
      // The model would walk the list again: look for its lines instead.
      if (where != 0) {
        FUZZ_CHECK(tree.find("Param[" + param + "] - " + d.rendered + "\n") !=
                       std::string::npos,
                   clip(tree));
      }
      if (node && v.Output() == node) {  // the tree shows the output
        FUZZ_CHECK(
            tree.find("\n   <- Val: " + d.rendered + "\n") != std::string::npos,
            clip(tree));
      }
    });
    std::string dot;
    if (Guard([&] { dot = vorl::ToDot(v); })) {
      CheckDot(dot);
      if (d.levels < kMinDeep) CheckDotLabels(v, dot);
      if (target) {
        const std::string label =
            "[label=\"" + RefDotLabel(d.rendered, kDotValueChars) + "\"";
        FUZZ_CHECK(dot.find(label) != std::string::npos, label);
      }
    }
    if (own) {
      const std::weak_ptr<vorl::Vorl> graph = mine;
      const std::weak_ptr<vorl::Operation> made = node;
      node.reset();
      mine.reset();
      FUZZ_CHECK(graph.expired() && made.expired(), "the step's own graph");
      return;
    }
    if (node) {
      const std::size_t bytes = (pair ? 2 : 1) * (d.rendered.size() + 16);
      AddNode(std::move(node), {kNodeBytes + bytes, pair ? 3u : 2u}, g);
    }
    if (heavy) steps_left_ = std::min(steps_left_, kStepsAfterDeep + 1);
  }

  Input& in_;
  ValueSource values_;
  DeepSource deep_;
  vorl::Registry registry_;  // outlives the graphs that use it
  // What the steps registered in the default registry (over the catalog) and
  // in the private one.
  RegistryModel default_model_{true};
  RegistryModel private_model_{false};
  std::vector<GraphSlot> graphs_;
  std::vector<NodeSlot> nodes_;
  std::size_t embeds_ = 0;
  std::size_t steps_left_ = kMaxSteps;  // counting the one under way
  std::set<std::string> replaced_;      // default registry names re-registered
  Evaluation evaluation_;
  std::size_t made_graphs_ = 0;
  std::string transcript_;
};

// Returns where transcripts `a` and `b` first differ: the step it happened
// in and a few lines of each from there.
std::string FirstDifference(const std::string& a, const std::string& b) {
  std::size_t at = 0;
  while (at < a.size() && at < b.size() && a[at] == b[at]) ++at;
  const std::size_t line = at == 0 ? std::string::npos : a.rfind('\n', at - 1);
  const std::size_t from = line == std::string::npos ? 0 : line + 1;
  const std::size_t step = a.rfind("step ", from);
  auto lines = [from](const std::string& t) {
    std::string out;
    std::size_t i = std::min(from, t.size());
    for (int n = 0; n < 6 && i < t.size(); ++n) {
      const std::size_t end = std::min(t.find('\n', i), t.size());
      out += "  " + t.substr(i, std::min<std::size_t>(end - i, 200)) + "\n";
      i = end + 1;
    }
    return out.empty() ? std::string("  <end>\n") : out;
  };
  return "in " +
         (step == std::string::npos
              ? std::string("the first step")
              : a.substr(step, a.find('\n', step) - step)) +
         ", reference:\n" + lines(a) + "plans:\n" + lines(b);
}

// Checks what the session relies on beyond the catalog and the model.
void SelfTest() {
  try {
    (void)vorl::Callable().Invoke({});
    FUZZ_CHECK(false, "an empty Callable was invoked");
  } catch (const vorl::UsageError& e) {
    FUZZ_CHECK(std::string_view(e.what()) == "Invoke of an empty Callable",
               e.what());
  }
}

}  // namespace
}  // namespace vorl_fuzz

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  vorl_fuzz::SelfTestModel();
  vorl_fuzz::CheckCatalog();
  vorl_fuzz::SelfTest();
  vorl_fuzz::RegisterCatalog();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data,
                                      std::size_t size) {
  using vorl_fuzz::Evaluation;
  // The steps through plans, then the same steps with the reference
  // evaluator. Each session leaves the default registry as it found it.
  std::string plans;
  {
    vorl_fuzz::Input in(data, size);
    vorl_fuzz::Session session(
        in, size % 2 == 0 ? Evaluation::kPlans : Evaluation::kMixed);
    session.Run();
    // A deep list costs a second or more each time: an input that built
    // one is not run again. (Such lists are about rendering and
    // destruction; they are evaluated by echo nodes only.)
    if (session.BuiltDeep()) return 0;
    plans = session.Transcript();
  }
  vorl_fuzz::Input in(data, size);
  vorl_fuzz::Session session(in, Evaluation::kReference);
  session.Run();
  FUZZ_CHECK(plans == session.Transcript(),
             "plans and the reference evaluator differ " +
                 vorl_fuzz::FirstDifference(session.Transcript(), plans));
  return 0;
}
