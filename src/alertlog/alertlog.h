// The alert store and the report writer: every verdict becomes one alert
// entry, kept in memory until a run ends and then written to plain-text
// report files below ~/Desktop/Quorvel/logs.
#pragma once

#include <array>
#include <cstddef>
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

// "%Y-%m-%d %H:%M:%S", used by the start line and by alert entries.
std::string entry_time(std::time_t when);
// "%Y-%m-%d_%H:%M:%S", used in report file names.
std::string file_time(std::time_t when);

// An entry's text carries no component field, but the store remembers which
// component made it so that each component's entries land in its own folder.
struct AlertEntry {
  Component component;
  std::string text;
};

class AlertStore {
 public:
  void append(Severity severity, Component component, std::string text);
  // The texts of one severity list made by one component, in append order.
  std::vector<std::string> texts(Severity severity, Component component) const;
  void remove(Severity severity, Component component);
  std::size_t count(Component component) const;
  std::size_t size() const;

 private:
  std::array<std::vector<AlertEntry>, kSeverities.size()> lists_;
};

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
