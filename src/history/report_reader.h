// Reading report files back: the writer's layout read the other way. The
// name and text functions are pure; list_reports() walks a report tree and
// read_report() reads one file, both without changing anything.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/words.h"

struct stat;

namespace quorvel {

// A wall-clock time as written, counted in seconds on the proleptic
// Gregorian calendar with no time zone applied, so that times compare and
// subtract exactly as they stand in the files.
using CivilSeconds = std::int64_t;

// Reads `text` by `format`, which holds %Y, %m and %d, may hold %H, %M
// and %S (0 when absent) and literal characters; nullopt for a format
// without a year, month or day, and unless every field has its digits and
// is in range, and the day exists in its month. Second 60 (a leap second) counts
// as the next minute's second 0, except at the end of 9999, where it
// counts as 23:59:59.
std::optional<CivilSeconds> parse_civil_time(std::string_view text, std::string_view format);

// Reads entry times ("%Y-%m-%d %H:%M:%S") one after another, as
// parse_civil_time() would. Within a day already read only the clock is
// read: a file's entries mostly share their date.
class EntryTimeReader {
 public:
  std::optional<CivilSeconds> read(std::string_view text);

 private:
  std::string day_text_;  // "YYYY-mm-dd ", of the last date read in full
  CivilSeconds day_ = 0;
};

// Appends the time in entry time form; entry_time_text() returns it.
void append_entry_time(std::string& out, CivilSeconds when);
std::string entry_time_text(CivilSeconds when);

// What a report file's name says: "<component>_<severity>_<file time>.txt".
struct ReportName {
  Component component;
  Severity severity;
};
std::optional<ReportName> parse_report_name(std::string_view name);

// Calls `visit` with the time of each whole entry in `text` whose words are
// the component's and severity's, in file order. Returns the byte offset
// where the first malformed entry starts, or nullopt when the text holds
// whole entries only. An empty text holds none.
std::optional<std::size_t> read_entries(std::string_view text, Component component,
                                        Severity severity,
                                        const std::function<void(CivilSeconds)>& visit);

// What makes a file the same one when it is read again.
struct FileIdentity {
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  std::uint64_t size = 0;
  bool operator==(const FileIdentity&) const = default;
};

// Reads the report file at `path` under a shared lock, in pieces of fixed
// size, calling `visit` as read_entries() does; a piece's last entry, if
// cut, is carried over to the next. A save holds the exclusive lock while
// it writes, so no entry is met half-written; the lock is waited for up to
// kLockPatience, and a file system without locks is read without, as the
// writer wrote it. With `words_trusted` false (a name that disagrees with its folder)
// the file is opened and locked all the same, so that a file that cannot
// be read says why, but nothing of it is read: its first entry is then
// malformed. Returns nullopt, or "path: reason", the reason being
// "malformed entry at byte N", "not a regular file", "locked by another
// process" or the system's. `identity`, when given, receives the file's as
// it was read.
std::optional<std::string> read_report(const std::string& path, Component component,
                                       Severity severity, bool words_trusted,
                                       const std::function<void(CivilSeconds)>& visit,
                                       FileIdentity* identity = nullptr);

// Opens the report file at `path` for reading under the shared lock, as
// read_report() does, and gives its descriptor (which the caller closes,
// and with it the lock) and identity; or "path: reason".
struct OpenReport {
  int fd = -1;
  FileIdentity identity;
};
std::variant<OpenReport, std::string> open_report(const std::string& path);

// Called from a signal handler when a stop has been noted rather than
// taken at once (while a file being written has a temporary name): every
// lock wait from then on gives up at once, as "locked by another process",
// so that the stop is not held up by reports that another process holds.
void stop_lock_waits();

// What the listing's stat() found of a file: enough to tell, at the next
// reading, whether it may have changed since. Times in nanoseconds.
struct FileStamp {
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  std::uint64_t size = 0;
  std::int64_t modified = 0;
  std::int64_t changed = 0;  // the status change time, which no one can set back
  bool operator==(const FileStamp&) const = default;
};
// From a stat() result (each system names the times its own way).
FileStamp file_stamp(const struct ::stat& status);

// A report file found below the root.
struct ReportFile {
  Component component;   // of its folder
  Severity severity;     // of its folder
  std::string relative;  // "<component>/<severity>/<name>"
  bool name_agrees;      // the name gives the folder's component and severity
  FileStamp stamp;       // as the listing found it
};

// Calls `visit` with each report file in <root>/<component>/<severity>/
// for the components and severities asked for, in that order and by name
// within a folder; only one folder's names are held at a time. Missing
// folders hold nothing, and names without the report form are skipped.
// Returns the failures, "path: reason" each: a report name that is not a
// regular file or holds an impossible time, a folder that is a file or a
// dangling link, and a folder that cannot be listed to its end. A report
// name whose time lies outside years 0000 to 9999 (a clock set past them
// when it was saved) is not read, and goes to `skipped` when given.
std::vector<std::string> list_reports(const std::string& root,
                                      const std::vector<Component>& components,
                                      const std::vector<Severity>& severities,
                                      const std::function<void(const ReportFile&)>& visit,
                                      std::vector<std::string>* skipped = nullptr);

// Every entry of one component and severity has the same length, so the
// n-th entry of a well-formed file starts at n times it.
std::size_t entry_length(Component component, Severity severity);

// The last second that the entry time form can hold.
inline constexpr CivilSeconds kLastCivilSecond = 253402300799;  // 9999-12-31 23:59:59

}  // namespace quorvel
