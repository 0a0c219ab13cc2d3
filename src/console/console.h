// console/: the menu, the runs, signals, line input, and the one output
// module through which every byte to standard output and error goes. Uses
// checks/, alertlog/ and core/.
#pragma once

#include <cstddef>
#include <string_view>

#include "alertlog/alertlog.h"
#include "checks/rules.h"
#include "console/output.h"
#include "core/components.h"
#include "core/report_files.h"

namespace quorvel {

// Creates Quorvel/logs/<component>/<severity> below the current directory.
// A folder that cannot be made gets one error record, and the folders
// below it are not tried (one record for one cause); start-up carries on.
void initialization(Output& output);

// The menu's choices: one run per component, the run of all, then the exit.
inline constexpr int kExitChoice = static_cast<int>(kComponentCount) + 2;
// A choice is one typed digit.
static_assert(kExitChoice <= 9);

// The menu number a typed line picks, 1 to kExitChoice (6), or 0 for
// anything else: only the bare digit counts, without blanks or other
// characters around it.
int menu_choice(std::string_view line);

// The verdict line, in the severity's colour when `colour`, and the record,
// in the order of the outcome's row.
void show_outcome(Output& output, const Outcome& outcome, bool colour);

// What main decides for the whole program.
struct ConsoleSettings {
  // The most unsaved entries held at once (see AlertStore): what a long
  // outage of the report tree may cost in memory.
  std::size_t unsaved_entries = kDefaultUnsavedEntries;
  // How a save waits for its report files' locks; per_run bounds each
  // save as a whole.
  LockPolicy locks;
};

// The whole program: start line, alert store, folder tree, banner and the
// menu loop. Returns the exit status: 0, or 1 when entries were lost or the
// output failed; ends the process itself when a signal ended it or its
// output went to a closed pipe, after saving what was rated.
int run_console(const ConsoleSettings& settings);

}  // namespace quorvel
