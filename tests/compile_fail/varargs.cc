// expect: a function with C varargs
// A function with C varargs cannot tell how many arguments it takes.

#include <cstdarg>

#include "vorl/vorl.h"

int Sum(int count, ...) {
  va_list args;
  va_start(args, count);
  int sum = 0;
  for (int i = 0; i < count; ++i) sum += va_arg(args, int);
  va_end(args);
  return sum;
}

int main() {
#ifdef VORL_COMPILE_OK
  vorl::Register("sum2", [](int a, int b) { return Sum(2, a, b); });
#else
  vorl::Register("sum", Sum);
#endif
}
