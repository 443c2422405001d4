// vorl/eval/errors.cc - the exceptions evaluation raises.

#include "vorl/eval/errors.h"

#include <algorithm>
#include <cstddef>
#include <utility>

#include "vorl/eval/calls.h"
#include "vorl/eval/eval_access.h"
#include "vorl/eval/labels.h"
#include "vorl/eval/parameter.h"
#include "vorl/internal/operation_access.h"

namespace vorl::internal {
namespace {

// Returns "parameter "NAME" of graph GRAPH is not set" when argument
// `position` of `node` is empty because the parameter node it reads gave
// nothing; otherwise an empty text.
std::string UnsetParameter(const opHandler& node, std::ptrdiff_t position,
                           std::span<const Value> args) {
  // `inputs` says where each argument came from and `args` what it held at the call, so the same
  // index must be valid in both before they can be compared.
  const std::span<const Value> inputs = node.inputs();
  // The sign is tested before any cast: a position of -1 would turn into a huge size_t. An
  // argument that holds a value ends the search here too, since its parameter was evidently set.
  if (position < 0 || static_cast<std::size_t>(position) >= args.size() ||
      static_cast<std::size_t>(position) >= inputs.size() ||
      !args[static_cast<std::size_t>(position)].IsEmpty()) {
    return {};
  }
  Operation* input = inputs[static_cast<std::size_t>(position)].AsOperation();
  if (input == nullptr) return {};
  // The kind is checked before the static_cast below, which does no run-time check of its own.
  if (OperationAccess::Kind(*input) != OpKind::kParameter) return {};
  const auto& parameter = static_cast<const opHandler&>(*input);
  const std::string* name = ParameterName(parameter);
  if (name == nullptr) return {};
  std::string text = Format("parameter \"%s\"", EscapeControl(*name));
  const std::string& graph = parameter.clock()->GraphName();
  if (!graph.empty()) FormatTo(text, " of graph %s", EscapeControl(graph));
  text += " is not set";
  return text;
}

// Returns "operation "NAME" [LABEL] of graph GRAPH", each part escaped,
// without " [LABEL]" when `label` is empty and without " of graph GRAPH"
// when `graph` is.
std::string Located(std::string_view name, std::string_view label,
                    std::string_view graph) {
  std::string text = Format("operation \"%s\"", EscapeControl(name));
  if (!label.empty()) FormatTo(text, " [%s]", EscapeControl(label));
  if (!graph.empty()) FormatTo(text, " of graph %s", EscapeControl(graph));
  return text;
}

}  // namespace

std::string EscapeControl(std::string_view text) {
  const auto control = [](char c) {
    // Where char is signed, a byte such as 0xc3 is negative and would pass for less than 0x20; as
    // unsigned char it stays 195, so UTF-8 text goes through unescaped.
    const auto byte = static_cast<unsigned char>(c);
    return byte < 0x20 || byte == 0x7f;
  };
  if (std::none_of(text.begin(), text.end(), control)) {
    return std::string(text);
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  // An escaped byte grows from one character to four, so the 8 spare ones cover two escapes before
  // the string must grow.
  out.reserve(text.size() + 8);
  for (const char c : text) {
    if (!control(c)) {
      out += c;
      continue;
    }
    const auto byte = static_cast<unsigned char>(c);
    // A newline, 0x0a, gives high digit 0 and low digit 10, written as \x0a. A backslash already
    // in the text is left alone, so the result can't be reliably turned back into the original.
    out += "\\x";
    out += kHex[byte >> 4];
    out += kHex[byte & 0xf];
  }
  return out;
}

std::string CycleMessage(std::string_view name) {
  return "Cycle detected at operation " + EscapeControl(name);
}

void ThrowCycle(std::string_view name) { throw UsageError(CycleMessage(name)); }

void ThrowTooDeep(std::size_t limit, std::string_view name) {
  throw UsageError(Format("Calls nested deeper than %d at graph %s", limit,
                          EscapeControl(name)));
}

void ThrowNotANodeOf(Operation* op, std::string_view graph) {
  std::string node = "a null operation";
  if (op != nullptr) {
    node = EscapeControl(SpecName(*op));
    // Only a node is cast and asked for its label; another kind of operation is reported by name
    // alone.
    if (IsNode(*op)) {
      const auto& handler = static_cast<const opHandler&>(*op);
      if (handler.clock() != nullptr) {
        const std::string label = LabelAccess::Copy(*handler.clock(), handler);
        if (!label.empty()) FormatTo(node, " [%s]", EscapeControl(label));
      }
    }
  }
  throw UsageError(Format("Invalidate: %s is not a node of graph %s", node,
                          EscapeControl(graph)));
}

std::string SpecName(Operation& op) {
  // The name is wanted for an error message, so whatever describing the operation throws is
  // swallowed here rather than replacing the error being reported.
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
  // The label and the graph name are both read through the clock, so a node without one is located
  // by name only.
  if (node.clock() == nullptr) return Located(OperationName(node), {}, {});
  return Located(OperationName(node), LabelAccess::Copy(*node.clock(), node),
                 node.clock()->GraphName());
}

void ThrowLocated(const TypeMismatchError& error, opHandler& node,
                  std::span<const Value> args) {
  std::string name = SpecName(node);
  // Unlike NodeLocation, this needs a node that has a clock.
  const std::string& graph = node.clock()->GraphName();
  std::string label = LabelAccess::Copy(*node.clock(), node);
  // A node name in the error means its message already begins with a location. The bare rethrow
  // passes on the very exception being handled, and would terminate the program if none were.
  if (!error.node_name().empty()) {
    // Raised further in, by a node of a graph this function ran: that one
    // has said where already. A call says which call it was.
    if (CallOf(node) == nullptr) throw;
    // The message is finished before `name` and `label` are moved from in the throw. Locations
    // pile up from the outside in, as in: operation "outer" of graph A: operation "inner" of graph
    // B: ...
    const std::string message =
        Located(name, label, graph) + ": " + error.what();
    throw TypeMismatchError(message, error, std::move(name), graph,
                            std::move(label));
  }
  std::string message = Located(name, label, graph) + ": ";
  const std::string unset = UnsetParameter(node, error.position(), args);
  // An unset parameter takes the place of the error's own text, as in: argument 0 of T: parameter
  // "x" of graph G is not set.
  if (unset.empty()) {
    message += error.what();
  } else {
    FormatTo(message, "argument %d of %v: %s", error.position(),
             EvalAccess::Executor(node).Type(), unset);
  }
  // Position, expected and got are carried over unchanged, so a handler can still read them from
  // the new error whichever text was chosen.
  throw TypeMismatchError(message, error.position(), error.expected(),
                          error.got(), std::move(name), graph,
                          std::move(label));
}

}  // namespace vorl::internal
