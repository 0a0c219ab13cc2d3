// Severity bands and the twelve outcomes: what each rule prints, records and
// keeps, and in which order the verdict line and the record appear.
#include <gtest/gtest.h>

#include <iterator>

#include "checks/rules.h"

namespace quorvel {
namespace {

// Rounding comes first and banding second: percent_of gives one decimal and usage_severity judges
// that figure, so the shown percent and the severity cannot disagree. Green ends below 60.0 and
// red starts at 90.0.
TEST(Severity, UsageBandsOnTheRoundedValue) {
  struct Case {
    std::uint64_t part, whole;  // the exact ratio, before rounding
    double shown;
    Severity severity;
  };
  // Both thresholds are tried from each side, 59.9 against 60.0 and 89.9 against 90.0. The two
  // ratios out of 100000 pin the rounding: 89.951 becomes 90.0 and turns red, while 59.949 becomes
  // 59.9; rounding it twice, through 59.95, would give 60.0 and yellow.
  const Case cases[] = {
      {0, 1000, 0.0, Severity::green},        {599, 1000, 59.9, Severity::green},
      {600, 1000, 60.0, Severity::yellow},    {899, 1000, 89.9, Severity::yellow},
      {89951, 100000, 90.0, Severity::red},    // just under 90, rounds to 90.0
      {59949, 100000, 59.9, Severity::green},  // just under 59.95, stays green
      {900, 1000, 90.0, Severity::red},       {1000, 1000, 100.0, Severity::red},
  };
  for (const Case& c : cases) {
    const double percent = percent_of(c.part, c.whole);
    SCOPED_TRACE(percent);
    EXPECT_DOUBLE_EQ(percent, c.shown);
    // Judged on the computed percent, not on c.shown, so the two functions are tested as a chain.
    EXPECT_EQ(usage_severity(percent), c.severity);
  }
}

TEST(Severity, NetworkErrorsOutrankDrops) {
  struct Case {
    // Filled by position, so reordering the fields of NetworkCounters would change what each row
    // below means.
    NetworkCounters counters;
    Severity severity;
  };
  // The first four counters never matter to the severity, even at 999. Either of the next two
  // makes it red, and either of the last two yellow; with one error and five drops, red wins.
  const Case cases[] = {
      {{999, 999, 9, 9, 0, 0, 0, 0}, Severity::green}, {{0, 0, 0, 0, 0, 0, 5, 0}, Severity::yellow},
      {{0, 0, 0, 0, 0, 0, 0, 1}, Severity::yellow},    {{0, 0, 0, 0, 0, 1, 5, 0}, Severity::red},
      {{0, 0, 0, 0, 1, 0, 0, 0}, Severity::red},
  };
  for (const Case& c : cases) EXPECT_EQ(network_severity(c.counters), c.severity);
}

// Each rule's decision: the row it picks and what that row says.
TEST(Rules, EachReadingPicksItsRow) {
  struct Case {
    // Bound straight to what the rule returns; if that is a temporary, the braced initializer
    // keeps it alive as long as the array.
    const Outcome& outcome;
    Component component;
    Severity severity;
    Level level;
    // Kept apart from the verdict because the two can differ in capitals, as in "Memory Usage
    // Normal" and "Memory usage normal".
    const char* message;
    const char* verdict;
    // True for the red cpu row alone; the other eleven expect false.
    bool verdict_first;
  };
  // clang-format off
  const Case cases[] = {
    {cpu_outcome(95.0), Component::cpu, Severity::red, Level::error,
     "CPU USAGE ALERT: RED", "CPU usage alert: Red", true},
    {cpu_outcome(60.0), Component::cpu, Severity::yellow, Level::warning,
     "CPU USAGE ALERT: YELLOW", "CPU usage alert: Yellow", false},
    {cpu_outcome(0.0), Component::cpu, Severity::green, Level::info,
     "CPU USAGE NORMAL", "CPU USAGE NORMAL", false},
    {memory_outcome({90.0}), Component::memory, Severity::red, Level::error,
     "Memory usage alert: Red", "Memory usage alert: Red", false},
    {memory_outcome({72.4}), Component::memory, Severity::yellow, Level::warning,
     "Memory usage alert: Yellow", "Memory usage alert: Yellow", false},
    {memory_outcome({59.9}), Component::memory, Severity::green, Level::info,
     "Memory Usage Normal", "Memory usage normal", false},
    {disk_outcome({100.0}), Component::disk, Severity::red, Level::error,
     "Disk usage alert: Red", "Disk usage alert: Red", false},
    {disk_outcome({89.9}), Component::disk, Severity::yellow, Level::warning,
     "Disk usage alert: Yellow", "Disk usage alert: Yellow", false},
    {disk_outcome({12.0}), Component::disk, Severity::green, Level::info,
     "Disk usage normal", "Disk usage normal", false},
    {network_outcome({1, 1, 1, 1, 0, 1, 5, 0}), Component::network, Severity::red, Level::error,
     "NETWORK USAGE ALERT: PACKET ERRORS DETECTED",
     "NETWORK USAGE ALERT: PACKET ERRORS DETECTED", false},
    {network_outcome({1, 1, 1, 1, 0, 0, 5, 0}), Component::network, Severity::yellow,
     Level::warning, "Network USAGE ALERT: DROPPED PACKAGES DETECTED",
     "Network USAGE ALERT: DROPPED PACKAGES DETECTED", false},
    {network_outcome({7, 7, 7, 7, 0, 0, 0, 0}), Component::network, Severity::green, Level::info,
     "Network USAGE NORMAL", "Network USAGE NORMAL", false},
  };
  // clang-format on
  for (const Case& c : cases) {
    // No two rows share a verdict text, so it identifies the failing row.
    SCOPED_TRACE(c.verdict);
    EXPECT_EQ(c.outcome.component, c.component);
    EXPECT_EQ(c.outcome.severity, c.severity);
    EXPECT_EQ(c.outcome.level, c.level);
    EXPECT_EQ(c.outcome.message, c.message);
    EXPECT_EQ(c.outcome.verdict_text, c.verdict);
    EXPECT_EQ(c.outcome.verdict_first, c.verdict_first);
  }
}

// These words are a third set of texts, separate from an outcome's message and verdict; the
// restart property test recognises report entries by them.
TEST(Rules, EntryWordsOfEveryRow) {
  const char* const words[] = {
      "cpu usage exceeds 90%",    "CPU usage between 60% and 90%", "CPU USAGE NORMAL",
      "Memory usage alert: RED",  "Memory usage alert: YELLOW",    "Memory USAGE NORMAL",
      "Disk usage alert: RED",    "Disk usage alert: YELLOW",      "DISK USAGE NORMAL",
      "Network usage alert: RED", "Network usage alert: YELLOW",   "Network usage normal"};
  // A row added to the table without its words here fails, never reads
  // past the list.
  ASSERT_EQ(std::size(words), kComponents.size() * kSeverities.size());
  // Moves one word per row, severities inside components, so the list must follow the order of
  // kComponents and kSeverities: yellow memory is at index 1 * 3 + 1 = 4.
  const char* const* next = words;
  for (Component component : kComponents) {
    for (Severity severity : kSeverities) EXPECT_EQ(entry_text(component, severity), *next++);
  }
}

}  // namespace
}  // namespace quorvel
