// vorl/internal/param_map.h - the table of a graph's parameters, shared by
// the graph (vorl/vorl.h) and its parameter nodes (vorl/eval/parameter.h).
//
// IWYU pragma: private, include "vorl/vorl.h"

#ifndef VORL_INTERNAL_PARAM_MAP_H_
#define VORL_INTERNAL_PARAM_MAP_H_

#include <functional>
#include <map>
#include <string>

namespace vorl {

class Value;

namespace internal {

// A graph's parameters by name. The graph holds it; its parameter nodes
// read it through a weak reference, as an entry may hold a node itself.
// Whoever uses the table includes vorl/value.h.
using ParamMap = std::map<std::string, Value, std::less<>>;

}  // namespace internal
}  // namespace vorl

#endif  // VORL_INTERNAL_PARAM_MAP_H_
