// fuzz/fuzzer_common.h - what every vorl fuzz target shares: the input
// decoder, the value generators, and the check, trace and guard helpers.
//
// A target decodes its input with `Input` (FuzzedDataProvider underneath),
// draws the values it passes to the library from `ValueSource`, runs the
// library calls that may throw inside `Guard`, and states what the library
// promises with FUZZ_CHECK, which prints the failed check and aborts so that
// libFuzzer keeps the input:
//
//   Input in(data, size);
//   ValueSource values(in);
//   const vorl::Value v = values.Constant(0);
//   FUZZ_CHECK(vorl::Format("%v", v) == v.String(), v.String());
//
// fuzz/make_corpus.py encodes the seeds with the same calls in the same
// order, so a change to a decoding call here changes the seeds' meaning.

#ifndef VORL_FUZZ_FUZZER_COMMON_H_
#define VORL_FUZZ_FUZZER_COMMON_H_

#include <fuzzer/FuzzedDataProvider.h>

#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "vorl/vorl.h"

namespace vorl_fuzz {

// ---- Bounds on the values of one input -----------------------------------

inline constexpr std::size_t kMaxSteps = 64;  // steps decoded from one input
inline constexpr std::size_t kMaxText = 64;
inline constexpr std::size_t kMaxName = 8;
inline constexpr std::size_t kMaxVector = 128;
inline constexpr std::size_t kMaxListLength = 4;
inline constexpr int kMaxListDepth = 2;

// ---- Failure reporting ---------------------------------------------------

// Prints the failed check `check` at `file`:`line` with `detail`, then
// aborts: a finding.
[[noreturn]] void Fail(const char* file, int line, const char* check,
                       const std::string& detail);

// Fails with `detail` unless `cond` holds.
#define FUZZ_CHECK(cond, detail)                                       \
  do {                                                                 \
    if (!(cond)) ::vorl_fuzz::Fail(__FILE__, __LINE__, #cond, detail); \
  } while (false)

// Prints a decoded step to stderr in a build with VORL_FUZZ_TRACE defined;
// does nothing otherwise.
#ifdef VORL_FUZZ_TRACE
__attribute__((format(printf, 1, 2))) void Trace(const char* format, ...);
#else
__attribute__((format(printf, 1, 2))) inline void Trace(const char*, ...) {}
#endif

// Is what every registered function that fails on purpose throws.
class FuzzFault : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Returns whether `message` is one of the UsageError messages the library
// may throw at the fuzz targets.
bool KnownUsageMessage(std::string_view message);

// Runs `f`, absorbing the exceptions the library documents (a UsageError
// must carry a known message) and those of the registered functions.
// Returns whether `f` completed. Anything else escapes and is a finding.
template <class F>
bool Guard(F&& f) {
  try {
    f();
    return true;
  } catch (const vorl::UsageError& e) {
    FUZZ_CHECK(KnownUsageMessage(e.what()), e.what());
  } catch (const vorl::TypeMismatchError&) {
  } catch (const FuzzFault&) {
  }
  return false;
}

// ---- Node kinds ----------------------------------------------------------

// Returns `op` as a function node, or nullptr when it is another kind of
// operation. The one way the fuzz targets ask a node's kind.
const vorl::opHandler* AsFunctionNode(const vorl::Operation* op);
// Returns whether `op` is a graph.
bool IsGraph(const vorl::Operation& op);

// ---- Decoding ------------------------------------------------------------

// Is the decoder's vocabulary over FuzzedDataProvider: integers come from
// the end of the data, texts from the front. Does not own the data.
class Input {
 public:
  // Reads `size` bytes at `data`, which must outlive the Input.
  Input(const std::uint8_t* data, std::size_t size) : fdp_(data, size) {}

  // Returns whether every byte was consumed.
  bool Empty() { return fdp_.remaining_bytes() == 0; }
  // Returns 0..n-1 (n > 0).
  std::size_t Pick(std::size_t n) {
    return fdp_.ConsumeIntegralInRange<std::size_t>(0, n - 1);
  }
  // Returns a bool (one byte's lowest bit).
  bool Bool() { return fdp_.ConsumeBool(); }
  // Returns any value of the integer type T.
  template <class T>
  T Integer() {
    return fdp_.ConsumeIntegral<T>();
  }
  // Returns a text of at most `max` bytes.
  std::string Text(std::size_t max) {
    return fdp_.ConsumeRandomLengthString(max);
  }

 private:
  FuzzedDataProvider fdp_;
};

struct Entry;

// Draws values from an Input: floats with their special cases, vectors,
// type descriptors, entries of the catalog (fuzz/catalog.h), and constants
// of every kind the rendering rules name. Never returns a value that holds
// an operation; values that do are drawn by each target, from its own
// nodes and graphs.
class ValueSource {
 public:
  // Reads from `in`, which must outlive the source.
  explicit ValueSource(Input& in) : in_(in) {}

  // Returns a float: a special one, any bit pattern or a scaled integer.
  float Float();
  // Returns a double: a special one, any bit pattern or a scaled integer.
  double Double();
  // Returns up to kMaxVector floats: each drawn alone, or a ramp.
  std::vector<float> FloatVector();
  // Returns the type of no value, of a common value or of a catalog entry.
  vorl::TypeDesc Desc();
  // Returns a catalog function or factory (a plain value picks the first
  // function).
  const Entry& Function();
  // Returns a value holding no operation: empty, an integer of every width,
  // bool, char, float, double, long double, text, float vector, Error,
  // TypeDesc, catalog function, std::filesystem::path (a range of paths
  // that renders as its text), a vector of paths, or a list of these
  // `depth` levels down (lists stop at kMaxListDepth).
  vorl::Value Constant(int depth);

  // Returns the input the source reads.
  Input& in() { return in_; }

 private:
  Input& in_;
};

}  // namespace vorl_fuzz

#endif  // VORL_FUZZ_FUZZER_COMMON_H_
