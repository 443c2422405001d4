// vorl/value.cc - rendering, formatting and the non-template parts of values.

#include "vorl/value.h"

#include <cxxabi.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <new>
#include <ostream>

#include "vorl/internal/no_destructor.h"
#include "vorl/internal/utf8.h"

namespace vorl {

TypeMismatchError::TypeMismatchError(const std::string& message,
                                     std::ptrdiff_t position,
                                     std::string expected, std::string got,
                                     std::string node_name,
                                     std::string graph_name)
    : std::invalid_argument(message),
      position_(position),
      expected_(std::move(expected)),
      got_(std::move(got)),
      node_name_(std::move(node_name)),
      graph_name_(std::move(graph_name)) {}

namespace internal {
namespace {

const std::string& NameOrNil(const TypeInfo* info) {
  static const NoDestructor<std::string> nil("<nil>");
  return info != nullptr ? info->name() : *nil;
}

template <class F>
char* WriteFloatImpl(char* p, F v) {
  if (!std::isfinite(v)) {
    const std::string_view text = std::isnan(v) ? "NaN"
                                  : v < 0       ? "-Inf"
                                                : "+Inf";
    return std::copy(text.begin(), text.end(), p);
  }
  if (v == 0) {
    if (std::signbit(v)) *p++ = '-';
    *p++ = '0';
    return p;
  }
  // The shortest digits that read back as the same value come from the
  // standard library's round-trip conversion, as "[-]d[.ddd]e±XX"; only
  // their layout is ours.
  char sci[kMaxFloatText];
  const char* const sci_end =
      std::to_chars(sci, sci + sizeof sci, v, std::chars_format::scientific)
          .ptr;
  const char* e = sci_end - 1;
  while (*e != 'e') --e;
  int exponent = 0;
  for (const char* d = e + 2; d < sci_end; ++d) {
    exponent = exponent * 10 + (*d - '0');
  }
  if (e[1] == '-') exponent = -exponent;
  if (exponent < -4 || exponent >= 6) {
    return std::copy(static_cast<const char*>(sci), sci_end, p);
  }
  // The plain form: the digits are the first one and those after the point.
  const char* m = sci;
  if (*m == '-') *p++ = *m++;
  const char first = *m;
  const char* rest = m[1] == '.' ? m + 2 : m + 1;
  const auto rest_len = static_cast<int>(e - rest);
  if (exponent >= 0) {
    *p++ = first;
    const int int_rest = std::min(exponent, rest_len);
    p = std::copy(rest, rest + int_rest, p);
    p = std::fill_n(p, exponent - int_rest, '0');
    if (rest_len > exponent) {
      *p++ = '.';
      p = std::copy(rest + exponent, e, p);
    }
  } else {
    *p++ = '0';
    *p++ = '.';
    p = std::fill_n(p, -exponent - 1, '0');
    *p++ = first;
    p = std::copy(rest, e, p);
  }
  return p;
}

template <class F>
void AppendFloatImpl(std::string& out, F v) {
  char buf[kMaxFloatText];
  out.append(buf, static_cast<std::size_t>(WriteFloatImpl(buf, v) - buf));
}

void AppendArg(std::string& out, const FormatArg& arg) {
  if (arg.info == &kTextView) {
    out += arg.text;
  } else if (arg.info == nullptr) {
    out += "<nil>";
  } else {
    arg.info->render(out, arg.object);
  }
}

bool IsText(const FormatArg& arg) {
  return arg.info == &kTextView ||
         (arg.info != nullptr && ((arg.info->flags & kTextFlag) != 0 ||
                                  SameType(arg.info, InfoOf<Error>()) ||
                                  SameType(arg.info, InfoOf<TypeDesc>())));
}

bool IsInteger(const FormatArg& arg) {
  return arg.info != nullptr && arg.info != &kTextView &&
         (arg.info->flags & kIntegerFlag) != 0;
}

// Writes "type=value" of an argument that did not fit its verb.
void AppendTypedArg(std::string& out, const FormatArg& arg) {
  if (arg.info == nullptr) {
    out += "<nil>";
    return;
  }
  out += arg.info == &kTextView ? std::string_view("string")
                                : std::string_view(arg.info->name());
  out += '=';
  AppendArg(out, arg);
}

}  // namespace

const TypeInfo kTextView = {&typeid(std::string_view),
                            &NameOf<std::string>,
                            nullptr,
                            Storage::kInline,
                            kTextFlag,
                            false,
                            0,
                            0,
                            nullptr,
                            nullptr};

void CallableBase::ThrowCountMismatch(std::size_t got) const {
  throw UsageError(Format("Invalid number of params expected: %d got %d",
                          signature_->num_in, got));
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

std::string Demangle(const char* mangled) {
  int status = 0;
  std::unique_ptr<char, void (*)(void*)> plain(
      abi::__cxa_demangle(mangled, nullptr, nullptr, &status), std::free);
  const std::string_view full = status == 0 && plain ? plain.get() : mangled;
  // One naming scheme for every type: packages are separated by dots, and
  // the standard library's inline namespaces are left out.
  std::string name;
  name.reserve(full.size());
  for (std::size_t i = 0; i < full.size();) {
    const std::string_view rest = full.substr(i);
    if (rest.starts_with("__cxx11::")) {
      i += 9;
    } else if (rest.starts_with("__1::")) {
      i += 5;
    } else if (rest.starts_with("::")) {
      name += '.';
      i += 2;
    } else {
      name += full[i++];
    }
  }
  return name;
}

std::string IntegerName(bool is_signed, std::size_t bytes) {
  return (is_signed ? "int" : "uint") + std::to_string(bytes * 8);
}

char* WriteFloat(char* p, float v) { return WriteFloatImpl(p, v); }
char* WriteFloat(char* p, double v) { return WriteFloatImpl(p, v); }
void AppendFloat(std::string& out, float v) { AppendFloatImpl(out, v); }
void AppendFloat(std::string& out, double v) { AppendFloatImpl(out, v); }
void AppendFloat(std::string& out, long double v) { AppendFloatImpl(out, v); }

std::string SignatureName(const TypeInfo* const* in, std::size_t num_in,
                          const TypeInfo* const* out, std::size_t num_out) {
  std::string name = "func(";
  for (std::size_t i = 0; i < num_in; ++i) {
    if (i > 0) name += ", ";
    name += in[i]->name();
  }
  name += ')';
  if (num_out == 1) {
    name += ' ';
    name += out[0]->name();
  } else if (num_out > 1) {
    name += " (";
    for (std::size_t i = 0; i < num_out; ++i) {
      if (i > 0) name += ", ";
      name += out[i]->name();
    }
    name += ')';
  }
  return name;
}

void RenderSignature(std::string& out, const void* callable_base) {
  out += static_cast<const CallableBase*>(callable_base)->signature()->name();
}

void RenderValue(std::string& out, const Value& v) {
  // Lists of values are walked with an explicit stack of the lists being
  // written, so that lists nested to any depth render on a bounded call
  // stack. Every other object renders through its descriptor.
  struct OpenList {
    const Value* next;
    const Value* end;
    bool started;
  };
  std::vector<OpenList> open;
  const Value* current = &v;
  while (current != nullptr) {
    const TypeInfo* info = ValueAccess::Info(*current);
    const void* object = ValueAccess::Object(*current);
    if (info == nullptr) {
      out += "<nil>";
    } else if ((info->flags & kValueListFlag) != 0) {
      const auto& list = *static_cast<const std::vector<Value>*>(object);
      out += '[';
      open.push_back({list.data(), list.data() + list.size(), false});
    } else {
      info->render(out, object);
    }
    current = nullptr;
    while (current == nullptr && !open.empty()) {
      OpenList& top = open.back();
      if (top.next == top.end) {
        out += ']';
        open.pop_back();
      } else {
        if (top.started) out += ' ';
        top.started = true;
        current = top.next++;
      }
    }
  }
}

void RenderTypeDesc(std::string& out, const TypeDesc& t) {
  out += t.IsNone() ? std::string_view("<nil>") : std::string_view(t.Name());
}

void RenderError(std::string& out, const Error& e) {
  out += e ? e.Message() : std::string_view("<nil>");
}

void FormatImpl(std::string& out, std::string_view format,
                std::span<const FormatArg> args) {
  std::size_t next = 0;
  std::size_t i = 0;
  while (i < format.size()) {
    const std::size_t pct = format.find('%', i);
    if (pct == std::string_view::npos) {
      out += format.substr(i);
      break;
    }
    out += format.substr(i, pct - i);
    if (pct + 1 == format.size()) {
      out += "%!(NOVERB)";
      break;
    }
    // The verb is one whole UTF-8 character, so that a marker never splits
    // one; a byte that does not start a well-formed sequence is a verb of
    // its own.
    char32_t cp = 0;
    const std::size_t len =
        std::max<std::size_t>(DecodeUtf8(format, pct + 1, cp), 1);
    const std::string_view verb = format.substr(pct + 1, len);
    i = pct + 1 + len;
    if (verb == "%") {
      out += '%';
      continue;
    }
    if (next == args.size()) {
      out += "%!";
      out += verb;
      out += "(MISSING)";
      continue;
    }
    const FormatArg& arg = args[next++];
    const bool fits = verb == "v" || (verb == "s" && IsText(arg)) ||
                      (verb == "d" && IsInteger(arg));
    if (fits) {
      AppendArg(out, arg);
    } else {
      out += "%!";
      out += verb;
      out += '(';
      AppendTypedArg(out, arg);
      out += ')';
    }
  }
  if (next < args.size()) {
    out += "%!(EXTRA ";
    for (std::size_t k = next; k < args.size(); ++k) {
      if (k > next) out += ", ";
      AppendTypedArg(out, args[k]);
    }
    out += ')';
  }
}

bool SameTypeByName(const TypeInfo* a, const TypeInfo* b) noexcept {
  return a != nullptr && b != nullptr && *a->type == *b->type;
}

}  // namespace internal

const std::string& TypeDesc::Name() const {
  static const internal::NoDestructor<std::string> none;
  return info_ != nullptr ? info_->name() : *none;
}

std::shared_ptr<Operation> Value::SharedOperation() const noexcept {
  if (AsOperation() == nullptr) return nullptr;
  // The heap slot was made from a shared_ptr<Operation>, so its pointer is
  // the Operation's address.
  return std::shared_ptr<Operation>(
      heap_, static_cast<Operation*>(const_cast<void*>(heap_.get())));
}

Callable Value::AsCallable() const noexcept {
  const internal::TypeInfo* held = info();
  if (held == nullptr || held->storage != internal::Storage::kCallable) {
    return Callable();
  }
  return Callable(std::shared_ptr<const internal::CallableBase>(
      heap_, static_cast<const internal::CallableBase*>(heap_.get())));
}

void Value::AppendTo(std::string& out) const {
  internal::RenderValue(out, *this);
}

bool Value::HoldsSoleList() const noexcept {
  return OnHeap() && (info()->flags & internal::kValueListFlag) != 0 &&
         heap_.use_count() == 1;
}

std::vector<Value>& Value::SoleList() const noexcept {
  // The list was made non-const (see the Value constructor), and this value
  // holds its only share: it may be changed on its way out.
  return *static_cast<std::vector<Value>*>(const_cast<void*>(heap_.get()));
}

void Value::ReleaseLastShare() noexcept {
  if ((info()->flags & internal::kValueListFlag) == 0) {
    heap_.~shared_ptr();
    return;
  }
  // The lists this list alone holds are moved to a work list before it
  // dies, and each of them is emptied of its own the same way.
  std::vector<Value> pending;
  const auto take_lists = [&pending](std::vector<Value>& list) {
    for (Value& element : list) {
      if (element.HoldsSoleList()) pending.push_back(std::move(element));
    }
  };
  take_lists(SoleList());
  heap_.~shared_ptr();
  while (!pending.empty()) {
    Value next = std::move(pending.back());
    pending.pop_back();
    take_lists(next.SoleList());
  }  // `next` dies holding no list it alone holds: no recursion
}

std::string Value::String() const {
  std::string out;
  AppendTo(out);
  return out;
}

TypeDesc Callable::Type() const noexcept {
  return impl_ ? TypeDesc(impl_->signature()) : TypeDesc();
}

std::vector<Value> Callable::Invoke(std::span<const Value> args) const {
  if (!impl_) ThrowEmpty();
  std::vector<Value> results;
  results.reserve(impl_->signature()->num_out);
  impl_->CallAll(args, results);
  return results;
}

void Callable::ThrowEmpty() { throw UsageError("Invoke of an empty Callable"); }

std::ostream& operator<<(std::ostream& os, const TypeDesc& t) {
  std::string out;
  internal::RenderTypeDesc(out, t);
  return os << out;
}

std::ostream& operator<<(std::ostream& os, const Error& e) {
  std::string out;
  internal::RenderError(out, e);
  return os << out;
}

}  // namespace vorl
