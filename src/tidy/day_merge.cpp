/*
 * Works out a tidy's steps on names, texts and sizes in memory, without touching a file. Names are
 * sorted into day files and single saves, the texts of one day are merged by time into one, and
 * groups are picked for removal until a size limit is met. A name or text out of form yields
 * nullopt, never a partial result.
 */
#include "tidy/day_merge.h"

#include <algorithm>
#include <numeric>

#include "core/components.h"
#include "core/entry_time.h"
#include "core/report_names.h"
#include "history/civil_time.h"
#include "history/entries.h"

namespace quorvel::tidy {

namespace {

constexpr std::int64_t kDaySeconds = 86400;
constexpr std::size_t kDayLength = 10;  // "YYYY-MM-DD"

// The length check turns away days without leading zeros: "2024-1-5" has 8 characters, not 10.
std::optional<history::CivilSeconds> day_start(std::string_view day) {
  if (day.size() != kDayLength) return std::nullopt;
  return history::parse_civil_time(day, "%Y-%m-%d");
}

}  // namespace

std::optional<DayName> parse_day_name(std::string_view name, Component component,
                                      Severity severity) {
  const std::string prefix = report_prefix(component, severity);
  if (!name.starts_with(prefix) || !name.ends_with(kReportSuffix)) return std::nullopt;
  const std::string_view stamp =
      name.substr(prefix.size(), name.size() - prefix.size() - kReportSuffix.size());
  const std::string_view day = stamp.substr(0, std::min(stamp.size(), kDayLength));
  if (!day_start(day)) return std::nullopt;
  // A stamp of the day alone is the form day_file_name builds, hence true. A longer one must be a
  // whole save time, so a day with other text after it is refused.
  if (stamp.size() == kDayLength) return DayName{std::string(day), true};
  if (stamp.size() != time_text_length(kFileTimeFormat) ||
      !history::parse_civil_time(stamp, kFileTimeFormat)) {
    return std::nullopt;
  }
  return DayName{std::string(day), false};
}

std::string day_file_name(Component component, Severity severity, std::string_view day) {
  return report_prefix(component, severity) + std::string(day) + std::string(kReportSuffix);
}

// Negative when `day` lies after `today`. From "2024-02-28" to "2024-03-01" is 172800 seconds, so
// 2.
std::optional<std::int64_t> days_before(std::string_view day, std::string_view today) {
  const auto from = day_start(day);
  const auto to = day_start(today);
  if (!from || !to) return std::nullopt;
  return (*to - *from) / kDaySeconds;
}

std::optional<std::string> merge_day(const std::vector<DaySource>& sources, Component component,
                                     Severity severity, std::size_t* bad) {
  struct Entry {
    history::CivilSeconds when;
    std::size_t source;
    std::size_t offset;
  };
  const std::size_t length = history::entry_length(component, severity);
  std::vector<Entry> entries;
  for (std::size_t source = 0; source < sources.size(); ++source) {
    std::size_t offset = 0;
    const auto malformed = history::read_entries(sources[source].text, component, severity,
                                                 [&](history::CivilSeconds when) {
                                                   // Entries of one pair share one length, so counting
                                                   // them gives their place: the third starts at 2 *
                                                   // length.
                                                   entries.push_back({when, source, offset});
                                                   offset += length;
                                                 });
    if (malformed) {
      // Names the first malformed source; `bad` is left alone on success.
      if (bad != nullptr) *bad = source;
      return std::nullopt;
    }
  }
  // Sources come in name order and entries in file order, so a stable sort
  // by time alone keeps both orders among equal times.
  std::stable_sort(entries.begin(), entries.end(),
                   [](const Entry& a, const Entry& b) { return a.when < b.when; });
  std::string text;
  text.reserve(entries.size() * length);
  for (const Entry& entry : entries) {
    text.append(sources[entry.source].text, entry.offset, length);
  }
  return text;
}

// Returns indices into `groups` in order of removal, oldest day first within a severity. With
// total 100, limit 60 and green groups of 30 and 20 bytes, both go: 70 is still over, 50 is not.
// The result may fall short of the limit when the groups run out.
std::vector<std::size_t> over_size(const std::vector<DayGroup>& groups, std::uint64_t total,
                                   std::uint64_t limit) {
  std::vector<std::size_t> order(groups.size());
  std::iota(order.begin(), order.end(), std::size_t{0});
  // Severity's walking order is red, yellow, green: green goes first.
  std::sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
    if (groups[a].severity != groups[b].severity) return groups[a].severity > groups[b].severity;
    return groups[a].day < groups[b].day;
  });
  std::vector<std::size_t> removed;
  for (const std::size_t group : order) {
    if (total <= limit) break;
    removed.push_back(group);
    // Capped at the total, since an unsigned difference below zero would wrap and select every
    // remaining group.
    total -= std::min(total, groups[group].bytes);
  }
  return removed;
}

}  // namespace quorvel::tidy
