// The severity rules: pure functions from a reading to its outcome, the row
// of the outcome table that says what is shown, recorded and kept. The
// console prints the outcome and stores its entry; nothing here prints.
#pragma once

#include <string_view>

#include "checks/figures.h"
#include "core/components.h"
#include "core/records.h"

namespace quorvel {

// red from kUsageRedFrom, yellow from kUsageYellowFrom, green below, on
// the rounded value.
Severity usage_severity(double percent);
// Errors outrank drops; both are running totals.
Severity network_severity(const NetworkCounters& counters);

// One row of the outcome table. The texts differ in wording and capitals
// from row to row: they are the program's fixed interface, matched byte for
// byte by what reads the screen and the records (scripts, log shippers), so
// none may be "corrected". They are made from core's component table,
// whose entry words are the report entries' (entry_text()).
struct Outcome {
  Component component;
  Severity severity;
  Level level;
  std::string_view message;
  std::string_view verdict_text;
  bool verdict_first;  // only the CPU red row prints its verdict before the record
};

const Outcome& outcome_for(Component component, Severity severity);

// A reading's outcome, whichever severity it rates: green too.
const Outcome& cpu_outcome(double percent);
const Outcome& memory_outcome(const UsageReading& reading);
const Outcome& disk_outcome(const UsageReading& reading);
const Outcome& network_outcome(const NetworkCounters& counters);

}  // namespace quorvel
