// RiskScorer: counts of findings by severity -> a 0-10 score and a level.
//
// The score saturates towards 10 with the weighted number of findings; the
// level follows the most severe finding present and can be raised further by
// the score. Stateless and pure: safe from any thread.
#pragma once

#include <cstdint>
#include <string_view>

namespace tarvex::analyst {

struct RiskAssessment {
  double score = 0.0;              // rounded to one decimal place, 0.0 to 10.0
  std::string_view level = "LOW";  // "LOW", "MEDIUM", "HIGH" or "CRITICAL" (constant texts)
  std::uint64_t critical_count = 0;
  std::uint64_t high_count = 0;
  std::uint64_t medium_count = 0;
  std::uint64_t low_count = 0;
};

struct RiskScorer {
  // Weighted sum 10/4/1.5/0.2, score 10 * (1 - e^(-sum/25)) capped at 10, the
  // level decided on the unrounded score, then the score rounded half away
  // from zero to one decimal.
  static RiskAssessment calculate(std::uint64_t critical_count, std::uint64_t high_count,
                                  std::uint64_t medium_count, std::uint64_t low_count) noexcept;
};

}  // namespace tarvex::analyst
