/*
 * Runs both exception macros on statements whose outcome is known. Matching throws are checked
 * through the returned optional. Mismatches run under GoogleTest's failure interceptors, which
 * capture the expected failure so that it does not fail the test itself and its text, severity and
 * location can be compared.
 */
#include "gtest_extra.h"

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <optional>
#include <stdexcept>
#include <string>

namespace vorl::gtest_extra {
namespace {

TEST(ExpectThrowMsg, PassesOnTheExactTypeAndMessage) {
  const std::optional<std::logic_error> e = EXPECT_THROW_MSG(
      throw std::logic_error("index 3"), std::logic_error, "index 3");
  ASSERT_TRUE(e.has_value());
  EXPECT_STREQ(e->what(), "index 3");
  // The message may be any string expression.
  const std::string index = "3";
  EXPECT_THROW_MSG(throw std::logic_error("index 3"), std::logic_error,
                   "index " + index);
}

TEST(ExpectThrowMsg, ReportsOneFailureSayingWhatWasThrown) {
  struct Case {
    const char* name;
    void (*statement)();
    const char* failure;  // a part of the failure's text
    bool type_matches;    // so the exception is returned
  };
  // std::out_of_range derives from std::logic_error, so it enters the typed catch and gets the
  // "throws exactly" wording; std::runtime_error and int reach the catch-all. "index 3" is a
  // prefix of "index 30", so the last row shows that the whole message is compared.
  const Case cases[] = {
      {"nothing", [] {}, "Actual: it throws nothing.", false},
      {"another type", [] { throw std::runtime_error("index 3"); },
       "Actual: it throws std::runtime_error with message \"index 3\".", false},
      {"a derived type", [] { throw std::out_of_range("index 3"); },
       "throws exactly std::logic_error.\n"
       "  Actual: it throws std::out_of_range with message \"index 3\".",
       false},
      {"not an exception class", [] { throw 42; }, "Actual: it throws int.",
       false},
      {"another message", [] { throw std::logic_error("index 4"); },
       "with message\n  \"index 3\"\n  Actual: its message is\n  \"index 4\"",
       true},
      {"a longer message", [] { throw std::logic_error("index 30"); },
       "its message is\n  \"index 30\"", true},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    // Declared outside the interceptor's own scope so that the result can still be read after it.
    // The interceptor also requires exactly one failure, so a type mismatch must not add a message
    // failure too.
    std::optional<std::logic_error> e;
    EXPECT_NONFATAL_FAILURE(
        e = EXPECT_THROW_MSG(k.statement(), std::logic_error, "index 3"),
        k.failure);
    EXPECT_EQ(e.has_value(), k.type_matches);
  }
}

TEST(ExpectThrowMsg, ReportsTheFailureAtTheLineThatUsesIt) {
  ::testing::TestPartResultArray results;
  int line = 0;
  {
    // Diverts failures into `results` until the block ends. The assertions stay after the block,
    // since their own failures would be captured here too.
    const ::testing::ScopedFakeTestPartResultReporter reporter(
        ::testing::ScopedFakeTestPartResultReporter::
            INTERCEPT_ONLY_CURRENT_THREAD,
        &results);
    // The macro call must stay on the very next line, or the expected number is wrong.
    line = __LINE__ + 1;
    EXPECT_THROW_MSG((void)line, std::logic_error, "index 3");
  }
  ASSERT_EQ(results.size(), 1);
  const ::testing::TestPartResult& failure = results.GetTestPartResult(0);
  EXPECT_TRUE(failure.nonfatally_failed());
  EXPECT_STREQ(failure.file_name(), __FILE__);
  EXPECT_EQ(failure.line_number(), line);
  EXPECT_NE(std::string(failure.message()).find("(void)line throws"),
            std::string::npos)
      << failure.message();
}

TEST(ExpectThrowExactly, AcceptsAnyMessageButOnlyTheExactType) {
  const std::optional<std::logic_error> e = EXPECT_THROW_EXACTLY(
      throw std::logic_error("any text"), std::logic_error);
  ASSERT_TRUE(e.has_value());
  EXPECT_STREQ(e->what(), "any text");
  // A plain EXPECT_THROW would accept this derived type.
  EXPECT_NONFATAL_FAILURE(
      EXPECT_THROW_EXACTLY(throw std::out_of_range("x"), std::logic_error),
      "Actual: it throws std::out_of_range");
  EXPECT_NONFATAL_FAILURE(EXPECT_THROW_EXACTLY((void)0, std::logic_error),
                          "Actual: it throws nothing.");
}

}  // namespace
}  // namespace vorl::gtest_extra
