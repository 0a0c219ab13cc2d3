// The pure parts of the tidy: what a report name's day is, the join of a
// day's files into one, and which past days retention removes. No system
// calls here, so that each rule is tested as a table of cases.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/components.h"

namespace quorvel::tidy {

// What a name in <component>/<severity> is to the tidy.
struct DayName {
  std::string day;  // "YYYY-MM-DD"
  bool joined;      // the day file "<c>_<s>_<day>.txt", not a save
};

// The day of a save ("<c>_<s>_<YYYY-MM-DD_HH:MM:SS>.txt") or of a day file
// ("<c>_<s>_<YYYY-MM-DD>.txt") of this folder's component and severity;
// nullopt for any other name, a time that does not exist included.
std::optional<DayName> parse_day_name(std::string_view name, Component component,
                                      Severity severity);

// "<c>_<s>_<day>.txt"
std::string day_file_name(Component component, Severity severity, std::string_view day);

// Whole days from `day` to `today` (both "YYYY-MM-DD"), negative when
// `day` is later; nullopt when either is no date.
std::optional<std::int64_t> days_before(std::string_view day, std::string_view today);

// One file of a day, its text as read.
struct DaySource {
  std::string name;
  std::string text;
};

// The day file's text: every entry of every source, by entry time, in a
// stable merge (ties keep the sources' order, which the caller gives by
// name, and a file's own order), run together as saves write them. nullopt
// when a source holds a malformed entry, with its index in `bad`.
std::optional<std::string> merge_day(const std::vector<DaySource>& sources, Component component,
                                     Severity severity, std::size_t* bad = nullptr);

// A past day's files of one severity, across the components, as retention
// weighs them.
struct DayGroup {
  Severity severity;
  std::string day;
  std::uint64_t bytes;
};

// The groups that --max-size removes, in the order it removes them: green
// before yellow before red, oldest first within one, until `total` bytes
// are no more than `limit`. `total` counts today's files as well, which
// are never in `groups`.
std::vector<std::size_t> over_size(const std::vector<DayGroup>& groups, std::uint64_t total,
                                   std::uint64_t limit);

}  // namespace quorvel::tidy
