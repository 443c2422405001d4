// vorl/internal/callable.h - the type-erased functions behind Callable.
//
// IWYU pragma: private, include "vorl/value.h"
//
// A `Callable` shares one immutable `CallableBase`: the wrapped function
// object (`CallableImpl<F>` holds it by value), the descriptor of its
// signature and the C++ type it was made from (so that `Value::Is<F>` and
// `Callable::Target<F>` answer for exactly that type). Calling it converts
// each argument Value to what the parameter binds to (`ArgFor`, defined in
// value_impl.h once Value is complete), left to right, so the first bad
// position is the one reported, then applies the function and wraps its
// results.

#ifndef VORL_INTERNAL_CALLABLE_H_
#define VORL_INTERNAL_CALLABLE_H_

#include <cstddef>
#include <functional>
#include <span>
#include <tuple>
#include <type_traits>
#include <typeinfo>
#include <utility>
#include <vector>

#include "vorl/export.h"
#include "vorl/internal/type_info.h"

namespace vorl::internal {

// The type-erased function behind a `Callable`.
class VORL_EXPORT CallableBase {
 public:
  CallableBase(const TypeInfo* signature, const std::type_info& source)
      : signature_(signature), source_(&source) {}
  virtual ~CallableBase() = default;
  CallableBase(const CallableBase&) = delete;
  CallableBase& operator=(const CallableBase&) = delete;

  // Calls the function and returns its first result (empty when it has none).
  virtual Value CallFirst(std::span<const Value> args) const = 0;
  // Calls the function, then, with `release`, releases `args` (leaves them
  // empty), and makes `out`, which must be empty, hold its first result,
  // and so `*dest` when `dest` is not null (empty, or one of the released
  // `args`). With no result `out` stays empty; when the call throws,
  // nothing is changed. What evaluators use: the value is written where it
  // is kept and where it goes next, straight from the function's result.
  virtual void CallFirstInto(std::span<Value> args, Value& out, Value* dest,
                             bool release) const = 0;
  // Calls the function and appends every result to `results`.
  virtual void CallAll(std::span<const Value> args,
                       std::vector<Value>& results) const = 0;
  // Returns the wrapped object when its exact type is `type`, else nullptr.
  virtual const void* Target(const std::type_info& type) const noexcept = 0;

  const TypeInfo* signature() const noexcept { return signature_; }
  const std::type_info& source() const noexcept { return *source_; }

  // Throws `UsageError` unless `got` equals the parameter count or, for a
  // variadic function, is at least the count of parameters before the
  // variadic one.
  void CheckCount(std::size_t got) const {
    if ((signature_->flags & kVariadicFlag) != 0) {
      if (got + 1 < signature_->num_in) ThrowCountMismatch(got);
    } else if (got != signature_->num_in) {
      ThrowCountMismatch(got);
    }
  }

 private:
  [[noreturn]] void ThrowCountMismatch(std::size_t got) const;

  const TypeInfo* signature_;
  const std::type_info* source_;
};

// The message of a count of arguments that is not the count of parameters,
// as an Error or a UsageError: "Invalid number of params expected: %d got
// %d" with the expected count, then the count given.
inline constexpr char kParamCountMessage[] =
    "Invalid number of params expected: %d got %d";

// Throws UsageError(kParamCountMessage) with `expected` and `got`.
[[noreturn]] VORL_EXPORT void ThrowParamCount(std::size_t expected,
                                              std::size_t got);

[[noreturn]] VORL_EXPORT void ThrowArgumentMismatch(const TypeInfo* signature,
                                                    std::size_t position,
                                                    const TypeInfo* expected,
                                                    const TypeInfo* got);
[[noreturn]] VORL_EXPORT void ThrowGetMismatch(const TypeInfo* expected,
                                               const TypeInfo* got);
// Stores at `out` the number `v` holds converted to `to`, a number type (see
// kIsNumber), when every value of the held type converts to `to` exactly;
// otherwise throws the TypeMismatchError of argument `position`.
VORL_EXPORT void WidenArgument(const Value& v, const TypeInfo* to, void* out,
                               std::size_t position, const TypeInfo* signature);

template <class T>
struct IsStdFunction : std::false_type {};
template <class S>
struct IsStdFunction<std::function<S>> : std::true_type {};

template <class P>
decltype(auto) ArgFor(const Value& v, std::size_t position,
                      const TypeInfo* signature);

template <class F, class Traits = FunctionTraits<F>,
          class Params = typename Traits::Params>
class CallableImpl;

template <class F, class Traits, class... A>
class CallableImpl<F, Traits, std::tuple<A...>> final : public CallableBase {
 public:
  using R = typename Traits::Result;
  // Whether the last parameter is a std::span<const T> that takes every
  // argument from its position on.
  static constexpr bool kVariadic = EndsVariadic<std::tuple<A...>>::value;
  // The parameters before it (all of them otherwise).
  static constexpr std::size_t kFixed = sizeof...(A) - (kVariadic ? 1 : 0);

  explicit CallableImpl(F f)
      : CallableBase(&SignatureInfo<F>::value, typeid(F)), f_(std::move(f)) {}

  Value CallFirst(std::span<const Value> args) const override;
  void CallFirstInto(std::span<Value> args, Value& out, Value* dest,
                     bool release) const override;
  void CallAll(std::span<const Value> args,
               std::vector<Value>& results) const override;

  const void* Target(const std::type_info& type) const noexcept override {
    return type == typeid(F) ? &f_ : nullptr;
  }

 private:
  template <std::size_t... I>
  decltype(auto) Call(std::span<const Value> args,
                      std::index_sequence<I...>) const;
  // Calls with every argument converted: the fixed ones, then the span.
  decltype(auto) CallConverted(std::span<const Value> args) const {
    return Call(args, std::make_index_sequence<kFixed>{});
  }
  // CallFirstInto through ArgFor: counts, conversions, mismatches.
  [[gnu::noinline]] void CallFirstIntoConverting(std::span<Value> args,
                                                 Value& out, Value* dest,
                                                 bool release) const;
  // Does what CallFirstInto does once the function returned `result`;
  // `release` empties the arguments.
  template <class Result, class Release>
  static void KeepFirst(Result&& result, Release release, Value& out,
                        Value* dest);

  mutable F f_;  // mutable: lambdas declared `mutable` are callable too
};

}  // namespace vorl::internal

#endif  // VORL_INTERNAL_CALLABLE_H_
