// Uses the library from the destructor of a static object that was
// constructed before the library's first use, so that it is destroyed after
// everything the library made during main: the default registry, the type
// names and the shared errors must still be alive then. A program of its
// own, since the order of destruction at exit is the whole point. A failure
// at exit ends the process with status 1 (or a sanitizer report), which
// fails whichever test ran.

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "vorl/vorl.h"

namespace vorl::exit_test {
namespace {

// Long enough a name that no std::string keeps it in its own bytes.
struct ARecordWithALongTypeName {
  std::int64_t x;
};

std::int64_t Twice(std::int64_t x) { return 2 * x; }

ARecordWithALongTypeName Wrap(std::int64_t x) { return {x}; }

const char* const kWrapTree =
    " <- Name: exit_test.wrap (output: "
    "vorl.exit_test.(anonymous namespace).ARecordWithALongTypeName)\n"
    "   <- Val: 21\n";

// Uses the default registry, type names and shared errors the way any
// caller would; returns what went wrong.
std::vector<std::string> UseTheLibrary() {
  std::vector<std::string> failures;
  const auto expect = [&failures](bool ok, std::string what) {
    if (!ok) failures.push_back(std::move(what));
  };
  expect(!Register("exit_test.twice", Twice), "Register of a function");
  expect(!Register("exit_test.wrap", Wrap), "Register of a second function");
  expect(Register("exit_test.bad", 1) == ErrNotFunc, "Register of an int");

  auto g = New("x");
  g->SetOutput(g->Op("exit_test.twice", std::int64_t{21}));
  const std::vector<Value> res = g->Run();
  expect(res.size() == 1 && Value(res).String() == "[42]",
         "Run: " + Value(res).String());

  auto w = New("w");
  w->SetOutput(w->Op("exit_test.wrap", std::int64_t{21}));
  expect(w->String() == kWrapTree, "text tree: " + w->String());
  expect(Value(Twice).String() == "func(int64) int64",
         "function type: " + Value(Twice).String());
  expect(TypeDesc().Name().empty(), "name of no type");
  try {
    const Value empty;
    Value(Twice).AsCallable().Invoke({&empty, 1});
    failures.push_back("no TypeMismatchError");
  } catch (const TypeMismatchError& e) {
    expect(e.got() == "<nil>", "type of an empty argument: " + e.got());
  }

  auto missing = New("m");
  expect(missing->Op("exit_test.missing", 1) == nullptr,
         "Op of a missing name");
  expect(missing->Err.Message() ==
             "Creating: exit_test.missing - Does not "
             "exists",
         "Err: " + std::string(missing->Err.Message()));
  return failures;
}

class UsesTheLibraryAtExit {
 public:
  UsesTheLibraryAtExit() = default;
  UsesTheLibraryAtExit(const UsesTheLibraryAtExit&) = delete;
  UsesTheLibraryAtExit& operator=(const UsesTheLibraryAtExit&) = delete;
  ~UsesTheLibraryAtExit() {
    const std::vector<std::string> failures = UseTheLibrary();
    if (failures.empty()) return;
    for (const std::string& f : failures) {
      std::fprintf(stderr, "at exit: %s\n", f.c_str());
    }
    std::_Exit(1);
  }
};

// Constructed before main and before the library is first used.
UsesTheLibraryAtExit at_exit;

TEST(RegistryAtExit, TheLibraryIsUsableFromStaticDestructors) {
  // The first use of the library's process-wide objects happens here, after
  // `at_exit` was constructed; `at_exit`'s destructor uses them again.
  const std::vector<std::string> failures = UseTheLibrary();
  for (const std::string& f : failures) ADD_FAILURE() << f;
}

}  // namespace
}  // namespace vorl::exit_test
