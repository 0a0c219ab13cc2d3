// The report format's times, for any moment from year 0000 to 9999: an
// entry time is always "YYYY-MM-DD hh:mm:ss" and a file time the same with
// '_' in the middle, so that report names sort by time and the reader can
// find where each entry starts.
#include <gtest/gtest.h>
#include <rapidcheck.h>

#include <stdlib.h>

#include <cctype>
#include <ctime>
#include <string>
#include <vector>

#include "core/entry_time.h"
#include "support/generators.h"
#include "support/property.h"

namespace quorvel {
namespace {

using testing::check_property;

bool has_layout(const std::string& text, char middle) {
  static constexpr std::string_view kLayout = "dddd-dd-dd?dd:dd:dd";
  if (text.size() != kLayout.size()) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char want = kLayout[i] == '?' ? middle : kLayout[i];
    if (want == 'd' ? std::isdigit(static_cast<unsigned char>(text[i])) == 0 : text[i] != want) {
      return false;
    }
  }
  return true;
}

TEST(CoreProperties, TimesKeepTheirLayoutFromYear0To9999) {
  // 0000-01-01 and 9999-12-31 in seconds since 1970, a day inside each end
  // so that any time zone keeps the local year within four digits.
  constexpr std::int64_t kFirst = -62167219200 + 86400;
  constexpr std::int64_t kLast = 253402214400 - 86400;
  // POSIX rules, so that no zone files are needed: with and without summer
  // time, east and west, a half-hour offset.
  static const std::vector<std::string> kZones{"UTC0", "CET-1CEST,M3.5.0,M10.5.0/3",
                                               "EST5EDT,M3.2.0,M11.1.0", "IST-5:30",
                                               "NZST-12NZDT,M9.5.0,M4.1.0/3"};
  const char* const kept = std::getenv("TZ");
  const std::string before = kept != nullptr ? kept : "";
  check_property(200, [] {
    ::setenv("TZ", (*rc::gen::elementOf(kZones)).c_str(), 1);
    ::tzset();
    const auto when = *rc::gen::inRange<std::int64_t>(kFirst, kLast);
    const auto moment = static_cast<std::time_t>(when);
    RC_ASSERT(has_layout(entry_time(moment), ' '));
    RC_ASSERT(has_layout(file_time(moment), '_'));
  });
  if (kept != nullptr) {
    ::setenv("TZ", before.c_str(), 1);
  } else {
    ::unsetenv("TZ");
  }
  ::tzset();
}

}  // namespace
}  // namespace quorvel
