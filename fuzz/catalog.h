// fuzz/catalog.h - the functions, factories and plain values the fuzz targets
// register, invoke, render and pass around.
//
// The catalog's order is part of the input encoding: a step picks an entry
// by its index, and fuzz/make_corpus.py lists the same names in the same
// order.

#ifndef VORL_FUZZ_CATALOG_H_
#define VORL_FUZZ_CATALOG_H_

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "vorl/vorl.h"

namespace vorl_fuzz {

// What a catalog entry is to a registry.
enum class Kind { kFunction, kFactory, kPlain };

// One value the steps register, invoke or pass around. Functions and
// factories carry the name the default registry holds them under (plain
// values have none); a function's parameter and result counts are recorded
// beside it.
struct Entry {
  std::string_view name;
  vorl::Value value;
  Kind kind;
  std::size_t arity = 0;
  std::size_t results = 0;
};

// Returns the catalog: the functions (some that throw FuzzFault, some that
// take functions or operations, one that processes the operation it is
// given and one that runs the graph it is given), then the factories
// "factory" and "custom", then ten plain values that are not functions.
const std::vector<Entry>& Catalog();

// Registers every function and factory of the catalog under its name in the
// default registry; fails if one is refused. Call once per process.
void RegisterCatalog();

// Checks that every catalog entry's type says what the entry claims (a
// function or not, its parameter and result counts).
void CheckCatalog();

// Returns the count of calls of the catalog's functions, so that a step can
// tell whether evaluating a node called any. Only ever compared before and
// after one library call; it never steers what an input does.
std::uint64_t& Calls();

// Returns a node named "const" whose Process() returns `value`.
std::shared_ptr<vorl::Operation> MakeConst(vorl::Value value);

// Returns how many times "rerun" ran each graph (nullptr: all graphs), so
// that a step can tell by how much a graph's run number moved beyond its
// own Run, and whether any did. Only ever compared before and after one
// library call; the keys may name graphs that are gone.
std::map<const vorl::Vorl*, std::int64_t>& NestedRuns();

// Returns the log of the catalog's function calls, one line each: the
// function's name and its arguments (numbers and texts as they render,
// other values by type). Whoever reads it clears it.
std::string& CallLog();

// Returns whether `v` holds an operation, directly or in a list (nested to
// any depth).
bool HoldsOperation(const vorl::Value& v);

// Returns `v` unless it holds an operation (then its type's name) or is
// empty (then "<nil>"): a node's cache holding an operation could close a
// cycle of nodes that no graph clean-up breaks, and an empty cache would
// make its node recompute on every use (exponential on shared nodes).
vorl::Value Tame(const vorl::Value& v);

}  // namespace vorl_fuzz

#endif  // VORL_FUZZ_CATALOG_H_
