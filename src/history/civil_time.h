// Wall-clock times as the report files write them: read from text and
// written back, on the proleptic Gregorian calendar with no time zone.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace quorvel::history {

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

// The last second that the entry time form can hold.
inline constexpr CivilSeconds kLastCivilSecond = 253402300799;  // 9999-12-31 23:59:59

}  // namespace quorvel::history
