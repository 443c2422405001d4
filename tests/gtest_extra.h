// tests/gtest_extra.h - GoogleTest checks the standard macros lack: an
// exception's exact type and its message, checked together.
//
//   EXPECT_THROW_MSG(g->SetRegistry(&other), vorl::UsageError,
//                    "Cannot set registry after operation added");
//   if (auto e = EXPECT_THROW_EXACTLY(n->Process(), vorl::TypeMismatchError))
//     EXPECT_EQ(e->position(), 0);
//
// Test targets added with vorl_add_test include it as "gtest_extra.h". The
// statement runs inside a lambda that captures by reference, so before
// clang 16 it cannot name a structured binding (bind a reference first).

#ifndef VORL_TESTS_GTEST_EXTRA_H_
#define VORL_TESTS_GTEST_EXTRA_H_

#include <cxxabi.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <typeinfo>
#include <utility>

namespace vorl::gtest_extra {

// Returns the source-level name of `type` ("std::logic_error"), or its
// mangled name when the ABI cannot demangle it.
inline std::string TypeName(const std::type_info& type) {
  int status = 0;
  const std::unique_ptr<char, void (*)(void*)> name(
      abi::__cxa_demangle(type.name(), nullptr, nullptr, &status), std::free);
  return status == 0 && name != nullptr ? name.get() : type.name();
}

// Returns the type of the exception being handled and, when it is a
// std::exception, its message. Call only from inside a catch block.
inline std::string DescribeCurrentException() {
  const std::type_info* type = abi::__cxa_current_exception_type();
  std::string out = type != nullptr ? TypeName(*type) : "an unknown type";
  try {
    throw;
  } catch (const std::exception& e) {
    out += " with message \"";
    out += e.what();
    out += '"';
  } catch (...) {
  }
  return out;
}

// Runs `statement` and returns the exception it throws when that is exactly
// an `E`, not a type derived from it. Otherwise adds one non-fatal failure at
// `file`:`line` that says what it threw instead, or that it threw nothing,
// and returns nothing. The texts name the statement and type in the failure.
template <class E, class F>
std::optional<E> ThrownExactly(F&& statement, const char* statement_text,
                               const char* type_text, const char* file,
                               int line) {
  static_assert(std::is_polymorphic_v<E> && std::is_copy_constructible_v<E>,
                "the exception type must be a copyable class with virtual "
                "members, such as one derived from std::exception");
  try {
    std::forward<F>(statement)();
  } catch (const E& e) {
    if (typeid(e) == typeid(E)) return e;
    ADD_FAILURE_AT(file, line)
        << "Expected: " << statement_text << " throws exactly " << type_text
        << ".\n  Actual: it throws " << DescribeCurrentException() << ".";
    return std::nullopt;
  } catch (...) {
    ADD_FAILURE_AT(file, line)
        << "Expected: " << statement_text << " throws " << type_text
        << ".\n  Actual: it throws " << DescribeCurrentException() << ".";
    return std::nullopt;
  }
  ADD_FAILURE_AT(file, line) << "Expected: " << statement_text << " throws "
                             << type_text << ".\n  Actual: it throws nothing.";
  return std::nullopt;
}

// Does what `ThrownExactly` does, and adds one non-fatal failure when the
// exception's what() is not exactly `message`; it still returns that
// exception then.
template <class E, class F>
std::optional<E> ThrownExactlyWithMessage(F&& statement,
                                          std::string_view message,
                                          const char* statement_text,
                                          const char* type_text,
                                          const char* file, int line) {
  std::optional<E> e = ThrownExactly<E>(std::forward<F>(statement),
                                        statement_text, type_text, file, line);
  if (e.has_value() && std::string_view(e->what()) != message) {
    ADD_FAILURE_AT(file, line)
        << "Expected: " << statement_text << " throws " << type_text
        << " with message\n  \"" << message
        << "\"\n  Actual: its message is\n  \"" << e->what() << "\"";
  }
  return e;
}

}  // namespace vorl::gtest_extra

// Expects `statement` to throw an exception of exactly `exception_type` (not
// a type derived from it) whose what() is exactly `message`, and adds a
// non-fatal failure otherwise. Evaluates to a std::optional<exception_type>
// holding the exception whenever its type matched, for further checks.
#define EXPECT_THROW_MSG(statement, exception_type, message)                \
  ::vorl::gtest_extra::ThrownExactlyWithMessage<exception_type>(            \
      [&] { statement; }, (message), #statement, #exception_type, __FILE__, \
      __LINE__)

// Expects `statement` to throw an exception of exactly `exception_type`,
// whatever its message, and adds a non-fatal failure otherwise. Evaluates to
// a std::optional<exception_type> holding the exception when it did.
#define EXPECT_THROW_EXACTLY(statement, exception_type) \
  ::vorl::gtest_extra::ThrownExactly<exception_type>(   \
      [&] { statement; }, #statement, #exception_type, __FILE__, __LINE__)

#endif  // VORL_TESTS_GTEST_EXTRA_H_
