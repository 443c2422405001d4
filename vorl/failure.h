// vorl/failure.h - where a function's exception came from, and the error
// value a node holds in a run that keeps going past it.
//
//   vorl::RunOptions options;
//   options.keep_going = true;
//   g->Run(options);                  // returns, whatever throws
//   for (const vorl::FailedNode& f : g->Failures()) {
//     std::cerr << f.failure << "\n";  // operation "DIV" [AL12] of graph ...
//   }

#ifndef VORL_FAILURE_H_
#define VORL_FAILURE_H_

#include <exception>
#include <iosfwd>
#include <memory>
#include <string>

#include "vorl/export.h"
#include "vorl/operation.h"

namespace vorl {

// A function of a node that threw: what and where. In a run that keeps
// going (RunOptions::keep_going), the value the node holds, and every node
// that reads it, directly or not, holds the same one; a Value holding it
// renders as `message`.
struct Failure {
  // "operation "NAME" [LABEL] of graph GRAPH: WHAT", WHAT being the
  // exception's what() ("unknown exception" for one of no standard type),
  // without " [LABEL]" when the node has none; an error the library located
  // already (TypeMismatchError) keeps its own message.
  std::string message;
  std::string operation;  // the node's operation name
  std::string label;      // its label (SetLabel), empty when none
  std::string graph;      // its graph's name (Vorl::Name())
  // What the function threw, to rethrow (std::rethrow_exception).
  std::exception_ptr exception;
};

// Writes `failure.message`.
VORL_EXPORT std::ostream& operator<<(std::ostream& os, const Failure& failure);

// A node of a graph whose function threw, as the graph records it
// (Vorl::LastFailure, Vorl::Failures).
struct FailedNode {
  // The node, when it is among the graph's Nodes(); else nullptr.
  std::shared_ptr<Operation> node;
  Failure failure;
};

}  // namespace vorl

#endif  // VORL_FAILURE_H_
