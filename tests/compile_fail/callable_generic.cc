// expect: a generic lambda, or a function object with more than one
// A Callable made directly from a generic lambda.

#include "vorl/value.h"

int main() {
#ifdef VORL_COMPILE_OK
  const vorl::Callable c([](int x) { return x; });
#else
  const vorl::Callable c([](auto x) { return x; });
#endif
  return c ? 0 : 1;
}
