// vorl/value.h - dynamically typed values, type descriptors, callables,
// errors, and the text rendering behind every "%v".
//
// A `Value` holds one object of any copyable type together with its
// `TypeDesc`. Plain functions, lambdas and `std::function`s become
// `Callable`s whose parameter and result types are known:
//
//   vorl::Value v = std::vector<float>{1, 2, 3};
//   vorl::Value f = [](std::int64_t x) { return x + 1; };
//   f.Type().Name();                       // "func(int64) int64"
//   f.AsCallable().InvokeFirst({{Value(std::int64_t{41})}});  // 42
//   vorl::Format("%s = %v", "v", v);       // "v = [1 2 3]"

#ifndef VORL_VALUE_H_
#define VORL_VALUE_H_

#include <charconv>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <iosfwd>
#include <map>
#include <memory>
#include <new>
#include <optional>
#include <ostream>
#include <ranges>
#include <span>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <typeinfo>
#include <unordered_map>
#include <utility>
#include <vector>

#include "vorl/export.h"

namespace vorl {

class Value;
class TypeDesc;
class Callable;
class Error;
class Operation;

// Thrown when the library is used in a way it does not allow, for example
// changing a graph's registry after nodes were created. `what()` is the
// library's message, unadorned.
class VORL_EXPORT UsageError : public std::logic_error {
 public:
  using std::logic_error::logic_error;
};

// Thrown when a `Callable` is invoked with an argument whose type is not the
// parameter's (an empty `Value` included), or when `Value::Get` asks for a
// type the value does not hold. Carries the parameter position (-1 when the
// failure is not about an argument), the expected and the received type name.
class VORL_EXPORT TypeMismatchError : public std::invalid_argument {
 public:
  // Makes the error with its message and the three facts it reports.
  TypeMismatchError(const std::string& message, std::ptrdiff_t position,
                    std::string expected, std::string got);

  // Returns the zero-based parameter index, or -1.
  std::ptrdiff_t position() const noexcept { return position_; }
  // Returns the name of the type that was required.
  const std::string& expected() const noexcept { return expected_; }
  // Returns the name of the type that was supplied ("<nil>" for empty).
  const std::string& got() const noexcept { return got_; }

 private:
  std::ptrdiff_t position_;
  std::string expected_;
  std::string got_;
};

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
};

// Read access to a Value's representation for the library's own templates.
struct ValueAccess;

// The descriptor of every value holding an `Operation`; defined with
// `Operation` so that rendering can reach a graph's text tree.
VORL_EXPORT extern const TypeInfo kOperationInfo;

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
  // Calls the function and appends every result to `results`.
  virtual void CallAll(std::span<const Value> args,
                       std::vector<Value>& results) const = 0;
  // Returns the wrapped object when its exact type is `type`, else nullptr.
  virtual const void* Target(const std::type_info& type) const noexcept = 0;

  const TypeInfo* signature() const noexcept { return signature_; }
  const std::type_info& source() const noexcept { return *source_; }

  // Throws `UsageError` unless `got` equals the parameter count.
  void CheckCount(std::size_t got) const {
    if (got != signature_->num_in) ThrowCountMismatch(got);
  }

 private:
  [[noreturn]] void ThrowCountMismatch(std::size_t got) const;

  const TypeInfo* signature_;
  const std::type_info* source_;
};

[[noreturn]] VORL_EXPORT void ThrowArgumentMismatch(const TypeInfo* signature,
                                                    std::size_t position,
                                                    const TypeInfo* expected,
                                                    const TypeInfo* got);
[[noreturn]] VORL_EXPORT void ThrowGetMismatch(const TypeInfo* expected,
                                               const TypeInfo* got);

VORL_EXPORT std::string Demangle(const char* mangled);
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

// What converts to a Value: any copyable object but a Value or nullptr.
template <class T>
concept ValueSource = !std::is_same_v<std::remove_cvref_t<T>, Value> &&
                      !std::is_same_v<std::remove_cvref_t<T>, std::nullptr_t> &&
                      std::copy_constructible<std::decay_t<T>>;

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

template <class T>
const std::string& NameOf() {
  static const std::string name = ComputeName<T>();
  return name;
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
    return "[" + std::to_string(std::tuple_size_v<T>) + "]" +
           InfoOf<typename T::value_type>()->name();
  } else if constexpr (IsMap<T>::value) {
    return "map[" + InfoOf<typename T::key_type>()->name() + "]" +
           InfoOf<typename T::mapped_type>()->name();
  } else {
    return Demangle(typeid(T).name());
  }
}

// ---- Rendering -----------------------------------------------------------

template <class T>
void RenderTo(std::string& out, const T& v);

template <class T>
concept Streamable = requires(std::ostream& os, const T& v) {
  os << v;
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
  } else if constexpr (std::ranges::input_range<const T>) {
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
  } else {
    return 0;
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
    nullptr};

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

VORL_EXPORT std::string SignatureName(const TypeInfo* const* in,
                                      std::size_t num_in,
                                      const TypeInfo* const* out,
                                      std::size_t num_out);
VORL_EXPORT void RenderSignature(std::string& out, const void* callable_base);

template <class Params, class Results>
struct SignatureKey {};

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
    using type = std::tuple<Stored<P>...>;
  };
  using Params = typename ParamList<typename Traits::Params>::type;
  using Results =
      typename ResultList<std::remove_cvref_t<typename Traits::Result>>::type;
  using Ins = InfoList<Params>;
  using Outs = InfoList<Results>;
  static const std::string& Name() {
    static const std::string name =
        SignatureName(Ins::value, Ins::size, Outs::value, Outs::size);
    return name;
  }
  static constexpr TypeInfo value = {&typeid(SignatureKey<Params, Results>),
                                     &Name,
                                     &RenderSignature,
                                     Storage::kCallable,
                                     0,
                                     true,
                                     Ins::size,
                                     Outs::size,
                                     Ins::value,
                                     Outs::value};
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

inline bool SameType(const TypeInfo* a, const TypeInfo* b) noexcept {
  return a == b || (a != nullptr && b != nullptr && *a->type == *b->type);
}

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

  explicit CallableImpl(F f)
      : CallableBase(&SignatureInfo<F>::value, typeid(F)), f_(std::move(f)) {}

  Value CallFirst(std::span<const Value> args) const override;
  void CallAll(std::span<const Value> args,
               std::vector<Value>& results) const override;

  const void* Target(const std::type_info& type) const noexcept override {
    return type == typeid(F) ? &f_ : nullptr;
  }

 private:
  template <std::size_t... I>
  decltype(auto) Call(std::span<const Value> args,
                      std::index_sequence<I...>) const;

  mutable F f_;  // mutable: lambdas declared `mutable` are callable too
};

}  // namespace internal

// Describes one type. Two descriptors are equal exactly when they describe
// the same type. A default-constructed descriptor is "none". Function types
// also report their parameter and result types. Cheap to copy (one pointer).
class VORL_EXPORT TypeDesc {
 public:
  // Makes the "none" descriptor.
  constexpr TypeDesc() noexcept = default;

  // Returns the descriptor of the type a `Value` made from a `T` holds
  // (texts are `string`, shared pointers to operations `vorl.Operation`).
  template <class T>
  static TypeDesc Of() noexcept {
    return TypeDesc(internal::InfoOf<T>());
  }

  // Returns true for the "none" descriptor.
  bool IsNone() const noexcept { return info_ == nullptr; }
  // Returns true unless this is "none".
  explicit operator bool() const noexcept { return info_ != nullptr; }

  // Returns whether the type is a function type.
  bool IsFunc() const noexcept { return info_ != nullptr && info_->is_func; }
  // Returns the number of parameters (0 for non-functions).
  std::size_t NumIn() const noexcept { return IsFunc() ? info_->num_in : 0; }
  // Returns the type of parameter `i`, or "none" when out of range.
  TypeDesc In(std::size_t i) const noexcept {
    return i < NumIn() ? TypeDesc(info_->in[i]) : TypeDesc();
  }
  // Returns the number of results (0 for non-functions).
  std::size_t NumOut() const noexcept { return IsFunc() ? info_->num_out : 0; }
  // Returns the type of result `i`, or "none" when out of range.
  TypeDesc Out(std::size_t i) const noexcept {
    return i < NumOut() ? TypeDesc(info_->out[i]) : TypeDesc();
  }

  // Returns the printable name, such as "[]float32" or "func(int64) int64";
  // empty for "none".
  const std::string& Name() const;

  // Returns the C++ type, or nullptr for "none".
  const std::type_info* CppType() const noexcept {
    return info_ != nullptr ? info_->type : nullptr;
  }

  friend bool operator==(TypeDesc a, TypeDesc b) noexcept {
    return internal::SameType(a.info_, b.info_);
  }

 private:
  friend class Value;
  friend class Callable;
  explicit constexpr TypeDesc(const internal::TypeInfo* info) noexcept
      : info_(info) {}
  const internal::TypeInfo* info_ = nullptr;
};

// An immutable message. A default-constructed Error is "no error" and tests
// false. Copies share the message, and equality is identity: two errors are
// equal only when one is a copy of the other, so a shared error value such as
// `ErrNotFunc` can be recognised with `==`.
class VORL_EXPORT Error {
 public:
  // Makes "no error".
  constexpr Error() noexcept = default;
  // Makes an error carrying `message`.
  explicit Error(std::string message)
      : text_(std::make_shared<const std::string>(std::move(message))) {}

  // A text with static storage duration, for errors that must exist before
  // any dynamic initialiser runs.
  struct Literal {
    const char* text;
  };
  // Makes an error from a static text without allocating, so that a shared
  // error value can be `constinit`.
  constexpr explicit Error(Literal literal) noexcept
      : static_text_(literal.text) {}

  // Returns true when this is an error.
  explicit operator bool() const noexcept {
    return static_text_ != nullptr || text_ != nullptr;
  }
  // Returns the message; empty for "no error".
  std::string_view Message() const noexcept {
    if (static_text_ != nullptr) return static_text_;
    if (text_ != nullptr) return *text_;
    return {};
  }

  friend bool operator==(const Error& a, const Error& b) noexcept {
    return a.static_text_ == b.static_text_ && a.text_ == b.text_;
  }

 private:
  const char* static_text_ = nullptr;
  std::shared_ptr<const std::string> text_;
};

// A function value with a known signature. Invoking it converts each
// argument `Value` to the parameter's type (an argument of any other type
// throws `TypeMismatchError`) and returns the results as values. Copies
// share the function. A default-constructed Callable is empty.
class VORL_EXPORT Callable {
 public:
  // Makes an empty Callable.
  Callable() = default;
  // Wraps `f`, a function pointer, lambda or std::function. A null function
  // pointer or empty std::function gives an empty Callable.
  template <class F>
  requires internal::FunctionLike<std::decay_t<F>>
  explicit Callable(F&& f);

  // Returns true unless empty.
  explicit operator bool() const noexcept { return impl_ != nullptr; }

  // Returns the function type; "none" when empty.
  TypeDesc Type() const noexcept;

  // Calls the function with one argument per parameter and returns its
  // results in order (none for void, one per element of a std::tuple).
  // Throws UsageError when empty or given the wrong number of arguments and
  // TypeMismatchError on an argument of the wrong type; exceptions of the
  // function itself pass through.
  std::vector<Value> Invoke(std::span<const Value> args) const;

  // Like Invoke but returns only the first result (empty when there is
  // none), without building a list.
  Value InvokeFirst(std::span<const Value> args) const;

  // Returns the wrapped function object when its exact type is `T`.
  template <class T>
  const T* Target() const noexcept {
    return impl_ ? static_cast<const T*>(impl_->Target(typeid(T))) : nullptr;
  }

 private:
  friend class Value;
  [[noreturn]] static void ThrowEmpty();
  explicit Callable(std::shared_ptr<const internal::CallableBase> impl)
      : impl_(std::move(impl)) {}
  std::shared_ptr<const internal::CallableBase> impl_;
};

// A dynamically typed value: empty, or one object of some type with its
// `TypeDesc`. Any copyable object converts implicitly: "abc" and std::string
// become `string`, integers and floats keep their exact type, a shared
// pointer to an Operation (a graph included) becomes an operation value, and
// functions become `Callable`s. Copying shares the held object, which is
// never modified once held. Integers, floats and other small trivially
// copyable objects are stored inline and cost no allocation.
class VORL_EXPORT Value {
 public:
  // Makes an empty value.
  Value() noexcept {}  // NOLINT(modernize-use-equals-default): union member
  // Makes an empty value.
  Value(std::nullptr_t) noexcept {}  // NOLINT

  // Makes a value holding `object` (see the class comment for conversions).
  // A null text pointer, null operation pointer or null function becomes the
  // empty value.
  template <internal::ValueSource T>
  Value(T&& object);  // NOLINT(google-explicit-constructor)

  // Copies share the held object; moves leave `other` empty. Never throw.
  Value(const Value& other) noexcept : bits_(other.bits_) { CopyFrom(other); }
  Value(Value&& other) noexcept : bits_(other.bits_) {
    MoveFrom(std::move(other));
  }
  Value& operator=(const Value& other) noexcept {
    if (this != &other) {
      Clear();
      bits_ = other.bits_;
      CopyFrom(other);
    }
    return *this;
  }
  Value& operator=(Value&& other) noexcept {
    if (this != &other) {
      Clear();
      bits_ = other.bits_;
      MoveFrom(std::move(other));
    }
    return *this;
  }
  // Releases this value's share of the held object.
  ~Value() { Clear(); }

  // Makes the value empty, releasing its share of the held object.
  void Clear() noexcept {
    if (OnHeap()) heap_.~shared_ptr();
    bits_ = 0;
  }

  // Returns true when no object is held.
  bool IsEmpty() const noexcept { return bits_ == 0; }

  // Returns the held object's type; "none" when empty.
  TypeDesc Type() const noexcept { return TypeDesc(info()); }

  // Returns whether the held object has exactly type `T` (for functions:
  // whether it was made from exactly a `T`).
  template <class T>
  bool Is() const noexcept;

  // Returns the held object when it has exactly type `T`, else nullptr.
  template <class T>
  const T* TryGet() const noexcept;

  // Returns the held object, or throws TypeMismatchError when it is not
  // exactly a `T`.
  template <class T>
  const T& Get() const {
    const T* p = TryGet<T>();
    if (p == nullptr) {
      internal::ThrowGetMismatch(internal::InfoOf<T>(), info());
    }
    return *p;
  }

  // Returns the held operation, or nullptr when the value holds none. The
  // pointer is valid while this value is.
  Operation* AsOperation() const noexcept {
    // Operations always live on the heap: one compare, no descriptor read.
    return bits_ == (reinterpret_cast<std::uintptr_t>(
                         &internal::kOperationInfo) |
                     kHeapBit)
               ? static_cast<Operation*>(const_cast<void*>(heap_.get()))
               : nullptr;
  }
  // Returns a shared pointer to the held operation, or nullptr.
  std::shared_ptr<Operation> SharedOperation() const noexcept;

  // Returns the held Callable, or an empty one when the value is not a
  // function.
  Callable AsCallable() const noexcept;

  // Returns the default rendering ("%v").
  std::string String() const;
  // Appends the default rendering ("%v") to `out`.
  void AppendTo(std::string& out) const;

  // Writes the default rendering. A hidden friend, so that it is never
  // picked for other types through the implicit conversion to Value.
  friend std::ostream& operator<<(std::ostream& os, const Value& v) {
    return os << v.String();
  }

 private:
  friend struct internal::ValueAccess;

  static constexpr std::uintptr_t kHeapBit = 1;
  static constexpr std::uintptr_t kWideBit = 2;
  static constexpr std::uintptr_t kTagBits = kHeapBit | kWideBit;

  // Returns the bits of a value holding an inline `D` described by this
  // file's own descriptor.
  template <class D>
  static std::uintptr_t InlineBits() noexcept {
    return reinterpret_cast<std::uintptr_t>(internal::InfoOf<D>()) |
           (sizeof(D) > 8 ? kWideBit : 0);
  }
  // Copies the inline bytes the way they were written: one 8-byte word for
  // objects of up to 8 bytes. A wider read of a freshly written smaller
  // store would wait for the store to land instead of forwarding it.
  void CopyInline(const Value& other) noexcept {
    if ((bits_ & kWideBit) != 0) {
      std::memcpy(small_, other.small_, sizeof small_);
    } else {
      std::memcpy(small_, other.small_, 8);
    }
  }

  const internal::TypeInfo* info() const noexcept {
    return reinterpret_cast<const internal::TypeInfo*>(bits_ & ~kTagBits);
  }
  bool OnHeap() const noexcept { return (bits_ & kHeapBit) != 0; }
  // TryGet's lookup through the type descriptor (another library's copy of
  // a descriptor, heap objects, functions).
  template <class T>
  const T* TryGetByDescriptor() const noexcept;
  const void* Object() const noexcept {
    return OnHeap() ? heap_.get() : static_cast<const void*>(small_);
  }
  void CopyFrom(const Value& other) noexcept {
    if (OnHeap()) {
      ::new (static_cast<void*>(&heap_))
          std::shared_ptr<const void>(other.heap_);
    } else if (bits_ != 0) {  // an empty value has no bytes to copy
      CopyInline(other);
    }
  }
  void MoveFrom(Value&& other) noexcept {
    if (OnHeap()) {
      ::new (static_cast<void*>(&heap_))
          std::shared_ptr<const void>(std::move(other.heap_));
      other.heap_.~shared_ptr();
    } else if (bits_ != 0) {  // an empty value has no bytes to copy
      CopyInline(other);
    }
    other.bits_ = 0;
  }
  void SetHeap(const internal::TypeInfo* info,
               std::shared_ptr<const void> object) noexcept {
    ::new (static_cast<void*>(&heap_))
        std::shared_ptr<const void>(std::move(object));
    bits_ = reinterpret_cast<std::uintptr_t>(info) | kHeapBit;
  }

  // `bits_` is the address of the held type's TypeInfo (0 when empty) with
  // two tag bits in its low bits, free because TypeInfo is pointer-aligned:
  // kHeapBit when the object lives on the heap, and then `heap_` is the live
  // member and points at the object (the Operation or CallableBase for those
  // kinds); otherwise the object's bytes are in `small_`, and kWideBit says
  // they take more than its first 8 bytes. Keeping the tags here spares
  // every copy a look at the TypeInfo.
  std::uintptr_t bits_ = 0;
  union {
    std::shared_ptr<const void> heap_;
    alignas(8) unsigned char small_[internal::kInlineSize];
  };
};

namespace internal {
struct ValueAccess {
  static const TypeInfo* Info(const Value& v) noexcept { return v.info(); }
  static const void* Object(const Value& v) noexcept { return v.Object(); }
  // Copies `src` into `dst`, which must be empty, without reading `dst`.
  static void CopyIntoEmpty(Value& dst, const Value& src) noexcept {
    dst.bits_ = src.bits_;
    dst.CopyFrom(src);
  }
};
}  // namespace internal

// Writes the name of `t`, or "<nil>" for none.
VORL_EXPORT std::ostream& operator<<(std::ostream& os, const TypeDesc& t);
// Writes the message of `e`, or "<nil>" for no error.
VORL_EXPORT std::ostream& operator<<(std::ostream& os, const Error& e);

// ---- Formatting ------------------------------------------------------------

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

// Appends `format` to `out` with its verbs replaced by `args` in order:
// "%s" inserts a text unchanged, "%d" an integer in decimal, "%v" the default
// rendering of any argument, "%%" a percent sign. Type-safe: a verb without
// an argument writes "%!v(MISSING)", a wrong argument for %s or %d writes
// "%!d(type=value)", an unknown verb "%!x(type=value)", a lone trailing "%"
// "%!(NOVERB)", and arguments left over "%!(EXTRA type=value, ...)".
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

// Returns `format` with its verbs replaced, as FormatTo does.
template <class... Args>
std::string Format(std::string_view format, const Args&... args) {
  std::string out;
  FormatTo(out, format, args...);
  return out;
}

// Returns an Error whose message is `format` formatted with `args`.
template <class... Args>
Error Errorf(std::string_view format, const Args&... args) {
  return Error(Format(format, args...));
}

// ---- Template definitions ------------------------------------------------

template <class F>
requires internal::FunctionLike<std::decay_t<F>> Callable::Callable(F&& f) {
  using D = std::decay_t<F>;
  if constexpr (std::is_pointer_v<std::remove_reference_t<F>> ||
                internal::IsStdFunction<D>::value) {
    if (!f) return;
  }
  impl_ = std::make_shared<const internal::CallableImpl<D>>(std::forward<F>(f));
}

inline Value Callable::InvokeFirst(std::span<const Value> args) const {
  if (!impl_) ThrowEmpty();
  return impl_->CallFirst(args);
}

template <internal::ValueSource T>
Value::Value(T&& object) {
  using D = std::decay_t<T>;
  if constexpr (std::is_array_v<std::remove_reference_t<T>> &&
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
    SetHeap(internal::InfoOf<D>(),
            std::make_shared<const D>(std::forward<T>(object)));
  }
}

template <class T>
bool Value::Is() const noexcept {
  const internal::TypeInfo* held = info();
  if (held == nullptr) return false;
  if constexpr (internal::FunctionLike<T>) {
    return held->storage == internal::Storage::kCallable &&
           static_cast<const internal::CallableBase*>(heap_.get())->source() ==
               typeid(T);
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
  } else {
    if (!internal::SameType(held, internal::InfoOf<T>())) return nullptr;
    return static_cast<const T*>(Object());
  }
}

namespace internal {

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

template <class F, class Traits, class... A>
template <std::size_t... I>
decltype(auto) CallableImpl<F, Traits, std::tuple<A...>>::Call(
    [[maybe_unused]] std::span<const Value> args,
    std::index_sequence<I...>) const {
  // A braced list converts the arguments left to right, so the first
  // mismatching position is the one reported.
  std::tuple<decltype(ArgFor<A>(args[I], I, signature()))...> converted{
      ArgFor<A>(args[I], I, signature())...};
  return std::apply(f_, std::move(converted));
}

template <class F, class Traits, class... A>
Value CallableImpl<F, Traits, std::tuple<A...>>::CallFirst(
    std::span<const Value> args) const {
  CheckCount(args.size());
  if constexpr (std::is_void_v<R>) {
    Call(args, std::index_sequence_for<A...>{});
    return Value();
  } else if constexpr (IsStdTuple<std::remove_cvref_t<R>>::value) {
    decltype(auto) result = Call(args, std::index_sequence_for<A...>{});
    if constexpr (std::tuple_size_v<std::remove_cvref_t<R>> == 0) {
      return Value();
    } else {
      return Value(std::get<0>(std::forward<decltype(result)>(result)));
    }
  } else {
    return Value(Call(args, std::index_sequence_for<A...>{}));
  }
}

template <class F, class Traits, class... A>
void CallableImpl<F, Traits, std::tuple<A...>>::CallAll(
    std::span<const Value> args, std::vector<Value>& results) const {
  CheckCount(args.size());
  if constexpr (std::is_void_v<R>) {
    Call(args, std::index_sequence_for<A...>{});
  } else if constexpr (IsStdTuple<std::remove_cvref_t<R>>::value) {
    decltype(auto) result = Call(args, std::index_sequence_for<A...>{});
    std::apply(
        [&results](auto&&... parts) {
          (results.emplace_back(std::forward<decltype(parts)>(parts)), ...);
        },
        std::forward<decltype(result)>(result));
  } else {
    results.emplace_back(Call(args, std::index_sequence_for<A...>{}));
  }
}

}  // namespace internal

}  // namespace vorl

#endif  // VORL_VALUE_H_
