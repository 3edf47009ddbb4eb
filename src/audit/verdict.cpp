/*
 * Builds a Verdict by looking up each fired gate's message and rule ID in AUDIT_GATE_TABLE, then
 * scoring. The panic verdict is scored the same way.
 */
#include "audit/verdict.hpp"

#include "analyst/scorer.hpp"

namespace tarvex::audit {

namespace {

void score(Verdict& verdict) noexcept {
  // The violation count is the only finding count passed, with the other three zero, so a panic
  // verdict scores as one finding.
  const analyst::RiskAssessment risk = analyst::RiskScorer::calculate(verdict.violation_count, 0, 0, 0);
  verdict.risk_score = risk.score;
  verdict.risk_level = risk.level;
}

}  // namespace

Verdict verdict_of(const GateOutcome& outcome) noexcept {
  Verdict verdict;
  for (std::size_t i = 0; i < outcome.fired_count; ++i) {
    const AuditGate& gate = AUDIT_GATE_TABLE[outcome.fired[i]];
    verdict.fired[i] = outcome.fired[i];
    verdict.violation_texts[i] = gate.message;
    verdict.rule_id_texts[i] = gate.rule_id;
  }
  verdict.fired_count = outcome.fired_count;
  verdict.violation_count = outcome.fired_count;
  verdict.execution_microsec = outcome.execution_microsec;
  score(verdict);
  return verdict;
}

Verdict panic_verdict() noexcept {
  Verdict verdict;
  verdict.violation_texts[0] = kEngineExecutionPanic;
  verdict.violation_count = 1;
  score(verdict);
  return verdict;
}

}  // namespace tarvex::audit
