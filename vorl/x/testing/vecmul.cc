// vorl/x/testing/vecmul.cc - the "vecmul" operation over the AVX kernel.

#include "vorl/x/testing/vecmul.h"

#include <algorithm>

#include "asm/simd_amd64_avx.h"

namespace vorl::demo {

std::vector<float> vecmul(const std::vector<float>& a,
                          const std::vector<float>& b) {
  std::vector<float> out(std::min(a.size(), b.size()));
  simd::VecMulf32x8(a, b, out);
  return out;
}

}  // namespace vorl::demo
