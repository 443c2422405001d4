// asm/simd_amd64_avx.cc - the AVX kernel and its scalar fallback.

#include "asm/simd_amd64_avx.h"

#include <immintrin.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>

// Every product must be one correctly rounded single-precision multiply;
// value-changing optimisations would break the bit-for-bit promise.
#if defined(__FAST_MATH__)
#error "asm/simd_amd64_avx.cc must not be built with -ffast-math"
#endif

namespace vorl::simd {
namespace {

std::size_t CommonLength(std::span<const float> a, std::span<const float> b,
                         std::span<float> out) {
  return std::min({a.size(), b.size(), out.size()});
}

// Only this function is compiled for AVX; the rest of the program stays
// baseline x86-64 and reaches it only after HasAvx() said yes.
__attribute__((target("avx"))) void VecMulAvx(const float* a, const float* b,
                                              float* out, std::size_t n) {
  // One scalar element brings a `b` that is 4 bytes past a 16-byte boundary
  // onto it; other misalignments are left to the unaligned loads.
  if (reinterpret_cast<std::uintptr_t>(b) % 16 != 0) {
    *out++ = *a++ * *b++;
    if (--n == 0) return;
  }
  // Four independent 8-lane products per iteration keep the multiplier busy.
  for (; n >= 32; n -= 32, a += 32, b += 32, out += 32) {
    const __m256 a0 = _mm256_loadu_ps(a);
    const __m256 a1 = _mm256_loadu_ps(a + 8);
    const __m256 a2 = _mm256_loadu_ps(a + 16);
    const __m256 a3 = _mm256_loadu_ps(a + 24);
    const __m256 b0 = _mm256_loadu_ps(b);
    const __m256 b1 = _mm256_loadu_ps(b + 8);
    const __m256 b2 = _mm256_loadu_ps(b + 16);
    const __m256 b3 = _mm256_loadu_ps(b + 24);
    _mm256_storeu_ps(out, _mm256_mul_ps(a0, b0));
    _mm256_storeu_ps(out + 8, _mm256_mul_ps(a1, b1));
    _mm256_storeu_ps(out + 16, _mm256_mul_ps(a2, b2));
    _mm256_storeu_ps(out + 24, _mm256_mul_ps(a3, b3));
  }
  for (std::size_t i = 0; i < n; ++i) out[i] = a[i] * b[i];
}

bool DetectAvx() {
  // Needed when the first call comes from another file's static initialiser.
  __builtin_cpu_init();
  // Also false when the operating system does not save the YMM registers.
  return __builtin_cpu_supports("avx") != 0;
}

}  // namespace

bool HasAvx() {
  static const bool has_avx = DetectAvx();
  return has_avx;
}

void VecMulf32x8Scalar(std::span<const float> a, std::span<const float> b,
                       std::span<float> out) {
  const std::size_t n = CommonLength(a, b, out);
  for (std::size_t i = 0; i < n; ++i) out[i] = a[i] * b[i];
}

void VecMulf32x8(std::span<const float> a, std::span<const float> b,
                 std::span<float> out) {
  const std::size_t n = CommonLength(a, b, out);
  if (n == 0) return;
  if (HasAvx()) {
    VecMulAvx(a.data(), b.data(), out.data(), n);
  } else {
    VecMulf32x8Scalar(a, b, out);
  }
}

}  // namespace vorl::simd
