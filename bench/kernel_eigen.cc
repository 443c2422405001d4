// bench/kernel_eigen.cc - the Eigen peer of the kernel. The build compiles
// this file with -O3 -mavx2 so that Eigen picks its AVX packets.

#include <Eigen/Core>

#include "kernel_loops.h"

#if !defined(__AVX2__)
#error "bench/kernel_eigen.cc must be compiled with -mavx2"
#endif

namespace vorl::bench {

void MulEigenAvx2(const float* a, const float* b, float* out, std::size_t n) {
  const auto size = static_cast<Eigen::Index>(n);
  const Eigen::Map<const Eigen::ArrayXf> ea(a, size);
  const Eigen::Map<const Eigen::ArrayXf> eb(b, size);
  Eigen::Map<Eigen::ArrayXf> eout(out, size);
  // On arrays, operator* is the coefficient-wise product (cwiseProduct).
  eout = ea * eb;
}

}  // namespace vorl::bench
