/*
 * Takes report file names apart in two ways. The strict way strips component, severity and suffix
 * in turn and needs a real time in what is left. The lenient way, shared by the two shape tests,
 * only cuts the time part out and looks at its characters, so a name the strict way refuses can
 * still be told from a foreign one. No state is kept here between calls.
 */
#include "history/report_name.h"

#include <string>

#include "core/components.h"
#include "core/entry_time.h"
#include "core/report_names.h"
#include "history/civil_time.h"

namespace quorvel::history {

namespace {

constexpr std::string_view kDayFormat = "%Y-%m-%d";
constexpr std::size_t kDayFormatLength = 10;  // "YYYY-MM-DD"
constexpr CivilSeconds kSecondsPerDay = 86400;

// Shortens `text` past the name and its underscore only on a match, so that calls can be chained;
// on nullopt it stays as it was.
template <class Names, class Name>
std::optional<Name> name_at_front(std::string_view& text, const Names& all,
                                  std::string_view (*name_of)(Name)) {
  for (Name candidate : all) {
    const std::string_view name = name_of(candidate);
    if (text.size() > name.size() && text.starts_with(name) && text[name.size()] == '_') {
      text.remove_prefix(name.size() + 1);
      return candidate;
    }
  }
  return std::nullopt;
}

}  // namespace

std::optional<ReportName> parse_report_name(std::string_view name) {
  const std::optional<Component> component = name_at_front(name, kComponents, component_name);
  if (!component) return std::nullopt;
  const std::optional<Severity> severity = name_at_front(name, kSeverities, severity_name);
  if (!severity || !name.ends_with(kReportSuffix)) return std::nullopt;
  name.remove_suffix(kReportSuffix.size());
  // A day file's date alone is ten characters; a save's time is longer.
  const bool joined_day = name.size() == kDayFormatLength;
  const std::optional<CivilSeconds> when =
      parse_civil_time(name, joined_day ? kDayFormat : kFileTimeFormat);
  if (!when) return std::nullopt;
  // The remainder is made non-negative first, since % keeps the sign of a time before 1970: -1
  // gives 86399, so its day is -86400, not 0.
  return ReportName{*component, *severity, joined_day,
                    *when - ((*when % kSecondsPerDay) + kSecondsPerDay) % kSecondsPerDay};
}

namespace {

// The time part of a name "<component>_<severity>_<time>.txt", or nullopt
// for a name of another form.
std::optional<std::string_view> report_stamp(std::string_view name) {
  for (Component component : kComponents) {
    for (Severity severity : kSeverities) {
      std::string prefix(component_name(component));
      prefix += '_';
      prefix += severity_name(severity);
      prefix += '_';
      if (!name.starts_with(prefix) || !name.ends_with(kReportSuffix)) continue;
      return name.substr(prefix.size(), name.size() - prefix.size() - kReportSuffix.size());
    }
  }
  return std::nullopt;
}

}  // namespace

bool shaped_like_report(std::string_view name) {
  constexpr std::string_view kSaveShape = "dddd-dd-dd_dd:dd:dd";
  const std::optional<std::string_view> stamp = report_stamp(name);
  if (!stamp) return false;
  const std::string_view kShape =
      stamp->size() == kDayFormatLength ? kSaveShape.substr(0, kDayFormatLength) : kSaveShape;
  // Keeps the index below within the stamp: any length but 10 is held against a save's 19
  // characters.
  if (stamp->size() != kShape.size()) return false;
  for (std::size_t i = 0; i < kShape.size(); ++i) {
    const bool digit = (*stamp)[i] >= '0' && (*stamp)[i] <= '9';
    if (kShape[i] == 'd' ? !digit : (*stamp)[i] != kShape[i]) return false;
  }
  return true;
}

// True for times in range too, so it says something only of a name that parse_report_name has
// refused. The digit test drops a time part that is empty or all separators.
bool report_out_of_range(std::string_view name) {
  const std::optional<std::string_view> stamp = report_stamp(name);
  return stamp && stamp->find_first_not_of("0123456789-_:") == std::string_view::npos &&
         stamp->find_first_of("0123456789") != std::string_view::npos;
}

}  // namespace quorvel::history
