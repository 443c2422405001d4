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

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <iosfwd>
#include <memory>
#include <new>
#include <ostream>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <typeinfo>
#include <vector>

#include "vorl/export.h"
#include "vorl/internal/callable.h"   // IWYU pragma: export
#include "vorl/internal/render.h"     // IWYU pragma: export
#include "vorl/internal/type_info.h"  // IWYU pragma: export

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

// Thrown when a `Callable` is invoked with an argument whose type is neither
// the parameter's nor a number type that widens to it exactly (an empty
// `Value` included), or when `Value::Get` asks for a type the value does not
// hold. Carries the parameter position (-1 when the failure is not about an
// argument), the expected and the received type name and, when it was raised
// while a graph's node was evaluated, that node's operation name, label (see
// SetLabel) and graph name, which its message then begins with:
//   operation "inc" of graph g_vorl: argument 0 of func(int64) int64:
//   expected int64, got string
//   operation "blur" [tile 3,4] of graph tiles_vorl: ...
// Raised inside a graph call (RegisterGraph), it also names the node that
// made the call, with its label and graph, before the rest:
//   operation "affine" [call 3] of graph g_vorl: operation "mul" of graph
//   affine_vorl: ...
// Control bytes of names and labels are written into the message escaped
// (\x00); the accessors return them exactly.
class VORL_EXPORT TypeMismatchError : public std::invalid_argument {
 public:
  // Makes the error with its message and the facts it reports.
  TypeMismatchError(const std::string& message, std::ptrdiff_t position,
                    std::string expected, std::string got,
                    std::string node_name = {}, std::string graph_name = {},
                    std::string node_label = {});

  // Returns the zero-based parameter index, or -1.
  std::ptrdiff_t position() const noexcept { return position_; }
  // Returns the name of the type that was required.
  const std::string& expected() const noexcept { return expected_; }
  // Returns the name of the type that was supplied ("<nil>" for empty).
  const std::string& got() const noexcept { return got_; }
  // Returns the operation name of the node whose evaluation raised the error
  // (the innermost one, when graphs call graphs); empty when no node did.
  const std::string& node_name() const noexcept { return node_name_; }
  // Returns the name of that node's graph (Vorl::Name(), such as "g_vorl");
  // empty when no node raised the error or its graph has no name.
  const std::string& graph_name() const noexcept { return graph_name_; }
  // Returns that node's label when it had one set (SetLabel), else empty.
  const std::string& node_label() const noexcept { return node_label_; }
  // Returns the operation name of the node that called the graph in which
  // the error was raised (the outermost such node, in the graph that was
  // run, when calls nest); empty when the error was not raised inside a
  // graph call.
  const std::string& caller_name() const noexcept { return caller_name_; }
  // Returns the name of that calling node's graph, else empty.
  const std::string& caller_graph() const noexcept { return caller_graph_; }
  // Returns that calling node's label when it had one, else empty.
  const std::string& caller_label() const noexcept { return caller_label_; }

  // Makes the error that `inner`, raised inside a graph call, becomes as it
  // leaves the calling node: the message `message`, the facts of `inner`,
  // and the calling node's operation name, graph and label.
  TypeMismatchError(const std::string& message, const TypeMismatchError& inner,
                    std::string caller_name, std::string caller_graph,
                    std::string caller_label);

 private:
  std::ptrdiff_t position_;
  std::string expected_;
  std::string got_;
  std::string node_name_;
  std::string graph_name_;
  std::string node_label_;
  std::string caller_name_;
  std::string caller_graph_;
  std::string caller_label_;
};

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
  // Returns whether the type is a function whose last parameter is a
  // `std::span<const T>`, which takes any number of arguments, each a `T`;
  // In(NumIn() - 1) is then the descriptor of `T`.
  bool IsVariadic() const noexcept {
    return IsFunc() && (info_->flags & internal::kVariadicFlag) != 0;
  }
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

// A function value with a known signature. Invoking it passes each argument
// `Value` as the parameter's type and returns the results as values. An
// argument of exactly that type passes as it is; a number of another type
// passes when every value of its type converts exactly, as a C++ call would
// widen it (int32 to int64, uint32 to int64 or double, int16 to float, float
// to double), but never bool or a character type; anything else (narrowing,
// a change of sign, int64 to double, double to float, vectors of another
// element type) throws `TypeMismatchError`. Copies share the function. A
// default-constructed Callable is empty.
class VORL_EXPORT Callable {
 public:
  // Makes an empty Callable.
  Callable() = default;
  // Wraps `f`, a function pointer, lambda, std::function or function object
  // with one operator(). A null function pointer or empty std::function
  // gives an empty Callable. Anything else (a generic lambda, an object with
  // several operator()s, a function with C varargs, a non-copyable object,
  // a function taking a move-only parameter by value or by rvalue reference)
  // stops the compilation with a static_assert that says why.
  template <class F>
  requires(!std::is_same_v<std::decay_t<F>, Callable>) explicit Callable(F&& f);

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
  friend struct internal::ValueAccess;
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
  // empty value. What cannot be held (a non-copyable object, an Operation
  // that is not behind a std::shared_ptr, a generic lambda, an object with
  // several operator()s, a function with C varargs) stops the compilation
  // with a static_assert that says why.
  template <internal::ValueSource T>
  Value(T&& object);  // NOLINT(google-explicit-constructor)

  // Copies share the held object; moves leave `other` empty. Never throw.
  Value(const Value& other) noexcept : bits_(other.bits_) { CopyFrom(other); }
  Value(Value&& other) noexcept : bits_(other.bits_) {
    MoveFrom(std::move(other));
  }
  // `other` may live inside the object this value held (an element of its
  // list): the old share is released only once `other` was taken.
  Value& operator=(const Value& other) noexcept {
    if (this != &other) {
      const Value old(std::move(*this));
      bits_ = other.bits_;
      CopyFrom(other);
    }
    return *this;
  }
  Value& operator=(Value&& other) noexcept {
    if (this != &other) {
      const Value old(std::move(*this));
      bits_ = other.bits_;
      MoveFrom(std::move(other));
    }
    return *this;
  }
  // Releases this value's share of the held object.
  ~Value() { Clear(); }

  // Makes the value empty, releasing its share of the held object. Lists of
  // values nested to any depth are destroyed without recursion.
  void Clear() noexcept {
    if (OnHeap()) {
      if (heap_.use_count() == 1) {
        ReleaseLastShare();
      } else {
        heap_.~shared_ptr();
      }
    }
    bits_ = 0;
  }

  // Returns true when no object is held.
  bool IsEmpty() const noexcept { return bits_ == 0; }

  // Returns the held object's type; "none" when empty.
  TypeDesc Type() const noexcept { return TypeDesc(info()); }

  // Returns whether the held object has exactly type `T` (for functions:
  // whether it was made from exactly a `T`; for a shared pointer to an
  // Operation, whether an operation is held, and for one to a class derived
  // from it, whether the operation is exactly of that class). Texts are
  // held as std::string, so a text view or pointer (std::string_view,
  // const char*) is never held: the answer for them is false.
  template <class T>
  bool Is() const noexcept;

  // Returns the held object when it has exactly type `T`, else nullptr
  // (always for a text view or pointer: ask for std::string).
  template <class T>
  const T* TryGet() const noexcept;

  // Returns the held object, or throws TypeMismatchError when it is not
  // exactly a `T`.
  template <class T>
  const T& Get() const {
    const T* p = TryGet<T>();
    if (p == nullptr) {
      internal::ThrowGetMismatch(internal::AskedInfo<T>(), info());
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
  // Releases the last share of the heap object. The last share of a list
  // of values first takes out the lists it holds alone, and theirs in turn,
  // so that each dies holding no list and the destructor does not recurse.
  void ReleaseLastShare() noexcept;
  // Returns whether this value holds the only share of a list of values.
  bool HoldsSoleList() const noexcept;
  // Returns that list, for ReleaseLastShare only.
  std::vector<Value>& SoleList() const noexcept;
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

// Writes the name of `t`, or "<nil>" for none.
VORL_EXPORT std::ostream& operator<<(std::ostream& os, const TypeDesc& t);
// Writes the message of `e`, or "<nil>" for no error.
VORL_EXPORT std::ostream& operator<<(std::ostream& os, const Error& e);

// ---- Formatting ------------------------------------------------------------

// Appends `format` to `out` with its verbs replaced by `args` in order:
// "%s" inserts a text unchanged, "%d" an integer in decimal, "%v" the default
// rendering of any argument, "%%" a percent sign. Type-safe: a verb without
// an argument writes "%!v(MISSING)", a wrong argument for %s or %d writes
// "%!d(type=value)", an unknown verb "%!x(type=value)", a lone trailing "%"
// "%!(NOVERB)", and arguments left over "%!(EXTRA type=value, ...)". The
// verb after "%" is one whole UTF-8 character ("%!é(MISSING)"); a byte that
// does not start a well-formed one is a verb by itself.
template <class... Args>
void FormatTo(std::string& out, std::string_view format, const Args&... args);

// Returns `format` with its verbs replaced, as FormatTo does.
template <class... Args>
std::string Format(std::string_view format, const Args&... args);

// Returns an Error whose message is `format` formatted with `args`.
template <class... Args>
Error Errorf(std::string_view format, const Args&... args);

}  // namespace vorl

// The definitions of the templates above, now that every type is complete.
#include "vorl/internal/value_impl.h"  // IWYU pragma: export
// Format's arguments read Values through value_impl.h's ValueAccess.
#include "vorl/internal/format.h"  // IWYU pragma: export

#endif  // VORL_VALUE_H_
