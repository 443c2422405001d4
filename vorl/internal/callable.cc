// vorl/internal/callable.cc - the mismatch errors of calls and the exact
// widening of number arguments.

#include "vorl/internal/callable.h"

#include <cstddef>
#include <limits>
#include <new>
#include <string>
#include <type_traits>

#include "vorl/internal/no_destructor.h"
// Up a layer: what this file implements is what vorl/value.h declares and
// completes with this folder's headers (it ends by including them).
#include "vorl/value.h"

namespace vorl::internal {
namespace {

const std::string& NameOrNil(const TypeInfo* info) {
  static const NoDestructor<std::string> nil("<nil>");
  return info != nullptr ? info->name() : *nil;
}

}  // namespace

void ThrowParamCount(std::size_t expected, std::size_t got) {
  throw UsageError(Format(kParamCountMessage, expected, got));
}

void CallableBase::ThrowCountMismatch(std::size_t got) const {
  // A variadic function expects at least its fixed parameters.
  const bool variadic = (signature_->flags & kVariadicFlag) != 0;
  ThrowParamCount(signature_->num_in - (variadic ? 1 : 0), got);
}

void ThrowArgumentMismatch(const TypeInfo* signature, std::size_t position,
                           const TypeInfo* expected, const TypeInfo* got) {
  const std::string& want = NameOrNil(expected);
  const std::string& have = NameOrNil(got);
  throw TypeMismatchError(Format("argument %d of %s: expected %s, got %s",
                                 position, NameOrNil(signature), want, have),
                          static_cast<std::ptrdiff_t>(position), want, have);
}

void ThrowGetMismatch(const TypeInfo* expected, const TypeInfo* got) {
  const std::string& want = NameOrNil(expected);
  const std::string& have = NameOrNil(got);
  throw TypeMismatchError(Format("value holds %s, not %s", have, want), -1,
                          want, have);
}

namespace {

// Whether every value of the number type `S` converts to the number type `T`
// exactly, and `S` is not `T`: integers to integers of at least as many
// value bits that can hold the sign when there is one; integers to floating
// types whose significand holds every value bit; floating types to floating
// types with at least the significand and exponent range. Floating types
// never convert to integers. The limits are the platform's, so on x86-64
// int64 does not widen to double (53 bits) but does to long double (64).
template <class S, class T>
constexpr bool WidensExactly() {
  using From = std::numeric_limits<S>;
  using To = std::numeric_limits<T>;
  if constexpr (!kIsNumber<S> || !kIsNumber<T> || std::is_same_v<S, T>) {
    return false;
  } else if constexpr (std::is_integral_v<S> && std::is_integral_v<T>) {
    return (!From::is_signed || To::is_signed) && To::digits >= From::digits;
  } else if constexpr (std::is_integral_v<S>) {
    return To::digits >= From::digits;
  } else if constexpr (std::is_floating_point_v<T>) {
    return To::digits >= From::digits &&
           To::max_exponent >= From::max_exponent &&
           To::min_exponent <= From::min_exponent;
  } else {
    return false;
  }
}

// Every number type: what an argument may hold and a parameter may take.
template <class... T>
struct TypeList {};
using NumberTypes = TypeList<signed char, unsigned char, short, unsigned short,
                             int, unsigned, long, unsigned long, long long,
                             unsigned long long, float, double, long double>;

// Stores at `out` the number `v` holds as a `T` when its type widens to `T`
// exactly, and returns whether it did.
template <class T, class... S>
bool WidenTo(const Value& v, void* out, TypeList<S...> /*from*/) {
  const auto from = [&v, out]<class From>(From* /*type*/) {
    if constexpr (WidensExactly<From, T>()) {
      if (const From* held = v.TryGet<From>()) {
        ::new (out) T(static_cast<T>(*held));
        return true;
      }
    }
    return false;
  };
  return (from(static_cast<S*>(nullptr)) || ...);
}

// Finds the number type `to` describes and widens `v` to it.
template <class... T>
bool Widen(const Value& v, const TypeInfo* to, void* out,
           TypeList<T...> types) {
  return ((SameType(to, InfoOf<T>()) && WidenTo<T>(v, out, types)) || ...);
}

}  // namespace

void WidenArgument(const Value& v, const TypeInfo* to, void* out,
                   std::size_t position, const TypeInfo* signature) {
  if (!Widen(v, to, out, NumberTypes{})) {
    ThrowArgumentMismatch(signature, position, to, ValueAccess::Info(v));
  }
}

}  // namespace vorl::internal
