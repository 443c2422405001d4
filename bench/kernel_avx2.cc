// bench/kernel_avx2.cc - the auto-vectorised peer of the kernel and the
// bandwidth references. The build compiles this file, and only this one
// besides the Eigen peer, with -O3 -mavx2.

#include <immintrin.h>

#include "kernel_loops.h"

#if !defined(__AVX2__)
#error "bench/kernel_avx2.cc must be compiled with -mavx2"
#endif

namespace vorl::bench {

// Combines two float arrays element by element into a third, once as a plain multiply loop left to
// the compiler and twice as hand-written 256-bit additions. The additions share one shape, blocks
// of 32 floats and then a scalar tail, and differ in how they store: through the cache or around
// it.
void MulLoopAvx2(const float* a, const float* b, float* out, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i) out[i] = a[i] * b[i];
}

void AddAvx2(const float* a, const float* b, float* out, std::size_t n) {
  std::size_t i = 0;
  // Four registers of 8 floats per step; n = 70 takes two steps to i = 64 and leaves 6 for the
  // tail.
  for (; i + 32 <= n; i += 32) {
    const __m256 a0 = _mm256_loadu_ps(a + i);
    const __m256 a1 = _mm256_loadu_ps(a + i + 8);
    const __m256 a2 = _mm256_loadu_ps(a + i + 16);
    const __m256 a3 = _mm256_loadu_ps(a + i + 24);
    const __m256 b0 = _mm256_loadu_ps(b + i);
    const __m256 b1 = _mm256_loadu_ps(b + i + 8);
    const __m256 b2 = _mm256_loadu_ps(b + i + 16);
    const __m256 b3 = _mm256_loadu_ps(b + i + 24);
    _mm256_storeu_ps(out + i, _mm256_add_ps(a0, b0));
    _mm256_storeu_ps(out + i + 8, _mm256_add_ps(a1, b1));
    _mm256_storeu_ps(out + i + 16, _mm256_add_ps(a2, b2));
    _mm256_storeu_ps(out + i + 24, _mm256_add_ps(a3, b3));
  }
  for (; i < n; ++i) out[i] = a[i] + b[i];
}

void AddStreamAvx2(const float* a, const float* b, float* out, std::size_t n) {
  std::size_t i = 0;
  for (; i + 32 <= n; i += 32) {
    const __m256 a0 = _mm256_loadu_ps(a + i);
    const __m256 a1 = _mm256_loadu_ps(a + i + 8);
    const __m256 a2 = _mm256_loadu_ps(a + i + 16);
    const __m256 a3 = _mm256_loadu_ps(a + i + 24);
    const __m256 b0 = _mm256_loadu_ps(b + i);
    const __m256 b1 = _mm256_loadu_ps(b + i + 8);
    const __m256 b2 = _mm256_loadu_ps(b + i + 16);
    const __m256 b3 = _mm256_loadu_ps(b + i + 24);
    // Streaming stores fault on an address that is not 32-byte aligned; each step advances 128
    // bytes, so an aligned `out` stays aligned.
    _mm256_stream_ps(out + i, _mm256_add_ps(a0, b0));
    _mm256_stream_ps(out + i + 8, _mm256_add_ps(a1, b1));
    _mm256_stream_ps(out + i + 16, _mm256_add_ps(a2, b2));
    _mm256_stream_ps(out + i + 24, _mm256_add_ps(a3, b3));
  }
  for (; i < n; ++i) out[i] = a[i] + b[i];
  // Non-temporal stores are weakly ordered; the fence orders them before any store that follows
  // the call.
  _mm_sfence();
}

}  // namespace vorl::bench
