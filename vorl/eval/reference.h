// vorl/eval/reference.h - the depth-first evaluator.
//
// The evaluator that plans replace and are tested against: it walks a node's
// inputs depth-first, left to right, with explicit stacks (so chains of any
// length are limited by memory only), stamps a node after its inputs and
// before its call, answers current nodes from their caches, and reports a
// node reached again while it is evaluated as a cycle. Graphs and callers'
// own operations met on the way evaluate themselves through Process(). It
// also evaluates what a plan's walk cannot foresee: a node read again stale,
// and a node processed directly for the first time.

#ifndef VORL_EVAL_REFERENCE_H_
#define VORL_EVAL_REFERENCE_H_

#include "vorl/export.h"
#include "vorl/operation.h"
#include "vorl/value.h"

namespace vorl::internal {

// Evaluates `root`, which is not current, and returns its value. Same
// contract as opHandler::Process().
VORL_EXPORT Value EvaluateReference(opHandler& root);

}  // namespace vorl::internal

#endif  // VORL_EVAL_REFERENCE_H_
