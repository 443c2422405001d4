// fuzz/fuzzer_common.cc - the decoder's value generators and the check,
// trace and guard helpers of the fuzz targets.

#include "fuzz/fuzzer_common.h"

#include <algorithm>
#include <bit>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iterator>
#include <limits>

#include "fuzz/catalog.h"

namespace vorl_fuzz {

void Fail(const char* file, int line, const char* check,
          const std::string& detail) {
  // stderr is unbuffered, so the report is out before abort ends the process without unwinding or
  // running destructors.
  std::fprintf(stderr, "%s:%d: check failed: %s\n%s\n", file, line, check,
               detail.c_str());
  std::abort();
}

#ifdef VORL_FUZZ_TRACE
void Trace(const char* format, ...) {
  va_list args;
  va_start(args, format);
  std::vfprintf(stderr, format, args);
  va_end(args);
}
#endif

// Guard aborts on a UsageError whose text matches none of these prefixes, so a new library message
// has to be added here first. Only the start is compared because some messages go on with variable
// parts: "Invalid number of params expected: 2 got 3" matches the third prefix.
bool KnownUsageMessage(std::string_view message) {
  for (std::string_view prefix :
       {"Cycle detected at operation ", "Parameter node ",
        "Invalid number of params expected: ",
        "Cannot set registry after operation added",
        "Invoke of an empty Callable"}) {
    if (message.starts_with(prefix)) return true;
  }
  return false;
}

// Both classes are final, so the cast answers "exactly this kind".
const vorl::opHandler* AsFunctionNode(const vorl::Operation* op) {
  // A null `op` gives nullptr as well, since dynamic_cast passes a null pointer through.
  return dynamic_cast<const vorl::opHandler*>(op);
}

bool IsGraph(const vorl::Operation& op) {
  // Casting the address makes a mismatch yield nullptr; a reference cast would throw
  // std::bad_cast.
  return dynamic_cast<const vorl::Vorl*>(&op) != nullptr;
}

namespace {

// Entries are picked by index, so adding or moving one changes what existing inputs decode to. The
// pairs 999999 and 1e6, and 0.0001 and 0.00001, lie on either side of the points where six-digit
// %g switches to exponent form.
constexpr float kFloats[] = {0.0f,
                             -0.0f,
                             1.0f,
                             -1.0f,
                             0.5f,
                             4.0f,
                             100000.0f,
                             123456.0f,
                             999999.0f,
                             1e6f,
                             1234567.0f,
                             0.0001f,
                             0.00001f,
                             0.1f,
                             1.0f / 3,
                             std::numeric_limits<float>::quiet_NaN(),
                             std::numeric_limits<float>::infinity(),
                             -std::numeric_limits<float>::infinity(),
                             std::numeric_limits<float>::denorm_min(),
                             std::numeric_limits<float>::min(),
                             std::numeric_limits<float>::max(),
                             std::numeric_limits<float>::lowest(),
                             std::numeric_limits<float>::epsilon()};
constexpr double kDoubles[] = {0.0,
                               -0.0,
                               1.0,
                               0.5,
                               1e6,
                               1e-5,
                               123456.0,
                               0.1,
                               1.0 / 3,
                               1e21,
                               5e-324,
                               std::numeric_limits<double>::quiet_NaN(),
                               std::numeric_limits<double>::infinity(),
                               -std::numeric_limits<double>::infinity(),
                               std::numeric_limits<double>::min(),
                               std::numeric_limits<double>::max(),
                               std::numeric_limits<double>::lowest()};
constexpr float kScales[] = {1.0f, 0.5f, 0.001f, 1000.0f, 1e-7f, 1e7f};

}  // namespace

float ValueSource::Float() {
  switch (in_.Pick(3)) {
    case 0:
      return kFloats[in_.Pick(std::size(kFloats))];
    case 1:
      // Reaches NaNs with any payload and sign, as well as subnormals, which arithmetic on small
      // integers would not give.
      return std::bit_cast<float>(in_.Integer<std::uint32_t>());
    default:
      // Every int16 is exact in a float, so only the product rounds: 25 scaled by 0.5 is exactly
      // 12.5.
      return static_cast<float>(in_.Integer<std::int16_t>()) *
             kScales[in_.Pick(std::size(kScales))];
  }
}

double ValueSource::Double() {
  switch (in_.Pick(3)) {
    case 0:
      return kDoubles[in_.Pick(std::size(kDoubles))];
    case 1:
      return std::bit_cast<double>(in_.Integer<std::uint64_t>());
    default:
      // The scale is widened from float and keeps its float rounding: 3 times 0.001f is about
      // 0.00300000014, not 0.003.
      return static_cast<double>(in_.Integer<std::int32_t>()) *
             static_cast<double>(kScales[in_.Pick(std::size(kScales))]);
  }
}

std::vector<float> ValueSource::FloatVector() {
  // The length is 0..kMaxVector inclusive, hence the + 1.
  std::vector<float> v(in_.Pick(kMaxVector + 1));
  if (in_.Bool()) {
    for (float& x : v) x = Float();
  } else {
    const float start = Float();
    const float step = Float();
    // Each element is computed from its index, so rounding errors don't accumulate: start 1 and
    // step 0.5 give 1, 1.5, 2. An infinite step makes element 0 NaN, because infinity times 0 is
    // NaN.
    for (std::size_t i = 0; i < v.size(); ++i) {
      v[i] = start + step * static_cast<float>(i);
    }
  }
  return v;
}

vorl::TypeDesc ValueSource::Desc() {
  switch (in_.Pick(7)) {
    case 0:
      return vorl::TypeDesc();
    case 1:
      return vorl::TypeDesc::Of<std::int64_t>();
    case 2:
      return vorl::TypeDesc::Of<std::vector<float>>();
    case 3:
      return vorl::TypeDesc::Of<std::vector<vorl::Value>>();
    case 4:
      return vorl::TypeDesc::Of<std::string>();
    case 5:
      return vorl::TypeDesc::Of<float>();
    default:
      return Catalog()[in_.Pick(Catalog().size())].value.Type();
  }
}

// The result must be an element of Catalog() itself, not a copy: the graph target subtracts the
// catalog's data pointer from its address to get an index. The fallback relies on entry 0 not
// being plain.
const Entry& ValueSource::Function() {
  const std::vector<Entry>& catalog = Catalog();
  const Entry* e = &catalog[in_.Pick(catalog.size())];
  return e->kind == Kind::kPlain ? catalog[0] : *e;
}

vorl::Value ValueSource::Constant(int depth) {
  // The bound counts cases 0 to 19 plus the default. A new case must raise it, and inserting one
  // in the middle renumbers those after it.
  switch (in_.Pick(21)) {
    case 0:
      return vorl::Value();
    case 1:
      return in_.Integer<std::int64_t>();
    case 2:
      return in_.Integer<std::int32_t>();
    case 3:
      return in_.Integer<std::int16_t>();
    case 4:
      return in_.Integer<std::int8_t>();
    case 5:
      return in_.Integer<std::uint8_t>();
    case 6:
      return in_.Integer<std::uint32_t>();
    case 7:
      return in_.Integer<std::uint64_t>();
    case 8:
      return in_.Bool();
    case 9:
      // char is a distinct type from both int8_t and uint8_t, so it needs its own case.
      return in_.Integer<char>();
    case 10:
      return Float();
    case 11:
      return Double();
    case 12:
      return in_.Text(kMaxText);
    case 13:
      return FloatVector();
    case 14:
      return in_.Bool() ? vorl::Error() : vorl::Error(in_.Text(kMaxText));
    case 15:
      return Desc();
    case 16: {
      // Bounds the recursion: from depth 0, lists can occur at depths 0 and 1, and a list drawn at
      // depth 2 becomes the integer 0.
      if (depth >= kMaxListDepth) return std::int64_t{0};
      std::vector<vorl::Value> list(in_.Pick(kMaxListLength + 1));
      for (vorl::Value& e : list) e = Constant(depth + 1);
      return list;
    }
    case 17:
      return Function().value;
    case 18:
      return std::filesystem::path(in_.Text(kMaxText));
    case 19: {
      std::vector<std::filesystem::path> paths(in_.Pick(kMaxListLength + 1));
      for (std::filesystem::path& p : paths) p = in_.Text(kMaxName);
      return paths;
    }
    // The divisor is 1..7, never zero; infinities and NaNs from Double pass through the division.
    default:
      // More digits than a double has.
      return static_cast<long double>(Double()) /
             static_cast<long double>(1 + in_.Pick(7));
  }
}

}  // namespace vorl_fuzz
