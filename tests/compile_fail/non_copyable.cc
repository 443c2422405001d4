// expect: a vorl::Value holds only copyable objects
// A move-only constant given to a node.

#include <memory>

#include "vorl/vorl.h"

int main() {
  auto g = vorl::New("g");
#ifdef VORL_COMPILE_OK
  g->Op("read", std::make_shared<const int>(1));
#else
  g->Op("read", std::make_unique<int>(1));
#endif
}
