#include "history/civil_time.h"

#include <algorithm>
#include <array>
#include <cstdio>

#include "core/entry_time.h"

namespace quorvel::history {

namespace {

constexpr std::size_t kTimeLength = kEntryTimeLength;

bool is_leap(std::int64_t year) { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }

std::int64_t days_in_month(std::int64_t year, std::int64_t month) {
  static constexpr std::array<std::int64_t, 12> days{31, 28, 31, 30, 31, 30,
                                                     31, 31, 30, 31, 30, 31};
  return month == 2 && is_leap(year) ? 29 : days[static_cast<std::size_t>(month - 1)];
}

// Days since 1970-01-01 of a date on the proleptic Gregorian calendar, by
// the era arithmetic of Howard Hinnant's "chrono-compatible low-level date
// algorithms".
std::int64_t days_from_civil(std::int64_t year, std::int64_t month, std::int64_t day) {
  year -= month <= 2 ? 1 : 0;
  const std::int64_t era = (year >= 0 ? year : year - 399) / 400;
  const std::int64_t year_of_era = year - era * 400;
  const std::int64_t day_of_year = (153 * (month + (month > 2 ? -3 : 9)) + 2) / 5 + day - 1;
  const std::int64_t day_of_era =
      year_of_era * 365 + year_of_era / 4 - year_of_era / 100 + day_of_year;
  return era * 146097 + day_of_era - 719468;
}

struct CivilDate {
  std::int64_t year, month, day;
};

// The inverse of days_from_civil, from the same source.
CivilDate civil_from_days(std::int64_t days) {
  days += 719468;
  const std::int64_t era = (days >= 0 ? days : days - 146096) / 146097;
  const std::int64_t day_of_era = days - era * 146097;
  const std::int64_t year_of_era =
      (day_of_era - day_of_era / 1460 + day_of_era / 36524 - day_of_era / 146096) / 365;
  const std::int64_t day_of_year =
      day_of_era - (365 * year_of_era + year_of_era / 4 - year_of_era / 100);
  const std::int64_t shifted_month = (5 * day_of_year + 2) / 153;
  const std::int64_t day = day_of_year - (153 * shifted_month + 2) / 5 + 1;
  const std::int64_t month = shifted_month < 10 ? shifted_month + 3 : shifted_month - 9;
  return {year_of_era + era * 400 + (month <= 2 ? 1 : 0), month, day};
}

// `width` decimal digits at the start of `text`, or -1.
std::int64_t digits(std::string_view text, std::size_t width) {
  if (text.size() < width) return -1;
  std::int64_t value = 0;
  for (std::size_t i = 0; i < width; ++i) {
    if (text[i] < '0' || text[i] > '9') return -1;
    value = value * 10 + (text[i] - '0');
  }
  return value;
}

// The fields of a civil time, in the order %Y %m %d %H %M %S.
struct Field {
  char conversion;
  std::size_t width;
  std::int64_t low, high;
};
constexpr std::array<Field, 6> kFields{{{'Y', 4, 0, 9999},
                                        {'m', 2, 1, 12},
                                        {'d', 2, 1, 31},
                                        {'H', 2, 0, 23},
                                        {'M', 2, 0, 59},
                                        // 60: a leap second, as the C library writes
                                        // it in a right/ time zone.
                                        {'S', 2, 0, 60}}};

}  // namespace

std::optional<CivilSeconds> parse_civil_time(std::string_view text, std::string_view format) {
  std::array<std::int64_t, kFields.size()> values{};
  std::array<bool, kFields.size()> given{};
  for (std::size_t at = 0; at < format.size(); ++at) {
    if (format[at] != '%' || at + 1 == format.size()) {
      if (text.empty() || text.front() != format[at]) return std::nullopt;
      text.remove_prefix(1);
      continue;
    }
    const char conversion = format[++at];
    const auto field = std::find_if(kFields.begin(), kFields.end(),
                                    [&](const Field& f) { return f.conversion == conversion; });
    if (field == kFields.end()) return std::nullopt;
    const std::int64_t value = digits(text, field->width);
    if (value < field->low || value > field->high) return std::nullopt;
    values[static_cast<std::size_t>(field - kFields.begin())] = value;
    given[static_cast<std::size_t>(field - kFields.begin())] = true;
    text.remove_prefix(field->width);
  }
  // Without its year, month and day a text names no date (and month 0
  // would index before the table of month lengths).
  if (!given[0] || !given[1] || !given[2]) return std::nullopt;
  const auto [year, month, day, hour, minute, second] = values;
  if (!text.empty() || day > days_in_month(year, month)) return std::nullopt;
  // The leap second of 9999-12-31 would be the year 10000, which no entry
  // time can hold: it counts as the second before.
  return std::min(days_from_civil(year, month, day) * 86400 + hour * 3600 + minute * 60 + second,
                  kLastCivilSecond);
}

namespace {

// Two digits, or -1.
int two_digits(const char* text) {
  if (text[0] < '0' || text[0] > '9' || text[1] < '0' || text[1] > '9') return -1;
  return (text[0] - '0') * 10 + (text[1] - '0');
}

constexpr std::size_t kDateLength = 11;  // "YYYY-mm-dd "

}  // namespace

std::optional<CivilSeconds> EntryTimeReader::read(std::string_view text) {
  if (text.size() != kTimeLength) return std::nullopt;
  const int hour = two_digits(text.data() + 11);
  const int minute = two_digits(text.data() + 14);
  const int second = two_digits(text.data() + 17);
  // A leap second is read in full: it may move to the next day.
  const bool plain_clock = text[13] == ':' && text[16] == ':' && hour >= 0 && hour < 24 &&
                           minute >= 0 && minute < 60 && second >= 0 && second < 60;
  const CivilSeconds clock = CivilSeconds{hour} * 3600 + CivilSeconds{minute} * 60 + second;
  if (plain_clock && text.substr(0, kDateLength) == day_text_) return day_ + clock;
  // Another day: its date read by place (a file out of order changes day
  // at almost every entry), else the whole text as parse_civil_time reads it.
  const std::int64_t year = digits(text, 4);
  const int month = two_digits(text.data() + 5);
  const int day = two_digits(text.data() + 8);
  if (plain_clock && year >= 0 && text[4] == '-' && text[7] == '-' && text[10] == ' ' &&
      month >= 1 && month <= 12 && day >= 1 && day <= days_in_month(year, month)) {
    day_text_.assign(text.substr(0, kDateLength));
    day_ = days_from_civil(year, month, day) * 86400;
    return day_ + clock;
  }
  const std::optional<CivilSeconds> when = parse_civil_time(text, kEntryTimeFormat);
  if (when && plain_clock) {
    day_text_.assign(text.substr(0, kDateLength));
    day_ = *when - clock;
  }
  return when;
}

void append_entry_time(std::string& out, CivilSeconds when) {
  const std::int64_t days = (when >= 0 ? when : when - 86399) / 86400;
  const std::int64_t seconds = when - days * 86400;
  const CivilDate date = civil_from_days(days);
  char text[32];
  const int length = std::snprintf(
      text, sizeof text, "%04lld-%02lld-%02lld %02lld:%02lld:%02lld",
      static_cast<long long>(date.year), static_cast<long long>(date.month),
      static_cast<long long>(date.day), static_cast<long long>(seconds / 3600),
      static_cast<long long>(seconds / 60 % 60), static_cast<long long>(seconds % 60));
  out.append(text, static_cast<std::size_t>(length));
}

std::string entry_time_text(CivilSeconds when) {
  std::string text;
  append_entry_time(text, when);
  return text;
}

}  // namespace quorvel::history
