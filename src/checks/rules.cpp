#include "checks/rules.h"

#include <array>
#include <cstdlib>
#include <ctime>

namespace quorvel {

Severity usage_severity(double percent) {
  if (percent >= 90.0) return Severity::red;
  if (percent >= 60.0) return Severity::yellow;
  return Severity::green;
}

Severity network_severity(const NetworkCounters& counters) {
  if (counters.errin > 0 || counters.errout > 0) return Severity::red;
  if (counters.dropin > 0 || counters.dropout > 0) return Severity::yellow;
  return Severity::green;
}

namespace {

using C = Component;
using S = Severity;
using L = Level;

// clang-format off
constexpr std::array<Outcome, 12> kOutcomes{{
  {C::cpu, S::red, L::error, "CPU USAGE ALERT: RED",
   "CPU usage alert: Red", true},
  {C::cpu, S::yellow, L::warning, "CPU USAGE ALERT: YELLOW",
   "CPU usage alert: Yellow", false},
  {C::cpu, S::green, L::info, "CPU USAGE NORMAL",
   "CPU USAGE NORMAL", false},
  {C::memory, S::red, L::error, "Memory usage alert: Red",
   "Memory usage alert: Red", false},
  {C::memory, S::yellow, L::warning, "Memory usage alert: Yellow",
   "Memory usage alert: Yellow", false},
  {C::memory, S::green, L::info, "Memory Usage Normal",
   "Memory usage normal", false},
  {C::disk, S::red, L::error, "Disk usage alert: Red",
   "Disk usage alert: Red", false},
  {C::disk, S::yellow, L::warning, "Disk usage alert: Yellow",
   "Disk usage alert: Yellow", false},
  {C::disk, S::green, L::info, "Disk usage normal",
   "Disk usage normal", false},
  {C::network, S::red, L::error,
   "NETWORK USAGE ALERT: PACKET ERRORS DETECTED",
   "NETWORK USAGE ALERT: PACKET ERRORS DETECTED", false},
  {C::network, S::yellow, L::warning,
   "Network USAGE ALERT: DROPPED PACKAGES DETECTED",
   "Network USAGE ALERT: DROPPED PACKAGES DETECTED", false},
  {C::network, S::green, L::info, "Network USAGE NORMAL",
   "Network USAGE NORMAL", false},
}};
// clang-format on

void print_verdict(const Outcome& outcome, const RuleSink& sink) {
  const std::string_view text = outcome.verdict_text;
  if (sink.colour) {
    std::fprintf(sink.out, "%s%.*s\x1b[0m\n", colour_code(outcome.severity),
                 static_cast<int>(text.size()), text.data());
  } else {
    std::fprintf(sink.out, "%.*s\n", static_cast<int>(text.size()), text.data());
  }
}

void write_diagnostic(const Outcome& outcome, const RuleSink& sink) {
  write_record(sink.err, outcome.level, outcome.message, sink.out);
}

}  // namespace

bool colour_wanted() {
  const char* no_colour = std::getenv("NO_COLOR");
  return no_colour == nullptr || no_colour[0] == '\0';
}

const char* colour_code(Severity severity) {
  switch (severity) {
    case Severity::red:
      return "\x1b[31m";
    case Severity::yellow:
      return "\x1b[33m";
    case Severity::green:
      return "\x1b[32m";
  }
  return "";
}

const Outcome& outcome_for(Component component, Severity severity) {
  return kOutcomes[static_cast<std::size_t>(component) * kSeverities.size() +
                   static_cast<std::size_t>(severity)];
}

void report(const Outcome& outcome, RuleSink& sink) {
  sink.alerts.append(outcome.severity, outcome.component, std::time(nullptr));
  if (outcome.verdict_first) {
    print_verdict(outcome, sink);
    write_diagnostic(outcome, sink);
  } else {
    write_diagnostic(outcome, sink);
    print_verdict(outcome, sink);
  }
}

void cpu_alerts(double percent, RuleSink& sink) {
  report(outcome_for(Component::cpu, usage_severity(percent)), sink);
}

void memory_alerts(const UsageReading& reading, RuleSink& sink) {
  report(outcome_for(Component::memory, usage_severity(reading.percent)), sink);
}

void disk_alerts(const UsageReading& reading, RuleSink& sink) {
  report(outcome_for(Component::disk, usage_severity(reading.percent)), sink);
}

void network_alerts(const NetworkCounters& counters, RuleSink& sink) {
  report(outcome_for(Component::network, network_severity(counters)), sink);
}

}  // namespace quorvel
