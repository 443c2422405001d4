// bench/kernel_loops.h - the peers of the vector multiply kernel, over raw
// pointers, so the files built for AVX2 share no inline code with the rest.

#ifndef VORL_BENCH_KERNEL_LOOPS_H_
#define VORL_BENCH_KERNEL_LOOPS_H_

#include <cstddef>

namespace vorl::bench {

// Writes out[i] = a[i] * b[i] for i < n with a plain element loop that the
// compiler is told not to vectorise.
void MulLoopNoVec(const float* a, const float* b, float* out, std::size_t n);

// Writes out[i] = a[i] * b[i] for i < n with the same plain loop,
// auto-vectorised for AVX2. Call only when the processor has AVX2.
void MulLoopAvx2(const float* a, const float* b, float* out, std::size_t n);

// Writes out[i] = a[i] + b[i] for i < n with 256-bit loads and ordinary
// stores, 32 floats per step: the memory traffic of the multiply with
// trivial arithmetic. Call only when the processor has AVX2.
void AddAvx2(const float* a, const float* b, float* out, std::size_t n);

// Like AddAvx2 but writes with non-temporal stores followed by a store
// fence. `out` must be 32-byte aligned. Call only when the processor has
// AVX2.
void AddStreamAvx2(const float* a, const float* b, float* out, std::size_t n);

#ifdef VORL_HAVE_EIGEN
// Writes out[i] = a[i] * b[i] for i < n as an Eigen array product over
// mapped, unaligned buffers, vectorised for AVX2. Call only when the
// processor has AVX2.
void MulEigenAvx2(const float* a, const float* b, float* out, std::size_t n);
#endif

}  // namespace vorl::bench

#endif  // VORL_BENCH_KERNEL_LOOPS_H_
