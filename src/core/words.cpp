#include "core/words.h"

#include <cstdio>
#include <cstdlib>

namespace quorvel {

std::string_view component_name(Component component) {
  static constexpr std::array<std::string_view, 4> names{"cpu", "memory", "disk", "network"};
  return names[static_cast<std::size_t>(component)];
}

std::string_view severity_name(Severity severity) {
  static constexpr std::array<std::string_view, 3> names{"red", "yellow", "green"};
  return names[static_cast<std::size_t>(severity)];
}

namespace {

// The C library writes %Y without padding (year 7 as "7"), which would
// break the fixed layout that report names sort by and the reader relies
// on; the year is written here with four digits, the rest by strftime.
std::string local_time_text(std::time_t when, std::string_view format) {
  std::tm parts{};
  localtime_r(&when, &parts);
  std::string text;
  std::size_t start = 0;
  while (start < format.size()) {
    const std::size_t year = format.find("%Y", start);
    const std::string piece(format.substr(start, year - start));
    char buffer[64];
    text.append(buffer, std::strftime(buffer, sizeof buffer, piece.c_str(), &parts));
    if (year == std::string_view::npos) break;
    std::snprintf(buffer, sizeof buffer, "%04d", parts.tm_year + 1900);
    text += buffer;
    start = year + 2;
  }
  return text;
}

}  // namespace

std::string entry_time(std::time_t when) { return local_time_text(when, kEntryTimeFormat); }

std::string file_time(std::time_t when) { return local_time_text(when, kFileTimeFormat); }

std::string report_name(Component component, Severity severity, std::string_view stamp) {
  std::string name(component_name(component));
  name += '_';
  name += severity_name(severity);
  name += '_';
  name += stamp;
  name += kReportSuffix;
  return name;
}

std::string_view entry_text(Component component, Severity severity) {
  static constexpr std::array<std::string_view, kComponents.size() * kSeverities.size()> words{
      "cpu usage exceeds 90%",    "CPU usage between 60% and 90%", "CPU USAGE NORMAL",
      "Memory usage alert: RED",  "Memory usage alert: YELLOW",    "Memory USAGE NORMAL",
      "Disk usage alert: RED",    "Disk usage alert: YELLOW",      "DISK USAGE NORMAL",
      "Network usage alert: RED", "Network usage alert: YELLOW",   "Network usage normal"};
  return words[static_cast<std::size_t>(component) * kSeverities.size() +
               static_cast<std::size_t>(severity)];
}

void append_entry_line(std::string& out, std::string_view time, std::string_view words) {
  out += time;
  out += kEntrySeparator;
  out += words;
}

const char* colour_code(Severity severity) {
  switch (severity) {
    case Severity::red:
      return "\x1b[31m";
    case Severity::yellow:
      return "\x1b[33m";
    case Severity::green:
      return "\x1b[32m";
  }
  return "";
}

bool colour_wanted() {
  const char* no_colour = std::getenv("NO_COLOR");
  return no_colour == nullptr || no_colour[0] == '\0';
}

std::string_view level_name(Level level) {
  switch (level) {
    case Level::error:
      return "ERROR";
    case Level::warning:
      return "WARNING";
    case Level::info:
      return "INFO";
  }
  return "ERROR";
}

std::string record_line(Level level, std::string_view message) {
  std::string line(level_name(level));
  line += ":root:";
  // A message carries outside text (a path may hold a line end or an
  // escape sequence): control characters are written as C escapes, so a
  // record stays one line and cannot steer the terminal.
  static constexpr char kHex[] = "0123456789abcdef";
  for (const char c : message) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte >= 0x20 && byte != 0x7f) {
      line += c;
    } else if (c == '\n') {
      line += "\\n";
    } else if (c == '\r') {
      line += "\\r";
    } else if (c == '\t') {
      line += "\\t";
    } else {
      line += "\\x";
      line += kHex[byte >> 4];
      line += kHex[byte & 0xf];
    }
  }
  line += '\n';
  return line;
}

}  // namespace quorvel
