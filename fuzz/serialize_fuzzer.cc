// fuzz/serialize_fuzzer.cc - libFuzzer target for DeserializeValue: every
// input is taken as a serialised Value.
//
// Reading it must either give a value or throw SerializeError (the input is
// truncated, corrupt, or names a type without a serializer); anything else
// (a crash, a sanitizer report, another exception, a leak) is a finding. A
// value that was read is serialised again and must read back as the same
// value, rendered alike, and serialise to the same bytes.
//
// Reading must also cost memory in proportion to the input: under
// AddressSanitizer the target counts the bytes allocated and not yet freed
// while an input is read, and aborts when they ever exceed kBytesPerByte
// times the input's size (and a little more), as a reservation for what the
// input claims but does not hold would. fuzz/run.sh adds a limit on the
// process's memory, for what this count cannot see.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "vorl/serialize.h"
#include "vorl/vorl.h"

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define VORL_FUZZ_COUNT_MEMORY 1
#include <sanitizer/allocator_interface.h>
#endif
#endif

namespace {

#ifdef VORL_FUZZ_COUNT_MEMORY
// What may be held while an input is read: a Value is 24 bytes and every
// element takes a byte of input at least; a []string's texts are 32 bytes
// each.
constexpr std::int64_t kBytesPerByte = 64;
constexpr std::int64_t kSlackBytes = 1 << 20;

// The hooks see every allocation of the process; they are installed once,
// so what they count is process-wide too.
std::atomic<std::int64_t> held{0};
std::atomic<std::int64_t> peak{0};

void OnMalloc(const volatile void*, std::size_t size) {
  const auto n = static_cast<std::int64_t>(size);
  const std::int64_t now = held.fetch_add(n, std::memory_order_relaxed) + n;
  std::int64_t seen = peak.load(std::memory_order_relaxed);
  while (now > seen &&
         !peak.compare_exchange_weak(seen, now, std::memory_order_relaxed)) {
  }
}

void OnFree(const volatile void* p) {
  held.fetch_sub(static_cast<std::int64_t>(__sanitizer_get_allocated_size(p)),
                 std::memory_order_relaxed);
}

// Counts from here to the end of the scope and aborts when more than the
// input's share was held at some time.
class MemoryBound {
 public:
  explicit MemoryBound(std::size_t input_size)
      : limit_(kBytesPerByte * static_cast<std::int64_t>(input_size) +
               kSlackBytes) {
    static const bool installed =
        __sanitizer_install_malloc_and_free_hooks(OnMalloc, OnFree) != 0;
    if (!installed) return;
    start_ = held.load(std::memory_order_relaxed);
    peak.store(start_, std::memory_order_relaxed);
  }
  ~MemoryBound() {
    const std::int64_t most = peak.load(std::memory_order_relaxed) - start_;
    if (most > limit_) {
      std::fprintf(stderr,
                   "serialize_fuzzer: reading held %lld bytes at once, more "
                   "than %lld for its input\n",
                   static_cast<long long>(most),
                   static_cast<long long>(limit_));
      std::abort();
    }
  }
  MemoryBound(const MemoryBound&) = delete;
  MemoryBound& operator=(const MemoryBound&) = delete;

 private:
  std::int64_t limit_;
  std::int64_t start_ = 0;
};
#endif

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data,
                                      std::size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  vorl::Value v;
  try {
#ifdef VORL_FUZZ_COUNT_MEMORY
    const MemoryBound bound(size);
#endif
    v = vorl::DeserializeValue(in);
  } catch (const vorl::SerializeError&) {
    return 0;
  }
  std::string again;
  vorl::SerializeValue(v, again);
  const vorl::Value back = vorl::DeserializeValue(again);
  std::string twice;
  vorl::SerializeValue(back, twice);
  if (twice != again || back.String() != v.String()) {
    std::fprintf(stderr, "serialize_fuzzer: a value changed on its way\n");
    std::abort();
  }
  return 0;
}
