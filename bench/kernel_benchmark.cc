// bench/kernel_benchmark.cc - the vector multiply kernel against a scalar
// loop, the auto-vectorised loop, Eigen, and the machine's bandwidth for the
// same traffic (two reads and one write per element).

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <new>

#include "kernel_loops.h"

#ifdef VORL_HAVE_SIMD
#include <span>

#include "asm/simd_amd64_avx.h"
#endif

namespace vorl::bench {
namespace {

using KernelFn = void (*)(const float*, const float*, float*, std::size_t);

constexpr std::size_t kBufferAlignment = 64;

// Floats on a 64-byte boundary, released with the matching operator delete.
class AlignedFloats {
 public:
  explicit AlignedFloats(std::size_t count)
      : data_(static_cast<float*>(::operator new (
            count * sizeof(float), std::align_val_t{kBufferAlignment}))) {}

  float* data() const noexcept { return data_.get(); }

 private:
  struct Release {
    void operator()(float* p) const noexcept {
      ::operator delete (p, std::align_val_t{kBufferAlignment});
    }
  };
  std::unique_ptr<float, Release> data_;
};

// The three arrays of one benchmark: `a` and `out` on a 64-byte boundary,
// `b` there too or `b_offset` bytes past it. All are written before timing
// starts, so no page is touched for the first time inside the loop.
class KernelData {
 public:
  KernelData(std::size_t n, std::size_t b_offset)
      : a_(n + kPad), b_(n + kPad), out_(n + kPad) {
    b_start_ = b_.data() + b_offset / sizeof(float);
    for (std::size_t i = 0; i < n + kPad; ++i) {
      a_.data()[i] = 1.0f + static_cast<float>(i % 7) * 0.25f;
      b_.data()[i] = 0.5f + static_cast<float>(i % 5) * 0.125f;
    }
    std::fill_n(out_.data(), n + kPad, 0.0f);
  }

  const float* a() const noexcept { return a_.data(); }
  const float* b() const noexcept { return b_start_; }
  float* out() const noexcept { return out_.data(); }

 private:
  static constexpr std::size_t kPad = kBufferAlignment / sizeof(float);
  AlignedFloats a_;
  AlignedFloats b_;
  AlignedFloats out_;
  const float* b_start_;
};

bool HasAvx2() { return __builtin_cpu_supports("avx2") != 0; }

// Times `fn` over n floats (range 0) with `b` offset by range 1 bytes.
void RunKernel(benchmark::State& state, KernelFn fn, bool needs_avx2) {
  if (needs_avx2 && !HasAvx2()) {
    state.SkipWithError("the processor has no AVX2");
    return;
  }
  const auto n = static_cast<std::size_t>(state.range(0));
  const KernelData data(n, static_cast<std::size_t>(state.range(1)));
  for (auto _ : state) {
    fn(data.a(), data.b(), data.out(), n);
    benchmark::DoNotOptimize(data.out());
    benchmark::ClobberMemory();
  }
  const auto items = static_cast<std::int64_t>(state.iterations()) *
                     static_cast<std::int64_t>(n);
  state.SetItemsProcessed(items);
  state.SetBytesProcessed(items * 3 * static_cast<std::int64_t>(sizeof(float)));
}

#ifdef VORL_HAVE_SIMD
void Kernel(const float* a, const float* b, float* out, std::size_t n) {
  vorl::simd::VecMulf32x8({a, n}, {b, n}, {out, n});
}

void KernelScalar(const float* a, const float* b, float* out, std::size_t n) {
  vorl::simd::VecMulf32x8Scalar({a, n}, {b, n}, {out, n});
}

// The kernel, with its run-time dispatch.
void BM_VecMulKernel(benchmark::State& state) {
  if (!vorl::simd::HasAvx()) state.SetLabel("no AVX: scalar path");
  RunKernel(state, &Kernel, false);
}

// The kernel's own scalar fallback, for information.
void BM_VecMulKernelScalar(benchmark::State& state) {
  RunKernel(state, &KernelScalar, false);
}
#endif

// A plain element loop, not vectorised.
void BM_MulLoopNoVec(benchmark::State& state) {
  RunKernel(state, &MulLoopNoVec, false);
}

// The same loop auto-vectorised for AVX2.
void BM_MulLoopAvx2(benchmark::State& state) {
  RunKernel(state, &MulLoopAvx2, true);
}

#ifdef VORL_HAVE_EIGEN
// Eigen's coefficient-wise product over mapped arrays, AVX2 packets.
void BM_MulEigen(benchmark::State& state) {
  RunKernel(state, &MulEigenAvx2, true);
}
#endif

// Bandwidth reference: same traffic, ordinary stores.
void BM_BandwidthAdd(benchmark::State& state) {
  RunKernel(state, &AddAvx2, true);
}

// Bandwidth reference with non-temporal stores, for information.
void BM_BandwidthStream(benchmark::State& state) {
  RunKernel(state, &AddStreamAvx2, true);
}

// Registers every peer for every size and alignment, the peers of one case
// next to each other so that they run close together in time.
int RegisterKernelBenchmarks() {
  using Fn = void (*)(benchmark::State&);
  struct Peer {
    const char* name;
    Fn fn;
  };
  static constexpr Peer kPeers[] = {
#ifdef VORL_HAVE_SIMD
      {"BM_VecMulKernel", &BM_VecMulKernel},
      {"BM_VecMulKernelScalar", &BM_VecMulKernelScalar},
#endif
      {"BM_MulLoopNoVec", &BM_MulLoopNoVec},
      {"BM_MulLoopAvx2", &BM_MulLoopAvx2},
#ifdef VORL_HAVE_EIGEN
      {"BM_MulEigen", &BM_MulEigen},
#endif
      {"BM_BandwidthAdd", &BM_BandwidthAdd},
      {"BM_BandwidthStream", &BM_BandwidthStream},
  };
  constexpr std::int64_t kSizes[] = {3,         1 << 10, 8 << 10,
                                     256 << 10, 4 << 20, 32 << 20};
  for (const std::int64_t b_offset : {0, 4}) {
    for (const std::int64_t n : kSizes) {
      for (const Peer& peer : kPeers) {
        benchmark::RegisterBenchmark(peer.name, peer.fn)
            ->Args({n, b_offset})
            ->ArgNames({"n", "b_off"});
      }
    }
  }
  return 0;
}

[[maybe_unused]] const int kRegistered = RegisterKernelBenchmarks();

}  // namespace
}  // namespace vorl::bench
