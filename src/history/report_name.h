// What a report file's name says, read the way the writer made it:
// "<component>_<severity>_<file time>.txt". Pure functions.
#pragma once

#include <optional>
#include <string_view>

#include "core/components.h"
#include "history/civil_time.h"

namespace quorvel::history {

// What a report file's name says: a save's "<component>_<severity>_<file
// time>.txt", or a joined day's "<component>_<severity>_<YYYY-MM-DD>.txt",
// which holds every entry of that folder's saves of that date; nullopt for a
// name of another form or with no such time.
struct ReportName {
  Component component;
  Severity severity;
  bool joined_day = false;  // a day file rather than a save
  CivilSeconds day = 0;     // midnight of the name's date
};
std::optional<ReportName> parse_report_name(std::string_view name);

// A name of the report form whose time has the digits and separators of a
// file time or of a day's date, in range or not.
bool shaped_like_report(std::string_view name);

// A name of the report form whose time is made of a file time's
// characters but is none that the format holds: a clock past year 9999 or
// before year 0 ("memory_green_10000-01-01_00:00:03.txt"). Such a file
// was likely saved by the monitor, so it is named, not passed over.
bool report_out_of_range(std::string_view name);

}  // namespace quorvel::history
