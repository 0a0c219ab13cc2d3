/*
 * Lays out a diagnostic record: level name, fixed tag, escaped message, line end.
 */
#include "core/records.h"

#include "core/escaping.h"

namespace quorvel {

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
  append_escaped(line, message);
  // Added after the escaping, which would write it as a backslash and an n.
  line += '\n';
  return line;
}

}  // namespace quorvel
