// The severity rules: each turns a reading into a coloured verdict line, a
// diagnostic record and one alert entry.
#pragma once

#include <cstdio>
#include <string_view>

#include "alertlog/alertlog.h"
#include "alertlog/diagnostics.h"
#include "checks/checks.h"

namespace quorvel {

// Where a rule's three products go.
struct RuleSink {
  AlertStore& alerts;
  std::FILE* out;
  std::FILE* err;
  bool colour;  // off when NO_COLOR is set and not empty
};

// red at 90 and above, yellow from 60, green below, on the rounded value.
Severity usage_severity(double percent);
// Errors outrank drops; both are running totals.
Severity network_severity(const NetworkCounters& counters);

// One row of the outcome table. The texts differ in wording and capitals
// from row to row on purpose; each is used exactly as it stands. The entry's
// words are the alert log's own (entry_text).
struct Outcome {
  Component component;
  Severity severity;
  Level level;
  std::string_view message;
  std::string_view verdict_text;
  bool verdict_first;  // only the CPU red row prints its verdict before the record
};

const Outcome& outcome_for(Component component, Severity severity);

// The severity's ECMA-48 SGR foreground colour; "\x1b[0m" resets it.
const char* colour_code(Severity severity);
// Colour sequences are written unless NO_COLOR is set to something.
bool colour_wanted();

// Stores the entry with the time of rating, then writes the verdict line
// and the record in the row's order.
void report(const Outcome& outcome, RuleSink& sink);

void cpu_alerts(double percent, RuleSink& sink);
void memory_alerts(const UsageReading& reading, RuleSink& sink);
void disk_alerts(const UsageReading& reading, RuleSink& sink);
void network_alerts(const NetworkCounters& counters, RuleSink& sink);

}  // namespace quorvel
