// vorl/eval/graph_state.cc - what evaluation knows of a graph.

#include "vorl/eval/graph_state.h"

namespace vorl::internal {

GraphState::~GraphState() = default;

}  // namespace vorl::internal
