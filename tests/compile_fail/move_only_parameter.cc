// expect: a function with a move-only parameter taken by value or by rvalue
// A function that takes ownership of its argument, which values, shared and
// never moved from, can never give it.

#include <memory>

#include "vorl/vorl.h"

int main() {
#ifdef VORL_COMPILE_OK
  vorl::Register("deref", [](std::shared_ptr<const int> p) { return *p; });
#else
  vorl::Register("deref", [](std::unique_ptr<int> p) { return *p; });
#endif
}
