// vorl/internal/value_impl.h - the template definitions behind value.h.
//
// IWYU pragma: private, include "vorl/value.h"
//
// Included at the end of value.h, once Value, Callable and TypeDesc are
// complete: how a Value is made from an object (inline bytes for small
// trivially copyable objects, a shared heap object otherwise, see the
// comment on Value's fields), the exact-type queries, and the argument
// conversion (exact type first, then the lossless widening of numbers) and
// result wrapping of CallableImpl. `ValueAccess` is the library's own read
// access to a Value's representation.

#ifndef VORL_INTERNAL_VALUE_IMPL_H_
#define VORL_INTERNAL_VALUE_IMPL_H_

#include <cstdint>
#include <cstring>
#include <memory>
#include <new>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

// Only ever included at the end of vorl/value.h, which it completes.
#ifndef VORL_VALUE_H_
#error "include vorl/value.h, not vorl/internal/value_impl.h"
#endif

namespace vorl {

namespace internal {
struct ValueAccess {
  static const TypeInfo* Info(const Value& v) noexcept { return v.info(); }
  static const void* Object(const Value& v) noexcept { return v.Object(); }
  // Returns whether `a` and `b` hold the same value for incremental runs:
  // the same object, or equal objects of one type that is compared by
  // value (vorl::CompareByValue). Two empty Values are the same.
  static bool SameValue(const Value& a, const Value& b) {
    if (a.bits_ != b.bits_) return false;
    if (a.bits_ == 0) return true;
    if (a.OnHeap() && a.heap_.get() == b.heap_.get()) return true;
    const TypeInfo* info = a.info();
    return info->equal != nullptr && info->equal(a.Object(), b.Object());
  }
  // Copies `src` into `dst`, which must be empty, without reading `dst`.
  static void CopyIntoEmpty(Value& dst, const Value& src) noexcept {
    dst.bits_ = src.bits_;
    dst.CopyFrom(src);
  }
  // Makes `dst`, which must be empty, hold what Value(object) would, built
  // in place. An empty Value owns nothing, so its storage is simply reused;
  // when building throws (an allocation), `dst` is an empty Value again.
  template <class T>
  static void EmplaceIntoEmpty(Value& dst, T&& object) {
    try {
      ::new (static_cast<void*>(&dst)) Value(std::forward<T>(object));
    } catch (...) {
      ::new (static_cast<void*>(&dst)) Value();
      throw;
    }
  }
  // True when a parameter declared as `P` can read an argument held the
  // way this library holds a `P` without converting it (ExactArg): plain
  // objects and Values, not texts read as views, operations or functions.
  template <class P>
  static constexpr bool kHasExactArg =
      std::is_same_v<std::remove_cvref_t<P>, Value> ||
      (!(std::is_lvalue_reference_v<P> &&
         !std::is_const_v<std::remove_reference_t<P>>)&&std::
           is_same_v<Stored<std::remove_cvref_t<P>>, std::remove_cvref_t<P>> &&
       !IsStdFunction<std::remove_cvref_t<P>>::value);
  // Returns whether `v` holds its object exactly as this library holds a
  // `P`: then ExactArg<P>(v) is what ArgFor would give, with no check.
  template <class P>
  static bool IsExactArg(const Value& v) noexcept {
    using D = std::remove_cvref_t<P>;
    if constexpr (std::is_same_v<D, Value>) {
      return true;
    } else if constexpr (kFitsInline<D>) {
      return v.bits_ == Value::InlineBits<D>();
    } else {
      return v.bits_ ==
             (reinterpret_cast<std::uintptr_t>(InfoOf<D>()) | Value::kHeapBit);
    }
  }
  // Empties `v`, for which IsExactArg<P> held.
  template <class P>
  static void ReleaseExactArg(Value& v) noexcept {
    using D = std::remove_cvref_t<P>;
    if constexpr (!std::is_same_v<D, Value> && kFitsInline<D>) {
      v.bits_ = 0;  // inline bytes own nothing
    } else {
      v.Clear();
    }
  }
  template <class P>
  static decltype(auto) ExactArg(const Value& v) {
    using D = std::remove_cvref_t<P>;
    const D* object;
    if constexpr (std::is_same_v<D, Value>) {
      object = &v;
    } else if constexpr (kFitsInline<D>) {
      object = reinterpret_cast<const D*>(v.small_);
    } else {
      object = static_cast<const D*>(v.heap_.get());
    }
    if constexpr (std::is_rvalue_reference_v<P>) {
      return D(*object);  // a parameter D&& gets a copy, as with ArgFor
    } else {
      return static_cast<const D&>(*object);
    }
  }

  // Calls `f` as CallableBase::CallFirstInto does; throws as
  // Callable::InvokeFirst does.
  static void InvokeFirstInto(const Callable& f, std::span<Value> args,
                              Value& out, Value* dest, bool release) {
    if (!f.impl_) Callable::ThrowEmpty();
    f.impl_->CallFirstInto(args, out, dest, release);
  }
};
}  // namespace internal

template <class F>
requires(!std::is_same_v<std::decay_t<F>, Callable>) Callable::Callable(F&& f) {
  using D = std::decay_t<F>;
  if constexpr (!internal::CanBecomeCallable<D>()) {
    // CanBecomeCallable has stopped the compilation and said why.
  } else {
    if constexpr (std::is_pointer_v<std::remove_reference_t<F>> ||
                  internal::IsStdFunction<D>::value) {
      if (!f) return;
    }
    impl_ =
        std::make_shared<const internal::CallableImpl<D>>(std::forward<F>(f));
  }
}

inline Value Callable::InvokeFirst(std::span<const Value> args) const {
  if (!impl_) ThrowEmpty();
  return impl_->CallFirst(args);
}

template <internal::ValueSource T>
Value::Value(T&& object) {
  using D = std::decay_t<T>;
  if constexpr (!internal::CanBecomeValue<D>()) {
    // CanBecomeValue has stopped the compilation and said why.
  } else if constexpr (std::is_array_v<std::remove_reference_t<T>> &&
                       internal::kIsText<D>) {
    SetHeap(internal::InfoOf<std::string>(),
            std::make_shared<const std::string>(object));
  } else if constexpr (std::is_same_v<D, const char*> ||
                       std::is_same_v<D, char*>) {
    if (object != nullptr) {
      SetHeap(internal::InfoOf<std::string>(),
              std::make_shared<const std::string>(object));
    }
  } else if constexpr (internal::kIsText<D>) {
    SetHeap(internal::InfoOf<std::string>(),
            std::make_shared<const std::string>(std::forward<T>(object)));
  } else if constexpr (internal::IsSharedOperation<D>::value) {
    if (object != nullptr) {
      std::shared_ptr<Operation> op(std::forward<T>(object));
      SetHeap(&internal::kOperationInfo, std::move(op));
    }
  } else if constexpr (std::is_same_v<D, Callable>) {
    if (object.impl_ != nullptr) {
      const internal::TypeInfo* sig = object.impl_->signature();
      SetHeap(sig, std::forward<T>(object).impl_);
    }
  } else if constexpr (internal::FunctionLike<D>) {
    Callable c(std::forward<T>(object));
    if (c.impl_ != nullptr) {
      const internal::TypeInfo* sig = c.impl_->signature();
      SetHeap(sig, std::move(c.impl_));
    }
  } else if constexpr (internal::kFitsInline<D> && sizeof(D) <= 8) {
    // One whole 8-byte store, the width every copy reads back.
    const D held(std::forward<T>(object));
    std::uint64_t word = 0;
    std::memcpy(&word, &held, sizeof(D));
    std::memcpy(small_, &word, sizeof word);
    bits_ = InlineBits<D>();
  } else if constexpr (internal::kFitsInline<D>) {
    ::new (static_cast<void*>(small_)) D(std::forward<T>(object));
    bits_ = InlineBits<D>();
  } else {
    // Not made const: the last share of a list of values takes the lists it
    // holds out of it before it dies (Value::ReleaseLastShare). Nothing else
    // ever changes a held object.
    SetHeap(internal::InfoOf<D>(),
            std::make_shared<D>(std::forward<T>(object)));
  }
}

namespace internal {

// Returns whether the class of `op` is exactly `Held`. A template of the
// operation's type too, so that Operation, incomplete here, need only be
// complete where a caller asks.
template <class Held, class Op>
bool HasClass(const Op* op) noexcept {
  return op != nullptr && typeid(*op) == typeid(Held);
}

}  // namespace internal

template <class T>
bool Value::Is() const noexcept {
  const internal::TypeInfo* held = info();
  if (held == nullptr) return false;
  if constexpr (internal::FunctionLike<T>) {
    return held->storage == internal::Storage::kCallable &&
           static_cast<const internal::CallableBase*>(heap_.get())->source() ==
               typeid(T);
  } else if constexpr (internal::IsSharedOperation<
                           std::remove_cv_t<T>>::value) {
    // Any operation is a shared Operation; a derived class must be the
    // operation's own class.
    using Held = std::remove_cv_t<typename T::element_type>;
    if constexpr (std::is_same_v<Held, Operation>) {
      return AsOperation() != nullptr;
    } else {
      return internal::HasClass<Held>(AsOperation());
    }
  } else if constexpr (!internal::kHoldable<T>) {
    return false;
  } else {
    return internal::SameType(held, internal::InfoOf<T>());
  }
}

template <class T>
const T* Value::TryGet() const noexcept {
  static_assert(!internal::IsSharedOperation<T>::value,
                "use AsOperation() or SharedOperation() for operations");
  if constexpr (!internal::FunctionLike<T> && internal::kFitsInline<T> &&
                std::is_same_v<internal::Stored<T>, T>) {
    // The common case, one compare: this file's own descriptor of T. Kept
    // apart from the general lookup so that this much is inlined.
    if (bits_ == InlineBits<T>()) return reinterpret_cast<const T*>(small_);
  }
  return TryGetByDescriptor<T>();
}

template <class T>
const T* Value::TryGetByDescriptor() const noexcept {
  const internal::TypeInfo* held = info();
  if (held == nullptr) return nullptr;
  if constexpr (internal::FunctionLike<T>) {
    if (held->storage != internal::Storage::kCallable) return nullptr;
    return static_cast<const T*>(
        static_cast<const internal::CallableBase*>(heap_.get())
            ->Target(typeid(T)));
  } else if constexpr (!internal::kHoldable<T>) {
    return nullptr;  // a text view or pointer: texts are std::strings
  } else {
    if (!internal::SameType(held, internal::InfoOf<T>())) return nullptr;
    return static_cast<const T*>(Object());
  }
}

namespace internal {

template <class T>
struct IsEmptyTuple : std::false_type {};
template <>
struct IsEmptyTuple<std::tuple<>> : std::true_type {};

// ---- Argument widening -----------------------------------------------------

// Whether `T` is a number for widening: an integer or floating-point type,
// but not bool or a character type, whose values are truth values and
// characters. A function taking an int is not meant to receive a bool or a
// char through a graph, so those never convert (nor does anything to them).
template <class T>
inline constexpr bool kIsNumber =
    std::is_arithmetic_v<T> && !std::is_same_v<T, bool> &&
    !std::is_same_v<T, char> && !std::is_same_v<T, wchar_t> &&
    !std::is_same_v<T, char8_t> && !std::is_same_v<T, char16_t> &&
    !std::is_same_v<T, char32_t>;

// Converts argument `position` to what a parameter declared as `P` binds to.
template <class P>
decltype(auto) ArgFor(const Value& v, std::size_t position,
                      const TypeInfo* signature) {
  using D = std::remove_cvref_t<P>;
  if constexpr (std::is_lvalue_reference_v<P> &&
                !std::is_const_v<std::remove_reference_t<P>>) {
    static_assert(std::is_base_of_v<Operation, D>,
                  "a registered function cannot take a non-const reference "
                  "(except to an Operation)");
    D* op = dynamic_cast<D*>(v.AsOperation());
    if (op == nullptr) {
      ThrowArgumentMismatch(signature, position, InfoOf<D>(),
                            ValueAccess::Info(v));
    }
    return static_cast<D&>(*op);
  } else if constexpr (std::is_same_v<D, Value>) {
    return static_cast<const Value&>(v);
  } else if constexpr (IsSharedOperation<D>::value) {
    auto op = std::dynamic_pointer_cast<typename D::element_type>(
        v.SharedOperation());
    if (op == nullptr) {
      ThrowArgumentMismatch(signature, position, InfoOf<D>(),
                            ValueAccess::Info(v));
    }
    return op;
  } else if constexpr (std::is_same_v<D, std::string_view> ||
                       std::is_same_v<D, const char*>) {
    const std::string* s = v.TryGet<std::string>();
    if (s == nullptr) {
      ThrowArgumentMismatch(signature, position, InfoOf<D>(),
                            ValueAccess::Info(v));
    }
    if constexpr (std::is_same_v<D, std::string_view>) {
      return std::string_view(*s);
    } else {
      return s->c_str();
    }
  } else if constexpr (IsStdFunction<D>::value) {
    // Accept any callable of the same signature, not only a std::function.
    if (const D* f = v.TryGet<D>()) return D(*f);
    Callable c = v.AsCallable();
    if (!c || !SameType(ValueAccess::Info(v), InfoOf<D>())) {
      ThrowArgumentMismatch(signature, position, InfoOf<D>(),
                            ValueAccess::Info(v));
    }
    return D([c](auto&&... a) {
      const Value args[] = {Value(a)...};
      using R = typename FunctionTraits<D>::Result;
      if constexpr (std::is_void_v<R>) {
        c.Invoke(args);
      } else {
        return *c.InvokeFirst(args).template TryGet<Stored<R>>();
      }
    });
  } else if constexpr (kIsNumber<D>) {
    // The exact type first; only a miss looks for a widening conversion.
    // The widening is out of line, in callable.cc, so that this stays small.
    if (const D* p = v.TryGet<D>()) [[likely]] {
      return D(*p);
    }
    D widened{};
    WidenArgument(v, InfoOf<D>(), &widened, position, signature);
    return widened;
  } else {
    const D* p = v.TryGet<D>();
    if (p == nullptr) {
      ThrowArgumentMismatch(signature, position, InfoOf<D>(),
                            ValueAccess::Info(v));
    }
    if constexpr (std::is_rvalue_reference_v<P>) {
      return D(*p);
    } else {
      return static_cast<const D&>(*p);
    }
  }
}

// The arguments a variadic parameter `std::span<const T>` is given: every
// argument from position `first` on, each converted to a `T` as a parameter
// `T` would be (a mismatch names the argument's own position). Values are
// seen in place; anything else is converted into an array of its own.
template <class T>
class VariadicArgs {
 public:
  VariadicArgs(std::span<const Value> args, std::size_t first,
               const TypeInfo* signature) {
    values_.reserve(args.size());
    for (std::size_t k = 0; k < args.size(); ++k) {
      values_.push_back(ArgFor<const T&>(args[k], first + k, signature));
    }
  }
  std::span<const T> span() const noexcept { return values_; }

 private:
  std::vector<T> values_;
};
template <>
class VariadicArgs<Value> {
 public:
  VariadicArgs(std::span<const Value> args, std::size_t /*first*/,
               const TypeInfo* /*signature*/) noexcept
      : args_(args) {}
  std::span<const Value> span() const noexcept { return args_; }

 private:
  std::span<const Value> args_;
};

template <class F, class Traits, class... A>
template <std::size_t... I>
decltype(auto) CallableImpl<F, Traits, std::tuple<A...>>::Call(
    [[maybe_unused]] std::span<const Value> args,
    std::index_sequence<I...>) const {
  using Params = std::tuple<A...>;
  // A braced list converts the arguments left to right, so the first
  // mismatching position is the one reported.
  std::tuple<decltype(ArgFor<std::tuple_element_t<I, Params>>(args[I], I,
                                                              signature()))...>
      converted{
          ArgFor<std::tuple_element_t<I, Params>>(args[I], I, signature())...};
  if constexpr (kVariadic) {
    using Span = std::remove_cvref_t<std::tuple_element_t<kFixed, Params>>;
    const VariadicArgs<typename VariadicParam<Span>::Element> rest(
        args.subspan(kFixed), kFixed, signature());
    // Returned by value: a reference into the converted arguments would not
    // outlive them.
    using Result = std::remove_cvref_t<R>;
    return std::apply(
        [this, &rest](auto&&... fixed) -> Result {
          return std::invoke(f_, std::forward<decltype(fixed)>(fixed)...,
                             rest.span());
        },
        std::move(converted));
  } else {
    return std::apply(f_, std::move(converted));
  }
}

template <class F, class Traits, class... A>
Value CallableImpl<F, Traits, std::tuple<A...>>::CallFirst(
    std::span<const Value> args) const {
  CheckCount(args.size());
  if constexpr (std::is_void_v<R>) {
    CallConverted(args);
    return Value();
  } else if constexpr (IsStdTuple<std::remove_cvref_t<R>>::value) {
    decltype(auto) result = CallConverted(args);
    if constexpr (std::tuple_size_v<std::remove_cvref_t<R>> == 0) {
      return Value();
    } else {
      return Value(std::get<0>(std::forward<decltype(result)>(result)));
    }
  } else {
    return Value(CallConverted(args));
  }
}

template <class F, class Traits, class... A>
template <class Result, class Release>
void CallableImpl<F, Traits, std::tuple<A...>>::KeepFirst(Result&& result,
                                                          Release release,
                                                          Value& out,
                                                          Value* dest) {
  if constexpr (IsEmptyTuple<std::remove_cvref_t<Result>>::value) {
    release();
  } else {
    decltype(auto) first = [&result]() -> decltype(auto) {
      if constexpr (IsStdTuple<std::remove_cvref_t<Result>>::value) {
        return std::get<0>(std::forward<Result>(result));
      } else {
        return std::forward<Result>(result);
      }
    }();
    using D = std::remove_cvref_t<decltype(first)>;
    if constexpr (kFitsInline<D> && std::is_same_v<Stored<D>, D>) {
      // Held inline: both copies are written from the one in registers.
      const D value = first;
      ValueAccess::EmplaceIntoEmpty(out, value);
      release();
      if (dest != nullptr) ValueAccess::EmplaceIntoEmpty(*dest, value);
    } else {
      // The result may refer to an argument: kept before they are released.
      ValueAccess::EmplaceIntoEmpty(out, std::forward<decltype(first)>(first));
      release();
      if (dest != nullptr) ValueAccess::CopyIntoEmpty(*dest, out);
    }
  }
}

template <class F, class Traits, class... A>
void CallableImpl<F, Traits, std::tuple<A...>>::CallFirstInto(
    std::span<Value> args, Value& out, Value* dest, bool release) const {
  if constexpr (!kVariadic && (ValueAccess::kHasExactArg<A> && ...)) {
    // Every argument held exactly as its parameter's type, the common case:
    // read in place with no conversion and no check left to make.
    if (args.size() == sizeof...(A) &&
        [&args]<std::size_t... I>(std::index_sequence<I...>) {
          return (ValueAccess::IsExactArg<A>(args[I]) && ...);
        }(std::index_sequence_for<A...>{})) {
      [ this, args, &out, dest,
        release ]<std::size_t... I>(std::index_sequence<I...>) {
        // Nothing else can reach the arguments during the call, so they are
        // still held as they were checked to be.
        auto done = [args, release]() noexcept {
          (void)args;  // unused when there are no parameters
          if (release) (ValueAccess::ReleaseExactArg<A>(args[I]), ...);
        };
        if constexpr (std::is_void_v<R>) {
          std::invoke(f_, ValueAccess::ExactArg<A>(args[I])...);
          done();
          (void)out;  // no result to keep
          (void)dest;
        } else {
          // The function returns before anything is written.
          KeepFirst(std::invoke(f_, ValueAccess::ExactArg<A>(args[I])...), done,
                    out, dest);
        }
      }
      (std::index_sequence_for<A...>{});
      return;
    }
  }
  CallFirstIntoConverting(args, out, dest, release);
}

template <class F, class Traits, class... A>
void CallableImpl<F, Traits, std::tuple<A...>>::CallFirstIntoConverting(
    std::span<Value> args, Value& out, Value* dest, bool release) const {
  CheckCount(args.size());
  const std::span<const Value> in(args.data(), args.size());
  auto done = [args, release]() noexcept {
    if (release) {
      for (Value& a : args) a.Clear();
    }
  };
  if constexpr (std::is_void_v<R>) {
    CallConverted(in);
    done();
  } else {
    KeepFirst(CallConverted(in), done, out, dest);
  }
}

template <class F, class Traits, class... A>
void CallableImpl<F, Traits, std::tuple<A...>>::CallAll(
    std::span<const Value> args, std::vector<Value>& results) const {
  CheckCount(args.size());
  if constexpr (std::is_void_v<R>) {
    CallConverted(args);
  } else if constexpr (IsStdTuple<std::remove_cvref_t<R>>::value) {
    decltype(auto) result = CallConverted(args);
    std::apply(
        [&results](auto&&... parts) {
          (results.emplace_back(std::forward<decltype(parts)>(parts)), ...);
        },
        std::forward<decltype(result)>(result));
  } else {
    results.emplace_back(CallConverted(args));
  }
}

}  // namespace internal
}  // namespace vorl

#endif  // VORL_INTERNAL_VALUE_IMPL_H_
