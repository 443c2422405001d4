// What reading untrusted bytes may cost: DeserializeValue of a hostile
// input holds at most a small multiple of the input's size. The program
// replaces the global operator new and delete to see the most memory held
// at any time while a value is read.

#include <gtest/gtest.h>
#include <malloc.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <new>
#include <string>
#include <string_view>
#include <utility>

#include "gtest_extra.h"
#include "vorl/serialize.h"
#include "vorl/vorl.h"

namespace {

// The replaced allocation functions are process-wide by nature, so what they
// count is too.
std::atomic<std::int64_t> live_bytes{0};
std::atomic<std::int64_t> peak_bytes{0};

void* Allocate(std::size_t size) {
  void* p = std::malloc(size == 0 ? 1 : size);
  if (p == nullptr) throw std::bad_alloc();
  const auto usable = static_cast<std::int64_t>(malloc_usable_size(p));
  const std::int64_t now =
      live_bytes.fetch_add(usable, std::memory_order_relaxed) + usable;
  std::int64_t peak = peak_bytes.load(std::memory_order_relaxed);
  while (now > peak && !peak_bytes.compare_exchange_weak(
                           peak, now, std::memory_order_relaxed)) {
  }
  return p;
}

void Release(void* p) noexcept {
  if (p == nullptr) return;
  live_bytes.fetch_sub(static_cast<std::int64_t>(malloc_usable_size(p)),
                       std::memory_order_relaxed);
  std::free(p);
}

}  // namespace

void* operator new(std::size_t size) { return Allocate(size); }
void* operator new[](std::size_t size) { return Allocate(size); }
void operator delete(void* p) noexcept { Release(p); }
void operator delete[](void* p) noexcept { Release(p); }
void operator delete(void* p, std::size_t) noexcept { Release(p); }
void operator delete[](void* p, std::size_t) noexcept { Release(p); }

namespace {

using vorl::DeserializeValue;
using vorl::SerializeError;

std::string Leb128(std::size_t n) {
  std::string out;
  for (; n >= 0x80; n >>= 7) {
    out.push_back(static_cast<char>((n & 0x7f) | 0x80));
  }
  out.push_back(static_cast<char>(n));
  return out;
}

// Returns the most bytes held at once, beyond those held before, while `in`
// is read; the read must be refused as truncated.
std::int64_t PeakWhileRefused(std::string_view in) {
  const std::int64_t before = live_bytes.load();
  peak_bytes.store(before);
  EXPECT_THROW_MSG(DeserializeValue(in), SerializeError,
                   "Serialized value is truncated");
  return peak_bytes.load() - before;
}

// Lists nested as deep as `size` bytes allow around an empty value, each
// claiming as many elements as there are bytes after its own count: each
// claim alone could be true, all of them together cannot.
std::string NestedListsClaimingTheRest(std::size_t size) {
  // Written from the inside out, the levels' bytes reversed.
  std::string reversed(1, '\x00');
  for (;;) {
    std::string level(1, '\x02');
    level += Leb128(reversed.size());
    if (1 + level.size() + reversed.size() > size) break;
    reversed.append(level.rbegin(), level.rend());
  }
  reversed += '\x01';
  return {reversed.rbegin(), reversed.rend()};
}

// A list of []string values of empty texts, as many as `size` bytes hold,
// claiming one element more than there is: every text costs a std::string
// for a byte of input.
std::string ListOfEmptyTexts(std::size_t size) {
  const std::string name = "[]string";
  const std::size_t texts = 100;
  std::string element = "\x01";
  element += Leb128(name.size());
  element += name;
  element += Leb128(Leb128(texts).size() + texts);
  element += Leb128(texts);
  element.append(texts, '\x00');
  const std::size_t elements = size / element.size();
  std::string in = "\x01\x02";
  in += Leb128(elements + 1);
  for (std::size_t i = 0; i < elements; ++i) in += element;
  return in;
}

TEST(SerializeCost, AHostileInputHoldsASmallMultipleOfItsSize) {
  struct Hostile {
    const char* name;
    std::string bytes;
  };
  const Hostile cases[] = {
      {"4 KiB of nested lists", NestedListsClaimingTheRest(4096)},
      {"64 KiB of nested lists", NestedListsClaimingTheRest(65536)},
      {"64 KiB of empty texts", ListOfEmptyTexts(65536)},
  };
  for (const Hostile& c : cases) {
    SCOPED_TRACE(c.name);
    const auto size = static_cast<std::int64_t>(c.bytes.size());
    const std::int64_t peak = PeakWhileRefused(c.bytes);
    // A Value is 24 bytes, and every element takes a byte at least.
    EXPECT_LE(peak, 64 * size + 4096) << "for " << size << " bytes";
  }
}

TEST(SerializeCost, AValidDeepValueStillReads) {
  // The bound on what open lists may claim counts what each still needs:
  // a value that is all there is never refused by it.
  // Lists whose first and last elements are empty values, nested 1000
  // deep: every level's last element comes after all of the inner levels.
  vorl::Value chain(std::int8_t{2});
  for (int i = 0; i < 1000; ++i) {
    chain = vorl::Value(
        std::vector<vorl::Value>{vorl::Value(), chain, vorl::Value()});
  }
  std::string bytes;
  vorl::SerializeValue(chain, bytes);
  const vorl::Value back = DeserializeValue(bytes);
  EXPECT_EQ(back.String(), chain.String());
}

}  // namespace
