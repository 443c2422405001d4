// expect: a generic lambda, or a function object with more than one
// A function object with two call operators has no one signature.

#include "vorl/vorl.h"

struct Twice {
  int operator()(int x) const { return 2 * x; }
  double operator()(double x) const { return 2 * x; }
};

int main() {
#ifdef VORL_COMPILE_OK
  vorl::Register("twice", [](int x) { return Twice()(x); });
#else
  vorl::Register("twice", Twice());
#endif
}
