// vorl/internal/type_info.cc - the printable names of types and
// signatures, and the comparison of descriptors across shared objects.

#include "vorl/internal/type_info.h"

#include <cxxabi.h>

#include <cstddef>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>
#include <typeinfo>

#include "vorl/internal/callable.h"

namespace vorl::internal {

std::string Demangle(const char* mangled) {
  int status = 0;
  // The demangler allocates its result with malloc, so the pointer is released with free rather
  // than delete.
  std::unique_ptr<char, void (*)(void*)> plain(
      abi::__cxa_demangle(mangled, nullptr, nullptr, &status), std::free);
  // If demangling fails, the mangled text goes through the same rewriting. This view borrows its
  // characters, so `plain` must outlive the loop.
  const std::string_view full = status == 0 && plain ? plain.get() : mangled;
  // One naming scheme for every type: packages are separated by dots, and
  // the standard library's inline namespaces are left out.
  std::string name;
  name.reserve(full.size());
  for (std::size_t i = 0; i < full.size();) {
    const std::string_view rest = full.substr(i);
    // The skipped text includes its trailing "::", so no second dot appears:
    // "std::__cxx11::list<int>" becomes "std.list<int>".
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

// Named by width alone: 4 signed bytes give "int32", and distinct C++ types of equal size and
// signedness share a name.
std::string IntegerName(bool is_signed, std::size_t bytes) {
  return (is_signed ? "int" : "uint") + std::to_string(bytes * 8);
}

std::string SignatureName(const TypeInfo* const* in, std::size_t num_in,
                          const TypeInfo* const* out, std::size_t num_out,
                          bool variadic) {
  std::string name = "func(";
  for (std::size_t i = 0; i < num_in; ++i) {
    if (i > 0) name += ", ";
    if (variadic && i + 1 == num_in) name += "...";
    name += in[i]->name();
  }
  name += ')';
  // No results add nothing, one adds " int64", two add " (int64, string)".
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

// The pointer must address the CallableBase itself, because a cast from void* cannot adjust for a
// derived class.
void RenderSignature(std::string& out, const void* callable_base) {
  out += static_cast<const CallableBase*>(callable_base)->signature()->name();
}

// A null on either side gives false; SameType has already matched identical pointers, including
// two nulls.
bool SameTypeByName(const TypeInfo* a, const TypeInfo* b) noexcept {
  return a != nullptr && b != nullptr && *a->type == *b->type;
}

}  // namespace vorl::internal
