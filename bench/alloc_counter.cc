// bench/alloc_counter.cc - replaces every form of the global operator new
// and delete with counting versions over malloc.

#include "alloc_counter.h"

#include <malloc.h>
#include <unistd.h>

#include <atomic>
#include <cstddef>
#include <cstdlib>
#include <fstream>
#include <new>

namespace vorl::bench {
namespace {

// The replaced allocation functions are process-wide by nature, so their
// counters are too.
std::atomic<std::int64_t> allocations{0};
std::atomic<std::int64_t> bytes{0};
std::atomic<std::int64_t> live_bytes{0};

// Reports failure as null instead of throwing, so the nothrow forms can return its result directly
// and AllocateOrThrow can retry around it. Failed attempts are not counted.
void* Allocate(std::size_t size, std::size_t alignment) noexcept {
  // operator new must return a non-null pointer even for zero bytes, but malloc(0) may return
  // null, which the callers would take for failure.
  if (size == 0) size = 1;
  void* p = nullptr;
  // malloc already aligns for max_align_t; only stricter requests, such as 64, need
  // posix_memalign.
  if (alignment <= alignof(std::max_align_t)) {
    p = std::malloc(size);
  } else if (posix_memalign(&p, alignment, size) != 0) {
    p = nullptr;
  }
  if (p != nullptr) {
    // The usable size can exceed the request, and Release can read the same figure back from the
    // pointer alone, so live_bytes falls by what it rose.
    const auto usable = static_cast<std::int64_t>(malloc_usable_size(p));
    allocations.fetch_add(1, std::memory_order_relaxed);
    bytes.fetch_add(usable, std::memory_order_relaxed);
    live_bytes.fetch_add(usable, std::memory_order_relaxed);
  }
  return p;
}

// Follows the standard's new-handler protocol: a handler may free memory, install another handler
// or throw, so it is fetched again after each failure. The loop ends on success, on an exception
// from the handler, or with bad_alloc once no handler is set.
void* AllocateOrThrow(std::size_t size, std::size_t alignment) {
  for (;;) {
    if (void* p = Allocate(size, alignment)) return p;
    std::new_handler handler = std::get_new_handler();
    if (handler == nullptr) throw std::bad_alloc();
    handler();
  }
}

void Release(void* p) noexcept {
  if (p == nullptr) return;
  // The size has to be read before free, after which the pointer must not be used.
  live_bytes.fetch_sub(static_cast<std::int64_t>(malloc_usable_size(p)),
                       std::memory_order_relaxed);
  std::free(p);
}

}  // namespace

AllocStats CurrentAllocStats() noexcept {
  return {allocations.load(std::memory_order_relaxed),
          bytes.load(std::memory_order_relaxed),
          live_bytes.load(std::memory_order_relaxed)};
}

std::int64_t ResidentBytes() {
  std::ifstream statm("/proc/self/statm");
  std::int64_t size_pages = 0;
  std::int64_t resident_pages = 0;
  // The first field, the total size, is read only to reach the second; both are in pages, so 2500
  // resident pages of 4096 bytes give 10240000.
  if (!(statm >> size_pages >> resident_pages)) return 0;
  return resident_pages * static_cast<std::int64_t>(sysconf(_SC_PAGESIZE));
}

}  // namespace vorl::bench

using vorl::bench::Allocate;
using vorl::bench::AllocateOrThrow;
using vorl::bench::Release;

void* operator new(std::size_t size) {
  return AllocateOrThrow(size, alignof(std::max_align_t));
}
void* operator new[](std::size_t size) {
  return AllocateOrThrow(size, alignof(std::max_align_t));
}
void* operator new(std::size_t size, std::align_val_t alignment) {
  return AllocateOrThrow(size, static_cast<std::size_t>(alignment));
}
void* operator new[](std::size_t size, std::align_val_t alignment) {
  return AllocateOrThrow(size, static_cast<std::size_t>(alignment));
}
// Allocate is called directly because no exception may leave a noexcept function; failure reaches
// the caller as null.
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
  return Allocate(size, alignof(std::max_align_t));
}
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
  return Allocate(size, alignof(std::max_align_t));
}
void* operator new(std::size_t size, std::align_val_t alignment,
                   const std::nothrow_t&) noexcept {
  return Allocate(size, static_cast<std::size_t>(alignment));
}
void* operator new[](std::size_t size, std::align_val_t alignment,
                     const std::nothrow_t&) noexcept {
  return Allocate(size, static_cast<std::size_t>(alignment));
}

void operator delete(void* p) noexcept { Release(p); }
void operator delete[](void* p) noexcept { Release(p); }
// Size and alignment arguments can be ignored: malloc_usable_size and free need only the pointer,
// whether malloc or posix_memalign produced it.
void operator delete(void* p, std::size_t) noexcept { Release(p); }
void operator delete[](void* p, std::size_t) noexcept { Release(p); }
void operator delete(void* p, std::align_val_t) noexcept { Release(p); }
void operator delete[](void* p, std::align_val_t) noexcept { Release(p); }
void operator delete(void* p, std::size_t, std::align_val_t) noexcept {
  Release(p);
}
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept {
  Release(p);
}
void operator delete(void* p, const std::nothrow_t&) noexcept { Release(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { Release(p); }
void operator delete(void* p, std::align_val_t,
                     const std::nothrow_t&) noexcept {
  Release(p);
}
void operator delete[](void* p, std::align_val_t,
                       const std::nothrow_t&) noexcept {
  Release(p);
}
