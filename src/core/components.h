// The components and severities, and the one table that says everything a
// component is: its name, its menu line and reading labels, how its
// reading is rated, and the words each severity shows, records and stores.
// Whatever lists components or their texts reads this table, so a
// component is added by adding its row (and its reading, in checks/).
#pragma once

#include <array>
#include <bit>
#include <cstddef>
#include <string_view>

namespace quorvel {

// Walked in this order wherever all of them are walked: the table's order.
enum class Component { cpu, memory, disk, network };

// Worst first, and walked in this order wherever all three are walked.
enum class Severity { red, yellow, green };
inline constexpr std::array<Severity, 3> kSeverities{Severity::red, Severity::yellow,
                                                     Severity::green};

// The usage thresholds, on the rounded percentage: red from kUsageRedFrom,
// yellow from kUsageYellowFrom, green below.
inline constexpr double kUsageYellowFrom = 60.0;
inline constexpr double kUsageRedFrom = 90.0;

// How a component's reading becomes a severity.
enum class Rating {
  usage_percent,    // a percentage, against the usage thresholds
  packet_counters,  // network counters: errors are red, drops yellow
};

// What one severity of one component shows, records and stores. They
// differ in wording and capitals from row to row, and that is not a slip
// to tidy: these texts are the program's fixed interface, matched byte for
// byte by what reads the screen, the records and the report files
// (quorvel-report, and the users' own scripts and log shippers). Changing
// one loses its entries.
struct SeverityTexts {
  std::string_view entry;    // the report entry's words
  std::string_view record;   // the diagnostic record's message
  std::string_view verdict;  // the line shown beside the record
};

struct ComponentRow {
  Component component;
  // In report names, in the report folder's name (<root>/<name>/<severity>)
  // and in quorvel-report's options and outputs: one word for all of them,
  // since the reader takes a file's component from both its folder and its
  // name.
  std::string_view name;
  std::string_view menu_label;         // its menu line, after "<n>. "
  std::string_view reading_label;      // before the percentage in its own run
  std::string_view reading_label_all;  // the same in the run of all components
  std::string_view run_prompt;         // the line after each cycle of its own run
  Rating rating;
  std::array<SeverityTexts, kSeverities.size()> texts;  // indexed by Severity
  bool verdict_first_on_red;  // only CPU prints its red verdict before the record
};

inline constexpr std::string_view kRunPrompt = "Press Ctrl + C to exit to main menu";

// clang-format off
inline constexpr auto kComponentTable = std::to_array<ComponentRow>({
  {Component::cpu, "cpu", "Monitor CPU Only", "CPU USAGE:  ", "CPU USAGE:  ",
   "Press Ctrl + C to exit to Main Menu", Rating::usage_percent,
   {{{"cpu usage exceeds 90%", "CPU USAGE ALERT: RED", "CPU usage alert: Red"},
     {"CPU usage between 60% and 90%", "CPU USAGE ALERT: YELLOW", "CPU usage alert: Yellow"},
     {"CPU USAGE NORMAL", "CPU USAGE NORMAL", "CPU USAGE NORMAL"}}},
   true},
  {Component::memory, "memory", "Monitor Memory Usage", "Memory Usage:  ", "Memory USAGE:  ",
   kRunPrompt, Rating::usage_percent,
   {{{"Memory usage alert: RED", "Memory usage alert: Red", "Memory usage alert: Red"},
     {"Memory usage alert: YELLOW", "Memory usage alert: Yellow", "Memory usage alert: Yellow"},
     {"Memory USAGE NORMAL", "Memory Usage Normal", "Memory usage normal"}}},
   false},
  {Component::disk, "disk", "Monitor Disk Usage", "Disk Usage:  ", "Disk USAGE:  ",
   kRunPrompt, Rating::usage_percent,
   {{{"Disk usage alert: RED", "Disk usage alert: Red", "Disk usage alert: Red"},
     {"Disk usage alert: YELLOW", "Disk usage alert: Yellow", "Disk usage alert: Yellow"},
     {"DISK USAGE NORMAL", "Disk usage normal", "Disk usage normal"}}},
   false},
  {Component::network, "network", "Monitor Network Usage", "", "",
   kRunPrompt, Rating::packet_counters,
   {{{"Network usage alert: RED", "NETWORK USAGE ALERT: PACKET ERRORS DETECTED",
      "NETWORK USAGE ALERT: PACKET ERRORS DETECTED"},
     {"Network usage alert: YELLOW", "Network USAGE ALERT: DROPPED PACKAGES DETECTED",
      "Network USAGE ALERT: DROPPED PACKAGES DETECTED"},
     {"Network usage normal", "Network USAGE NORMAL", "Network USAGE NORMAL"}}},
   false},
});
// clang-format on

inline constexpr std::size_t kComponentCount = kComponentTable.size();

// Every component, in the table's order.
inline constexpr std::array<Component, kComponentCount> kComponents = [] {
  std::array<Component, kComponentCount> components{};
  for (std::size_t i = 0; i < kComponentCount; ++i) components[i] = kComponentTable[i].component;
  return components;
}();

// A row is found by its component's number, so the table must list them in
// the enum's order, one row each.
inline constexpr bool kTableInOrder = [] {
  for (std::size_t i = 0; i < kComponentCount; ++i) {
    if (static_cast<std::size_t>(kComponentTable[i].component) != i) return false;
  }
  return true;
}();
static_assert(kTableInOrder, "kComponentTable lists each component once, in the enum's order");
static_assert(kUsageYellowFrom < kUsageRedFrom);

// The bits that hold a component's number, for what packs it tightly.
inline constexpr int kComponentBits = std::bit_width(kComponentCount - 1);

constexpr const ComponentRow& component_row(Component component) {
  return kComponentTable[static_cast<std::size_t>(component)];
}

constexpr std::string_view component_name(Component component) {
  return component_row(component).name;
}

constexpr std::string_view severity_name(Severity severity) {
  constexpr std::array<std::string_view, kSeverities.size()> names{"red", "yellow", "green"};
  return names[static_cast<std::size_t>(severity)];
}

// The words of the entry that a rating of `severity` by `component` stores.
constexpr std::string_view entry_text(Component component, Severity severity) {
  return component_row(component).texts[static_cast<std::size_t>(severity)].entry;
}

// The length of the longest component name, for outputs that line names up.
inline constexpr std::size_t kLongestComponentName = [] {
  std::size_t longest = 0;
  for (const ComponentRow& row : kComponentTable) {
    longest = row.name.size() > longest ? row.name.size() : longest;
  }
  return longest;
}();

}  // namespace quorvel
