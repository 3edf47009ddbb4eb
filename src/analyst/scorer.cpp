/*
 * Turns severity counts into a saturating 0–10 score and a level driven by the worst severity
 * present.
 */
#include "analyst/scorer.hpp"

#include <algorithm>
#include <cmath>

namespace tarvex::analyst {

RiskAssessment RiskScorer::calculate(std::uint64_t critical_count, std::uint64_t high_count,
                                     std::uint64_t medium_count, std::uint64_t low_count) noexcept {
  const double raw = static_cast<double>(critical_count) * 10.0 +
                     static_cast<double>(high_count) * 4.0 +
                     static_cast<double>(medium_count) * 1.5 + static_cast<double>(low_count) * 0.2;
  double score = 0.0;
  // With all counts zero the score stays 0 and the level LOW. One critical gives raw 10, so 10·(1
  // − e^−0.4) ≈ 3.297, which is reported as 3.3.
  if (raw != 0.0) score = std::min(10.0 * (1.0 - std::exp(raw / -25.0)), 10.0);

  std::string_view level = "LOW";
  // Any critical finding makes the level CRITICAL, whatever the score; e.g. one critical at 3.3 is
  // still CRITICAL.
  if (critical_count != 0 || score >= 7.5) {
    level = "CRITICAL";
  } else if (high_count != 0 || score >= 4.5) {
    level = "HIGH";
  } else if (medium_count != 0 || score >= 2.0) {
    level = "MEDIUM";
  }

  // std::round rounds halves away from zero.
  const double rounded = std::round(score * 10.0) / 10.0;
  return RiskAssessment{rounded, level, critical_count, high_count, medium_count, low_count};
}

}  // namespace tarvex::analyst
