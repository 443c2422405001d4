// vorl/internal/format.cc - Format's walk of the format string and the
// marker of its text arguments.

#include <algorithm>
#include <cstddef>
#include <span>
#include <string>
#include <string_view>
#include <typeinfo>

#include "vorl/internal/utf8.h"
// Up a layer: what this file implements is what vorl/value.h declares and
// completes with this folder's headers (it ends by including them).
#include "vorl/value.h"

namespace vorl::internal {
namespace {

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
                            nullptr,
                            nullptr};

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

}  // namespace vorl::internal
