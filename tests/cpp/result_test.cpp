// Result<T, E>: a value or its error, and the broken invariant of reading the
// wrong one.
#include "common/result.hpp"

#include <memory>
#include <string>

#include <gtest/gtest.h>

namespace tarvex {
namespace {

// A value type that is also the error type must not be mistaken for it.
Result<std::string> parse(bool ok) {
  if (!ok) return Failure(std::string("bad input"));
  return std::string("value");
}

TEST(Result, HoldsTheValueOrTheError) {
  const Result<std::string> good = parse(true);
  ASSERT_TRUE(good);
  EXPECT_EQ(*good, "value");
  EXPECT_THROW((void)good.error(), InternalError);

  const Result<std::string> bad = parse(false);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error(), "bad input");
  EXPECT_THROW((void)*bad, InternalError);
}

TEST(Result, MovesOutMoveOnlyValuesAndErrors) {
  Result<std::unique_ptr<int>> owned = std::make_unique<int>(7);
  std::unique_ptr<int> taken = *std::move(owned);
  ASSERT_TRUE(taken);
  EXPECT_EQ(*taken, 7);

  Result<int, std::unique_ptr<std::string>> failed =
      Failure(std::make_unique<std::string>("why"));
  EXPECT_EQ(*std::move(failed).error(), "why");
}

}  // namespace
}  // namespace tarvex
