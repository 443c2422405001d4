// fuzz/serialize_fuzzer.cc - libFuzzer target for DeserializeValue: every
// input is taken as a serialised Value.
//
// Reading it must either give a value or throw SerializeError (the input is
// truncated, corrupt, or names a type without a serializer); anything else
// (a crash, a sanitizer report, another exception, a leak) is a finding. A
// value that was read is serialised again and must read back as the same
// value, rendered alike, and serialise to the same bytes.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "vorl/serialize.h"
#include "vorl/vorl.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data,
                                      std::size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  vorl::Value v;
  try {
    v = vorl::DeserializeValue(in);
  } catch (const vorl::SerializeError&) {
    return 0;
  }
  std::string again;
  vorl::SerializeValue(v, again);
  const vorl::Value back = vorl::DeserializeValue(again);
  std::string twice;
  vorl::SerializeValue(back, twice);
  if (twice != again || back.String() != v.String()) {
    std::fprintf(stderr, "serialize_fuzzer: a value changed on its way\n");
    std::abort();
  }
  return 0;
}
