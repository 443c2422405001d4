// expect: a vorl::Value holds only copyable objects
// A lambda that owns a move-only object cannot be copied, so it cannot be
// shared by the nodes of its name.

#include <memory>

#include "vorl/vorl.h"

int main() {
#ifdef VORL_COMPILE_OK
  vorl::Register(
      "add", [p = std::make_shared<const int>(1)](int x) { return x + *p; });
#else
  vorl::Register("add",
                 [p = std::make_unique<int>(1)](int x) { return x + *p; });
#endif
}
