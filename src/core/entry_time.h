// The times of the report format, shared by the writer and the reader: an
// entry is its time, the separator and its words; entries follow one
// another with nothing between them. Report file names hold a time of
// their own form. Times are local wall-clock times.
#pragma once

#include <cstddef>
#include <ctime>
#include <string>
#include <string_view>

namespace quorvel {

inline constexpr std::string_view kEntryTimeFormat = "%Y-%m-%d %H:%M:%S";
inline constexpr std::string_view kFileTimeFormat = "%Y-%m-%d_%H:%M:%S";
inline constexpr std::string_view kEntrySeparator = " - ";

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

// "<time> - <words>": the one place that lays out an entry. `put` takes
// each piece in order and returns false to stop; returns whether all went.
template <class Put>
bool put_entry_line(Put&& put, std::string_view time, std::string_view words) {
  return put(time) && put(kEntrySeparator) && put(words);
}
void append_entry_line(std::string& out, std::string_view time, std::string_view words);

}  // namespace quorvel
