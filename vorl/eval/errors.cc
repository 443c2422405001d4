// vorl/eval/errors.cc - the exceptions evaluation raises.

#include "vorl/eval/errors.h"

#include <cstddef>
#include <utility>

#include "vorl/eval/calls.h"
#include "vorl/eval/eval_access.h"
#include "vorl/eval/parameter.h"
#include "vorl/internal/labels.h"
#include "vorl/internal/operation_access.h"

namespace vorl::internal {
namespace {

// Returns "parameter "NAME" of graph GRAPH is not set" when argument
// `position` of `node` is empty because the parameter node it reads gave
// nothing; otherwise an empty text.
std::string UnsetParameter(const opHandler& node, std::ptrdiff_t position,
                           std::span<const Value> args) {
  const std::span<const Value> inputs = node.inputs();
  if (position < 0 || static_cast<std::size_t>(position) >= args.size() ||
      static_cast<std::size_t>(position) >= inputs.size() ||
      !args[static_cast<std::size_t>(position)].IsEmpty()) {
    return {};
  }
  Operation* input = inputs[static_cast<std::size_t>(position)].AsOperation();
  if (input == nullptr) return {};
  if (OperationAccess::Kind(*input) != OpKind::kParameter) return {};
  const auto& parameter = static_cast<const opHandler&>(*input);
  const std::string* name = ParameterName(parameter);
  if (name == nullptr) return {};
  std::string text = Format("parameter \"%s\"", *name);
  const std::string& graph = parameter.clock()->GraphName();
  if (!graph.empty()) FormatTo(text, " of graph %s", graph);
  text += " is not set";
  return text;
}

}  // namespace

void ThrowCycle(std::string_view name) {
  throw UsageError("Cycle detected at operation " + std::string(name));
}

std::string SpecName(Operation& op) {
  try {
    return op.Spec().Name;
  } catch (...) {
    return "<unknown>";
  }
}

void ThrowNodeCycle(Operation& node) { ThrowCycle(SpecName(node)); }

std::string OperationName(opHandler& node) {
  if (const CallDescription* call = CallOf(node)) return call->name;
  return SpecName(node);
}

std::string NodeLocation(opHandler& node) {
  std::string out = Format("operation \"%s\"", OperationName(node));
  if (node.clock() == nullptr) return out;
  std::string label = LabelAccess::Copy(*node.clock(), node);
  if (!label.empty()) FormatTo(out, " [%s]", label);
  const std::string& graph = node.clock()->GraphName();
  if (!graph.empty()) FormatTo(out, " of graph %s", graph);
  return out;
}

void ThrowLocated(const TypeMismatchError& error, opHandler& node,
                  std::span<const Value> args) {
  // Raised further in, by a node of a graph this function ran: that one has
  // said where already.
  if (!error.node_name().empty()) throw;
  std::string name = SpecName(node);
  const std::string& graph = node.clock()->GraphName();
  std::string message = NodeLocation(node);
  std::string label = LabelAccess::Copy(*node.clock(), node);
  message += ": ";
  const std::string unset = UnsetParameter(node, error.position(), args);
  if (unset.empty()) {
    message += error.what();
  } else {
    FormatTo(message, "argument %d of %v: %s", error.position(),
             EvalAccess::Executor(node).Type(), unset);
  }
  throw TypeMismatchError(message, error.position(), error.expected(),
                          error.got(), std::move(name), graph,
                          std::move(label));
}

}  // namespace vorl::internal
