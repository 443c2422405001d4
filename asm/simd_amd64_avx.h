// asm/simd_amd64_avx.h - element-wise single-precision multiply for x86-64,
// done 32 floats at a time with AVX where the processor has it.

#ifndef VORL_ASM_SIMD_AMD64_AVX_H_
#define VORL_ASM_SIMD_AMD64_AVX_H_

#include <span>

namespace vorl::simd {

// Writes out[i] = a[i] * b[i] for every i below the smallest of the three
// lengths, each a single IEEE single-precision multiply rounded to nearest
// (no fused or widened arithmetic). Reads and writes nothing beyond that
// length and accepts any alignment. Uses AVX when `HasAvx()` and otherwise
// the scalar loop, which gives the same bits; the choice is made once, when
// the program is loaded, so a call tests nothing about the processor.
void VecMulf32x8(std::span<const float> a, std::span<const float> b,
                 std::span<float> out);

// Writes the same products as `VecMulf32x8` one element at a time, with no
// AVX instruction.
void VecMulf32x8Scalar(std::span<const float> a, std::span<const float> b,
                       std::span<float> out);

// Returns whether the processor and operating system support AVX, which is
// what makes `VecMulf32x8` take its AVX path. Decided on the first call and
// fixed for the life of the process.
bool HasAvx();

}  // namespace vorl::simd

#endif  // VORL_ASM_SIMD_AMD64_AVX_H_
