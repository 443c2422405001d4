// examples/guide_registry.cc - the usage guide's snippets about registries
// and inspecting graphs: replacing a name, asking what a registry holds, and
// walking the operations a graph reaches.
//
//   param[x] ──> greet ──┐
//                        ├─> join   (output)
//   inner (a graph) ─────┘
//
// The regions between "// [NAME]" and "// [/NAME]" are quoted in
// docs/USAGE.md word for word; guide_test checks that they still are.

#include <iostream>
#include <string>

#include "vorl/vorl.h"

int main() {
  // [reregister]
  vorl::Registry reg;
  reg.Register("greet", [](const std::string& who) { return "hello " + who; });
  std::shared_ptr<vorl::Vorl> g = vorl::New("g");
  g->SetRegistry(&reg);
  auto before = g->Op("greet", "ann");
  // A new function under the same name, for nodes created from now on.
  reg.Register("greet", [](const std::string& who) { return "hi " + who; });
  auto after = g->Op("greet", "bob");
  std::cout << vorl::Value(g->Run(before, after)) << "\n";
  // [hello ann hi bob]
  // [/reregister]

  // [names]
  reg.Register("join", [](const std::string& a, const std::string& b) {
    return a + ", " + b;
  });
  std::cout << reg.Contains("greet") << reg.Contains("wave") << "\n";  // 10
  for (const std::string& name : reg.Names()) {
    std::cout << name << "\n";  // greet, then join: sorted
  }
  // [/names]

  std::shared_ptr<vorl::Vorl> inner = vorl::New("inner");
  inner->SetRegistry(&reg);
  inner->Op("greet", "you");
  g->SetOutput(g->Op("join", g->Op("greet", g->Param("x")), inner));

  // [visit]
  vorl::VisitOperations(*g, [](const vorl::VisitedOperation& v) {
    std::cout << std::string(2 * v.depth, ' ');
    if (v.kind == vorl::OpKind::kGraph) {
      std::cout << "graph " << v.graph->Name() << "\n";
    } else {
      std::cout << v.operation.Spec().Name << ", " << v.inputs.size()
                << " inputs\n";
    }
  });
  // join, 2 inputs
  //   greet, 1 inputs
  //     param[x], 0 inputs
  //   graph inner_vorl
  //     greet, 1 inputs
  // [/visit]

  // [inputs]
  // A function or parameter node is an opHandler; its inputs are Values.
  const auto& join = static_cast<const vorl::opHandler&>(*g->Output());
  for (const vorl::Value& input : join.inputs()) {
    if (vorl::Operation* op = input.AsOperation()) {
      std::cout << "operation " << op->Spec().Name << "\n";
    } else {
      std::cout << "constant " << input << "\n";
    }
  }
  // operation greet
  // operation vorl      (a graph describes itself as "vorl")
  // [/inputs]
  return 0;
}
