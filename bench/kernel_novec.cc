// bench/kernel_novec.cc - the scalar peer of the kernel. The build compiles
// this file with vectorisation switched off.

#include "kernel_loops.h"

namespace vorl::bench {

void MulLoopNoVec(const float* a, const float* b, float* out, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i) out[i] = a[i] * b[i];
}

}  // namespace vorl::bench
