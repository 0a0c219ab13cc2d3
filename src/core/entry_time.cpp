#include "core/entry_time.h"

#include <cstdio>

namespace quorvel {

// The C library writes %Y without padding (year 7 as "7"), which would
// break the fixed layout that report names sort by and the reader relies
// on; the year is written here with four digits, the rest by strftime,
// field by field. Past the years the layout holds, or where localtime_r()
// fails (its fields would then be zeros, day 00), nothing is written: a
// malformed time would pass for a real one.
std::size_t time_text(std::time_t when, std::string_view format, char (&out)[kTimeTextRoom]) {
  std::tm parts{};
  if (localtime_r(&when, &parts) == nullptr) return 0;
  const long long year = static_cast<long long>(parts.tm_year) + 1900;
  if (year < 0 || year > 9999) return 0;
  std::size_t length = 0;
  for (std::size_t at = 0; at < format.size(); ++at) {
    char field[3] = {format[at], '\0', '\0'};
    if (format[at] == '%' && at + 1 < format.size()) field[1] = format[++at];
    std::size_t written = 0;
    if (field[0] != '%') {
      if (length + 1 < kTimeTextRoom) out[length] = field[0];
      written = 1;
    } else if (field[1] == 'Y') {
      written = static_cast<std::size_t>(
          std::snprintf(out + length, kTimeTextRoom - length, "%04lld", year));
    } else {
      written = std::strftime(out + length, kTimeTextRoom - length, field, &parts);
      if (written == 0) return 0;
    }
    length += written;
    if (length >= kTimeTextRoom) return 0;
  }
  out[length] = '\0';
  return length;
}

namespace {

std::string local_time_text(std::time_t when, std::string_view format) {
  char text[kTimeTextRoom];
  return std::string(text, time_text(when, format, text));
}

}  // namespace

std::string entry_time(std::time_t when) { return local_time_text(when, kEntryTimeFormat); }

std::string file_time(std::time_t when) { return local_time_text(when, kFileTimeFormat); }

std::string time_failure(std::time_t when) {
  return "clock: the local time of " + std::to_string(static_cast<long long>(when)) +
         " (seconds since 1970) is outside the years 0000 to 9999";
}

void append_entry_line(std::string& out, std::string_view time, std::string_view words) {
  (void)put_entry_line(
      [&out](std::string_view piece) {
        out += piece;
        return true;
      },
      time, words);
}

}  // namespace quorvel
