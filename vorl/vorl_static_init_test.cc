// Registers from a static initialiser of this file, before main and before
// (or after) the library's own statics: the self-registration idiom.

#include <cstdint>

#include "vorl/vorl.h"

namespace vorl::static_init_test {

bool registered_ok = false;
bool rejected_with_err_not_func = false;

namespace {

std::int64_t Negate(std::int64_t x) { return -x; }

const bool kRegistered = [] {
  registered_ok = !Register("static_init_test.negate", Negate);
  rejected_with_err_not_func =
      Register("static_init_test.bad", 7) == ErrNotFunc;
  return true;
}();

}  // namespace
}  // namespace vorl::static_init_test
