// examples/guide_errors.cc - the usage guide's snippets about type errors:
// each says which node of which graph it comes from.
//
//   "seven" ──> inc     (h, first output)
//   param[x] ──> inc    (h, second output; x is never set)
//   "x" ──> inc         (h, run by itself; labelled "tile 3,4")
//
// The regions between "// [NAME]" and "// [/NAME]" are quoted in
// docs/USAGE.md word for word; guide_test checks that they still are.

#include <cstdint>
#include <iostream>
#include <string>

#include "vorl/vorl.h"

int main() {
  // [type-error]
  vorl::Registry reg;
  reg.Register("inc", [](std::int64_t x) { return x + 1; });
  std::shared_ptr<vorl::Vorl> h = vorl::New("h");
  h->SetRegistry(&reg);
  h->SetOutput(h->Op("inc", std::string("seven")));
  try {
    h->Run();
  } catch (const vorl::TypeMismatchError& e) {
    std::cout << e.what() << "\n";
    // operation "inc" of graph h_vorl: argument 0 of func(int64) int64:
    // expected int64, got string
    std::cout << e.node_name() << " " << e.graph_name() << " " << e.position()
              << " " << e.expected() << " " << e.got()
              << "\n";  // inc h_vorl 0 int64 string
  }
  // [/type-error]

  // [unset-parameter]
  h->SetOutput(h->Op("inc", h->Param("x")));
  try {
    h->Run();
  } catch (const vorl::TypeMismatchError& e) {
    std::cout << e.what() << "\n";
    // operation "inc" of graph h_vorl: argument 0 of func(int64) int64:
    // parameter "x" of graph h_vorl is not set
  }
  h->SetParam("x", 41);  // an int, widened to the int64 inc takes
  std::cout << vorl::Value(h->Run()) << "\n";  // [42]
  // [/unset-parameter]

  // [labels]
  // Many nodes of one operation are told apart by their labels.
  std::shared_ptr<vorl::Operation> tile = h->Op("inc", std::string("x"));
  vorl::SetLabel(tile, "tile 3,4");
  try {
    h->Run(tile);
  } catch (const vorl::TypeMismatchError& e) {
    std::cout << e.what() << "\n";
    // operation "inc" [tile 3,4] of graph h_vorl: argument 0 of
    // func(int64) int64: expected int64, got string
    std::cout << e.node_label() << "\n";  // tile 3,4
  }
  std::cout << vorl::Label(*tile) << "\n";  // tile 3,4
  // [/labels]
  return 0;
}
