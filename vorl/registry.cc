// vorl/registry.cc - the registry and the factory of function nodes.

#include "vorl/registry.h"

#include "vorl/eval/eval_access.h"
#include "vorl/internal/no_destructor.h"
#include "vorl/internal/operation_access.h"
// Up a layer: a factory makes its nodes on the clock of the graph it is
// given, so it needs the graph it names in its signature.
#include "vorl/vorl.h"

namespace vorl {
namespace {

// Holds ErrNotFunc without ever destroying it, so that the error is still
// there for other objects' destructors at exit. A union, unlike
// NoDestructor, can be constant initialised: its destructor leaves the
// member alone.
union ErrNotFuncStorage {
  constexpr ErrNotFuncStorage() : error(Error::Literal{"Is not a function"}) {}
  ~ErrNotFuncStorage() {}  // NOLINT(modernize-use-equals-default)
  Error error;
};

constinit ErrNotFuncStorage err_not_func_storage;

}  // namespace

constinit const Error& ErrNotFunc = err_not_func_storage.error;

namespace {

void MarkVolatile(Operation& op) noexcept {
  if (internal::IsNode(op)) {
    internal::EvalAccess::MarkVolatile(static_cast<opHandler&>(op));
  }
}

// Builds function nodes that call one function.
class FunctionFactory {
 public:
  FunctionFactory(std::size_t num_inputs,
                  std::shared_ptr<const opHandler::SpecFunc> description,
                  Callable fn, bool is_volatile)
      : num_inputs_(num_inputs),
        has_result_(fn.Type().NumOut() != 0),
        volatile_(is_volatile),
        fn_(std::move(fn)),
        description_(std::move(description)) {}

  FactoryResult operator()(Vorl& graph, std::vector<Value> inputs) const {
    if (inputs.size() != num_inputs_) {
      return {nullptr,
              Errorf(internal::kParamCountMessage, num_inputs_, inputs.size())};
    }
    if (!has_result_) {
      return {nullptr, Error("Func it should have at least 1 output")};
    }
    auto node = std::make_shared<opHandler>(graph.Clock(), description_,
                                            std::move(inputs), fn_);
    if (volatile_) MarkVolatile(*node);
    return {std::move(node), Error()};
  }

 private:
  std::size_t num_inputs_;
  bool has_result_;
  bool volatile_;
  Callable fn_;
  std::shared_ptr<const opHandler::SpecFunc> description_;
};

// Builds function nodes that call one variadic function: the parameters
// before the span take one input each, the span every input after them.
// Each node describes itself with one input type per input it was given.
class VariadicFactory {
 public:
  VariadicFactory(OpSpec signature, Callable fn, bool is_volatile)
      : has_result_(fn.Type().NumOut() != 0),
        volatile_(is_volatile),
        fn_(std::move(fn)),
        signature_(std::make_shared<const OpSpec>(std::move(signature))) {}

  FactoryResult operator()(Vorl& graph, std::vector<Value> inputs) const {
    const std::size_t fixed = signature_->InputType.size() - 1;
    if (inputs.size() < fixed) {
      return {nullptr,
              Errorf(internal::kParamCountMessage, fixed, inputs.size())};
    }
    if (!has_result_) {
      return {nullptr, Error("Func it should have at least 1 output")};
    }
    const std::size_t count = inputs.size();
    auto description = std::make_shared<const opHandler::SpecFunc>(
        [signature = signature_, count] {
          OpSpec spec;
          spec.InputType.reserve(count);
          spec.InputType.assign(signature->InputType.begin(),
                                signature->InputType.end() - 1);
          spec.InputType.resize(count, signature->InputType.back());
          spec.Name = signature->Name;
          spec.OutputType = signature->OutputType;
          return spec;
        });
    auto node = std::make_shared<opHandler>(
        graph.Clock(), std::move(description), std::move(inputs), fn_);
    if (volatile_) MarkVolatile(*node);
    return {std::move(node), Error()};
  }

 private:
  bool has_result_;
  bool volatile_;
  Callable fn_;
  // The function's parameter types (the span's as its element type), name
  // and result type.
  std::shared_ptr<const OpSpec> signature_;
};

}  // namespace

opFactory internal::FunctionNodeFactory(
    std::size_t num_inputs,
    std::shared_ptr<const opHandler::SpecFunc> description, Callable fn,
    bool is_volatile) {
  return FunctionFactory(num_inputs, std::move(description), std::move(fn),
                         is_volatile);
}

Error Registry::Register(std::string name, Value value) {
  return Store(std::move(name), std::move(value), false);
}

Error Registry::RegisterVolatile(std::string name, Value value) {
  return Store(std::move(name), std::move(value), true);
}

Error Registry::Store(std::string name, Value value, bool is_volatile) {
  if (!value.Type().IsFunc()) return ErrNotFunc;
  std::shared_ptr<const opFactory> stored;
  if (const opFactory* factory = value.TryGet<opFactory>()) {
    if (is_volatile) {
      stored = std::make_shared<const opFactory>(
          [factory = *factory](Vorl& graph, std::vector<Value> inputs) {
            FactoryResult made = factory(graph, std::move(inputs));
            if (made.first) MarkVolatile(*made.first);
            return made;
          });
    } else {
      stored = std::make_shared<const opFactory>(*factory);
    }
  } else {
    // Every node of this function describes itself the same way, so one
    // description is shared by all of them.
    const TypeDesc type = value.Type();
    OpSpec description;
    for (std::size_t i = 0; i < type.NumIn(); ++i) {
      description.InputType.push_back(type.In(i));
    }
    description.Name = name;
    description.OutputType = type.Out(0);
    if (type.IsVariadic()) {
      stored = std::make_shared<const opFactory>(VariadicFactory(
          std::move(description), value.AsCallable(), is_volatile));
      factories_.insert_or_assign(std::move(name), std::move(stored));
      return Error();
    }
    stored = std::make_shared<const opFactory>(internal::FunctionNodeFactory(
        type.NumIn(),
        std::make_shared<const opHandler::SpecFunc>(
            [description = std::move(description)] { return description; }),
        value.AsCallable(), is_volatile));
  }
  factories_.insert_or_assign(std::move(name), std::move(stored));
  return Error();
}

FactoryResult Registry::Get(std::string_view name, Vorl& graph,
                            std::vector<Value> inputs) const {
  const auto it = factories_.find(name);
  if (it == factories_.end()) return {nullptr, Error("Does not exists")};
  // A share of the factory keeps it alive while it runs, even when it
  // registers its own name again.
  const std::shared_ptr<const opFactory> factory = it->second;
  return (*factory)(graph, std::move(inputs));
}

bool Registry::Contains(std::string_view name) const {
  return factories_.find(name) != factories_.end();
}

std::vector<std::string> Registry::Names() const {
  // The map keeps its keys sorted.
  std::vector<std::string> names;
  names.reserve(factories_.size());
  for (const auto& entry : factories_) names.push_back(entry.first);
  return names;
}

Registry& globalRegistry() {
  // Never destroyed: static objects made before its first use may register
  // and build nodes in their destructors.
  static internal::NoDestructor<Registry> registry;
  return *registry;
}

}  // namespace vorl
