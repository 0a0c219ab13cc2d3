// What a run showed, saved and lost, counted alike by every test that
// checks that each verdict shown is saved once or counted lost: the verdict
// lines on a screen, the entries in the report files, and the figure of the
// entries the program said it lost.
#pragma once

#include <sys/stat.h>

#include <filesystem>
#include <regex>
#include <string>
#include <string_view>
#include <system_error>

#include "checks/rules.h"
#include "core/components.h"
#include "support/file_text.h"
#include "support/pty_session.h"

namespace quorvel::testing {

// A rule row's verdict as a line of its own. In colour, the colour tells it
// from a record with the same words on a shared screen; without colours
// (NO_COLOR), the line end before it does, since a record begins with its
// level. The colours are written here, apart from the program's own, so
// that a changed colour is caught. Built by appending: GCC 12 at -O3 warns
// falsely (-Wrestrict) on the same text built with operator+.
inline std::string verdict_line(const Outcome& row, bool coloured) {
  static constexpr const char* colours[] = {"\x1b[31m", "\x1b[33m", "\x1b[32m"};
  std::string line(coloured ? colours[static_cast<int>(row.severity)] : "\n");
  line.append(row.verdict_text);
  if (coloured) line.append("\x1b[0m");
  line.push_back('\n');
  return line;
}

inline int verdicts_shown(std::string_view screen, const Outcome& row, bool coloured) {
  return occurrences(screen, verdict_line(row, coloured));
}

// The verdicts of all twelve rows of the rules.
inline int all_verdicts_shown(std::string_view screen, bool coloured) {
  int shown = 0;
  for (Component component : kComponents) {
    for (Severity severity : kSeverities) {
      shown += verdicts_shown(screen, outcome_for(component, severity), coloured);
    }
  }
  return shown;
}

// Entries of one component and severity in the report files of its folder
// below `logs`.
inline int entries_saved(const std::filesystem::path& logs, Component component,
                         Severity severity) {
  const std::filesystem::path folder = logs / component_name(component) / severity_name(severity);
  const std::string entry = " - " + std::string(entry_text(component, severity));
  int saved = 0;
  std::error_code missing;
  for (const auto& file : std::filesystem::directory_iterator(folder, missing)) {
    struct stat status {};
    // A planted link or second name is not a report of ours.
    if (::lstat(file.path().c_str(), &status) != 0 || !S_ISREG(status.st_mode) ||
        status.st_nlink != 1) {
      continue;
    }
    saved += occurrences(file_text(file.path()), entry);
  }
  return saved;
}

inline int all_entries_saved(const std::filesystem::path& logs) {
  int saved = 0;
  for (Component component : kComponents) {
    for (Severity severity : kSeverities) saved += entries_saved(logs, component, severity);
  }
  return saved;
}

// The figure of "N alert entries could not be saved"; 0 when the text has
// no such line.
inline int entries_lost(const std::string& text) {
  static const std::regex lost("ERROR:root:(\\d+) alert entr(y|ies) could not be saved");
  std::smatch match;
  return std::regex_search(text, match, lost) ? std::stoi(match[1]) : 0;
}

}  // namespace quorvel::testing
