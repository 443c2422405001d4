// vorl/eval/parameter.h - parameter nodes: function nodes that read a named
// parameter of their graph.
//
// A parameter node is an opHandler of kind OpKind::kParameter whose
// description is a `ParamDescription`, so that the node's parameter name
// can be read back from it (ParameterName) for the messages of errors.

#ifndef VORL_EVAL_PARAMETER_H_
#define VORL_EVAL_PARAMETER_H_

#include <memory>
#include <string>

#include "vorl/export.h"
#include "vorl/internal/param_map.h"
#include "vorl/operation.h"
#include "vorl/value.h"

namespace vorl::internal {

// Returns a new parameter node on `clock` reading `name` from `table`,
// which it holds by weak reference (a table entry may hold the node
// itself). Named "param[NAME]"; reading it after the table is gone throws
// UsageError.
VORL_EXPORT std::shared_ptr<Operation> MakeParameterNode(
    std::shared_ptr<RunClock> clock, std::weak_ptr<const ParamMap> table,
    std::string name);

// Returns the name of the parameter `node` reads, or nullptr when it is not
// a parameter node.
const std::string* ParameterName(const opHandler& node) noexcept;

}  // namespace vorl::internal

#endif  // VORL_EVAL_PARAMETER_H_
