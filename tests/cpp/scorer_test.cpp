#include "analyst/scorer.hpp"

#include <gtest/gtest.h>

namespace tarvex::analyst {
namespace {

struct ScoreCase {
  std::uint64_t critical, high, medium, low;
  double score;
  const char* level;
};

class RiskScorerTest : public ::testing::TestWithParam<ScoreCase> {};

TEST_P(RiskScorerTest, WorkedValues) {
  const ScoreCase& c = GetParam();
  const RiskAssessment r = RiskScorer::calculate(c.critical, c.high, c.medium, c.low);
  EXPECT_DOUBLE_EQ(r.score, c.score);
  EXPECT_EQ(r.level, c.level);
  EXPECT_EQ(r.critical_count, c.critical);
  EXPECT_EQ(r.high_count, c.high);
  EXPECT_EQ(r.medium_count, c.medium);
  EXPECT_EQ(r.low_count, c.low);
}

INSTANTIATE_TEST_SUITE_P(
    Table, RiskScorerTest,
    ::testing::Values(
        ScoreCase{0, 0, 0, 0, 0.0, "LOW"}, ScoreCase{1, 0, 0, 0, 3.3, "CRITICAL"},
        ScoreCase{2, 0, 0, 0, 5.5, "CRITICAL"}, ScoreCase{3, 0, 0, 0, 7.0, "CRITICAL"},
        ScoreCase{4, 0, 0, 0, 8.0, "CRITICAL"}, ScoreCase{5, 0, 0, 0, 8.6, "CRITICAL"},
        ScoreCase{0, 1, 0, 0, 1.5, "HIGH"}, ScoreCase{0, 0, 1, 0, 0.6, "MEDIUM"},
        ScoreCase{0, 0, 0, 1, 0.1, "LOW"}, ScoreCase{0, 0, 0, 27, 1.9, "LOW"},
        ScoreCase{0, 0, 0, 28, 2.0, "MEDIUM"}, ScoreCase{0, 0, 10, 0, 4.5, "HIGH"},
        // The level is decided before rounding.
        ScoreCase{0, 0, 0, 74, 4.5, "MEDIUM"}, ScoreCase{0, 0, 0, 173, 7.5, "HIGH"},
        ScoreCase{0, 0, 0, 174, 7.5, "CRITICAL"}, ScoreCase{0, 9, 0, 0, 7.6, "CRITICAL"},
        // Saturation: never above 10.
        ScoreCase{0, 0, 0, 1000000, 10.0, "CRITICAL"},
        ScoreCase{~0ull, ~0ull, ~0ull, ~0ull, 10.0, "CRITICAL"}));

}  // namespace
}  // namespace tarvex::analyst
