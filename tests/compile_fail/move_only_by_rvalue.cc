// expect: a function with a move-only parameter taken by value or by rvalue
// A plain function taking a move-only object by rvalue reference: binding it
// would need a copy of the shared value, which its type does not allow.

#include <memory>

#include "vorl/vorl.h"

#ifdef VORL_COMPILE_OK
int Deref(const std::shared_ptr<const int>& p) { return *p; }
#else
int Deref(std::unique_ptr<int>&& p) { return *p; }
#endif

int main() { vorl::Register("deref", Deref); }
