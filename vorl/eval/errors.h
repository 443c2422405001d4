// vorl/eval/errors.h - the exceptions evaluation raises, each message written
// in one place.
//
// Every evaluator (the plan walks, the reference, the parallel runner, the
// graph's own guards) reports a cycle and a misplaced argument through these
// helpers, so that all of them say the same thing the same way.

#ifndef VORL_EVAL_ERRORS_H_
#define VORL_EVAL_ERRORS_H_

#include <cstddef>
#include <span>
#include <string>
#include <string_view>

#include "vorl/export.h"
#include "vorl/operation.h"
#include "vorl/value.h"

namespace vorl::internal {

// What a graph records in its Err when it is asked to evaluate or describe
// itself without a target.
inline constexpr char kEmptyOperation[] = "Empty operation";

// Returns "Cycle detected at operation NAME", the message of ThrowCycle, for
// a scheduler that must agree on it with others before anything throws.
VORL_EXPORT std::string CycleMessage(std::string_view name);

// Throws UsageError(CycleMessage(name)).
[[noreturn]] VORL_EXPORT void ThrowCycle(std::string_view name);

// Throws UsageError("Calls nested deeper than LIMIT at graph NAME").
[[noreturn]] VORL_EXPORT void ThrowTooDeep(std::size_t limit,
                                           std::string_view name);

// Throws UsageError("Invalidate: NODE is not a node of graph GRAPH"), NODE
// being `op`'s operation name and label, or "a null operation".
[[noreturn]] VORL_EXPORT void ThrowNotANodeOf(Operation* op,
                                              std::string_view graph);

// Returns `text` with every control byte (below 0x20, and 0x7f) written as
// \xHH, so that a message holding it is read whole (what() stops at a NUL).
VORL_EXPORT std::string EscapeControl(std::string_view text);

// Throws the cycle UsageError for `node`, a function or parameter node
// reached again while it is being evaluated: NAME is its Spec() name
// ("<unknown>" when describing it throws).
[[noreturn]] VORL_EXPORT void ThrowNodeCycle(Operation& node);

// Sets `flag` for its scope; throws the cycle of NAME when the flag is set
// already: a graph was reached again from within itself.
class ReentryGuard {
 public:
  ReentryGuard(bool& flag, std::string_view name) : flag_(flag) {
    if (flag_) ThrowCycle(name);
    flag_ = true;
  }
  ~ReentryGuard() { flag_ = false; }
  ReentryGuard(const ReentryGuard&) = delete;
  ReentryGuard& operator=(const ReentryGuard&) = delete;

 private:
  bool& flag_;
};

// Returns `op`'s Spec() name, or "<unknown>" when describing it throws.
VORL_EXPORT std::string SpecName(Operation& op);

// Returns the operation name of `node`: a graph call's registered name
// (asking its description would describe the graph it calls), else its
// Spec() name ("<unknown>" when describing it throws).
VORL_EXPORT std::string OperationName(opHandler& node);

// Returns where `node` is, as errors raised by its call begin: "operation
// "NAME" [LABEL] of graph GRAPH", without " [LABEL]" when it has no label
// and without " of graph GRAPH" when its graph has no name.
VORL_EXPORT std::string NodeLocation(opHandler& node);

// Rethrows `error`, raised by the call of `node` with `args`, naming the node
// with its label and its graph ("operation "NAME" [LABEL] of graph GRAPH:
// ...", without " [LABEL]" when it has none), and an unset
// parameter behind an empty argument. When a node further in has named
// itself already, rethrows it unchanged, unless `node` calls a registered
// graph: then its message begins with `node` named the same way too, and
// `node` is the error's caller. Only ever called from a handler of `error`.
[[noreturn]] VORL_EXPORT void ThrowLocated(const TypeMismatchError& error,
                                           opHandler& node,
                                           std::span<const Value> args);

}  // namespace vorl::internal

#endif  // VORL_EVAL_ERRORS_H_
