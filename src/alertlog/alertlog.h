// The alert store and the report writer: every verdict becomes one alert
// entry, kept in memory until a run ends and then written to plain-text
// report files below ~/Desktop/Quorvel/logs.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quorvel {

// Walked in this order wherever all four are walked.
enum class Component { cpu, memory, disk, network };
inline constexpr std::array<Component, 4> kComponents{Component::cpu, Component::memory,
                                                      Component::disk, Component::network};

// Worst first, and walked in this order wherever all three are walked.
enum class Severity { red, yellow, green };
inline constexpr std::array<Severity, 3> kSeverities{Severity::red, Severity::yellow,
                                                     Severity::green};

std::string_view component_name(Component component);
std::string_view severity_name(Severity severity);

// The report format, shared by the writer and the reader: an entry is its
// time, the separator and its words; entries follow one another with
// nothing between them. Times are local wall-clock times.
inline constexpr std::string_view kEntryTimeFormat = "%Y-%m-%d %H:%M:%S";
inline constexpr std::string_view kFileTimeFormat = "%Y-%m-%d_%H:%M:%S";
inline constexpr std::string_view kEntrySeparator = " - ";
inline constexpr std::string_view kReportSuffix = ".txt";

// In entry time form, used by the start line and by alert entries.
std::string entry_time(std::time_t when);
// In file time form, used in report file names.
std::string file_time(std::time_t when);
// "<component>_<severity>_<stamp>.txt"
std::string report_name(Component component, Severity severity, std::string_view stamp);

// The words of the entry that a rating of `severity` by `component` stores.
// They differ in wording and capitals from row to row on purpose; each is
// used exactly as it stands.
std::string_view entry_text(Component component, Severity severity);

// One alert entry as the store keeps it: the time of rating and the
// component that made it, in eight bytes. Its text, "<time> - <words>",
// follows from these and its severity, so it is only made when written.
class StoredEntry {
 public:
  StoredEntry(std::time_t rated_at, Component component)
      : packed_(static_cast<std::uint64_t>(rated_at) << 2 | static_cast<std::uint64_t>(component)) {
  }

  // The shift back is arithmetic, so times before 1970 survive too.
  std::time_t rated_at() const {
    return static_cast<std::time_t>(static_cast<std::int64_t>(packed_) >> 2);
  }
  Component component() const { return static_cast<Component>(packed_ & 3u); }

 private:
  std::uint64_t packed_;
};

// "<time> - <words>", as the entry stands in a report file.
std::string entry_line(const StoredEntry& entry, Severity severity);

class AlertStore {
 public:
  void append(Severity severity, Component component, std::time_t rated_at);
  // One severity list, all components, in append order.
  const std::vector<StoredEntry>& list(Severity severity) const;
  void remove(Severity severity, Component component);
  std::size_t count(Component component) const;
  std::size_t size() const;

 private:
  std::array<std::vector<StoredEntry>, kSeverities.size()> lists_;
};

// Creates the folder with all its missing parents; one that exists is
// accepted. Returns "folder: reason" on failure. Plain mkdir(), not
// std::filesystem: the C++ library's file calls are built with 32-bit
// times on 32-bit ARM.
std::optional<std::string> make_folders(const std::string& folder);

// HOME, or the account database's entry when HOME is unset or empty.
std::optional<std::string> home_directory();
// <home>/Desktop/Quorvel/logs
std::string report_root(const std::string& home);

// Writes the component's entries, one file per non-empty severity list, to
// <root>/<component>/<severity>/<component>_<severity>_<stamp>.txt, appending
// when that file exists already. Entries are removed only once they are
// safely written. Returns one "path: reason" text per failure.
std::vector<std::string> write_reports(AlertStore& alerts, Component component,
                                       const std::string& root, const std::string& stamp);

// The report writer as a run calls it: now, below the user's home directory;
// each failure becomes one error record on `err`.
void filealerts(AlertStore& alerts, Component component, std::FILE* err);

}  // namespace quorvel
