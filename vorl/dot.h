// vorl/dot.h - draws a graph as Graphviz DOT text, for pictures of what a
// graph computes.
//
//   std::shared_ptr<vorl::Vorl> g = vorl::New("f1");
//   g->SetOutput(g->Op("vecmul", a, b));
//   std::cout << vorl::ToDot(*g);   // pipe into `dot -Tsvg > f1.svg`

#ifndef VORL_DOT_H_
#define VORL_DOT_H_

#include <string>

#include "vorl/export.h"

namespace vorl {

class Vorl;

// Returns `graph` as a DOT `digraph`, starting from its output (else its
// last node):
//   - one box per operation, labelled with its name and output type
//     ("vecmul\n[]float32"), below its label when it has one (SetLabel:
//     "tile 3,4\nvecmul\n[]float32"); a node shared by several consumers,
//     or reached from several graphs, is drawn once;
//   - one ellipse per parameter of a graph ("param[x]" and the current
//     type), however many parameter nodes (Param()) read it, below the
//     first label met among those parameter nodes;
//   - one note per constant input, labelled with its "%v" rendering, cut to
//     40 characters with a trailing ellipsis;
//   - an edge from every input to its consumer, in input order, labelled
//     with the input's index;
//   - a graph used as an input as a `subgraph cluster_N` holding its own
//     nodes, labelled with its name (below its label, when it has one), the
//     edge leaving from its output node;
//   - the inside of a call of a graph registered with RegisterGraph as a
//     `subgraph cluster_N` labelled "call NAME" beside the first node
//     calling it (drawn once however many nodes call it), with a dashed
//     edge labelled "call" from its output node to every node calling it;
//   - every graph's output node with a double border (`peripheries=2`).
// The operations are those VisitOperations meets with into_calls. Labels are
// escaped, so no value or name can break the DOT syntax; bytes that are not
// printable UTF-8 appear as "\xNN". Labels (SetLabel), operation, parameter
// and graph names and types are cut as constants are, at 1,000 characters
// (999 and an ellipsis), so that Graphviz, which refuses a quoted string of
// 16,383 bytes or more, reads every picture. Any depth of chain or of nested
// graphs is drawn without recursion, and a graph reached again through its own
// inputs is drawn once. Calls `Spec()` on the operations (hence non-const); a
// graph without any target is drawn as a "<nil>" node.
VORL_EXPORT std::string ToDot(Vorl& graph);

}  // namespace vorl

#endif  // VORL_DOT_H_
