// Listing a report tree: the report files below the root, folder by folder
// and by name, without reading or changing any.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/components.h"
#include "core/report_files.h"  // FileStamp: what the listing's stat() found of a file
#include "history/civil_time.h"
#include "history/problem.h"

namespace quorvel::history {

// When the file at `path` (through links, as the listing looks) was made,
// in nanoseconds, if it is still the file of `stamp`'s device and inode
// and its file system keeps that time. Unlike the device and inode, which
// a file made after one is removed may be given again, it tells the file
// from any that had its number before.
std::optional<std::int64_t> birth_time(const std::string& path, const FileStamp& stamp);

// A report file found below the root.
struct ReportFile {
  Component component;   // of its folder
  Severity severity;     // of its folder
  std::string relative;  // "<component>/<severity>/<name>"
  bool name_agrees;      // the name gives the folder's component and severity
  FileStamp stamp;       // as the listing found it
  bool joined_day;       // a day file, which the tidy made of that day's saves
  CivilSeconds day;      // midnight of the date in its name
};

// Calls `visit` with each report file in <root>/<component>/<severity>/
// for the components and severities asked for, in that order and by name
// within a folder; only one folder's names are held at a time. Missing
// folders hold nothing, and names without the report form are skipped.
// Returns the failures: a report name that is not a
// regular file or holds an impossible time, a folder that is a file or a
// dangling link, and a folder that cannot be listed to its end. The saves
// that a journal of the tidy in form names, while its day file is in place
// (see tidy_journal.h), are skipped: their entries are in the day file. A report
// name whose time lies outside years 0000 to 9999 (a clock set past them
// when it was saved) is not read, and goes to `skipped` when given.
// The listing ends early, as at a noted stop, once `ended` (when given)
// says so: a refresh whose reading budget is spent lists no further.
std::vector<Problem> list_reports(const std::string& root, const std::vector<Component>& components,
                                  const std::vector<Severity>& severities,
                                  const std::function<void(const ReportFile&)>& visit,
                                  std::vector<std::string>* skipped = nullptr,
                                  const std::function<bool()>& ended = nullptr);

}  // namespace quorvel::history
