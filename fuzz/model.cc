// fuzz/model.cc - the reference renderings, Format verbs, text tree, DOT
// shape and Op expectations the fuzz targets check against.

#include "fuzz/model.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <utility>

#include "fuzz/fuzzer_common.h"

namespace vorl_fuzz {

// Handles NaN, the infinities and zero first, then requires the text to read back as `v`. It then
// takes the text apart into `digits` and a decimal `exponent`, whichever form it is in, so that
// the choice of form and the digit count can be judged separately.
template <class F>
void CheckFloatText(const std::string& s, F v) {
  const std::string detail = s;
  if (std::isnan(v)) {
    FUZZ_CHECK(s == "NaN", detail);
    return;
  }
  if (std::isinf(v)) {
    FUZZ_CHECK(s == (v < 0 ? "-Inf" : "+Inf"), detail);
    return;
  }
  // -0.0 == 0 holds, so both zeros end here and only the sign bit tells them apart. Zero has no
  // first significant digit, which the code below relies on.
  if (v == 0) {
    FUZZ_CHECK(s == (std::signbit(v) ? "-0" : "0"), detail);
    return;
  }
  // Each type is read by its own function, because reading a float as a double and narrowing it
  // would round twice and could miss `v`.
  auto parse = [](const char* text, char** end) -> F {
    if constexpr (std::is_same_v<F, float>) {
      return std::strtof(text, end);
    } else if constexpr (std::is_same_v<F, double>) {
      return std::strtod(text, end);
    } else {
      return std::strtold(text, end);
    }
  };
  char* end = nullptr;
  const F back = parse(s.c_str(), &end);
  // The strto functions stop at the first character they cannot use, so "1.5x" would read back
  // well without this test.
  FUZZ_CHECK(end == s.c_str() + s.size(), detail);
  FUZZ_CHECK(back == v, detail);

  std::string_view rest(s);
  // Reading back also accepts "+1.5", " 1.5" and hexadecimal forms. Only a '-' is removed here, so
  // the digit tests below reject those.
  FUZZ_CHECK(rest.starts_with('-') == std::signbit(v), detail);
  if (rest.starts_with('-')) rest.remove_prefix(1);
  auto is_digit = [](char c) { return c >= '0' && c <= '9'; };
  std::string digits;  // significant digits
  int exponent = 0;    // decimal exponent of the first of them
  // For "1.234567e+06" the mantissa gives the digits "1234567" and the exponent 6.
  if (const std::size_t e = rest.find('e'); e != std::string_view::npos) {
    const std::string_view mantissa = rest.substr(0, e);
    const std::string_view exp = rest.substr(e + 1);
    FUZZ_CHECK(!mantissa.empty() && mantissa[0] >= '1' && mantissa[0] <= '9',
               detail);
    digits += mantissa[0];
    if (mantissa.size() > 1) {
      FUZZ_CHECK(mantissa[1] == '.' && mantissa.size() > 2, detail);
      for (char c : mantissa.substr(2)) {
        FUZZ_CHECK(is_digit(c), detail);
        digits += c;
      }
      // This applies only after a point: in "1.50e+06" the last zero adds nothing.
      FUZZ_CHECK(digits.back() != '0', detail);
    }
    FUZZ_CHECK(exp.size() >= 3 && (exp[0] == '+' || exp[0] == '-'), detail);
    for (char c : exp.substr(1)) {
      FUZZ_CHECK(is_digit(c), detail);
      exponent = exponent * 10 + (c - '0');
    }
    // A leading zero may only pad the exponent to two digits: "e+06" passes, "e+006" does not.
    FUZZ_CHECK(exp.size() == 3 || exp[1] != '0', detail);
    if (exp[0] == '-') exponent = -exponent;
    FUZZ_CHECK(exponent < -4 || exponent >= 6, detail);
  } else {
    const std::size_t dot = rest.find('.');
    const std::string_view whole = rest.substr(0, dot);
    // The test for npos is needed because npos + 1 wraps to 0, and the whole part would then be
    // taken as the fraction too.
    const std::string_view frac =
        dot == std::string_view::npos ? "" : rest.substr(dot + 1);
    FUZZ_CHECK(!whole.empty(), detail);
    FUZZ_CHECK(dot == std::string_view::npos || !frac.empty(), detail);
    FUZZ_CHECK(frac.empty() || frac.back() != '0', detail);
    for (char c : whole) FUZZ_CHECK(is_digit(c), detail);
    for (char c : frac) FUZZ_CHECK(is_digit(c), detail);
    // For "0.0001" the fraction is "0001", `first` is 3, the exponent is -4 and the digits are
    // "1". The search finds a digit because the fraction is not empty and does not end in '0'.
    if (whole == "0") {
      FUZZ_CHECK(!frac.empty(), detail);
      const std::size_t first = frac.find_first_not_of('0');
      exponent = -static_cast<int>(first) - 1;
      digits = frac.substr(first);
    } else {
      FUZZ_CHECK(whole[0] != '0', detail);
      // "100000" has six digits, so its exponent is 5. Zeros at the end of a whole number only
      // hold its place value, so the digits shrink to "1" before they are counted.
      exponent = static_cast<int>(whole.size()) - 1;
      digits = std::string(whole) + std::string(frac);
      while (digits.size() > 1 && digits.back() == '0') digits.pop_back();
    }
    FUZZ_CHECK(exponent >= -4 && exponent < 6, detail);
  }
  // No correctly rounded shorter form may read back as the same value.
  const int max_digits = std::is_same_v<F, float>    ? 9
                         : std::is_same_v<F, double> ? 17
                                                     : 21;
  // If no shorter form reads back, the maximum stands, which is why the loop stops one short of
  // it.
  int shortest = max_digits;
  for (int n = 1; n < max_digits; ++n) {
    char buf[80];
    // The precision counts digits after the point, so n - 1 gives n significant digits. Widening
    // to long double is exact and does not change which digits are printed.
    std::snprintf(buf, sizeof buf, "%.*Le", n - 1, static_cast<long double>(v));
    if (parse(buf, nullptr) == v) {
      shortest = n;
      break;
    }
  }
  // The comparison is not an equality: the loop tries only the correctly rounded text of each
  // length, while another text of fewer digits may also read back as `v`.
  FUZZ_CHECK(static_cast<int>(digits.size()) <= shortest,
             detail + " (a form with " + std::to_string(shortest) +
                 " digits reads back)");
}

// The template's body is in this file and the header only declares it, so a further type needs its
// own line here to link.
template void CheckFloatText<float>(const std::string&, float);
template void CheckFloatText<double>(const std::string&, double);
template void CheckFloatText<long double>(const std::string&, long double);

// The list goes by C++ type and not by width: long and long long differ even where both have 64
// bits, and plain char is neither signed char nor unsigned char. RefLeaf tries the same ten types,
// so the two lists must change together.
bool IsIntegerValue(const vorl::Value& v) {
  return v.Is<signed char>() || v.Is<unsigned char>() || v.Is<short>() ||
         v.Is<unsigned short>() || v.Is<int>() || v.Is<unsigned>() ||
         v.Is<long>() || v.Is<unsigned long>() || v.Is<long long>() ||
         v.Is<unsigned long long>();
}

namespace {

// Leaves `out` alone when `v` holds another type, so RefLeaf can chain the calls with || and use
// the text of the one that matched.
template <class T>
bool RefInteger(const vorl::Value& v, std::string& out) {
  if (const T* x = v.TryGet<T>()) {
    if constexpr (sizeof(T) < sizeof(int)) {
      out = std::to_string(static_cast<int>(*x));
    } else {
      out = std::to_string(*x);
    }
    return true;
  }
  return false;
}

// Returns how `v` must render when it is not a list of values.
std::string RefLeaf(const vorl::Value& v) {
  std::string out;
  if (v.IsEmpty()) return "<nil>";
  if (const auto* s = v.TryGet<std::string>()) return *s;
  if (RefInteger<signed char>(v, out) || RefInteger<unsigned char>(v, out) ||
      RefInteger<short>(v, out) || RefInteger<unsigned short>(v, out) ||
      RefInteger<int>(v, out) || RefInteger<unsigned>(v, out) ||
      RefInteger<long>(v, out) || RefInteger<unsigned long>(v, out) ||
      RefInteger<long long>(v, out) || RefInteger<unsigned long long>(v, out)) {
    return out;
  }
  if (const bool* b = v.TryGet<bool>()) return *b ? "true" : "false";
  if (const char* c = v.TryGet<char>()) return std::string(1, *c);
  if (const float* f = v.TryGet<float>()) {
    // The library's text is taken over once it passes the float rule, so a wrong float shows up as
    // a failure inside CheckFloatText and not as a difference between Ref and String().
    out = v.String();
    CheckFloatText(out, *f);
    return out;
  }
  if (const double* d = v.TryGet<double>()) {
    out = v.String();
    CheckFloatText(out, *d);
    return out;
  }
  if (const long double* d = v.TryGet<long double>()) {
    out = v.String();
    CheckFloatText(out, *d);
    return out;
  }
  // A path is a range of paths: it renders as its text, not element-wise.
  if (const auto* p = v.TryGet<std::filesystem::path>()) return p->string();
  if (const auto* fv = v.TryGet<std::vector<float>>()) {
    out = "[";
    for (std::size_t i = 0; i < fv->size(); ++i) {
      if (i > 0) out += ' ';
      // Wrapping the element in a Value sends it through the float branch above, so each element
      // is held to the float rule as well.
      out += RefLeaf(vorl::Value((*fv)[i]));
    }
    return out + "]";
  }
  if (const auto* pv = v.TryGet<std::vector<std::filesystem::path>>()) {
    out = "[";
    for (std::size_t i = 0; i < pv->size(); ++i) {
      if (i > 0) out += ' ';
      out += (*pv)[i].string();
    }
    return out + "]";
  }
  // An Error that converts to false renders as "<nil>", like an empty Value, although the Value
  // holding it has a type.
  if (const auto* e = v.TryGet<vorl::Error>()) {
    return *e ? std::string(e->Message()) : "<nil>";
  }
  if (const auto* t = v.TryGet<vorl::TypeDesc>()) {
    return t->IsNone() ? "<nil>" : t->Name();
  }
  // What reaches this line is compared with the library's own text, which tests nothing. A list of
  // values would end up here too, but Ref expands lists before it calls this function.
  return v.String();
}

}  // namespace

// Lists of values may be nested to any depth, so they are expanded through a
// stack of what is left to write: a value to render, or a text to append.
std::string Ref(const vorl::Value& v) {
  // The pointers borrow from `v` and the lists inside it, which stay unchanged during the call.
  // Exactly one of the two is in use in a task.
  struct Task {
    const vorl::Value* value;  // nullptr: append `text`
    const char* text;
  };
  std::string out;
  std::vector<Task> todo{{&v, nullptr}};
  while (!todo.empty()) {
    const Task task = todo.back();
    todo.pop_back();
    if (task.value == nullptr) {
      out += task.text;
      continue;
    }
    const auto* list = task.value->TryGet<std::vector<vorl::Value>>();
    if (list == nullptr) {
      out += RefLeaf(*task.value);
      continue;
    }
    out += '[';
    // The stack gives back the last task first, so the closing bracket goes in before the
    // elements, and they go in from last to first. For a list of two the pushes are "]", second, "
    // ", first, and the text comes out as first, space, second, bracket.
    todo.push_back({nullptr, "]"});
    for (std::size_t i = list->size(); i-- > 0;) {
      todo.push_back({&(*list)[i], nullptr});
      if (i > 0) todo.push_back({nullptr, " "});
    }
  }
  return out;
}

// `nil` follows from the Value being empty and not from its text, since an Error can render as
// "<nil>" too. For Value(1) the type is "int32", the rendering "1", and only `integer` is set.
ArgRef Describe(const vorl::Value& v) {
  ArgRef r;
  r.nil = v.IsEmpty();
  r.type = v.Type().Name();
  r.rendered = Ref(v);
  r.text = v.Is<std::string>() || v.Is<vorl::Error>() || v.Is<vorl::TypeDesc>();
  r.integer = IsIntegerValue(v);
  return r;
}

std::string Typed(const ArgRef& a) {
  return a.nil ? "<nil>" : a.type + "=" + a.rendered;
}

// `*code` is written only on success. Callers that walk a text raise a result of 0 to 1, so that a
// bad byte counts as one character and the walk moves on.
std::size_t Utf8Length(std::string_view s, std::size_t i, char32_t* code) {
  const auto byte = [&s](std::size_t k) {
    return static_cast<unsigned char>(s[k]);
  };
  // The length from the lead byte's high bits, then the code point from the
  // continuation bytes; the value decides what is well formed.
  std::size_t length = 0;
  char32_t cp = 0;
  const unsigned char lead = byte(i);
  if ((lead & 0x80) == 0) {
    if (code != nullptr) *code = lead;
    return 1;
  }
  if ((lead & 0xE0) == 0xC0) {
    length = 2;
    cp = lead & 0x1F;
  } else if ((lead & 0xF0) == 0xE0) {
    length = 3;
    cp = lead & 0x0F;
  } else if ((lead & 0xF8) == 0xF0) {
    length = 4;
    cp = lead & 0x07;
  } else {
    return 0;  // a continuation byte, or no lead byte of UTF-8 at all
  }
  // This comes before the loop so that no byte past the end is read. The subtraction cannot wrap
  // because `i` is below the size.
  if (s.size() - i < length) return 0;  // cut short
  // Each continuation byte adds six bits. E2 82 AC starts as 2, becomes 0x82 and then 0x20AC.
  for (std::size_t k = 1; k < length; ++k) {
    if ((byte(i + k) & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (byte(i + k) & 0x3F);
  }
  // The fewest bytes must be used, and the code point must be a scalar value.
  constexpr char32_t kLeast[] = {0, 0, 0x80, 0x800, 0x10000};
  // C0 AF decodes to 0x2F, which is below the 0x80 that two bytes must reach, so it is refused as
  // overlong.
  if (cp < kLeast[length]) return 0;
  if (cp >= 0xD800 && cp <= 0xDFFF) return 0;
  // Lead bytes F5 to F7 pass the mask for four bytes, and it is this limit that refuses them: F5
  // 80 80 80 gives 0x140000.
  if (cp > 0x10FFFF) return 0;
  if (code != nullptr) *code = cp;
  return length;
}

// Goes through the format once, with `next` as the index of the first unused argument. Only a verb
// that meets an argument moves it; "%%" and a missing argument do not.
std::string RefFormat(std::string_view format,
                      const std::vector<ArgRef>& args) {
  std::string out;
  std::size_t next = 0;
  for (std::size_t i = 0; i < format.size();) {
    if (format[i] != '%') {
      out += format[i++];
      continue;
    }
    // Leaving the loop here still lets unused arguments be reported as EXTRA below.
    if (i + 1 == format.size()) {
      out += "%!(NOVERB)";
      break;
    }
    // The verb is the whole character after the '%'; a byte that begins
    // none is a verb by itself.
    const std::string verb(format.substr(
        i + 1, std::max<std::size_t>(Utf8Length(format, i + 1), 1)));
    // Only the verb's own bytes are skipped. In "%\xE2\x82" the verb is the single byte E2, and 82
    // is then copied as ordinary text.
    i += 1 + verb.size();
    if (verb == "%") {
      out += '%';
    } else if (next == args.size()) {
      out += "%!" + verb + "(MISSING)";
    } else {
      // The argument is used up even when the verb does not fit, so it is not reported again as
      // EXTRA.
      const ArgRef& a = args[next++];
      // An empty argument that is neither text nor integer gives "<nil>" under %v, but
      // "%!s(<nil>)" under %s.
      if (verb == "v" || (verb == "s" && a.text) ||
          (verb == "d" && a.integer)) {
        out += a.nil ? "<nil>" : a.rendered;
      } else {
        out += "%!" + verb + "(" + Typed(a) + ")";
      }
    }
  }
  // Format "a" with the arguments 1 and "x" ends as "a%!(EXTRA int32=1, string=x)".
  if (next < args.size()) {
    out += "%!(EXTRA ";
    for (std::size_t k = next; k < args.size(); ++k) {
      if (k > next) out += ", ";
      out += Typed(args[k]);
    }
    out += ')';
  }
  return out;
}

std::string RefTree(vorl::Vorl& graph) {
  std::string out;
  for (const auto& [name, value] : graph.Params()) {
    out += "Param[" + name + "] - " + Ref(value) + "\n";
  }
  // A std::function has a name the lambda can call, which the recursion needs. No visited nodes
  // are remembered, so a node that feeds several others is written again, with its inputs, below
  // each of them.
  std::function<void(const vorl::Value&, const std::string&)> step =
      [&](const vorl::Value& v, const std::string& prefix) {
        vorl::Operation* op = v.AsOperation();
        if (op == nullptr) {
          out += prefix + " <- Val: " + Ref(v) + "\n";
          return;
        }
        const vorl::OpSpec description = op->Spec();
        out +=
            prefix + " <- Name: " + description.Name + " (output: " +
            (description.OutputType.IsNone() ? std::string("<nil>")
                                             : description.OutputType.Name()) +
            ")\n";
        const vorl::opHandler* node = AsFunctionNode(op);
        // An operation that is not a function node gets its own line and ends the branch.
        if (node == nullptr) return;
        for (const vorl::Value& input : node->inputs()) {
          step(input, prefix + "  ");
        }
      };
  step(graph.Output(), "");
  return out;
}

std::string RefDotLabel(std::string_view text, std::size_t max_chars) {
  // A character is a well-formed UTF-8 sequence or one byte that is not.
  std::vector<std::pair<std::size_t, std::size_t>> chars;  // offset, length
  // Stops after max_chars + 1 characters, which is enough to know that the text is too long.
  for (std::size_t i = 0;
       i < text.size() && (max_chars == 0 || chars.size() <= max_chars);) {
    const std::size_t n = std::max<std::size_t>(Utf8Length(text, i), 1);
    chars.emplace_back(i, n);
    i += n;
  }
  const bool cut = max_chars > 0 && chars.size() > max_chars;
  // The cut counts characters of the source before they are escaped, so no escape is split, but
  // the label itself can be longer than `max_chars`. With a limit of 40, a text of 41 keeps 39 and
  // gains the ellipsis.
  if (cut) chars.resize(max_chars - 1);
  std::string out;
  for (const auto& [at, n] : chars) {
    char32_t cp = 0;
    const bool valid = Utf8Length(text, at, &cp) != 0;
    const bool shown = valid && cp >= 0x20 && cp != 0x7F &&
                       !(cp >= 0x80 && cp <= 0x9F) && cp != 0x2028 &&
                       cp != 0x2029 && cp != 0xFEFF;
    // A newline is below 0x20 and so not `shown`; testing it first keeps it from coming out as a
    // hex byte.
    if (valid && cp == '\n') {
      out += "\\n";
    } else if (!shown) {
      for (std::size_t k = 0; k < n; ++k) {
        char hex[8];
        // This writes two backslashes, which DOT shows as one. The cast to unsigned char keeps a
        // byte such as C3 from being sign-extended to eight hex digits.
        std::snprintf(
            hex, sizeof hex, "\\\\x%02X",
            static_cast<unsigned>(static_cast<unsigned char>(text[at + k])));
        out += hex;
      }
    } else if (cp == '"') {
      out += "\\\"";
    } else if (cp == '\\') {
      out += "\\\\";
    } else if (cp == '&') {
      out += "&amp;";
    } else {
      out += text.substr(at, n);
    }
  }
  if (cut) out += "\xE2\x80\xA6";  // U+2026, the ellipsis
  return out;
}

// Scans the bytes with two pieces of state, whether it is inside quotes and how deep the braces
// are. Braces inside a label are text and do not count.
void CheckDot(const std::string& dot) {
  FUZZ_CHECK(dot.starts_with("digraph"), dot);
  int depth = 0;
  bool quoted = false;
  for (std::size_t i = 0; i < dot.size(); ++i) {
    const auto c = static_cast<unsigned char>(dot[i]);
    if (quoted) {
      // Bytes from 0x80 up are accepted inside quotes, where labels hold UTF-8, while outside them
      // only ASCII is.
      FUZZ_CHECK(c >= 0x20 && c != 0x7F, dot);
      if (c == '\\') {
        FUZZ_CHECK(i + 1 < dot.size(), dot);
        // Skipping the escaped byte keeps \" from ending the label, and the second backslash of a
        // pair from starting a new escape.
        ++i;
      } else if (c == '"') {
        quoted = false;
      }
      continue;
    }
    FUZZ_CHECK(c == '\n' || (c >= 0x20 && c < 0x7F), dot);
    if (c == '"') quoted = true;
    if (c == '{') ++depth;
    // The depth is tested at each closing brace, so "}{" fails although its counts match at the
    // end.
    if (c == '}') FUZZ_CHECK(--depth >= 0, dot);
  }
  FUZZ_CHECK(!quoted && depth == 0, dot);
}

// Both overloads erase the name from the other map, so a name is in one map at most and the latest
// registration wins.
void RegistryModel::Record(const std::string& name, std::size_t index) {
  reregistering_.erase(name);
  registered_.insert_or_assign(name, index);
}

void RegistryModel::Record(const std::string& name, Reregistering factory) {
  registered_.erase(name);
  reregistering_.insert_or_assign(name, std::move(factory));
}

// The pointer leads into the map. Recording the same name again changes what it points to, or
// leaves it dangling when a catalog entry takes the name; recording other names does not affect
// it.
const Reregistering* RegistryModel::FindReregistering(
    std::string_view name) const {
  const auto it = reregistering_.find(name);
  return it == reregistering_.end() ? nullptr : &it->second;
}

const Entry* RegistryModel::Find(std::string_view name) const {
  // A re-registering factory hides a catalog entry of the same name, so this test has to precede
  // the search of the catalog.
  if (reregistering_.find(name) != reregistering_.end()) return nullptr;
  if (const auto it = registered_.find(name); it != registered_.end()) {
    return &Catalog()[it->second];
  }
  if (!over_catalog_) return nullptr;
  // Plain entries are passed over here, so they are found only under a name that was recorded for
  // them.
  for (const Entry& e : Catalog()) {
    if (e.kind != Kind::kPlain && e.name == name) return &e;
  }
  return nullptr;
}

OpExpectation ExpectOp(const RegistryModel& registry, const vorl::Vorl& graph,
                       std::string_view name, std::size_t inputs) {
  const std::string prefix = "Creating: " + std::string(name) + " - ";
  // This has to come before Find, which returns nullptr for such a name and would make it look
  // unregistered. The number of inputs plays no part.
  if (const Reregistering* r = registry.FindReregistering(name)) {
    return {true, "", nullptr, r->token};
  }
  const Entry* e = registry.Find(name);
  if (e == nullptr) return {false, prefix + "Does not exists"};
  if (e->kind == Kind::kFunction) {
    // The number of inputs is judged before the results, which decides the message when a function
    // fails both tests.
    if (inputs != e->arity) {
      return {false, prefix + "Invalid number of params expected: " +
                         std::to_string(e->arity) + " got " +
                         std::to_string(inputs)};
    }
    if (e->results == 0) {
      return {false, prefix + "Func it should have at least 1 output"};
    }
    return {true, "", e};
  }
  if (e->name == "custom") return {true, ""};
  // For the remaining factories the number of inputs picks the outcome. With one or three inputs a
  // node is returned and an error is set as well, so an error does not imply that there is no
  // node. With four or more there is neither.
  switch (inputs) {
    case 0:
      return {false, prefix + "factory refused"};
    case 1:
      return {true, prefix + "factory warned " + graph.Name()};
    case 2:
      return {true, ""};
    case 3:
      return {true, prefix + "custom node with a warning"};
    default:
      return {false, ""};
  }
}

void SelfTestModel() {
  const std::pair<float, const char*> floats[] = {{1, "1"},
                                                  {100000, "100000"},
                                                  {1e6f, "1e+06"},
                                                  {0.0001f, "0.0001"},
                                                  {0.00001f, "1e-05"},
                                                  {0, "0"},
                                                  {-0.0f, "-0"},
                                                  {4, "4"},
                                                  {0.5f, "0.5"},
                                                  {123456, "123456"},
                                                  {1234567, "1.234567e+06"}};
  // Each text is compared with the library's rendering and also passed to CheckFloatText, so the
  // library and the checker are both tied to the same fixed cases. The cases sit on both sides of
  // the switch in form: 100000 against 1e+06, and 0.0001 against 1e-05.
  for (const auto& [f, text] : floats) {
    FUZZ_CHECK(vorl::Value(f).String() == text, vorl::Value(f).String());
    CheckFloatText(text, f);
  }
  FUZZ_CHECK(vorl::TypeDesc::Of<std::vector<float>>().Name() == "[]float32",
             vorl::TypeDesc::Of<std::vector<float>>().Name());
  // Both are vectors, but their element types must keep their descriptors apart.
  FUZZ_CHECK(vorl::TypeDesc::Of<std::vector<float>>() !=
                 vorl::TypeDesc::Of<std::vector<vorl::Value>>(),
             "vector types");
  FUZZ_CHECK(vorl::Value(std::vector<vorl::Value>{vorl::Value()}).String() ==
                 "[<nil>]",
             "list of nil");

  // The decoder on each kind of sequence, and what the verbs make of them.
  const std::pair<std::string_view, std::size_t> chars[] = {
      {"v", 1},
      {"\xC3\xA9", 2},          // U+00E9
      {"\xC2\x80", 2},          // U+0080, the least of two bytes
      {"\xE2\x82\xAC", 3},      // U+20AC
      {"\xED\x9F\xBF", 3},      // U+D7FF, below the surrogates
      {"\xF0\x9F\x98\x80", 4},  // U+1F600
      {"\xF4\x8F\xBF\xBF", 4},  // U+10FFFF
      {"\xC3", 0},              // cut short
      {"\xE2\x82", 0},          // cut short
      {"\xC3x", 0},             // no continuation
      {"\xC0\xAF", 0},          // overlong '/'
      {"\xE0\x80\xAF", 0},      // overlong '/'
      {"\xF0\x8F\xBF\xBF", 0},  // overlong U+FFFF
      {"\xED\xA0\x80", 0},      // surrogate U+D800
      {"\xF4\x90\x80\x80", 0},  // above U+10FFFF
      {"\x80", 0},              // a continuation byte alone
      {"\xFF", 0}};
  for (const auto& [text, length] : chars) {
    FUZZ_CHECK(Utf8Length(text, 0) == length, std::string(text));
  }
  const ArgRef one = Describe(vorl::Value(1));
  const std::pair<std::string_view, const char*> verbs[] = {
      {"%\xC3\xA9", "%!\xC3\xA9(int32=1)"},
      {"%\xE2\x82", "%!\xE2(int32=1)\x82"},
      {"%\xED\xA0\x80", "%!\xED(int32=1)\xA0\x80"}};
  // In the last two formats the bytes after the '%' are not well-formed, so the first alone
  // becomes the verb and the others follow the closing parenthesis as text.
  for (const auto& [format, want] : verbs) {
    FUZZ_CHECK(RefFormat(format, {one}) == want, RefFormat(format, {one}));
  }
  FUZZ_CHECK(RefFormat("%\xC3", {}) == "%!\xC3(MISSING)", "cut verb");
  FUZZ_CHECK(
      RefDotLabel("a\"b\\&\n\x01\xC3") == "a\\\"b\\\\&amp;\\n\\\\x01\\\\xC3",
      RefDotLabel("a\"b\\&\n\x01\xC3"));
  // This and the next check hold the limit from both sides: 41 characters are cut, 40 are left
  // whole.
  FUZZ_CHECK(RefDotLabel(std::string(41, '['), kDotValueChars) ==
                 std::string(39, '[') + "\xE2\x80\xA6",
             "cut label");
  FUZZ_CHECK(
      RefDotLabel(std::string(40, '['), kDotValueChars) == std::string(40, '['),
      "label at the limit");
  FUZZ_CHECK(Ref(vorl::Value(std::filesystem::path("a/b"))) == "a/b", "path");
  std::vector<vorl::Value> nested{1, vorl::Value(), std::vector<vorl::Value>{}};
  // The new elements are built from the old contents before the assignment replaces them, so the
  // list does not contain itself. Using the inner list twice shows that Ref returns to the outer
  // list after an inner one closes.
  nested = {nested, "t", nested};
  FUZZ_CHECK(Ref(vorl::Value(nested)) == "[[1 <nil> []] t [1 <nil> []]]",
             Ref(vorl::Value(nested)));
}

}  // namespace vorl_fuzz
