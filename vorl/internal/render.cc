// vorl/internal/render.cc - the text form of floats, and of the values,
// descriptors and errors that render through the library.

#include "vorl/internal/render.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

// Up a layer: what this file implements is what vorl/value.h declares and
// completes with this folder's headers (it ends by including them).
#include "vorl/value.h"

namespace vorl::internal {
namespace {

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

}  // namespace

char* WriteFloat(char* p, float v) { return WriteFloatImpl(p, v); }
char* WriteFloat(char* p, double v) { return WriteFloatImpl(p, v); }
void AppendFloat(std::string& out, float v) { AppendFloatImpl(out, v); }
void AppendFloat(std::string& out, double v) { AppendFloatImpl(out, v); }
void AppendFloat(std::string& out, long double v) { AppendFloatImpl(out, v); }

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

}  // namespace vorl::internal
