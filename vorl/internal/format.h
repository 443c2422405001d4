// vorl/internal/format.h - the arguments of Format and FormatTo.
//
// IWYU pragma: private, include "vorl/value.h"
//
// Format takes its arguments as a list of `FormatArg`s: views of the
// caller's objects, never copies. A text (std::string, string_view, C
// string) is carried as a string_view tagged with `kTextView`; a Value
// lends its own object and descriptor (nullptr for an empty Value, which
// renders as "<nil>"); any other object is viewed with its own descriptor.
// FormatImpl, in format.cc, walks the format string once.

#ifndef VORL_INTERNAL_FORMAT_H_
#define VORL_INTERNAL_FORMAT_H_

#include <cstddef>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>

// Only ever included at the end of vorl/value.h, which it completes.
#ifndef VORL_VALUE_H_
#error "include vorl/value.h, not vorl/internal/format.h"
#endif

namespace vorl {

namespace internal {

// One argument of Format: a view of a caller's object, never a copy.
struct FormatArg {
  std::string_view text;           // used when info == &kTextView
  const void* object = nullptr;    // the object, for every other kind
  const TypeInfo* info = nullptr;  // nullptr: an empty Value ("<nil>")
};

// Marks a FormatArg that carries `text` directly.
VORL_EXPORT extern const TypeInfo kTextView;

template <class T>
FormatArg MakeFormatArg(const T& v) {
  if constexpr (std::is_same_v<T, Value>) {
    return {{}, ValueAccess::Object(v), ValueAccess::Info(v)};
  } else if constexpr (std::is_same_v<T, const char*> ||
                       std::is_same_v<T, char*>) {
    return {v != nullptr ? std::string_view(v) : std::string_view(), nullptr,
            &kTextView};
  } else if constexpr (std::is_convertible_v<const T&, std::string_view> &&
                       !std::is_same_v<T, std::nullptr_t>) {
    return {std::string_view(v), nullptr, &kTextView};
  } else if constexpr (std::is_same_v<Stored<T>, T>) {
    return {{}, &v, InfoOf<T>()};
  } else {
    static_assert(std::is_same_v<Stored<T>, T>,
                  "pass operations and functions to Format as vorl::Value");
  }
}

VORL_EXPORT void FormatImpl(std::string& out, std::string_view format,
                            std::span<const FormatArg> args);

}  // namespace internal

template <class... Args>
void FormatTo(std::string& out, std::string_view format, const Args&... args) {
  if constexpr (sizeof...(Args) == 0) {
    internal::FormatImpl(out, format, {});
  } else {
    const internal::FormatArg list[] = {
        internal::MakeFormatArg<std::decay_t<const Args&>>(args)...};
    internal::FormatImpl(out, format, list);
  }
}

template <class... Args>
std::string Format(std::string_view format, const Args&... args) {
  std::string out;
  FormatTo(out, format, args...);
  return out;
}

template <class... Args>
Error Errorf(std::string_view format, const Args&... args) {
  return Error(Format(format, args...));
}

}  // namespace vorl

#endif  // VORL_INTERNAL_FORMAT_H_
