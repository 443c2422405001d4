// vorl/internal/type_info.h - what the library knows about each C++ type a
// Value can hold: its descriptor, its name, and how it is stored.
//
// IWYU pragma: private, include "vorl/value.h"
//
// Every type has one constant `TypeInfo` (`kPlainInfo<T>`, or
// `SignatureInfo<F>::value` for functions, `kOperationInfo` for
// operations); a `TypeDesc` and the tag word of a `Value` point at it. A
// TypeInfo holds the C++ type_info (for equality across copies of the
// descriptor in other shared objects), a function returning the type's
// printable name (computed once), the type-erased renderer, the storage kind
// the Value uses, rendering flags, and for function types the parameter and
// result descriptors. `Stored<T>` maps what a caller passes to what a Value
// holds: texts become std::string, shared pointers to operations become
// operations, functions become callables of their signature.

#ifndef VORL_INTERNAL_TYPE_INFO_H_
#define VORL_INTERNAL_TYPE_INFO_H_

#include <array>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <typeinfo>
#include <unordered_map>
#include <utility>
#include <vector>

#include "vorl/export.h"
#include "vorl/internal/no_destructor.h"

namespace vorl {

class Value;
class TypeDesc;
class Callable;
class Error;
class Operation;

namespace internal {

// How a `Value` keeps the object its type describes.
enum class Storage : unsigned char {
  kInline,     // trivially copyable and small: bytes inside the Value
  kHeap,       // shared, immutable heap object
  kOperation,  // shared Operation (the heap slot points at the Operation)
  kCallable,   // shared CallableBase (the heap slot points at it)
};

// Bits of `TypeInfo::flags`.
inline constexpr unsigned kIntegerFlag = 1;  // renders as decimal digits
inline constexpr unsigned kTextFlag = 2;     // renders as itself ("%s")
// Exactly a std::vector<Value>: rendered and destroyed without recursion.
inline constexpr unsigned kValueListFlag = 4;
// A function type whose last parameter is a `std::span<const T>`: it takes
// any number of arguments for that parameter, each given as a `T`, and
// `in[num_in - 1]` describes `T`.
inline constexpr unsigned kVariadicFlag = 8;

// Everything the library knows about one type. One constant object per type;
// a `TypeDesc` is a pointer to it. For function types `in`/`out` list the
// parameter and result types.
struct TypeInfo {
  const std::type_info* type;
  const std::string& (*name)();
  void (*render)(std::string& out, const void* object);
  Storage storage;
  unsigned flags;
  bool is_func;
  std::size_t num_in;
  std::size_t num_out;
  const TypeInfo* const* in;
  const TypeInfo* const* out;
  // Whether the objects at `a` and `b` are equal (operator==); nullptr for a
  // type compared by identity only (see vorl::CompareByValue).
  bool (*equal)(const void* a, const void* b);
};

// Read access to a Value's representation for the library's own templates.
struct ValueAccess;

// The descriptor of every value holding an `Operation`; defined with
// `Operation` so that rendering can reach a graph's text tree.
VORL_EXPORT extern const TypeInfo kOperationInfo;

VORL_EXPORT std::string Demangle(const char* mangled);

// Renders the object at `object` as a `T` (defined in render.h).
template <class T>
void RenderErased(std::string& out, const void* object);

// ---- Function signatures -------------------------------------------------

template <class R, class... A>
struct Signature {
  using Result = R;
  using Params = std::tuple<A...>;
};

template <class T>
struct FunctionTraits {};
template <class R, class... A>
struct FunctionTraits<R (*)(A...)> : Signature<R, A...> {};
template <class R, class... A>
struct FunctionTraits<R (*)(A...) noexcept> : Signature<R, A...> {};
template <class R, class... A>
struct FunctionTraits<std::function<R(A...)>> : Signature<R, A...> {};
template <class C, class R, class... A>
struct FunctionTraits<R (C::*)(A...)> : Signature<R, A...> {};
template <class C, class R, class... A>
struct FunctionTraits<R (C::*)(A...) const> : Signature<R, A...> {};
template <class C, class R, class... A>
struct FunctionTraits<R (C::*)(A...) noexcept> : Signature<R, A...> {};
template <class C, class R, class... A>
struct FunctionTraits<R (C::*)(A...) const noexcept> : Signature<R, A...> {};
template <class F>
requires requires { &F::operator(); }
struct FunctionTraits<F> : FunctionTraits<decltype(&F::operator())> {};

// A function pointer, `std::function` or class with one non-template
// `operator()`: what a `Value` turns into a `Callable`.
template <class T>
concept FunctionLike = requires {
  typename FunctionTraits<T>::Result;
}
&&!std::is_same_v<T, Callable>;

template <class T>
struct IsSharedOperation : std::false_type {};
template <class T>
requires std::is_base_of_v<Operation, T>
struct IsSharedOperation<std::shared_ptr<T>> : std::true_type {
};

template <class T>
inline constexpr bool kIsText =
    std::is_same_v<T, std::string> || std::is_same_v<T, std::string_view> ||
    std::is_same_v<T, const char*> || std::is_same_v<T, char*>;

// What Value's converting constructor takes: anything but a Value or
// nullptr. What it cannot hold is refused there, by CanBecomeValue, with a
// sentence that says why, rather than by a constraint whose failure the
// compiler would explain at length.
template <class T>
concept ValueSource = !std::is_same_v<std::remove_cvref_t<T>, Value> &&
                      !std::is_same_v<std::remove_cvref_t<T>, std::nullptr_t>;

// ---- What cannot become a Value or a Callable ------------------------------

// A class whose call operator gives no signature: a generic lambda, or a
// function object with several operator() overloads. Found by mixing in a
// class that has an operator() of its own, whose name is then ambiguous
// exactly when `F` declares one too. (Asking for `&F::operator()` directly
// cannot tell such a class from one without any call operator.)
struct CallOperatorProbe {
  void operator()() const {}
};
template <class F>
struct CallOperatorMix : F, CallOperatorProbe {};
template <class F>
concept WithoutCallOperator = requires {
  &CallOperatorMix<F>::operator();
};
template <class F>
concept UnclearCallOperator = std::is_class_v<F> && !std::is_final_v<F> &&
                              !FunctionLike<F> && !WithoutCallOperator<F>;

// A function, or a class whose call operator is a function, that takes C
// varargs (`...`): its parameters cannot be counted or typed.
template <class T>
struct IsCVariadic : std::false_type {};
template <class R, class... A>
struct IsCVariadic<R (*)(A..., ...)> : std::true_type {};
template <class R, class... A>
struct IsCVariadic<R (*)(A..., ...) noexcept> : std::true_type {};
template <class C, class R, class... A>
struct IsCVariadic<R (C::*)(A..., ...)> : std::true_type {};
template <class C, class R, class... A>
struct IsCVariadic<R (C::*)(A..., ...) const> : std::true_type {};
template <class C, class R, class... A>
struct IsCVariadic<R (C::*)(A..., ...) noexcept> : std::true_type {};
template <class C, class R, class... A>
struct IsCVariadic<R (C::*)(A..., ...) const noexcept> : std::true_type {};
template <class F>
requires requires { &F::operator(); }
struct IsCVariadic<F> : IsCVariadic<decltype(&F::operator())> {};

// A parameter that only a move could feed: taken by value or by rvalue
// reference, of a type that cannot be copied. Values are shared and never
// moved from, so such a parameter could never be given an argument.
// Operations are left to the argument conversion, which has its own checks
// for them.
template <class P>
inline constexpr bool kMoveOnlyParam =
    !std::is_lvalue_reference_v<P> &&
    !std::copy_constructible<std::remove_cvref_t<P>> &&
    !std::is_base_of_v<Operation, std::remove_cvref_t<P>>;

template <class Params>
struct HasMoveOnlyParam;
template <class... P>
struct HasMoveOnlyParam<std::tuple<P...>>
    : std::bool_constant<(kMoveOnlyParam<P> || ...)> {};

template <class T>
inline constexpr bool kNever = false;

// Returns true when a `D` can become a Value; otherwise stops the
// compilation with a sentence that says why and what to do instead.
template <class D>
constexpr bool CanBecomeValue() {
  if constexpr (std::is_base_of_v<Operation, D>) {
    static_assert(kNever<D>,
                  "an Operation becomes a vorl::Value only through a "
                  "std::shared_ptr to it, such as the one Vorl::Op or "
                  "vorl::New returns");
    return false;
  } else if constexpr (UnclearCallOperator<D>) {
    static_assert(kNever<D>,
                  "a generic lambda, or a function object with more than one "
                  "operator(), cannot become a vorl::Value or "
                  "vorl::Callable: vorl reads the parameter and result types "
                  "from one operator(), so give the lambda fixed parameter "
                  "types, for example [](std::int64_t x) { return x + 1; }");
    return false;
  } else if constexpr (IsCVariadic<D>::value) {
    static_assert(kNever<D>,
                  "a function with C varargs (...) cannot become a "
                  "vorl::Value or vorl::Callable: vorl must know the type of "
                  "every parameter, so wrap the call in a lambda with fixed "
                  "parameters");
    return false;
  } else if constexpr (!std::copy_constructible<D>) {
    static_assert(kNever<D>,
                  "a vorl::Value holds only copyable objects, because values "
                  "are shared and copied freely: hold a move-only object, or "
                  "a lambda that captures one, through a std::shared_ptr");
    return false;
  } else {
    return true;
  }
}

// Returns true when a `D` can become a Callable; otherwise stops the
// compilation with a sentence that says why.
template <class D>
constexpr bool CanBecomeCallable() {
  if constexpr (!CanBecomeValue<D>()) {
    return false;
  } else if constexpr (!FunctionLike<D>) {
    static_assert(kNever<D>,
                  "a vorl::Callable is made from a function pointer, a "
                  "lambda, a std::function or a function object with one "
                  "operator()");
    return false;
  } else if constexpr (HasMoveOnlyParam<
                           typename FunctionTraits<D>::Params>::value) {
    static_assert(kNever<D>,
                  "a function with a move-only parameter taken by value or "
                  "by rvalue reference cannot become a vorl::Callable: "
                  "values are shared and never moved from, so that "
                  "parameter could never be fed; take a std::shared_ptr to "
                  "the object, or a copyable type, instead");
    return false;
  } else {
    return true;
  }
}

struct OperationTag {};
template <class T>
struct CallableTag {};

// The type a `Value` made from a `T` actually holds: texts become
// std::string, shared pointers to operations become Operation, functions
// become callables of their signature.
template <class T>
struct StoredImpl {
  using type = T;
};
template <class T>
requires kIsText<T>
struct StoredImpl<T> {
  using type = std::string;
};
template <class T>
requires IsSharedOperation<T>::value struct StoredImpl<T> {
  using type = OperationTag;
};
template <class T>
requires FunctionLike<T>
struct StoredImpl<T> {
  using type = CallableTag<T>;
};
template <class T>
using Stored = typename StoredImpl<std::decay_t<T>>::type;

template <class T>
constexpr const TypeInfo* InfoOf();

// ---- Type names ------------------------------------------------------------

template <class T>
struct IsVector : std::false_type {};
template <class T, class A>
struct IsVector<std::vector<T, A>> : std::true_type {};
template <class T>
struct IsStdArray : std::false_type {};
template <class T, std::size_t N>
struct IsStdArray<std::array<T, N>> : std::true_type {};
template <class T>
struct IsMap : std::false_type {};
template <class K, class V, class C, class A>
struct IsMap<std::map<K, V, C, A>> : std::true_type {};
template <class K, class V, class H, class E, class A>
struct IsMap<std::unordered_map<K, V, H, E, A>> : std::true_type {};

VORL_EXPORT std::string IntegerName(bool is_signed, std::size_t bytes);

template <class T>
std::string ComputeName();

// Returns the name of `T`, computed once and never destroyed (static
// objects' destructors may still render types).
template <class T>
const std::string& NameOf() {
  static const NoDestructor<std::string> name(ComputeName<T>());
  return *name;
}

template <class T>
std::string ComputeName() {
  if constexpr (std::is_same_v<T, bool>) {
    return "bool";
  } else if constexpr (std::is_same_v<T, char>) {
    return "char";
  } else if constexpr (std::is_same_v<T, signed char> ||
                       std::is_same_v<T, unsigned char> ||
                       std::is_same_v<T, short> ||
                       std::is_same_v<T, unsigned short> ||
                       std::is_same_v<T, int> || std::is_same_v<T, unsigned> ||
                       std::is_same_v<T, long> ||
                       std::is_same_v<T, unsigned long> ||
                       std::is_same_v<T, long long> ||
                       std::is_same_v<T, unsigned long long>) {
    return IntegerName(std::is_signed_v<T>, sizeof(T));
  } else if constexpr (std::is_same_v<T, float>) {
    return "float32";
  } else if constexpr (std::is_same_v<T, double>) {
    return "float64";
  } else if constexpr (std::is_same_v<T, std::string>) {
    return "string";
  } else if constexpr (std::is_same_v<T, Value>) {
    return "vorl.Value";
  } else if constexpr (IsVector<T>::value) {
    return "[]" + InfoOf<typename T::value_type>()->name();
  } else if constexpr (IsStdArray<T>::value) {
    // Appended piece by piece: g++ 12 at -O3 warns falsely (-Wrestrict) on
    // the same text built with operator+.
    std::string name = "[";
    name += std::to_string(std::tuple_size_v<T>);
    name += ']';
    name += InfoOf<typename T::value_type>()->name();
    return name;
  } else if constexpr (IsMap<T>::value) {
    std::string name = "map[";
    name += InfoOf<typename T::key_type>()->name();
    name += ']';
    name += InfoOf<typename T::mapped_type>()->name();
    return name;
  } else {
    return Demangle(typeid(T).name());
  }
}

// Objects this small and trivially copyable live inside the Value itself,
// so that integers and floats cost no allocation.
inline constexpr std::size_t kInlineSize = 16;
template <class T>
inline constexpr bool kFitsInline = std::is_trivially_copyable_v<T> &&
                                    sizeof(T) <= kInlineSize && alignof(T) <= 8;

template <class T>
constexpr unsigned FlagsOf() {
  if constexpr (std::is_integral_v<T> && !std::is_same_v<T, bool> &&
                !std::is_same_v<T, char>) {
    return kIntegerFlag;
  } else if constexpr (std::is_same_v<T, std::string>) {
    return kTextFlag;
  } else if constexpr (std::is_same_v<T, std::vector<Value>>) {
    return kValueListFlag;
  } else {
    return 0;
  }
}

template <class T>
struct IsStdTuple;

// Whether operator== of T compiles all the way down: the standard
// containers, optional, pair and tuple declare one for any element type,
// so theirs is only as good as their elements'.
template <class T>
constexpr bool Equatable() {
  if constexpr (!std::equality_comparable<T>) {
    return false;
  } else if constexpr (requires { typename T::value_type; }) {
    return Equatable<std::remove_cv_t<typename T::value_type>>();
  } else if constexpr (requires {
                         typename T::first_type;
                         typename T::second_type;
                       }) {
    return Equatable<std::remove_cv_t<typename T::first_type>>() &&
           Equatable<std::remove_cv_t<typename T::second_type>>();
  } else if constexpr (IsStdTuple<T>::value) {
    return []<std::size_t... I>(std::index_sequence<I...>) {
      return (Equatable<std::tuple_element_t<I, T>>() && ...);
    }
    (std::make_index_sequence<std::tuple_size_v<T>>());
  } else {
    return true;
  }
}

// Whether T is a floating type or a range of them (of ranges of them...).
template <class T>
constexpr bool HoldsFloating() {
  if constexpr (std::is_floating_point_v<T>) {
    return true;
  } else if constexpr (requires(const T& t) {
                         typename T::value_type;
                         t.size();
                         t.begin();
                       }) {
    return HoldsFloating<std::remove_cv_t<typename T::value_type>>();
  } else {
    return false;
  }
}

// Returns whether `a` and `b` are the same value for incremental runs: by
// their bits for floating types (so -0.0 differs from 0.0 and a NaN equals
// a NaN of the same bits), element by element for ranges of them, by
// operator== otherwise.
template <class T>
bool SameObject(const T& a, const T& b) {
  if constexpr (std::is_floating_point_v<T>) {
    return std::memcmp(&a, &b, sizeof(T)) == 0;  // inlined: a fixed size
  } else if constexpr (HoldsFloating<T>()) {
    if (a.size() != b.size()) return false;
    auto j = b.begin();
    for (auto i = a.begin(); i != a.end(); ++i, ++j) {
      if (!SameObject(*i, *j)) return false;
    }
    return true;
  } else {
    return a == b;
  }
}

template <class T>
bool EqualErased(const void* a, const void* b) {
  return SameObject(*static_cast<const T*>(a), *static_cast<const T*>(b));
}

}  // namespace internal

// Whether incremental runs (Vorl::SetIncremental) compare two values of type
// T with its operator== to tell whether a value changed: a node recomputed
// with an equal result, or a parameter set to an equal value, is then no
// change. True for every type whose operator== compiles; specialise it as
// std::false_type for a type whose comparison costs more than recomputing
// what reads it (a large array, say): its values are then told apart by
// identity only, the same object or not.
template <class T>
struct CompareByValue : std::bool_constant<internal::Equatable<T>()> {};

namespace internal {

// Returns the equal function of T's descriptor.
template <class T>
constexpr bool (*EqualityOf())(const void*, const void*) {
  if constexpr (CompareByValue<T>::value) {
    return &EqualErased<T>;
  } else {
    return nullptr;
  }
}

template <class T>
inline constexpr TypeInfo kPlainInfo = {
    &typeid(T),
    &NameOf<T>,
    &RenderErased<T>,
    kFitsInline<T> ? Storage::kInline : Storage::kHeap,
    FlagsOf<T>(),
    false,
    0,
    0,
    nullptr,
    nullptr,
    EqualityOf<T>()};

template <class T>
struct IsStdTuple : std::false_type {};
template <class... T>
struct IsStdTuple<std::tuple<T...>> : std::true_type {};

template <class R>
struct ResultList {
  using type = std::tuple<Stored<R>>;
};
template <>
struct ResultList<void> {
  using type = std::tuple<>;
};
template <class... R>
struct ResultList<std::tuple<R...>> {
  using type = std::tuple<Stored<R>...>;
};

template <class Tuple>
struct InfoList;
template <class... T>
struct InfoList<std::tuple<T...>> {
  // One extra slot keeps the array non-empty for nullary functions.
  static constexpr const TypeInfo* value[sizeof...(T) + 1] = {InfoOf<T>()...,
                                                              nullptr};
  static constexpr std::size_t size = sizeof...(T);
};

// Returns "func(IN, ...) OUT"; with `variadic` the last parameter reads
// "...IN", as in "func(int64, ...float64) float64".
VORL_EXPORT std::string SignatureName(const TypeInfo* const* in,
                                      std::size_t num_in,
                                      const TypeInfo* const* out,
                                      std::size_t num_out, bool variadic);
VORL_EXPORT void RenderSignature(std::string& out, const void* callable_base);

template <class Params, class Results, bool Variadic>
struct SignatureKey {};

// A variadic parameter: `std::span<const T>` of dynamic extent, fed with any
// number of arguments, each a `T`. `Element` is `T`.
template <class P>
struct VariadicParam : std::false_type {};
template <class T>
struct VariadicParam<std::span<const T>> : std::true_type {
  using Element = T;
};

// Whether the last parameter of the tuple `Params` is variadic.
template <class Params>
struct EndsVariadic : std::false_type {};
template <class... P>
requires(sizeof...(P) > 0) struct EndsVariadic<std::tuple<P...>>
    : VariadicParam<std::remove_cvref_t<
          std::tuple_element_t<sizeof...(P) - 1, std::tuple<P...>>>> {
};

// The type a parameter is described by: a variadic one by its element.
template <class P>
struct ParamDescribed {
  using type = Stored<P>;
};
template <class P>
requires VariadicParam<std::remove_cvref_t<P>>::value struct ParamDescribed<P> {
  using type = Stored<typename VariadicParam<std::remove_cvref_t<P>>::Element>;
};

template <class F>
struct SignatureInfo;
template <class F>
requires FunctionLike<F>
struct SignatureInfo<F> {
  using Traits = FunctionTraits<F>;
  template <class P>
  struct ParamList;
  template <class... P>
  struct ParamList<std::tuple<P...>> {
    using type = std::tuple<typename ParamDescribed<P>::type...>;
  };
  static constexpr bool kVariadic =
      EndsVariadic<typename Traits::Params>::value;
  using Params = typename ParamList<typename Traits::Params>::type;
  using Results =
      typename ResultList<std::remove_cvref_t<typename Traits::Result>>::type;
  using Ins = InfoList<Params>;
  using Outs = InfoList<Results>;
  static const std::string& Name() {
    static const NoDestructor<std::string> name(SignatureName(
        Ins::value, Ins::size, Outs::value, Outs::size, kVariadic));
    return *name;
  }
  static constexpr TypeInfo value = {
      &typeid(SignatureKey<Params, Results, kVariadic>),
      &Name,
      &RenderSignature,
      Storage::kCallable,
      kVariadic ? kVariadicFlag : 0u,
      true,
      Ins::size,
      Outs::size,
      Ins::value,
      Outs::value,
      nullptr};
};

template <class T>
constexpr const TypeInfo* InfoOf() {
  using S = Stored<T>;
  if constexpr (std::is_same_v<S, OperationTag>) {
    return &kOperationInfo;
  } else if constexpr (std::is_same_v<S, CallableTag<std::decay_t<T>>>) {
    return &SignatureInfo<std::decay_t<T>>::value;
  } else {
    return &kPlainInfo<S>;
  }
}

// Whether a Value can hold exactly a `T`. Not a text view or pointer (texts
// are held as std::string), an array, or a shared pointer to an operation
// (an operation is held as itself).
template <class T>
inline constexpr bool kHoldable =
    std::is_same_v<Stored<T>, std::remove_cv_t<T>>;

// The descriptor a failed Get names: the asked type's own, also for a type
// a Value never holds, whose InfoOf is that of the type it would hold.
template <class T>
constexpr const TypeInfo* AskedInfo() {
  if constexpr (kHoldable<T> || FunctionLike<std::remove_cv_t<T>>) {
    return InfoOf<T>();
  } else {
    return &kPlainInfo<std::remove_cv_t<T>>;
  }
}

// Compares the C++ types of two different descriptors (two copies of one
// type's descriptor, from two libraries); kept out of line, so that the
// pointer compare that decides nearly every case stays small where inlined.
VORL_EXPORT bool SameTypeByName(const TypeInfo* a, const TypeInfo* b) noexcept;

inline bool SameType(const TypeInfo* a, const TypeInfo* b) noexcept {
  return a == b || SameTypeByName(a, b);
}

}  // namespace internal
}  // namespace vorl

#endif  // VORL_INTERNAL_TYPE_INFO_H_
