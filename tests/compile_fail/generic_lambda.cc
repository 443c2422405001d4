// expect: a generic lambda, or a function object with more than one
// A generic lambda has no parameter types to read.

#include <cstdint>

#include "vorl/vorl.h"

int main() {
#ifdef VORL_COMPILE_OK
  vorl::Register("twice", [](std::int64_t x) { return x + x; });
#else
  vorl::Register("twice", [](auto x) { return x + x; });
#endif
}
