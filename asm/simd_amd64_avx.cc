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

// Multiplies the elements from `i` to `n` as the kernel does once `b` is
// aligned: 32 at a time while at least 32 remain, then the remaining 0 to 31
// with one scalar multiply each (the file is built without
// auto-vectorisation). Only this function is compiled for AVX; the rest of
// the program stays baseline x86-64 and reaches it only when the processor
// has AVX.
__attribute__((target("avx"), noinline)) void MulFromAvx(
    const float* a, const float* b, float* out, std::size_t i, std::size_t n) {
  // Four independent 8-lane products per iteration keep the multiplier busy.
  for (; n - i >= 32; i += 32) {
    const __m256 a0 = _mm256_loadu_ps(a + i);
    const __m256 a1 = _mm256_loadu_ps(a + i + 8);
    const __m256 a2 = _mm256_loadu_ps(a + i + 16);
    const __m256 a3 = _mm256_loadu_ps(a + i + 24);
    const __m256 b0 = _mm256_loadu_ps(b + i);
    const __m256 b1 = _mm256_loadu_ps(b + i + 8);
    const __m256 b2 = _mm256_loadu_ps(b + i + 16);
    const __m256 b3 = _mm256_loadu_ps(b + i + 24);
    _mm256_storeu_ps(out + i, _mm256_mul_ps(a0, b0));
    _mm256_storeu_ps(out + i + 8, _mm256_mul_ps(a1, b1));
    _mm256_storeu_ps(out + i + 16, _mm256_mul_ps(a2, b2));
    _mm256_storeu_ps(out + i + 24, _mm256_mul_ps(a3, b3));
  }
  for (; i < n; ++i) out[i] = a[i] * b[i];
}

// The kernel on a processor with AVX.
void VecMulAvx(std::span<const float> a_span, std::span<const float> b_span,
               std::span<float> out_span) {
  const std::size_t n = CommonLength(a_span, b_span, out_span);
  if (n == 0) return;
  const float* a = a_span.data();
  const float* b = b_span.data();
  float* out = out_span.data();
  std::size_t i = 0;
  // One scalar element brings a `b` that is 4 bytes past a 16-byte boundary
  // onto it; other misalignments are left to the unaligned loads.
  if (reinterpret_cast<std::uintptr_t>(b) % 16 != 0) {
    out[0] = a[0] * b[0];
    i = 1;
  }
  if (n - i >= 32) {
    MulFromAvx(a, b, out, i, n);
    return;
  }
  // Fewer than 32 left: one scalar multiply each, with no AVX state to
  // set up (the same products MulFromAvx would compute).
  for (; i < n; ++i) out[i] = a[i] * b[i];
}

bool DetectAvx() {
  // Needed when the first call comes from another file's static
  // initialiser.
  __builtin_cpu_init();
  // Also false when the operating system does not save the YMM registers.
  return __builtin_cpu_supports("avx") != 0;
}

}  // namespace

void VecMulf32x8Scalar(std::span<const float> a, std::span<const float> b,
                       std::span<float> out) {
  // One scalar multiply per element (the file is built without
  // auto-vectorisation).
  const std::size_t n = CommonLength(a, b, out);
  for (std::size_t i = 0; i < n; ++i) out[i] = a[i] * b[i];
}

// Chooses the kernel once, when the program is loaded: the dynamic linker
// calls this resolver for VecMulf32x8 (an indirect function) and binds every
// call to what it returns, so a call costs no test of the processor. It
// runs before sanitizer run-times are set up, so it is not instrumented.
// It calls nothing but the compiler's processor checks for the same reason.
extern "C" __attribute__((no_sanitize("address", "undefined"))) auto
vorl_simd_resolve_vec_mul() -> decltype(&VecMulf32x8) {
  __builtin_cpu_init();
  return __builtin_cpu_supports("avx") != 0 ? &VecMulAvx : &VecMulf32x8Scalar;
}

void VecMulf32x8(std::span<const float> a, std::span<const float> b,
                 std::span<float> out)
    __attribute__((ifunc("vorl_simd_resolve_vec_mul")));

bool HasAvx() {
  static const bool has_avx = DetectAvx();
  return has_avx;
}

}  // namespace vorl::simd
