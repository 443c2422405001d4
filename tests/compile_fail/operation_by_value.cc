// expect: an Operation becomes a vorl::Value only through a std::shared_ptr
// A graph given as an input by reference instead of by its shared pointer.

#include "vorl/vorl.h"

int main() {
  auto inner = vorl::New("inner");
  auto g = vorl::New("g");
#ifdef VORL_COMPILE_OK
  g->Op("use", inner);
#else
  g->Op("use", *inner);
#endif
}
