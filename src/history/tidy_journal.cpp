#include "history/tidy_journal.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>

#include "history/report_name.h"

namespace quorvel::history {

namespace {

constexpr std::string_view kHeader = "quorvel-tidy journal 1";

// A journal names one day's saves: a day holds at most one a second of
// each pair, so anything far larger is not one, and is not read whole.
constexpr std::size_t kLongestJournal = std::size_t{16} * 1024 * 1024;

// "<component>/<severity>/<name>", three parts of which none is empty, "."
// or "..": a path that stays inside its folder of the tree.
bool plain_relative(std::string_view path) {
  std::size_t parts = 0;
  for (;;) {
    const std::size_t slash = path.find('/');
    const std::string_view part = path.substr(0, slash);
    if (part.empty() || part == "." || part == "..") return false;
    ++parts;
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash + 1);
  }
  return parts == 3;
}

std::string_view folder_of(std::string_view path) { return path.substr(0, path.rfind('/')); }

std::string_view name_of(std::string_view path) { return path.substr(path.rfind('/') + 1); }

// Whether `source` is a save of the very pair and day of the day file
// `day` names: a tidy joins nothing else into it, so a journal that names
// anything else (another day's save, today's) was not written by one.
bool save_of_that_day(std::string_view source, const ReportName& day) {
  const std::optional<ReportName> save = parse_report_name(name_of(source));
  return save && !save->joined_day && save->component == day.component &&
         save->severity == day.severity && save->day == day.day;
}

// Takes the next line, without its '\n'; false when no whole line is left.
bool next_line(std::string_view& text, std::string_view& line) {
  const std::size_t end = text.find('\n');
  if (end == std::string_view::npos) return false;
  line = text.substr(0, end);
  text.remove_prefix(end + 1);
  return true;
}

bool take_prefix(std::string_view& line, std::string_view prefix) {
  if (!line.starts_with(prefix)) return false;
  line.remove_prefix(prefix.size());
  return true;
}

}  // namespace

std::optional<TidyJournal> parse_tidy_journal(std::string_view text) {
  std::string_view line;
  if (!next_line(text, line) || line != kHeader) return std::nullopt;
  if (!next_line(text, line) || !take_prefix(line, "day ")) return std::nullopt;
  const std::size_t blank = line.rfind(' ');
  if (blank == std::string_view::npos) return std::nullopt;
  TidyJournal journal;
  journal.day = std::string(line.substr(0, blank));
  const std::string_view number = line.substr(blank + 1);
  const auto [end, error] =
      std::from_chars(number.data(), number.data() + number.size(), journal.inode);
  if (number.empty() || error != std::errc() || end != number.data() + number.size() ||
      !plain_relative(journal.day)) {
    return std::nullopt;
  }
  const std::optional<ReportName> day = parse_report_name(name_of(journal.day));
  if (!day || !day->joined_day) return std::nullopt;
  while (!text.empty()) {
    if (!next_line(text, line) || !take_prefix(line, "source ")) return std::nullopt;
    if (!plain_relative(line) || folder_of(line) != folder_of(journal.day) || line == journal.day ||
        !save_of_that_day(line, *day)) {
      return std::nullopt;
    }
    journal.sources.emplace_back(line);
  }
  if (journal.sources.empty()) return std::nullopt;
  std::sort(journal.sources.begin(), journal.sources.end());
  if (std::adjacent_find(journal.sources.begin(), journal.sources.end()) != journal.sources.end()) {
    return std::nullopt;
  }
  return journal;
}

namespace {

// The journal's text, or nullopt when there is none that is a regular
// file of a journal's size, or it cannot be read whole.
std::optional<std::string> journal_text(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) return std::nullopt;
  struct stat status {};
  std::optional<std::string> text;
  if (::fstat(fd, &status) == 0 && S_ISREG(status.st_mode) && status.st_size >= 0 &&
      static_cast<std::uint64_t>(status.st_size) <= kLongestJournal) {
    text.emplace();
    char piece[4096];
    for (;;) {
      const ssize_t got = ::read(fd, piece, sizeof piece);
      if (got < 0 && errno == EINTR) continue;
      if (got < 0 || text->size() > kLongestJournal) {
        text.reset();
        break;
      }
      if (got == 0) break;
      text->append(piece, static_cast<std::size_t>(got));
    }
  }
  ::close(fd);
  return text;
}

}  // namespace

std::vector<std::string> joined_sources(const std::string& root) {
  const std::optional<std::string> text = journal_text(root + "/" + std::string(kTidyJournalName));
  if (!text) return {};
  std::optional<TidyJournal> journal = parse_tidy_journal(*text);
  if (!journal) return {};
  struct stat day {};
  if (::lstat((root + "/" + journal->day).c_str(), &day) != 0 || !S_ISREG(day.st_mode) ||
      static_cast<std::uint64_t>(day.st_ino) != journal->inode) {
    return {};
  }
  return std::move(journal->sources);
}

}  // namespace quorvel::history
