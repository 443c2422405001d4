// vorl/registry.h - named operation factories and the process-wide default
// registry.
//
// Registering a plain function stores a factory that builds function nodes
// for it; graphs look names up when `Op` is called:
//
//   std::vector<float> twice(const std::vector<float>& a);
//   vorl::Error err = vorl::Register("twice", twice);  // empty: registered
//   vorl::Registry mine;                               // or a private one
//   mine.Register("twice", twice);
//   graph->SetRegistry(&mine);

#ifndef VORL_REGISTRY_H_
#define VORL_REGISTRY_H_

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "vorl/export.h"
#include "vorl/operation.h"
#include "vorl/value.h"

namespace vorl {

class Vorl;

// What a factory returns: the operation (or nullptr) and an error (or none).
using FactoryResult = std::pair<std::shared_ptr<Operation>, Error>;

// A factory of operations: called with the graph that asks and the inputs
// given to that graph's `Op`. A value holding exactly an opFactory is stored
// by `Register` as it is, so callers can build their own kinds of nodes.
using opFactory =
    std::function<FactoryResult(Vorl& graph, std::vector<Value> inputs)>;

// The error `Register` returns for a value that is not a function. One shared
// value, compared by identity (`err == vorl::ErrNotFunc`). It is constant
// initialised, so it is ready even for other files' static initialisers,
// and never destroyed, so it stays valid for static destructors.
VORL_EXPORT extern const Error& ErrNotFunc;

// Maps operation names to factories. A new registry is empty. Not
// thread-safe. A graph refers to a registry without owning it.
class VORL_EXPORT Registry {
 public:
  // Makes an empty registry.
  Registry() = default;

  // Stores a factory for `value` under `name`, replacing any earlier one:
  // an opFactory as it is, any other function as a factory of function nodes
  // that checks the input count and result count when a node is created.
  // Returns ErrNotFunc, storing nothing, when `value` is not a function.
  //
  // A function whose last parameter is a `std::span<const T>` is variadic:
  // its nodes take one input per parameter before the span, then any number
  // of inputs (none included) for it, each converted to a `T` as a parameter
  // `T` would be, so a mismatch names the input's position. Its type reads
  // "func(int64, ...float64) float64", and a node's Spec() lists one input
  // type per input it was given. Fewer inputs than the parameters before
  // the span is "Invalid number of params expected: N got M", N being that
  // count. A `std::vector<T>` parameter is one input holding a vector.
  //
  //   double sum(std::span<const double> xs);
  //   registry.Register("sum", sum);
  //   auto total = graph->Op("sum", a, b, 2.5, graph->Param("x"));
  Error Register(std::string name, Value value);
  // Like Register, for a function that reads state outside its arguments
  // (a clock, a file, a counter): in an incremental graph
  // (Vorl::SetIncremental) its nodes recompute at every run. A factory
  // registered so makes its function nodes volatile.
  Error RegisterVolatile(std::string name, Value value);

  // Calls the factory stored under `name` with `graph` and `inputs` and
  // returns its results; "Does not exists" when the name is unknown. The
  // factory stays alive for the call even if it replaces itself.
  FactoryResult Get(std::string_view name, Vorl& graph,
                    std::vector<Value> inputs) const;

  // Returns whether a factory is stored under `name`.
  bool Contains(std::string_view name) const;

  // Returns the names that have a factory, sorted.
  std::vector<std::string> Names() const;

 private:
  Error Store(std::string name, Value value, bool is_volatile);

  // Shared, so that Get can keep a factory alive while it runs.
  std::map<std::string, std::shared_ptr<const opFactory>, std::less<>>
      factories_;
};

// Returns the process-wide default registry, used by graphs that were given
// none. Created on first use (so it is safe from any static initialiser) and
// never destroyed, so it is alive until the process ends, static
// destructors included.
VORL_EXPORT Registry& globalRegistry();

namespace internal {
// Returns the factory of function nodes calling `fn` with `num_inputs`
// inputs, each described by `description`: it checks the input count
// ("Invalid number of params expected: %d got %d") and that `fn` has a
// result ("Func it should have at least 1 output"), and makes an opHandler
// on the graph's clock, volatile with `is_volatile`. Registered functions and
// graphs get their nodes from it.
VORL_EXPORT opFactory
FunctionNodeFactory(std::size_t num_inputs,
                    std::shared_ptr<const opHandler::SpecFunc> description,
                    Callable fn, bool is_volatile = false);
}  // namespace internal

// Registers `value` under `name` in the default registry.
inline Error Register(std::string name, Value value) {
  return globalRegistry().Register(std::move(name), std::move(value));
}

// Registers `value` under `name` in the default registry as a volatile
// function (Registry::RegisterVolatile).
inline Error RegisterVolatile(std::string name, Value value) {
  return globalRegistry().RegisterVolatile(std::move(name), std::move(value));
}

}  // namespace vorl

#endif  // VORL_REGISTRY_H_
