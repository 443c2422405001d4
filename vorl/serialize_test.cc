// Tests of vorl/serialize: round trips of every built-in type, serializers
// of the caller's own types, and bytes that are not a serialised value.

#include "vorl/serialize.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "gtest_extra.h"
#include "vorl/internal/serialize_head.h"
#include "vorl/vorl.h"

namespace {

using vorl::DeserializeValue;
using vorl::SerializeError;
using vorl::SerializeValue;
using vorl::Value;

// Starts from an empty string, so the result is the bytes of this one value and nothing else.
std::string Bytes(const Value& v) {
  std::string out;
  SerializeValue(v, out);
  return out;
}

// Returns whether `a` and `b` hold equal objects of one type of `T`s.
template <class T>
bool SameAs(const Value& a, const Value& b) {
  // TryGet gives nullptr unless the value holds exactly a `T`, so a value that came back as
  // another type compares as false here instead of throwing.
  const T* x = a.TryGet<T>();
  const T* y = b.TryGet<T>();
  return x != nullptr && y != nullptr && *x == *y;
}

// One case of a round trip. The types differ from case to case, so `same` hides each one behind a
// common signature and all cases fit in one vector.
struct RoundTrip {
  const char* name;
  Value value;
  std::function<bool(const Value&, const Value&)> same;
};

// `T` is both what is stored and what SameAs asks for, so it must be a type a Value really holds.
// A bare "abc" would deduce `const char*`, which is never held, and the case would fail; texts are
// therefore passed as std::string.
template <class T>
RoundTrip Case(const char* name, T value) {
  return {name, Value(std::move(value)), SameAs<T>};
}

// Two tests run over this list: the plain round trip and the comparison of head plus payload with
// the whole bytes. A case added here is checked by both.
std::vector<RoundTrip> BuiltinCases() {
  using L = std::numeric_limits<std::int64_t>;
  std::vector<float> big(1 << 18);  // 1 MiB of floats
  // The largest index is 262143, well within the integers a float holds exactly, so all elements
  // differ and a shifted or swapped block would show.
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = 0.5f * float(i);
  // "hello\0world" is given its length of 11, since without it the text would end at the zero byte
  // after 5 characters. The integers sit at or near the ends of their ranges, where a wrong width
  // or sign would change them.
  return {
      Case("bool", true),
      Case("char", 'x'),
      Case("int8", std::int8_t{-7}),
      Case("uint8", std::uint8_t{250}),
      Case("int16", std::int16_t{-30000}),
      Case("uint16", std::uint16_t{65000}),
      Case("int32", std::int32_t{-2000000000}),
      Case("uint32", std::uint32_t{4000000000u}),
      Case("int64 min", L::min()),
      Case("int64 max", L::max()),
      Case("uint64", std::numeric_limits<std::uint64_t>::max()),
      Case("float", -1.5f),
      Case("double", 1e300),
      Case("empty string", std::string()),
      Case("string", std::string("hello\0world", 11)),
      Case("long string", std::string(100000, 'q')),
      Case("empty []float32", std::vector<float>()),
      Case("1 MiB []float32", big),
      Case("[]float64", std::vector<double>{1, -2, 3.25}),
      Case("[]int64", std::vector<std::int64_t>{L::min(), 0, L::max()}),
      Case("[]uint8", std::vector<std::uint8_t>{0, 1, 255}),
      Case("[]bool", std::vector<bool>{true, false, true}),
      Case("[]char", std::vector<char>{'a', 'b'}),
      Case("[]string",
           std::vector<std::string>{"", "a", std::string(300, 'b')}),
      Case("empty []string", std::vector<std::string>()),
      // Named int64 and uint64 like std::int64_t and std::uint64_t, but
      // types of their own: they come back as what they were.
      Case("long long", -5LL),
      Case("long long min", std::numeric_limits<long long>::min()),
      Case("unsigned long long", 18446744073709551615ULL),
      Case("[]long long", std::vector<long long>{-1, 0, 1LL << 40}),
      Case("[]unsigned long long", std::vector<unsigned long long>{7, 0}),
      // Errors compare by identity: a copy that travelled is another one.
      {"error", Value(vorl::Error("it broke")),
       [](const Value& a, const Value& b) {
         // Get throws TypeMismatchError when the type is wrong, so this comparison, unlike SameAs,
         // does not answer false for a value of another type.
         return a.Get<vorl::Error>().Message() ==
                b.Get<vorl::Error>().Message();
       }},
  };
}

TEST(Serialize, RoundTripsEveryBuiltinType) {
  for (const RoundTrip& c : BuiltinCases()) {
    SCOPED_TRACE(c.name);
    EXPECT_TRUE(vorl::HasSerializer(c.value.Type()));
    const Value back = DeserializeValue(Bytes(c.value));
    // `same` would also fail on a wrong type in most cases, but this check prints the two types.
    EXPECT_EQ(back.Type(), c.value.Type());
    EXPECT_TRUE(c.same(back, c.value)) << back;
  }
}

// Returns the bytes of the LEB128 length `n`.
std::string Leb128(std::size_t n) {
  std::string out;
  // Writes seven bits at a time, lowest first, with the top bit set on each byte that has another
  // after it. For 300 the loop writes 0xAC (44 with the top bit) and leaves 2, which is written
  // last as 0x02.
  for (; n >= 0x80; n >>= 7)
    out.push_back(static_cast<char>((n & 0x7f) | 0x80));
  // Written outside the loop so that 0 still takes one byte, 0x00.
  out.push_back(static_cast<char>(n));
  return out;
}

// Returns the serialised form of a typed value by the format's rules:
// format, kind, the type's name and the payload, each with its length.
std::string Typed(const std::string& name, const std::string& payload) {
  // Built by hand, without SerializeValue, so that tests can hold the writer to the format.
  // Typed("string", "hi") is 01 01, then 06 and "string", then 02 and "hi".
  std::string out = "\x01\x01";
  out += Leb128(name.size());
  out += name;
  out += Leb128(payload.size());
  out += payload;
  return out;
}

// A caller's type whose payload is its bytes as they are.
struct Blob {
  std::string bytes;
};

// Returns void because ASSERT_FALSE needs it. A failed assertion leaves only this function, not
// the test that called it.
void RegisterBlob() {
  // The save function appends the raw bytes with no length of its own, as the format already puts
  // the payload's length before it. The load function copies the view, so the Blob does not refer
  // to the input.
  const vorl::Error err = vorl::RegisterSerializer<Blob>(
      [](const Blob& b, std::string& out) { out += b.bytes; },
      [](std::string_view in) { return Blob{std::string(in)}; });
  ASSERT_FALSE(err) << err;
}

TEST(Serialize, LengthsAroundEveryLengthByteRoundTrip) {
  RegisterBlob();
  const std::string blob_name = vorl::TypeDesc::Of<Blob>().Name();
  // One, two and three length bytes, and the sizes between.
  for (const std::size_t n :
       {0u, 1u, 127u, 128u, 129u, 16383u, 16384u, 16385u}) {
    // 127 is the last length that fits one byte and 128 the first that takes two; 16383 is the
    // last of two bytes and 16384 the first of three.
    SCOPED_TRACE(n);
    std::string text(n, 'a');
    // Because 7 and 256 share no factor, the bytes run through all 256 values before repeating.
    // Long texts thus contain zero bytes and bytes with the top bit set, which must not be taken
    // for an end or for part of a length.
    for (std::size_t i = 0; i < n; ++i) text[i] = static_cast<char>(i * 7);
    const std::vector<std::uint8_t> bytes(text.begin(), text.end());
    const std::vector<char> chars(text.begin(), text.end());
    // The payload of a []string holding one text: the count 1, the text's length, the text. For n
    // = 16384 that is 1 + 3 + 16384 = 16388 bytes.
    std::string one_long = Leb128(1);
    one_long += Leb128(n);
    one_long += text;
    // An error's payload is a byte that says it is set, then its message.
    const std::string message = n > 1 ? text.substr(0, n - 1) : "e";
    // The message is one byte shorter than n, so that with this byte the payload is exactly n
    // long. For n of 0 and 1 the message is "e" and the payload takes two bytes.
    std::string error_payload = "\x01";
    error_payload += message;
    struct Length {
      const char* name;
      Value value;
      std::string bytes;  // what the format says it is written as
      std::function<bool(const Value&)> same;
    };
    // The lambdas capture this iteration's locals by reference, which holds because the array dies
    // before they do.
    const Length cases[] = {
        {"string", Value(text), Typed("string", text),
         [&](const Value& v) { return v.Get<std::string>() == text; }},
        {"[]uint8", Value(bytes), Typed("[]uint8", text),
         [&](const Value& v) {
           return v.Get<std::vector<std::uint8_t>>() == bytes;
         }},
        {"[]char", Value(chars), Typed("[]char", text),
         [&](const Value& v) { return v.Get<std::vector<char>>() == chars; }},
        {"[]string of n texts",
         Value(std::vector<std::string>(n, std::string(1, 'q'))),
         Typed("[]string",
               [&] {
                 // The count, then two bytes for each text: its length 1 and 'q'. For n = 128 that
                 // makes 2 + 256 = 258 bytes.
                 std::string p = Leb128(n);
                 for (std::size_t i = 0; i < n; ++i) p += "\x01q";
                 return p;
               }()),
         [&](const Value& v) {
           return v.Get<std::vector<std::string>>() ==
                  std::vector<std::string>(n, std::string(1, 'q'));
         }},
        {"[]string of one text of n", Value(std::vector<std::string>{text}),
         Typed("[]string", one_long),
         [&](const Value& v) {
           return v.Get<std::vector<std::string>>() ==
                  std::vector<std::string>{text};
         }},
        {"error", Value(vorl::Error(message)),
         Typed(vorl::TypeDesc::Of<vorl::Error>().Name(), error_payload),
         [&](const Value& v) {
           return v.Get<vorl::Error>().Message() == message;
         }},
        {"registered type", Value(Blob{text}), Typed(blob_name, text),
         [&](const Value& v) { return v.Get<Blob>().bytes == text; }},
    };
    for (const Length& c : cases) {
      SCOPED_TRACE(c.name);
      const std::string written = Bytes(c.value);
      // A round trip alone would miss a mistake that writer and reader share, so the bytes are
      // also compared with those built by hand.
      EXPECT_EQ(written, c.bytes);
      const Value back = DeserializeValue(written);
      EXPECT_EQ(back.Type(), c.value.Type());
      EXPECT_TRUE(c.same(back));
      // Inside a list, with a value after it.
      const Value list(std::vector<Value>{c.value, Value(std::int8_t{9})});
      // The int8 after the value comes back right only if the reader stops exactly where the first
      // element ends.
      const Value list_back = DeserializeValue(Bytes(list));
      const auto& items = list_back.Get<std::vector<Value>>();
      ASSERT_EQ(items.size(), 2u);
      EXPECT_TRUE(c.same(items[0]));
      EXPECT_EQ(items[1].Get<std::int8_t>(), 9);
    }
  }
}

TEST(Serialize, LongLongIsWrittenUnderANameOfItsOwn) {
  // Written under its name and spelling, and read back as itself, not as the
  // std::int64_t of the same name.
  const long long x = -2;
  // The payload of a number is its bytes as they lie in memory, here the eight bytes of -2.
  const std::string x_bytes(reinterpret_cast<const char*>(&x), sizeof x);
  EXPECT_EQ(Bytes(Value(x)), Typed("int64 (long long)", x_bytes));
  EXPECT_TRUE(
      DeserializeValue(Typed("int64 (long long)", x_bytes)).Is<long long>());
  // The same eight bytes under the plain name give the other type, so the name alone decides. This
  // needs a platform where std::int64_t is not long long, such as 64-bit Linux.
  EXPECT_TRUE(DeserializeValue(Typed("int64", x_bytes)).Is<std::int64_t>());
  const std::vector<unsigned long long> v = {1, 2};
  const std::string v_bytes(reinterpret_cast<const char*>(v.data()),
                            v.size() * sizeof v[0]);
  // A vector of numbers carries no count: the payload is 16 bytes, and its length gives the two
  // elements.
  EXPECT_EQ(Bytes(Value(v)), Typed("[]uint64 (unsigned long long)", v_bytes));
  EXPECT_EQ(
      DeserializeValue(Bytes(Value(v))).Get<std::vector<unsigned long long>>(),
      v);
}

TEST(Serialize, AHeadAndThePayloadWhereItLiesAreTheWholeBytes) {
  // What a sender writes in two pieces is what SerializeValue writes.
  for (const RoundTrip& c : BuiltinCases()) {
    SCOPED_TRACE(c.name);
    std::string head;
    const std::string_view payload =
        vorl::internal::SerializeHead(c.value, head);
    // Only the joined bytes are compared, so where the head ends and the payload begins is left
    // open for most types.
    EXPECT_EQ(head + std::string(payload), Bytes(c.value));
    const auto* floats = c.value.TryGet<std::vector<float>>();
    // Without this check, a head that took in everything and an empty payload would pass too. An
    // empty vector is left out because it has no payload bytes to point at.
    if (floats != nullptr && !floats->empty()) {
      EXPECT_FALSE(payload.empty());
    }
  }
}

TEST(Serialize, RoundTripsTheEmptyValueAndNoError) {
  EXPECT_TRUE(DeserializeValue(Bytes(Value())).IsEmpty());
  const Value none = DeserializeValue(Bytes(Value(vorl::Error())));
  // "No error" is still a held object of type Error, unlike the empty value above, and must not
  // come back as empty.
  ASSERT_TRUE(none.Is<vorl::Error>());
  EXPECT_FALSE(none.Get<vorl::Error>());
}

TEST(Serialize, RoundTripsListsOfAnyDepth) {
  const Value list(std::vector<Value>{
      Value(std::int64_t{1}), Value(),
      Value(std::vector<Value>{Value(std::string("x")), Value(2.5f)}),
      Value(std::vector<Value>())});
  const Value back = DeserializeValue(Bytes(list));
  // Equal renderings do not prove equal types, so the checks below look at single elements.
  EXPECT_EQ(back.String(), list.String());
  const auto& items = back.Get<std::vector<Value>>();
  ASSERT_EQ(items.size(), 4u);
  EXPECT_TRUE(items[1].IsEmpty());
  EXPECT_TRUE(items[2].Get<std::vector<Value>>()[1].Is<float>());
  EXPECT_TRUE(items[3].Get<std::vector<Value>>().empty());

  // Far deeper than any stack would take by recursion, both ways.
  Value deep(std::int32_t{7});
  // Copying a Value shares its object, so each turn adds one small list instead of copying the
  // whole tower.
  for (int i = 0; i < 200000; ++i) deep = Value(std::vector<Value>{deep});
  Value got = DeserializeValue(Bytes(deep));
  int depth = 0;
  while (const auto* inner = got.TryGet<std::vector<Value>>()) {
    // Fatal, because the next line reads element 0.
    ASSERT_EQ(inner->size(), 1u);
    // `inner` points into the list that `got` holds. The copy takes a share of the next level
    // first, so assigning it to `got` frees just the outer list.
    const Value next = (*inner)[0];
    got = next;
    ++depth;
  }
  EXPECT_EQ(depth, 200000);
  EXPECT_EQ(got.Get<std::int32_t>(), 7);
}

TEST(Serialize, EveryTruncationIsAClearError) {
  const Value list(std::vector<Value>{
      Value(std::vector<float>{1, 2, 3}), Value(std::string(200, 's')),
      Value(std::vector<std::string>{"ab", "c"}), Value(vorl::Error("e")),
      Value(std::vector<Value>{Value(true)})});
  const std::string whole = Bytes(list);
  // Stops one short of the full size, since the whole is valid. The mixed list makes the cuts fall
  // within heads, counts, lengths and payloads of several kinds.
  for (std::size_t n = 0; n < whole.size(); ++n) {
    SCOPED_TRACE(n);
    EXPECT_THROW(DeserializeValue(std::string_view(whole).substr(0, n)),
                 SerializeError);
  }
  EXPECT_THROW_MSG(DeserializeValue(""), SerializeError,
                   "Serialized value is truncated");
}

TEST(Serialize, CorruptBytesAreClearErrors) {
  const std::string floats = Bytes(Value(std::vector<float>{1, 2}));
  std::string odd = floats;  // a payload length of 7: not whole floats
  // The index skips the format, the kind, the name's length and the 9 characters of the name,
  // reaching byte 12, the payload length. It was 8 for two floats.
  odd[1 + 1 + 1 + std::strlen("[]float32")] = 7;
  // Drops one payload byte to agree with the length of 7; otherwise the value would be cut short
  // rather than odd.
  odd.pop_back();
  const std::string int32 = Bytes(Value(std::int32_t{5}));
  std::string bad_bool = Bytes(Value(true));
  bad_bool.back() = 2;
  struct Bad {
    const char* name;
    std::string bytes;
    const char* message;
  };
  // Literals with zero bytes are given their length, and some are split because "\x03abc" would be
  // read as one long hex escape. The huge list claims 4294967295 elements with none following. In
  // the long length, nine bytes of 0xff fill 63 bits and the tenth brings seven more, of which
  // only one fits.
  const Bad cases[] = {
      {"format", std::string("\x02\x00", 2),
       "Serialized value is corrupt: format 2, expected 1"},
      {"kind", std::string("\x01\x09", 2),
       "Serialized value is corrupt: unknown kind 9"},
      {"trailing bytes", int32 + "zz",
       "Serialized value is corrupt: 2 bytes after the value"},
      {"unknown type",
       std::string("\x01\x01\x03"
                   "abc\x00",
                   7),
       "No serializer for type abc"},
      {"odd floats", odd,
       "Serialized value is corrupt: 7 bytes for a []float32, not a "
       "multiple of 4"},
      {"bool", bad_bool,
       "Serialized value is corrupt: a bool that is neither 0 nor 1"},
      {"huge list", std::string("\x01\x02\xff\xff\xff\xff\x0f", 7),
       "Serialized value is truncated"},
      {"[]bool byte", Typed("[]bool", std::string("\x01\x00\x02\x01", 4)),
       "Serialized value is corrupt: a bool that is neither 0 nor 1 in a "
       "[]bool"},
      {"bytes after a []string",
       Typed("[]string", std::string("\x02\x01"
                                     "a\x00"
                                     "z",
                                     5)),
       "Serialized value is corrupt: bytes after the last text of a "
       "[]string"},
      {"a []string text cut",
       Typed("[]string", std::string("\x01\x05"
                                     "ab",
                                     4)),
       "Serialized value is truncated"},
      {"long length",
       std::string("\x01\x02\xff\xff\xff\xff\xff\xff\xff\xff\xff\x7f", 12),
       "Serialized value is corrupt: a length beyond 64 bits"},
  };
  // In the two broken []string cases the outer length is right and the fault lies inside the
  // payload: one leaves "z" after its two texts, the other claims a text of 5 bytes with 2 there.
  for (const Bad& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_THROW_MSG(DeserializeValue(c.bytes), SerializeError, c.message);
  }
}

struct Point {
  int x;
  int y;
};
// Must stay without a serializer: registering it successfully anywhere in this program would break
// the tests that expect it to be refused.
struct Unregistered {
  int z;
};

TEST(Serialize, RegisteredTypesRoundTrip) {
  const vorl::Error err = vorl::RegisterSerializer<Point>(
      [](const Point& p, std::string& out) {
        // Point{3, -4} is written as "3,-4"; loading splits at the first comma, and std::stoi
        // reads the sign.
        out += std::to_string(p.x) + "," + std::to_string(p.y);
      },
      [](std::string_view in) {
        const std::size_t comma = in.find(',');
        if (comma == std::string_view::npos) {
          throw SerializeError("Point: no comma");
        }
        return Point{std::stoi(std::string(in.substr(0, comma))),
                     std::stoi(std::string(in.substr(comma + 1)))};
      });
  ASSERT_FALSE(err) << err;
  EXPECT_TRUE(vorl::HasSerializer(vorl::TypeDesc::Of<Point>()));
  const Value list(std::vector<Value>{Value(Point{3, -4})});
  const Value back = DeserializeValue(Bytes(list));
  const Point& p = back.Get<std::vector<Value>>()[0].Get<Point>();
  EXPECT_EQ(p.x, 3);
  EXPECT_EQ(p.y, -4);
  // Its load function's own exceptions pass through.
  std::string bytes = Bytes(Value(Point{1, 2}));
  // The payload "1,2" ends the bytes, so the last but one is the comma. Replacing it keeps all
  // lengths true, and only the load function can object.
  bytes[bytes.size() - 2] = ';';
  EXPECT_THROW_MSG(DeserializeValue(bytes), SerializeError, "Point: no comma");
}

TEST(Serialize, ValuesWithoutASerializerNameTheirType) {
  const std::string name = vorl::TypeDesc::Of<Unregistered>().Name();
  EXPECT_FALSE(vorl::HasSerializer(vorl::TypeDesc::Of<Unregistered>()));
  std::string out;
  EXPECT_THROW_MSG(SerializeValue(Value(Unregistered{1}), out), SerializeError,
                   "No serializer for type " + name);
  // Also inside a list.
  const Value list(std::vector<Value>{Value(1), Value(Unregistered{1})});
  // The first element can be written, so the error has to come from the second one.
  EXPECT_THROW_MSG(SerializeValue(list, out), SerializeError,
                   "No serializer for type " + name);
}

TEST(Serialize, RegistrationErrors) {
  // Both functions are usable, so the refusal below can only be about the type.
  auto save = [](const std::string&, std::string&) {};
  auto load = [](std::string_view) { return std::string(); };
  EXPECT_EQ(vorl::RegisterSerializer<std::string>(save, load).Message(),
            "RegisterSerializer: string has a built-in serializer");
  // long long is named int64, and int64 is built in, whichever the type.
  EXPECT_EQ(
      vorl::RegisterSerializer<long long>([](const long long&, std::string&) {},
                                          [](std::string_view) { return 0LL; })
          .Message(),
      "RegisterSerializer: int64 has a built-in serializer");
  EXPECT_EQ(vorl::RegisterSerializer<std::vector<Value>>(
                [](const std::vector<Value>&, std::string&) {},
                [](std::string_view) { return std::vector<Value>(); })
                .Message(),
            "RegisterSerializer: []vorl.Value has a built-in serializer");
  const std::string name = vorl::TypeDesc::Of<Unregistered>().Name();
  EXPECT_EQ(vorl::RegisterSerializer<Unregistered>(
                nullptr, [](std::string_view) { return Unregistered{0}; })
                .Message(),
            "RegisterSerializer: empty save or load function for " + name);
  // A refused registration must leave nothing behind.
  EXPECT_FALSE(vorl::HasSerializer(vorl::TypeDesc::Of<Unregistered>()));
}

}  // namespace
