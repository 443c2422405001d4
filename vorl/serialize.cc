// vorl/serialize.cc - the serializers and the format of a serialised value
// (see vorl/serialize.h).

#include "vorl/serialize.h"

#include <cstdint>
#include <cstring>
#include <iterator>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <type_traits>
#include <unordered_map>
#include <vector>

#include "vorl/internal/no_destructor.h"
#include "vorl/internal/serialize_head.h"

namespace vorl {
namespace {

// Turns values into tagged bytes and back, using one registry shared by all threads that maps a
// type name to its save and load functions. Saving walks nested lists with an explicit stack and
// hands other non-empty values to SaveTyped, which writes the type name, payload length and
// payload. Loading reads that layout through Reader, finds the serializer by name, gives it
// exactly its payload, and closes each list when its last element arrives. SerializeHead yields
// the same bytes but can leave the elements of a numeric vector where they are.
constexpr unsigned char kFormat = 1;
// These numbers are written into the bytes, so renumbering one makes values that were serialised
// earlier unreadable.
enum Kind : unsigned char { kEmpty = 0, kTyped = 1, kList = 2 };

[[noreturn]] void ThrowTruncated() {
  throw SerializeError("Serialized value is truncated");
}
[[noreturn]] void ThrowCorrupt(const std::string& reason) {
  throw SerializeError("Serialized value is corrupt: " + reason);
}
[[noreturn]] void ThrowNoSerializer(const std::string& name) {
  throw SerializeError("No serializer for type " + name);
}

// Writes seven bits per byte, lowest first, with the top bit set on all but the last byte. 300
// becomes 0xAC 0x02: 300 & 0x7f is 44, plus 0x80 for "more follows", then 300 >> 7 is 2. Zero
// still takes one byte.
void PutLength(std::uint64_t n, std::string& out) {
  while (n >= 0x80) {
    out.push_back(static_cast<char>((n & 0x7f) | 0x80));
    n >>= 7;
  }
  out.push_back(static_cast<char>(n));
}

// Reads what the format holds, front to back, and says what is wrong with
// it when it is not there.
class Reader {
 public:
  explicit Reader(std::string_view in) : in_(in) {}

  bool AtEnd() const noexcept { return in_.empty(); }
  std::size_t Left() const noexcept { return in_.size(); }

  unsigned char Byte() {
    if (in_.empty()) ThrowTruncated();
    // Goes through unsigned char so that bytes from 0x80 up do not turn negative where char is
    // signed, which would upset the comparisons and shifts made with them.
    const auto b = static_cast<unsigned char>(in_.front());
    in_.remove_prefix(1);
    return b;
  }
  std::uint64_t Length() {
    std::uint64_t n = 0;
    for (unsigned shift = 0;; shift += 7) {
      const unsigned char b = Byte();
      // Shift 63 is the tenth byte, where only one bit of the result is left. A value above 1
      // would overflow or ask for an eleventh byte, so this check also ends the loop.
      if (shift == 63 && b > 1) ThrowCorrupt("a length beyond 64 bits");
      n |= static_cast<std::uint64_t>(b & 0x7f) << shift;
      if ((b & 0x80) == 0) return n;
    }
  }
  // Returns the next `n` bytes.
  std::string_view Bytes(std::uint64_t n) {
    // Compared as 64-bit numbers before any narrowing; past this check `n` fits a size_t. The view
    // returned points into the input and copies nothing.
    if (n > in_.size()) ThrowTruncated();
    const std::string_view part = in_.substr(0, n);
    in_.remove_prefix(n);
    return part;
  }

 private:
  std::string_view in_;
};

// One serializer, and whether it is the library's own.
struct Entry {
  TypeDesc type;
  // The name its values are written under: the type's name, but for an
  // integer type that shares its name with another (long long is named
  // int64, as std::int64_t, which is long here).
  std::string wire;
  internal::SaveValueFunc save;
  internal::LoadValueFunc load;
  // Add refuses to replace an entry that has this set.
  bool builtin = false;
  // The payload's size, known before it is written (built-ins only).
  std::size_t (*size)(const Value&) = nullptr;
  // The payload's bytes where they lie in the value (vectors of numbers).
  std::string_view (*bytes)(const Value&) = nullptr;
};

// Appends the object's own bytes, hence in the machine's byte order.
template <class T>
void SaveNumber(const Value& v, std::string& out) {
  const T& x = v.Get<T>();
  out.append(reinterpret_cast<const char*>(&x), sizeof x);
}
template <class T>
Value LoadNumber(std::string_view in) {
  if (in.size() != sizeof(T)) {
    ThrowCorrupt(std::to_string(in.size()) + " bytes for a " +
                 TypeDesc::Of<T>().Name() + ", expected " +
                 std::to_string(sizeof(T)));
  }
  if constexpr (std::is_same_v<T, bool>) {
    // Checked on the raw byte before the copy below: a bool object given any other bit pattern
    // would have no valid value.
    if (in[0] != 0 && in[0] != 1) {
      ThrowCorrupt("a bool that is neither 0 nor 1");
    }
  }
  T x;
  // Copied rather than read through a T pointer, since the payload starts wherever the name before
  // it ended and may be misaligned for T.
  std::memcpy(&x, in.data(), sizeof x);
  return Value(x);
}
template <class T>
std::size_t NumberSize(const Value&) {
  return sizeof(T);
}

template <class T>
void SaveNumbers(const Value& v, std::string& out) {
  const std::vector<T>& x = v.Get<std::vector<T>>();
  // std::vector<bool> packs its elements and has no data() to append from, so each one is written
  // as a byte of its own.
  if constexpr (std::is_same_v<T, bool>) {
    for (const bool b : x) out.push_back(b ? 1 : 0);
  } else {
    out.append(reinterpret_cast<const char*>(x.data()), x.size() * sizeof(T));
  }
}
// Must equal what SaveNumbers appends, because SaveTyped writes this length ahead of the payload.
// Three bools give 3, three floats 12.
template <class T>
std::size_t NumbersSize(const Value& v) {
  return v.Get<std::vector<T>>().size() *
         (std::is_same_v<T, bool> ? 1 : sizeof(T));
}
// The view borrows the vector's storage, so it holds only while the value keeps that vector alive
// and unchanged. AddNumber leaves it out for bool, whose elements do not lie in memory as bytes.
template <class T>
std::string_view NumbersBytes(const Value& v) {
  const std::vector<T>& x = v.Get<std::vector<T>>();
  return {reinterpret_cast<const char*>(x.data()), x.size() * sizeof(T)};
}

// Reads a T from each sizeof(T) bytes: a forward iterator, so that a vector
// made from two of them is allocated once and written once.
template <class T>
class NumberReader {
 public:
  using iterator_category = std::forward_iterator_tag;
  using value_type = T;
  using difference_type = std::ptrdiff_t;
  using pointer = const T*;
  using reference = T;
  NumberReader() = default;
  explicit NumberReader(const char* at) : at_(at) {}
  T operator*() const {
    T x;
    // The payload can start at any address, so each element is copied out instead of being
    // referred to; this is also why `reference` is a plain T.
    std::memcpy(&x, at_, sizeof x);
    return x;
  }
  NumberReader& operator++() {
    at_ += sizeof(T);
    return *this;
  }
  NumberReader operator++(int) {
    NumberReader old = *this;
    at_ += sizeof(T);
    return old;
  }
  bool operator==(const NumberReader& other) const = default;

 private:
  const char* at_ = nullptr;
};

template <class T>
Value LoadNumbers(std::string_view in) {
  const std::string& name = TypeDesc::Of<std::vector<T>>().Name();
  // Ensures that the iterator pair below meets exactly: it is compared for equality, and with 7
  // bytes of 4-byte elements it would step from 4 to 8 and past the end.
  if (in.size() % sizeof(T) != 0) {
    ThrowCorrupt(std::to_string(in.size()) + " bytes for a " + name +
                 ", not a multiple of " + std::to_string(sizeof(T)));
  }
  std::vector<T> x;
  if constexpr (std::is_same_v<T, bool>) {
    x.resize(in.size());
    for (std::size_t i = 0; i < in.size(); ++i) {
      if (in[i] != 0 && in[i] != 1) {
        ThrowCorrupt("a bool that is neither 0 nor 1 in a " + name);
      }
      x[i] = in[i] == 1;
    }
  } else {
    x.assign(NumberReader<T>(in.data()),
             NumberReader<T>(in.data() + in.size()));
  }
  return Value(std::move(x));
}

void SaveString(const Value& v, std::string& out) {
  out += v.Get<std::string>();
}
Value LoadString(std::string_view in) { return Value(std::string(in)); }
std::size_t StringSize(const Value& v) { return v.Get<std::string>().size(); }

// The count comes first, then each text with its own length: {"ab", "c"} becomes 2, 2, 'a', 'b',
// 1, 'c'. No size function is registered for this, so SaveTyped fills the payload length in
// afterwards.
void SaveStrings(const Value& v, std::string& out) {
  const auto& x = v.Get<std::vector<std::string>>();
  PutLength(x.size(), out);
  for (const std::string& s : x) {
    PutLength(s.size(), out);
    out += s;
  }
}
Value LoadStrings(std::string_view in) {
  Reader r(in);
  const std::uint64_t n = r.Length();
  // Also bounds the reserve below, so a forged count cannot ask for more elements than there are
  // bytes left.
  if (n > r.Left()) ThrowTruncated();  // each text takes a byte at least
  std::vector<std::string> x;
  x.reserve(n);
  for (std::uint64_t i = 0; i < n; ++i) x.emplace_back(r.Bytes(r.Length()));
  if (!r.AtEnd()) ThrowCorrupt("bytes after the last text of a []string");
  return Value(std::move(x));
}

// One byte says whether the error is set, and the message fills the rest of the payload without a
// length of its own. "it broke" takes 9 bytes, no error takes one.
void SaveError(const Value& v, std::string& out) {
  const Error& e = v.Get<Error>();
  out.push_back(e ? 1 : 0);
  out += e.Message();
}
Value LoadError(std::string_view in) {
  if (in.empty()) ThrowTruncated();
  if (in[0] == 0) {
    if (in.size() != 1) ThrowCorrupt("a message for no error");
    return Value(Error());
  }
  if (in[0] != 1) ThrowCorrupt("an error that is neither set nor unset");
  return Value(Error(std::string(in.substr(1))));
}

// The serializers by type name, the built-in ones first.
class Serializers {
 public:
  Serializers() {
    AddNumber<bool>();
    AddNumber<char>();
    AddNumber<std::int8_t>();
    AddNumber<std::uint8_t>();
    AddNumber<std::int16_t>();
    AddNumber<std::uint16_t>();
    AddNumber<std::int32_t>();
    AddNumber<std::uint32_t>();
    AddNumber<std::int64_t>();
    AddNumber<std::uint64_t>();
    AddNumber<float>();
    AddNumber<double>();
    // The integer types of 64 bits that are not std::int64_t or
    // std::uint64_t: named as they are, written under names of their own.
    AddAlias<long>("long");
    AddAlias<unsigned long>("unsigned long");
    AddAlias<long long>("long long");
    AddAlias<unsigned long long>("unsigned long long");
    AddBuiltin<std::string>(SaveString, LoadString, StringSize);
    AddBuiltin<std::vector<std::string>>(SaveStrings, LoadStrings);
    AddBuiltin<Error>(SaveError, LoadError);
  }

  // Returns the serializer of `type`, or nullptr.
  std::shared_ptr<const Entry> Find(TypeDesc type) const {
    {
      std::shared_lock lock(mutex_);
      const auto it = by_name_.find(type.Name());
      if (it != by_name_.end() && it->second->type == type) return it->second;
    }
    // Fixed once made: read without the lock.
    for (const std::shared_ptr<const Entry>& alias : aliases_) {
      if (alias->type == type) return alias;
    }
    return nullptr;
  }
  // Returns the serializer of the type named `name`, or nullptr.
  std::shared_ptr<const Entry> Find(std::string_view name) const {
    std::shared_lock lock(mutex_);
    const auto it = by_name_.find(std::string(name));
    return it == by_name_.end() ? nullptr : it->second;
  }

  Error Add(TypeDesc type, internal::SaveValueFunc save,
            internal::LoadValueFunc load) {
    const std::string& name = type.Name();
    if (type == TypeDesc::Of<std::vector<Value>>()) {
      return Error("RegisterSerializer: " + name +
                   " has a built-in serializer");
    }
    std::unique_lock lock(mutex_);
    auto& slot = by_name_[name];
    if (slot) {
      if (slot->builtin) {
        return Error("RegisterSerializer: " + name +
                     " has a built-in serializer");
      }
      if (!(slot->type == type)) {
        return Error("RegisterSerializer: another type is registered as " +
                     name);
      }
    }
    slot = std::make_shared<const Entry>(
        Entry{type, name, std::move(save), std::move(load), false});
    return {};
  }

 private:
  template <class T>
  void AddBuiltin(void (*save)(const Value&, std::string&),
                  Value (*load)(std::string_view),
                  std::size_t (*size)(const Value&) = nullptr,
                  std::string_view (*bytes)(const Value&) = nullptr) {
    const TypeDesc type = TypeDesc::Of<T>();
    by_name_[type.Name()] = std::make_shared<const Entry>(
        Entry{type, type.Name(), save, load, true, size, bytes});
  }
  // Serialises `T`, and vectors of it, under "NAME (SPELLING)" when another
  // type already has its name.
  template <class T>
  void AddAlias(std::string_view spelling) {
    if constexpr (!std::is_same_v<T, std::int64_t> &&
                  !std::is_same_v<T, std::uint64_t>) {
      const auto add = [&](TypeDesc type, auto save, auto load, auto size,
                           auto bytes) {
        std::string wire = type.Name();
        wire += " (";
        wire += spelling;
        wire += ')';
        auto entry = std::make_shared<const Entry>(
            Entry{type, wire, save, load, true, size, bytes});
        by_name_[wire] = entry;
        aliases_.push_back(std::move(entry));
      };
      add(TypeDesc::Of<T>(), SaveNumber<T>, LoadNumber<T>, NumberSize<T>,
          nullptr);
      add(TypeDesc::Of<std::vector<T>>(), SaveNumbers<T>, LoadNumbers<T>,
          NumbersSize<T>, NumbersBytes<T>);
    }
  }
  template <class T>
  void AddNumber() {
    AddBuiltin<T>(SaveNumber<T>, LoadNumber<T>, NumberSize<T>);
    if constexpr (std::is_same_v<T, bool>) {
      AddBuiltin<std::vector<T>>(SaveNumbers<T>, LoadNumbers<T>,
                                 NumbersSize<T>);
    } else {
      AddBuiltin<std::vector<T>>(SaveNumbers<T>, LoadNumbers<T>, NumbersSize<T>,
                                 NumbersBytes<T>);
    }
  }

  mutable std::shared_mutex mutex_;
  // By the name values are written under.
  std::unordered_map<std::string, std::shared_ptr<const Entry>> by_name_;
  // The built-in serializers of types whose name another type has.
  std::vector<std::shared_ptr<const Entry>> aliases_;
};

Serializers& TheSerializers() {
  // A function-local static, built on the first call and only once even when several threads make
  // it together.
  static internal::NoDestructor<Serializers> serializers;
  return *serializers;
}

const std::vector<Value>* AsList(const Value& v) noexcept {
  return v.TryGet<std::vector<Value>>();
}

void SaveTyped(const Value& v, std::string& out) {
  const TypeDesc type = v.Type();
  const std::shared_ptr<const Entry> entry = TheSerializers().Find(type);
  if (!entry) ThrowNoSerializer(type.Name());
  out.push_back(static_cast<char>(kTyped));
  PutLength(entry->wire.size(), out);
  out += entry->wire;
  if (entry->size != nullptr) {
    const std::size_t n = entry->size(v);
    PutLength(n, out);
    out.reserve(out.size() + n);
    entry->save(v, out);
    return;
  }
  // The payload's length goes before it; a small one is written after it
  // is known, in the byte kept for it, a larger one moves the payload up.
  const std::size_t at = out.size();
  out.push_back(0);
  entry->save(v, out);
  const std::size_t n = out.size() - at - 1;
  if (n < 0x80) {
    out[at] = static_cast<char>(n);
    return;
  }
  std::string length;
  PutLength(n, length);
  out.insert(at, length.data(), length.size() - 1);
  out[at + length.size() - 1] = length.back();
}

}  // namespace

namespace internal {

Error RegisterSerializerFor(TypeDesc type, SaveValueFunc save,
                            LoadValueFunc load) {
  // Tested before the registry is touched. RegisterSerializer tests its own arguments too, since
  // the lambdas it wraps them in are never empty.
  if (!save || !load) {
    return Error("RegisterSerializer: empty save or load function for " +
                 type.Name());
  }
  return TheSerializers().Add(type, std::move(save), std::move(load));
}

}  // namespace internal

bool HasSerializer(TypeDesc type) {
  // Neither has an entry in the registry, yet SerializeValue writes both. For a list this says
  // nothing about its elements.
  if (type.IsNone() || type == TypeDesc::Of<std::vector<Value>>()) return true;
  return TheSerializers().Find(type) != nullptr;
}

void SerializeValue(const Value& value, std::string& out) {
  out.push_back(static_cast<char>(kFormat));
  // The lists being written and the position in each: no recursion.
  struct Open {
    const std::vector<Value>* list;
    std::size_t next;
  };
  std::vector<Open> open;
  const Value* v = &value;
  for (;;) {
    if (v->IsEmpty()) {
      out.push_back(static_cast<char>(kEmpty));
    } else if (const std::vector<Value>* list = AsList(*v)) {
      out.push_back(static_cast<char>(kList));
      PutLength(list->size(), out);
      // An empty list is opened too; the loop below finds nothing left in it and closes it at
      // once.
      open.push_back({list, 0});
    } else {
      SaveTyped(*v, out);
    }
    // Stays null when every open list is exhausted, which is what ends the function. `v` points
    // into the caller's lists, not into `open`, so it survives the growth of `open`.
    v = nullptr;
    while (!open.empty()) {
      Open& top = open.back();
      if (top.next < top.list->size()) {
        v = &(*top.list)[top.next++];
        break;
      }
      open.pop_back();
    }
    if (v == nullptr) return;
  }
}

std::string_view internal::SerializeHead(const Value& value,
                                         std::string& head) {
  if (!value.IsEmpty() && AsList(value) == nullptr) {
    const TypeDesc type = value.Type();
    const std::shared_ptr<const Entry> entry = TheSerializers().Find(type);
    if (entry && entry->bytes != nullptr) {
      const std::string_view payload = entry->bytes(value);
      head.push_back(static_cast<char>(kFormat));
      head.push_back(static_cast<char>(kTyped));
      PutLength(entry->wire.size(), head);
      head += entry->wire;
      PutLength(payload.size(), head);
      return payload;
    }
  }
  SerializeValue(value, head);
  return {};
}

Value DeserializeValue(std::string_view in) {
  Reader r(in);
  const unsigned char format = r.Byte();
  if (format != kFormat) {
    ThrowCorrupt("format " + std::to_string(format) + ", expected " +
                 std::to_string(kFormat));
  }
  // The lists being read: their elements so far and how many are missing.
  struct Open {
    std::vector<Value> items;
    std::uint64_t missing;
  };
  std::vector<Open> open;
  // The elements the open lists still miss besides the one being read, each
  // of which takes a byte at least: what a list's count may claim is bounded
  // by the bytes left less these, so that all the lists open reserve no
  // more elements than the bytes left can hold.
  std::uint64_t owed = 0;
  for (;;) {
    Value v;
    const unsigned char kind = r.Byte();
    if (kind == kEmpty) {
      // stays empty
    } else if (kind == kTyped) {
      const std::string_view name = r.Bytes(r.Length());
      const std::string_view payload = r.Bytes(r.Length());
      const std::shared_ptr<const Entry> entry = TheSerializers().Find(name);
      if (!entry) ThrowNoSerializer(std::string(name));
      v = entry->load(payload);
    } else if (kind == kList) {
      const std::uint64_t n = r.Length();
      // Every element takes a byte at least: a larger count cannot be
      // there, and nothing is reserved for it.
      if (n > r.Left() || owed > r.Left() - n) ThrowTruncated();
      if (n > 0) {
        open.push_back({{}, n});
        open.back().items.reserve(n);
        owed += n - 1;
        continue;
      }
      v = Value(std::vector<Value>());
    } else {
      ThrowCorrupt("unknown kind " + std::to_string(kind));
    }
    // Hand the value to the list it belongs to, closing the lists it
    // completes.
    while (!open.empty()) {
      Open& top = open.back();
      top.items.push_back(std::move(v));
      if (--top.missing > 0) {
        --owed;
        break;
      }
      v = Value(std::move(top.items));
      open.pop_back();
    }
    if (open.empty()) {
      if (!r.AtEnd()) {
        ThrowCorrupt(std::to_string(r.Left()) + " bytes after the value");
      }
      return v;
    }
  }
}

}  // namespace vorl
