// The words that both programs share: the components and severities and
// their names, the entry texts, the time formats of entries and report
// files, report file names, the severity colours and the record layout.
#pragma once

#include <array>
#include <ctime>
#include <string>
#include <string_view>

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

// The length of a time written in `format`: %Y takes four digits, every
// other field two, and each other character stands for itself.
constexpr std::size_t time_text_length(std::string_view format) {
  std::size_t length = 0;
  for (std::size_t i = 0; i < format.size(); ++i) {
    if (format[i] != '%' || i + 1 == format.size()) {
      ++length;
    } else {
      length += format[++i] == 'Y' ? 4 : 2;
    }
  }
  return length;
}
// 19, "YYYY-mm-dd HH:MM:SS": where each entry of a report file starts.
inline constexpr std::size_t kEntryTimeLength = time_text_length(kEntryTimeFormat);

// Room for any time written in the two formats, with its terminating zero.
inline constexpr std::size_t kTimeTextRoom = 32;
// Writes the local time of `when` in `format` (one of the two above) into
// `out` without allocating; returns its length, or 0 when the C library
// gives no local time for it or its year lies outside 0000 to 9999, which
// the formats cannot hold.
std::size_t time_text(std::time_t when, std::string_view format, char (&out)[kTimeTextRoom]);
// In entry time form, used by the start line and by alert entries; empty
// when time_text() has none.
std::string entry_time(std::time_t when);
// In file time form, used in report file names; empty likewise.
std::string file_time(std::time_t when);
// "<when>: the local time is outside the years 0000 to 9999", for a time
// that time_text() cannot write.
std::string time_failure(std::time_t when);
// "<component>_<severity>_<stamp>.txt"
std::string report_name(Component component, Severity severity, std::string_view stamp);

// The words of the entry that a rating of `severity` by `component` stores.
// They differ in wording and capitals from row to row, and that is not a
// slip to tidy: these texts are the program's fixed interface, matched
// byte for byte by what reads the report files (quorvel-report, and the
// users' own scripts and log shippers). Changing one loses its entries.
std::string_view entry_text(Component component, Severity severity);

// "<time> - <words>": the one place that lays out an entry. `put` takes
// each piece in order and returns false to stop; returns whether all went.
template <class Put>
bool put_entry_line(Put&& put, std::string_view time, std::string_view words) {
  return put(time) && put(kEntrySeparator) && put(words);
}
void append_entry_line(std::string& out, std::string_view time, std::string_view words);

// The severity's ECMA-48 SGR foreground colour; kColourReset ends it.
const char* colour_code(Severity severity);
inline constexpr std::string_view kColourReset = "\x1b[0m";
// Colour sequences are written unless NO_COLOR is set to something.
bool colour_wanted();

// Diagnostic records: "LEVEL:root:message" on standard error. Info records
// fall below the threshold and are never written.
enum class Level { error, warning, info };
std::string_view level_name(Level level);
// The record's line, ending in a line end. Control characters in the
// message are escaped (\n, \r, \t, \xHH), so it is always one line.
std::string record_line(Level level, std::string_view message);
// The same escaping, for outside text in any other message that ends up on
// a terminal (an argument, a path, HOME).
void append_escaped(std::string& out, std::string_view text);
std::string escaped(std::string_view text);

}  // namespace quorvel
