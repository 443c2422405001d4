// expect: overloaded function
// The name of an overloaded function has no type until one overload is
// chosen, so no library code ever sees it: the compiler itself says so. The
// fix is to choose the overload.

#include "vorl/vorl.h"

int Twice(int x) { return 2 * x; }
double Twice(double x) { return 2 * x; }

int main() {
#ifdef VORL_COMPILE_OK
  vorl::Register("twice", static_cast<int (*)(int)>(Twice));
#else
  vorl::Register("twice", Twice);
#endif
}
