// vorl/internal/render.h - the "%v" rendering of objects of every type.
//
// IWYU pragma: private, include "vorl/value.h"
//
// `RenderTo(out, object)` appends the default rendering of one object, chosen
// at compile time from its type: texts as themselves, integers in decimal,
// floats by the shortest round-trip digits laid out as WriteFloat does,
// ranges as "[a b c]", maps as "map[k:v ...]", tuples and pairs as
// "{a b}", optionals as their value or "<nil>", anything with an
// `operator<<` through it, and other types as "{TYPE NAME}". A range whose
// elements are of its own type (std::filesystem::path) is never walked: it
// renders as its `string()` when it has one, else by the rules after ranges.
// Vectors of floats are written through a fixed block on the stack and appended
// a block at a time. `RenderErased<T>` is the type-erased entry every TypeInfo
// points at.

#ifndef VORL_INTERNAL_RENDER_H_
#define VORL_INTERNAL_RENDER_H_

#include <charconv>
#include <concepts>
#include <cstddef>
#include <optional>
#include <ostream>
#include <ranges>
#include <sstream>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>

#include "vorl/export.h"
#include "vorl/internal/type_info.h"

namespace vorl::internal {

// Room for any float's rendering.
inline constexpr std::size_t kMaxFloatText = 64;
// Writes the rendering of `v` at `p` (at most kMaxFloatText characters) and
// returns its end.
VORL_EXPORT char* WriteFloat(char* p, float v);
VORL_EXPORT char* WriteFloat(char* p, double v);
VORL_EXPORT void AppendFloat(std::string& out, float v);
VORL_EXPORT void AppendFloat(std::string& out, double v);
VORL_EXPORT void AppendFloat(std::string& out, long double v);

template <class T>
void AppendInteger(std::string& out, T v) {
  char buf[48];
  auto res = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, res.ptr);
}

// ---- Rendering -----------------------------------------------------------

template <class T>
void RenderTo(std::string& out, const T& v);

template <class T>
concept Streamable = requires(std::ostream& os, const T& v) {
  os << v;
};

// A range whose elements are of its own type, such as std::filesystem::path
// (a path's elements are paths): rendering it element by element would
// never end, so it is rendered as a whole.
template <class T>
concept RangeOfItself = std::ranges::input_range<const T> &&
    std::is_same_v<std::remove_cvref_t<std::ranges::range_value_t<const T>>, T>;

// A type with a text form of its own, as path::string() is.
template <class T>
concept HasStringMember = requires(const T& v) {
  { v.string() } -> std::convertible_to<std::string_view>;
};

template <class T>
struct IsTupleLike : std::false_type {};
template <class... T>
struct IsTupleLike<std::tuple<T...>> : std::true_type {};
template <class A, class B>
struct IsTupleLike<std::pair<A, B>> : std::true_type {};
template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};

VORL_EXPORT void RenderValue(std::string& out, const Value& v);
VORL_EXPORT void RenderTypeDesc(std::string& out, const TypeDesc& t);
VORL_EXPORT void RenderError(std::string& out, const Error& e);

template <class T>
void RenderTo(std::string& out, const T& v) {
  if constexpr (std::is_same_v<T, std::string>) {
    out += v;
  } else if constexpr (std::is_same_v<T, bool>) {
    out += v ? "true" : "false";
  } else if constexpr (std::is_same_v<T, char>) {
    out += v;
  } else if constexpr (std::is_integral_v<T>) {
    AppendInteger(out, v);
  } else if constexpr (std::is_floating_point_v<T>) {
    AppendFloat(out, v);
  } else if constexpr (std::is_enum_v<T>) {
    AppendInteger(out, static_cast<std::underlying_type_t<T>>(v));
  } else if constexpr (std::is_same_v<T, Value>) {
    RenderValue(out, v);
  } else if constexpr (std::is_same_v<T, TypeDesc>) {
    RenderTypeDesc(out, v);
  } else if constexpr (std::is_same_v<T, Error>) {
    RenderError(out, v);
  } else if constexpr (IsMap<T>::value) {
    out += "map[";
    bool first = true;
    for (const auto& [key, mapped] : v) {
      if (!first) out += ' ';
      first = false;
      RenderTo(out, key);
      out += ':';
      RenderTo(out, mapped);
    }
    out += ']';
  } else if constexpr (RangeOfItself<T> && HasStringMember<T>) {
    out += std::string_view(v.string());
  } else if constexpr (std::ranges::input_range<const T> && !RangeOfItself<T>) {
    using Element = std::ranges::range_value_t<const T>;
    if constexpr (std::ranges::sized_range<const T> &&
                  std::is_arithmetic_v<Element>) {
      // Numbers take a few characters each: grow once, not step by step.
      out.reserve(out.size() + 2 + 8 * std::ranges::size(v));
    }
    if constexpr (std::is_same_v<Element, float> ||
                  std::is_same_v<Element, double>) {
      // Floats are written into a local block, appended a block at a time.
      char block[4096];
      char* p = block;
      *p++ = '[';
      bool first = true;
      for (const Element x : v) {
        if (p > block + sizeof block - kMaxFloatText - 1) {
          out.append(block, static_cast<std::size_t>(p - block));
          p = block;
        }
        if (!first) *p++ = ' ';
        first = false;
        p = WriteFloat(p, x);
      }
      *p++ = ']';
      out.append(block, static_cast<std::size_t>(p - block));
      return;
    }
    out += '[';
    bool first = true;
    for (const auto& element : v) {
      if (!first) out += ' ';
      first = false;
      RenderTo<std::ranges::range_value_t<const T>>(out, element);
    }
    out += ']';
  } else if constexpr (IsTupleLike<T>::value) {
    out += '{';
    std::apply(
        [&out](const auto&... fields) {
          bool first = true;
          ((out += first ? "" : " ", first = false, RenderTo(out, fields)),
           ...);
        },
        v);
    out += '}';
  } else if constexpr (IsOptional<T>::value) {
    if (v) {
      RenderTo(out, *v);
    } else {
      out += "<nil>";
    }
  } else if constexpr (Streamable<T>) {
    std::ostringstream os;
    os << v;
    out += os.str();
  } else {
    out += '{';
    out += InfoOf<T>()->name();
    out += '}';
  }
}

template <class T>
void RenderErased(std::string& out, const void* object) {
  RenderTo(out, *static_cast<const T*>(object));
}

}  // namespace vorl::internal

#endif  // VORL_INTERNAL_RENDER_H_
