#include "checks/rules.h"

#include <array>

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

}  // namespace

const Outcome& outcome_for(Component component, Severity severity) {
  return kOutcomes[static_cast<std::size_t>(component) * kSeverities.size() +
                   static_cast<std::size_t>(severity)];
}

const Outcome& cpu_alerts(double percent) {
  return outcome_for(Component::cpu, usage_severity(percent));
}

const Outcome& memory_alerts(const UsageReading& reading) {
  return outcome_for(Component::memory, usage_severity(reading.percent));
}

const Outcome& disk_alerts(const UsageReading& reading) {
  return outcome_for(Component::disk, usage_severity(reading.percent));
}

const Outcome& network_alerts(const NetworkCounters& counters) {
  return outcome_for(Component::network, network_severity(counters));
}

}  // namespace quorvel
