// expect: a vorl::Callable is made from a function pointer
// A Callable made from something that is not a function.

#include "vorl/value.h"

int main() {
#ifdef VORL_COMPILE_OK
  const vorl::Callable c([] { return 42; });
#else
  const vorl::Callable c(42);
#endif
  return c ? 0 : 1;
}
