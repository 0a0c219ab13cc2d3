#include "history/report_reader.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>

#include "core/paths.h"
#include "core/report_files.h"

namespace quorvel {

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

namespace {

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
  if (!parse_civil_time(name, kFileTimeFormat)) return std::nullopt;
  return ReportName{*component, *severity};
}

std::optional<std::size_t> read_entries(std::string_view text, Component component,
                                        Severity severity,
                                        const std::function<void(CivilSeconds)>& visit) {
  const std::string_view words = entry_text(component, severity);
  EntryTimeReader times;
  for (std::size_t at = 0; at < text.size();) {
    const std::string_view rest = text.substr(at);
    const std::optional<CivilSeconds> when = times.read(rest.substr(0, kTimeLength));
    const std::string_view tail = rest.substr(std::min(kTimeLength, rest.size()));
    if (!when || !tail.starts_with(kEntrySeparator) ||
        !tail.substr(kEntrySeparator.size()).starts_with(words)) {
      return at;
    }
    visit(*when);
    at += kTimeLength + kEntrySeparator.size() + words.size();
  }
  return std::nullopt;
}

std::size_t entry_length(Component component, Severity severity) {
  return kTimeLength + kEntrySeparator.size() + entry_text(component, severity).size();
}

namespace {

// Reads the open file in pieces; each piece is parsed up to its last whole
// entry, and the rest is carried to the front of the next.
std::optional<std::string> read_pieces(int fd, const std::string& path, Component component,
                                       Severity severity,
                                       const std::function<void(CivilSeconds)>& visit) {
  const std::size_t length = entry_length(component, severity);
  std::vector<char> buffer(kPieceSize + length);
  std::size_t carried = 0;
  std::uint64_t offset = 0;  // of the buffer's start in the file; past 4 GiB on 32-bit ARM too
  for (;;) {
    const ssize_t got = ::read(fd, buffer.data() + carried, kPieceSize);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return failure(path, errno);
    const std::size_t held = carried + static_cast<std::size_t>(got);
    // At the end, whatever is left must be whole entries too.
    const std::size_t whole = got == 0 ? held : held / length * length;
    const std::optional<std::size_t> bad =
        read_entries(std::string_view(buffer.data(), whole), component, severity, visit);
    if (bad) return path + ": malformed entry at byte " + std::to_string(offset + *bad);
    if (got == 0) return std::nullopt;
    carried = held - whole;
    std::memmove(buffer.data(), buffer.data() + whole, carried);
    offset += whole;
  }
}

// Whether a missing folder is really missing. Something else in its place
// (a plain file, a dangling link) is a problem: its reports cannot be read.
// Returns the problem, or nullopt when nothing is there or it is a folder.
std::optional<std::string> folder_problem(const std::string& folder) {
  struct stat link {};
  if (::lstat(folder.c_str(), &link) != 0) {
    return errno == ENOENT ? std::nullopt : std::optional<std::string>(failure(folder, errno));
  }
  struct stat target {};
  if (::stat(folder.c_str(), &target) != 0) return failure(folder, errno);  // a dangling link
  if (!S_ISDIR(target.st_mode)) return failure(folder, ENOTDIR);
  return std::nullopt;
}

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

// A name of the report form whose time has the digits and separators of a
// file time, in range or not.
bool shaped_like_report(std::string_view name) {
  constexpr std::string_view kShape = "dddd-dd-dd_dd:dd:dd";
  const std::optional<std::string_view> stamp = report_stamp(name);
  if (!stamp || stamp->size() != kShape.size()) return false;
  for (std::size_t i = 0; i < kShape.size(); ++i) {
    const bool digit = (*stamp)[i] >= '0' && (*stamp)[i] <= '9';
    if (kShape[i] == 'd' ? !digit : (*stamp)[i] != kShape[i]) return false;
  }
  return true;
}

// A name of the report form whose time is made of a file time's
// characters but is none that the format holds: a clock past year 9999 or
// before year 0 ("memory_green_10000-01-01_00:00:03.txt"). Such a file
// was likely saved by the monitor, so it is named, not passed over.
bool report_out_of_range(std::string_view name) {
  const std::optional<std::string_view> stamp = report_stamp(name);
  return stamp && stamp->find_first_not_of("0123456789-_:") == std::string_view::npos &&
         stamp->find_first_of("0123456789") != std::string_view::npos;
}

// Looks at one folder entry. Foreign names are skipped; a report name that
// is not a readable regular file, or whose time cannot be, is a problem.
// Its status is asked relative to the open folder: no path to walk again.
void look_at(int directory, const std::string& folder, const std::string& relative,
             std::string_view name, Component component, Severity severity,
             const std::function<void(const ReportFile&)>& visit,
             std::vector<std::string>& failures, std::vector<std::string>& skipped) {
  const std::optional<ReportName> report = parse_report_name(name);
  if (!report) {
    if (shaped_like_report(name)) {
      failures.push_back(folder + "/" + std::string(name) + ": no such time in the name");
    } else if (report_out_of_range(name)) {
      skipped.push_back(folder + "/" + std::string(name) +
                        ": skipped: its name holds no time of years 0000 to 9999");
    }
    return;
  }
  const std::string plain(name);
  struct stat status {};
  if (::fstatat(directory, plain.c_str(), &status, 0) != 0) {
    failures.push_back(failure(folder + "/" + plain, errno));  // a dangling link, say
    return;
  }
  if (!S_ISREG(status.st_mode)) {
    failures.push_back(folder + "/" + plain + ": not a regular file");
    return;
  }
  visit({component, severity, relative + "/" + plain,
         report->component == component && report->severity == severity, file_stamp(status)});
}

// The report files of one folder, sorted by name; a missing folder holds none.
// A year of saves puts about 100,000 names in a folder: they are kept one
// after another in one piece of memory, and each is looked at only when
// its turn comes, so that a folder costs little more than its names.
void list_folder(const std::string& root, Component component, Severity severity,
                 const std::function<void(const ReportFile&)>& visit,
                 std::vector<std::string>& failures, std::vector<std::string>& skipped) {
  const std::string relative =
      std::string(component_name(component)) + "/" + std::string(severity_name(severity));
  const std::string folder = root + "/" + relative;
  DIR* directory = ::opendir(folder.c_str());
  if (directory == nullptr) {
    if (errno != ENOENT && errno != ENOTDIR) {
      failures.push_back(failure(folder, errno));
    } else if (auto problem = folder_problem(folder)) {
      failures.push_back(*problem);
    }
    return;
  }
  std::string names;                // each followed by '\0'
  std::vector<std::size_t> starts;  // of each name in `names`
  const std::size_t failures_before = failures.size();
  const std::size_t skipped_before = skipped.size();
  for (;;) {
    errno = 0;
    const dirent* item = ::readdir(directory);
    if (item == nullptr) {
      // The end of the folder, or a failure that would cut the listing short.
      if (errno != 0) failures.push_back(failure(folder, errno));
      break;
    }
    const std::string_view name = item->d_name;
    if (name == "." || name == "..") continue;
    // Only names that could be reports, or be told as faulty ones, are kept.
    if (!name.ends_with(kReportSuffix)) continue;
    starts.push_back(names.size());
    names += name;
    names += '\0';
  }
  const auto name_at = [&](std::size_t start) { return std::string_view(names.data() + start); };
  // By name, as the files are, whatever order the folder keeps.
  std::sort(starts.begin(), starts.end(), [&](std::size_t a, std::size_t b) {
    return std::strcmp(names.data() + a, names.data() + b) < 0;
  });
  for (std::size_t start : starts) {
    look_at(::dirfd(directory), folder, relative, name_at(start), component, severity, visit,
            failures, skipped);
  }
  ::closedir(directory);
  std::sort(failures.begin() + static_cast<std::ptrdiff_t>(failures_before), failures.end());
  std::sort(skipped.begin() + static_cast<std::ptrdiff_t>(skipped_before), skipped.end());
}

}  // namespace

std::vector<std::string> list_reports(const std::string& root,
                                      const std::vector<Component>& components,
                                      const std::vector<Severity>& severities,
                                      const std::function<void(const ReportFile&)>& visit,
                                      std::vector<std::string>* skipped) {
  std::vector<std::string> failures;
  std::vector<std::string> ignored;
  for (Component component : components) {
    // A component's place taken by a file or a dangling link is one problem,
    // not one per severity.
    if (auto problem = folder_problem(root + "/" + std::string(component_name(component)))) {
      failures.push_back(*problem);
      continue;
    }
    for (Severity severity : severities) {
      list_folder(root, component, severity, visit, failures, skipped ? *skipped : ignored);
    }
  }
  return failures;
}

namespace {

volatile std::sig_atomic_t lock_waits_stopped = 0;

// A lock wait's pause, cut short once a stop is noted.
bool wait_unless_stopped(std::chrono::milliseconds duration) {
  if (lock_waits_stopped != 0) return false;
  ::usleep(static_cast<useconds_t>(duration.count() * 1000));
  return lock_waits_stopped == 0;
}

}  // namespace

void stop_lock_waits() { lock_waits_stopped = 1; }

std::variant<OpenReport, std::string> open_report(const std::string& path) {
  // Without blocking: a FIFO put in a report's place must not stall the
  // reader; it is found out by fstat below.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return failure(path, errno);
  auto opened = [&]() -> std::variant<OpenReport, std::string> {
    struct stat status {};
    if (::fstat(fd, &status) != 0) return failure(path, errno);
    if (!S_ISREG(status.st_mode)) return path + ": not a regular file";
    // A file system without locks was written without them, and is read so.
    switch (lock_report_file(fd, LockKind::shared, wait_unless_stopped)) {
      case Locked::held:
      case Locked::no_locks:
        break;
      case Locked::busy:
        return path + ": locked by another process";
      case Locked::failed:
        return failure(path, errno);
    }
    // As it stands now that no save is writing it.
    if (::fstat(fd, &status) != 0) return failure(path, errno);
    return OpenReport{
        fd,
        {static_cast<std::uint64_t>(status.st_dev), static_cast<std::uint64_t>(status.st_ino),
         static_cast<std::uint64_t>(status.st_size)}};
  }();
  if (std::holds_alternative<std::string>(opened)) ::close(fd);
  return opened;
}

std::optional<std::string> read_report(const std::string& path, Component component,
                                       Severity severity, bool words_trusted,
                                       const std::function<void(CivilSeconds)>& visit,
                                       FileIdentity* identity) {
  auto opened = open_report(path);
  if (const std::string* problem = std::get_if<std::string>(&opened)) return *problem;
  const OpenReport& report = std::get<OpenReport>(opened);
  if (identity != nullptr) *identity = report.identity;
  std::optional<std::string> problem;
  if (!words_trusted) {
    problem = path + ": malformed entry at byte 0";
  } else {
    problem = read_pieces(report.fd, path, component, severity, visit);
  }
  ::close(report.fd);
  return problem;
}

}  // namespace quorvel
