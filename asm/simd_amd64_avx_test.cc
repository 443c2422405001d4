#include "asm/simd_amd64_avx.h"

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <fstream>
#include <limits>
#include <span>
#include <sstream>
#include <string>
#include <vector>

namespace vorl::simd {
namespace {

using Kernel = void (*)(std::span<const float>, std::span<const float>,
                        std::span<float>);

struct KernelCase {
  const char* name;
  Kernel kernel;
};

constexpr KernelCase kKernels[] = {
    {"VecMulf32x8", &VecMulf32x8},
    {"VecMulf32x8Scalar", &VecMulf32x8Scalar},
};

constexpr std::size_t kLengths[] = {0, 1, 7, 8, 31, 32, 33, 63, 64, 65, 1000};
constexpr std::size_t kMaxLength = 1000;
constexpr std::size_t kOffsets = 8;  // start offsets 0..7 floats
// Elements before and after `out` that must keep their canary value.
constexpr std::size_t kGuard = 16;
constexpr std::uint32_t kCanaryBits = 0x7fa5a5a5;  // a signalling NaN

float FromBits(std::uint32_t bits) { return std::bit_cast<float>(bits); }
std::uint32_t Bits(float f) { return std::bit_cast<std::uint32_t>(f); }

// Values where a wrong or widened multiply shows: signed zeros, infinities,
// NaNs with payloads (quiet and signalling), subnormals, the extremes of the
// normal range, and pairs whose products overflow, underflow or round.
const std::vector<float>& SpecialValues() {
  static const std::vector<float> values = {
      0.0f,
      -0.0f,
      1.0f,
      -1.0f,
      0.5f,
      2.0f,
      3.0f,
      0.1f,
      1.0000001f,
      std::numeric_limits<float>::infinity(),
      -std::numeric_limits<float>::infinity(),
      FromBits(0x7fc00000),  // quiet NaN
      FromBits(0xffc00000),  // negative quiet NaN
      FromBits(0x7fc12345),  // quiet NaN with a payload
      FromBits(0x7f800001),  // signalling NaN
      std::numeric_limits<float>::denorm_min(),
      -std::numeric_limits<float>::denorm_min(),
      FromBits(0x007fffff),  // largest subnormal
      std::numeric_limits<float>::min(),
      std::numeric_limits<float>::max(),
      -std::numeric_limits<float>::max(),
      1e20f,
      -1e20f,
      1e-20f,
      3.0e-39f,
      16777217.0f,
  };
  return values;
}

// Returns a reproducible mix of special values and arbitrary bit patterns;
// `seed` makes `a` and `b` differ so that unlike specials meet.
std::vector<float> Inputs(std::size_t count, std::uint32_t seed) {
  const std::vector<float>& special = SpecialValues();
  std::vector<float> out(count);
  std::uint32_t state = seed;
  for (float& v : out) {
    state = state * 1664525u + 1013904223u;
    const std::uint32_t pick = state >> 16;
    v = pick % 2 == 0 ? special[(pick / 2) % special.size()]
                      : FromBits(state * 2654435761u);
  }
  return out;
}

bool IsNan(std::uint32_t bits) { return (bits & 0x7fffffff) > 0x7f800000; }

// Compares `got` with a plain element-by-element loop over `a` and `b`, bit
// for bit. When both inputs are NaN the hardware returns one of them,
// quieted, and which one depends on operand order, which a compiler may
// swap; either is accepted then.
::testing::AssertionResult MatchesPlainLoop(std::span<const float> a,
                                            std::span<const float> b,
                                            std::span<const float> got) {
  for (std::size_t i = 0; i < got.size(); ++i) {
    const float product = a[i] * b[i];
    const std::uint32_t g = Bits(got[i]);
    const std::uint32_t ba = Bits(a[i]);
    const std::uint32_t bb = Bits(b[i]);
    const bool ok = IsNan(ba) && IsNan(bb)
                        ? g == (ba | 0x00400000) || g == (bb | 0x00400000)
                        : g == Bits(product);
    if (!ok) {
      std::ostringstream os;
      os << std::hex << "element " << std::dec << i << std::hex << ": 0x" << ba
         << " * 0x" << bb << " gave 0x" << g << ", expected 0x"
         << Bits(product);
      return ::testing::AssertionFailure() << os.str();
    }
  }
  return ::testing::AssertionSuccess();
}

// Checks that every element of `cells` still holds the canary.
::testing::AssertionResult Untouched(std::span<const float> cells,
                                     const char* where) {
  for (std::size_t i = 0; i < cells.size(); ++i) {
    if (Bits(cells[i]) != kCanaryBits) {
      return ::testing::AssertionFailure()
             << where << " element " << i << " was written";
    }
  }
  return ::testing::AssertionSuccess();
}

// Floats whose first element sits on a 64-byte boundary, so that offsets
// from it are exact offsets from a 16- and a 32-byte boundary.
class AlignedFloats {
 public:
  explicit AlignedFloats(std::size_t count) : storage_(count + 16) {
    const auto address = reinterpret_cast<std::uintptr_t>(storage_.data());
    begin_ = storage_.data() + (64 - address % 64) % 64 / sizeof(float);
  }
  float* data() { return begin_; }

 private:
  std::vector<float> storage_;
  float* begin_;
};

TEST(VecMulf32x8, MatchesPlainLoopAtEveryLengthAndAlignment) {
  const std::vector<float> a_values = Inputs(kMaxLength + kOffsets, 1);
  const std::vector<float> b_values = Inputs(kMaxLength + kOffsets, 2);
  AlignedFloats a_buf(kMaxLength + kOffsets);
  AlignedFloats b_buf(kMaxLength + kOffsets);
  std::copy(a_values.begin(), a_values.end(), a_buf.data());
  std::copy(b_values.begin(), b_values.end(), b_buf.data());
  const std::size_t out_size = kGuard + kOffsets + kMaxLength + kGuard;
  AlignedFloats out_buf(out_size);
  const std::span<float> out_all(out_buf.data(), out_size);

  for (const KernelCase& k : kKernels) {
    SCOPED_TRACE(k.name);
    for (std::size_t n : kLengths) {
      for (std::size_t oa = 0; oa < kOffsets; ++oa) {
        for (std::size_t ob = 0; ob < kOffsets; ++ob) {
          for (std::size_t oo = 0; oo < kOffsets; ++oo) {
            std::fill(out_all.begin(), out_all.end(), FromBits(kCanaryBits));
            const std::span<const float> a(a_buf.data() + oa, n);
            const std::span<const float> b(b_buf.data() + ob, n);
            const std::span<float> out = out_all.subspan(kGuard + oo, n);
            k.kernel(a, b, out);
            const auto where = [&] {
              std::ostringstream os;
              os << "n=" << n << " a+" << oa << " b+" << ob << " out+" << oo;
              return os.str();
            };
            ASSERT_TRUE(MatchesPlainLoop(a, b, out)) << where();
            ASSERT_TRUE(Untouched(out_all.first(kGuard + oo), "leading"))
                << where();
            ASSERT_TRUE(Untouched(out_all.subspan(kGuard + oo + n), "trailing"))
                << where();
          }
        }
      }
    }
  }
}

TEST(VecMulf32x8, MultipliesEveryPairOfSpecialValues) {
  const std::vector<float>& special = SpecialValues();
  std::vector<float> a;
  std::vector<float> b;
  for (float x : special) {
    for (float y : special) {
      a.push_back(x);
      b.push_back(y);
    }
  }
  for (const KernelCase& k : kKernels) {
    SCOPED_TRACE(k.name);
    std::vector<float> out(a.size(), FromBits(kCanaryBits));
    k.kernel(a, b, out);
    EXPECT_TRUE(MatchesPlainLoop(a, b, out));
  }
}

TEST(VecMulf32x8, StopsAtTheShortestSpan) {
  struct Case {
    std::size_t a, b, out;
  };
  constexpr Case kCases[] = {
      {5, 3, 10}, {3, 5, 10},   {10, 10, 3},  {0, 8, 8},    {8, 0, 8},
      {8, 8, 0},  {70, 33, 40}, {40, 70, 33}, {33, 40, 70}, {1000, 999, 1001},
  };
  for (const KernelCase& k : kKernels) {
    for (const Case& c : kCases) {
      std::ostringstream name;
      name << k.name << " a=" << c.a << " b=" << c.b << " out=" << c.out;
      SCOPED_TRACE(name.str());
      const std::vector<float> a = Inputs(c.a, 3);
      const std::vector<float> b = Inputs(c.b, 4);
      std::vector<float> out(c.out, FromBits(kCanaryBits));
      k.kernel(a, b, out);
      const std::size_t n = std::min({c.a, c.b, c.out});
      const std::span<const float> written(out.data(), n);
      EXPECT_TRUE(MatchesPlainLoop(a, b, written));
      EXPECT_TRUE(Untouched(std::span<const float>(out).subspan(n), "tail"));
    }
  }
}

// Pages mapped around an inaccessible page on each side: touching a float
// outside [begin, end) of the usable pages faults.
class GuardedPages {
 public:
  explicit GuardedPages(std::size_t pages)
      : page_(static_cast<std::size_t>(sysconf(_SC_PAGESIZE))),
        size_((pages + 2) * page_) {
    void* p =
        mmap(nullptr, size_, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) return;
    base_ = static_cast<char*>(p);
    if (mprotect(base_ + page_, pages * page_, PROT_READ | PROT_WRITE) != 0) {
      munmap(base_, size_);
      base_ = nullptr;
    }
  }
  ~GuardedPages() {
    if (base_ != nullptr) munmap(base_, size_);
  }
  GuardedPages(const GuardedPages&) = delete;
  GuardedPages& operator=(const GuardedPages&) = delete;

  bool ok() const { return base_ != nullptr; }
  float* begin() const { return reinterpret_cast<float*>(base_ + page_); }
  float* end() const { return reinterpret_cast<float*>(base_ + size_ - page_); }

 private:
  std::size_t page_;
  std::size_t size_;
  char* base_ = nullptr;
};

TEST(VecMulf32x8, ReadsAndWritesNothingOutsideTheSpans) {
  GuardedPages a_pages(1), b_pages(1), out_pages(1);
  ASSERT_TRUE(a_pages.ok() && b_pages.ok() && out_pages.ok());
  const std::vector<float> a_values = Inputs(200, 5);
  const std::vector<float> b_values = Inputs(200, 6);
  // Lengths up to 100 put the span's start at every alignment when it ends
  // against the guard page, and its end at every alignment when it starts
  // right after the other one.
  for (const KernelCase& k : kKernels) {
    for (std::size_t n = 0; n <= 100; ++n) {
      for (bool at_end : {true, false}) {
        SCOPED_TRACE(std::string(k.name) + " n=" + std::to_string(n) +
                     (at_end ? " against the end" : " against the start"));
        float* a = at_end ? a_pages.end() - n : a_pages.begin();
        float* b = at_end ? b_pages.end() - n : b_pages.begin();
        float* out = at_end ? out_pages.end() - n : out_pages.begin();
        std::copy_n(a_values.begin(), n, a);
        std::copy_n(b_values.begin(), n, b);
        k.kernel({a, n}, {b, n}, {out, n});
        EXPECT_TRUE(MatchesPlainLoop({a, n}, {b, n}, {out, n}));
      }
    }
  }
}

// Reads the processor flags as the kernel of the operating system reports
// them, which also drops "avx" when the YMM state is not saved.
bool CpuInfoHasAvx(bool& known) {
  std::ifstream in("/proc/cpuinfo");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("flags", 0) != 0) continue;
    known = true;
    std::istringstream words(line.substr(line.find(':') + 1));
    std::string word;
    while (words >> word) {
      if (word == "avx") return true;
    }
    return false;
  }
  known = false;
  return false;
}

TEST(HasAvx, AgreesWithTheProcessorFlags) {
  bool known = false;
  const bool avx = CpuInfoHasAvx(known);
  if (!known) GTEST_SKIP() << "/proc/cpuinfo has no flags line";
  EXPECT_EQ(HasAvx(), avx);
}

}  // namespace
}  // namespace vorl::simd
