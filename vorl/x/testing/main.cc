// vorl/x/testing/main.cc - the demonstration program: registers vecmul,
// builds and runs a one-node graph, and logs its result and its tree.

#include <memory>
#include <vector>

#include "vorl/vorl.h"
#include "vorl/x/testing/logger.h"
#include "vorl/x/testing/vecmul.h"

int main() {
  const vorl::demo::Logger logger;

  vorl::Register("vecmul", vorl::demo::vecmul);
  std::shared_ptr<vorl::Vorl> g = vorl::New("f1");
  const std::vector<float> a = {1, 2, 3};
  const std::vector<float> b = {4, 3, 2};
  g->SetOutput(g->Op("vecmul", a, b));
  const std::vector<vorl::Value> res = g->Run();

  logger.Println("res:", res);
  logger.Println("Recurse:", *g);
  return 0;
}
