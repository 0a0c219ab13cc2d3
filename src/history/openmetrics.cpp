// The exposition format that a metrics collector reads from a text file:
// every component and severity pair in every family, so that no series
// goes missing when a pair has no entries, and no sample timestamps.
#include <ctime>

#include "history/refresh.h"

namespace quorvel::history {

std::int64_t unix_time(CivilSeconds when) {
  // The civil fields, by the calendar's arithmetic (no zone applied).
  const auto civil = static_cast<std::time_t>(when);
  std::tm fields{};
  if (::gmtime_r(&civil, &fields) == nullptr) return 0;
  fields.tm_isdst = -1;  // summer time or not, as the zone has it then
  errno = 0;
  const std::time_t local = std::mktime(&fields);
  // -1 is also 1969-12-31 23:59:59 UTC; no entry was made then.
  return local == static_cast<std::time_t>(-1) ? 0 : static_cast<std::int64_t>(local);
}

namespace {

void family(std::string& text, std::string_view name, std::string_view type,
            std::string_view help) {
  text += "# HELP ";
  text += name;
  text += ' ';
  text += help;
  text += "\n# TYPE ";
  text += name;
  text += ' ';
  text += type;
  text += '\n';
}

// Counts are unsigned and times signed: each is written as it is.
template <class Number>
void sample(std::string& text, std::string_view name, std::string_view labels, Number value) {
  text += name;
  text += labels;
  text += ' ';
  text += std::to_string(value);
  text += '\n';
}

// The labels given with --label, each followed by a comma; their values
// are printable ASCII, in which only '\\' and '"' need escaping.
std::string given_labels(const std::vector<std::pair<std::string, std::string>>& labels) {
  std::string text;
  for (const auto& [name, value] : labels) {
    text += name;
    text += "=\"";
    for (char c : value) {
      if (c == '\\' || c == '"') text += '\\';
      text += c;
    }
    text += "\",";
  }
  return text;
}

// The component and severity values are fixed names: nothing that a user
// wrote reaches them, so they need no escaping.
// Built by appending: GCC 12 at -O3 warns falsely (-Wrestrict) on a chain
// of operator+ that starts from a literal.
std::string pair_labels(std::string_view given, Component component, Severity severity) {
  std::string text = "{";
  text += given;
  text += "component=\"";
  text += component_name(component);
  text += "\",severity=\"";
  text += severity_name(severity);
  text += "\"}";
  return text;
}

// A sample with the given labels alone: none at all, or those without the
// last comma.
std::string plain_labels(std::string_view given) {
  if (given.empty()) return {};
  std::string text = "{";
  text += given.substr(0, given.size() - 1);
  text += '}';
  return text;
}

}  // namespace

std::string exposition(const TreeCounts& counts,
                       const std::vector<std::pair<std::string, std::string>>& labels) {
  const std::string given = given_labels(labels);
  std::string text;
  constexpr std::string_view kAlerts = "quorvel_alerts_total";
  family(text, kAlerts, "counter", "Alert entries in the report files, by component and severity.");
  for (Component component : kComponents) {
    for (Severity severity : kSeverities) {
      sample(text, kAlerts, pair_labels(given, component, severity),
             counts.tally
                 .entries[static_cast<std::size_t>(component)][static_cast<std::size_t>(severity)]);
    }
  }
  constexpr std::string_view kLast = "quorvel_alert_last_timestamp_seconds";
  family(text, kLast, "gauge",
         "When the latest entry was made, as Unix time by the local time zone; 0 where there "
         "is none.");
  for (Component component : kComponents) {
    for (Severity severity : kSeverities) {
      const auto c = static_cast<std::size_t>(component);
      const auto s = static_cast<std::size_t>(severity);
      sample(
          text, kLast, pair_labels(given, component, severity),
          counts.tally.entries[c][s] == 0 ? std::int64_t{0} : unix_time(counts.tally.last[c][s]));
    }
  }
  family(text, "quorvel_report_files", "gauge",
         "Report files counted, those with a malformed entry included.");
  sample(text, "quorvel_report_files", plain_labels(given), counts.files);
  family(text, "quorvel_report_files_malformed", "gauge",
         "Report files with a malformed entry: only the whole entries before it are counted.");
  sample(text, "quorvel_report_files_malformed", plain_labels(given), counts.malformed);
  family(text, "quorvel_report_files_unreadable", "gauge",
         "Report files and folders that could not be read: their entries are not counted, "
         "unless a file still holds the counts of its last reading.");
  sample(text, "quorvel_report_files_unreadable", plain_labels(given), counts.unreadable);
  return text;
}

}  // namespace quorvel::history
