/*
 * Rates readings as red, yellow or green and maps each rating to a row of a table built at compile
 * time. The functions for the single components pair a severity rule with their component, and
 * outcome_for() finds the row by its position. Callers get references to static rows, which stay
 * valid and must not be freed.
 */
#include "checks/rules.h"

#include <array>

namespace quorvel {

Severity usage_severity(double percent) {
  // Red is tested first, since a value that reaches it passes the yellow test too. Both limits are
  // inclusive.
  if (percent >= kUsageRedFrom) return Severity::red;
  if (percent >= kUsageYellowFrom) return Severity::yellow;
  return Severity::green;
}

Severity network_severity(const NetworkCounters& counters) {
  // The counters are running totals, so a single error keeps later readings red until the counters
  // start again.
  if (counters.errin > 0 || counters.errout > 0) return Severity::red;
  if (counters.dropin > 0 || counters.dropout > 0) return Severity::yellow;
  return Severity::green;
}

namespace {

// The record's level follows from the severity alone.
constexpr Level level_of(Severity severity) {
  switch (severity) {
    case Severity::red:
      return Level::error;
    case Severity::yellow:
      return Level::warning;
    case Severity::green:
      return Level::info;
  }
  // Reached only by a value that is none of the enumerators, which is then recorded as an error.
  return Level::error;
}

// One outcome per component and severity, made from the component table,
// so that a row added there needs nothing here.
constexpr std::array<Outcome, kComponentCount * kSeverities.size()> kOutcomes = [] {
  std::array<Outcome, kComponentCount * kSeverities.size()> outcomes{};
  std::size_t at = 0;
  for (const ComponentRow& row : kComponentTable) {
    for (const Severity severity : kSeverities) {
      const SeverityTexts& texts = row.texts[static_cast<std::size_t>(severity)];
      outcomes[at++] = Outcome{
          row.component, severity,      level_of(severity),
          texts.record,  texts.verdict, row.verdict_first_on_red && severity == Severity::red};
    }
  }
  return outcomes;
}();

// Each rule below rates the way its component's row says.
constexpr bool rated_by(Component component, Rating rating) {
  return component_row(component).rating == rating;
}
// Changing a component's rating in the table without changing its function below stops the build
// here.
static_assert(rated_by(Component::cpu, Rating::usage_percent) &&
              rated_by(Component::memory, Rating::usage_percent) &&
              rated_by(Component::disk, Rating::usage_percent) &&
              rated_by(Component::network, Rating::packet_counters));

}  // namespace

const Outcome& outcome_for(Component component, Severity severity) {
  // Rows lie grouped by component, so with three severities, component value 2 and severity value
  // 1 give row 2 * 3 + 1 = 7. This holds only while the enumerator values match the order of
  // kComponentTable and kSeverities; neither argument is range-checked.
  return kOutcomes[static_cast<std::size_t>(component) * kSeverities.size() +
                   static_cast<std::size_t>(severity)];
}

const Outcome& cpu_outcome(double percent) {
  return outcome_for(Component::cpu, usage_severity(percent));
}

const Outcome& memory_outcome(const UsageReading& reading) {
  return outcome_for(Component::memory, usage_severity(reading.percent));
}

const Outcome& disk_outcome(const UsageReading& reading) {
  return outcome_for(Component::disk, usage_severity(reading.percent));
}

const Outcome& network_outcome(const NetworkCounters& counters) {
  return outcome_for(Component::network, network_severity(counters));
}

}  // namespace quorvel
