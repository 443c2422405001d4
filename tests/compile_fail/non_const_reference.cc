// expect: a registered function cannot take a non-const reference
// A function that would modify its argument, which values never allow.

#include <vector>

#include "vorl/vorl.h"

int main() {
#ifdef VORL_COMPILE_OK
  vorl::Register("size", [](const std::vector<float>& v) { return v.size(); });
#else
  vorl::Register("size", [](std::vector<float>& v) { return v.size(); });
#endif
}
