// The console front end: start-up, the main menu and the monitoring runs.
#pragma once

#include <cstdio>
#include <string_view>

namespace quorvel {

// Creates Quorvel/logs/<component>/<severity> below the current directory.
// A folder that cannot be made gets one error record; start-up carries on.
void initialization(std::FILE* err);

// The menu number a typed line picks, 1 to 6, or 0 for anything else: only
// the bare digit counts, without blanks or other characters around it.
int menu_choice(std::string_view line);

// The whole program: start line, alert store, folder tree, banner and the
// menu loop. Returns the exit status; ends the process itself when a
// signal ended it or its output went to a closed pipe, after saving what
// was rated.
int run_console();

}  // namespace quorvel
