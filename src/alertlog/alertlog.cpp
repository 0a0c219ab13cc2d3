#include "alertlog/alertlog.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <system_error>

#include "alertlog/diagnostics.h"

namespace quorvel {

std::string_view component_name(Component component) {
  static constexpr std::array<std::string_view, 4> names{"cpu", "memory", "disk", "network"};
  return names[static_cast<std::size_t>(component)];
}

std::string_view severity_name(Severity severity) {
  static constexpr std::array<std::string_view, 3> names{"red", "yellow", "green"};
  return names[static_cast<std::size_t>(severity)];
}

namespace {

// The formats are string_views of literals, so data() ends in a NUL.
std::string local_time_text(std::time_t when, std::string_view format) {
  std::tm parts{};
  localtime_r(&when, &parts);
  char text[32];
  const std::size_t length = std::strftime(text, sizeof text, format.data(), &parts);
  return std::string(text, length);
}

}  // namespace

std::string entry_time(std::time_t when) { return local_time_text(when, kEntryTimeFormat); }

std::string file_time(std::time_t when) { return local_time_text(when, kFileTimeFormat); }

std::string report_name(Component component, Severity severity, std::string_view stamp) {
  std::string name(component_name(component));
  name += '_';
  name += severity_name(severity);
  name += '_';
  name += stamp;
  name += kReportSuffix;
  return name;
}

std::string_view entry_text(Component component, Severity severity) {
  static constexpr std::array<std::string_view, kComponents.size() * kSeverities.size()> words{
      "cpu usage exceeds 90%",    "CPU usage between 60% and 90%", "CPU USAGE NORMAL",
      "Memory usage alert: RED",  "Memory usage alert: YELLOW",    "Memory USAGE NORMAL",
      "Disk usage alert: RED",    "Disk usage alert: YELLOW",      "DISK USAGE NORMAL",
      "Network usage alert: RED", "Network usage alert: YELLOW",   "Network usage normal"};
  return words[static_cast<std::size_t>(component) * kSeverities.size() +
               static_cast<std::size_t>(severity)];
}

namespace {

// "<time> - <words>": the one place that lays out an entry.
void append_entry_line(std::string& out, std::string_view time, std::string_view words) {
  out += time;
  out += kEntrySeparator;
  out += words;
}

// Picks the entries that one component made.
auto made_by(Component component) {
  return [component](const StoredEntry& entry) { return entry.component() == component; };
}

}  // namespace

std::string entry_line(const StoredEntry& entry, Severity severity) {
  std::string line;
  append_entry_line(line, entry_time(entry.rated_at()), entry_text(entry.component(), severity));
  return line;
}

void AlertStore::append(Severity severity, Component component, std::time_t rated_at) {
  lists_[static_cast<std::size_t>(severity)].emplace_back(rated_at, component);
}

const std::vector<StoredEntry>& AlertStore::list(Severity severity) const {
  return lists_[static_cast<std::size_t>(severity)];
}

void AlertStore::remove(Severity severity, Component component) {
  std::erase_if(lists_[static_cast<std::size_t>(severity)], made_by(component));
}

std::size_t AlertStore::count(Component component) const {
  std::size_t total = 0;
  for (const auto& entries : lists_) {
    total +=
        static_cast<std::size_t>(std::count_if(entries.begin(), entries.end(), made_by(component)));
  }
  return total;
}

std::size_t AlertStore::size() const {
  std::size_t total = 0;
  for (const auto& entries : lists_) total += entries.size();
  return total;
}

std::optional<std::string> home_directory() {
  // An empty HOME would put the reports at the file system's root.
  const char* home = std::getenv("HOME");
  if (home != nullptr && home[0] != '\0') return std::string(home);
  const passwd* account = getpwuid(getuid());
  if (account != nullptr && account->pw_dir != nullptr) return std::string(account->pw_dir);
  return std::nullopt;
}

std::string report_root(const std::string& home) { return home + "/Desktop/Quorvel/logs"; }

namespace {

std::string failure(const std::string& path, int error_number) {
  return path + ": " + std::strerror(error_number);
}

bool write_all(int fd, const std::string& text) {
  std::size_t done = 0;
  while (done < text.size()) {
    const ssize_t written = ::write(fd, text.data() + done, text.size() - done);
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) {
      if (written == 0) errno = ENOSPC;
      return false;
    }
    done += static_cast<std::size_t>(written);
  }
  return true;
}

// Entry times in the report format. Entries rated in the same second share
// one conversion to local time, the costly part of a large save.
class EntryTimes {
 public:
  std::string_view text(std::time_t when) {
    if (!known_ || when != when_) {
      text_ = entry_time(when);
      when_ = when;
      known_ = true;
    }
    return text_;
  }

 private:
  bool known_ = false;
  std::time_t when_ = 0;
  std::string text_;
};

// The file is written in pieces of this size, so a large store needs no
// second copy of its whole text.
constexpr std::size_t kPieceSize = std::size_t{64} * 1024;

// Writes the component's entry lines of one severity list, run together.
bool write_entries(int fd, const std::vector<StoredEntry>& entries, Component component,
                   Severity severity) {
  const std::string_view words = entry_text(component, severity);
  EntryTimes times;
  std::string piece;
  piece.reserve(kPieceSize + 64);
  for (const StoredEntry& entry : entries) {
    if (entry.component() != component) continue;
    append_entry_line(piece, times.text(entry.rated_at()), words);
    if (piece.size() < kPieceSize) continue;
    if (!write_all(fd, piece)) return false;
    piece.clear();
  }
  return write_all(fd, piece);
}

// Appends the entries to the file, creating it if needed. A failed write is
// cut back off again, so a retry never leaves a half entry in front of a
// whole one.
std::optional<std::string> append_entries(const std::string& path, const AlertStore& alerts,
                                          Component component, Severity severity) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0) return failure(path, errno);
  struct stat before {};
  const bool sized = ::fstat(fd, &before) == 0;
  if (!write_entries(fd, alerts.list(severity), component, severity)) {
    const int write_error = errno;
    if (sized) (void)!::ftruncate(fd, before.st_size);
    ::close(fd);
    return failure(path, write_error);
  }
  if (::close(fd) != 0) return failure(path, errno);
  return std::nullopt;
}

std::optional<std::string> write_report(const AlertStore& alerts, Component component,
                                        Severity severity, const std::string& root,
                                        const std::string& stamp) {
  const std::string name(component_name(component));
  const std::string level(severity_name(severity));
  const std::string folder = root + "/" + name + "/" + level;
  std::error_code error;
  std::filesystem::create_directories(folder, error);
  if (error) return folder + ": " + error.message();
  const std::string path = folder + "/" + report_name(component, severity, stamp);
  return append_entries(path, alerts, component, severity);
}

bool has_entries(const AlertStore& alerts, Severity severity, Component component) {
  const std::vector<StoredEntry>& entries = alerts.list(severity);
  return std::any_of(entries.begin(), entries.end(), made_by(component));
}

}  // namespace

std::vector<std::string> write_reports(AlertStore& alerts, Component component,
                                       const std::string& root, const std::string& stamp) {
  std::vector<std::string> failures;
  for (Severity severity : kSeverities) {
    if (!has_entries(alerts, severity, component)) continue;
    if (auto failed = write_report(alerts, component, severity, root, stamp)) {
      failures.push_back(*failed);
    } else {
      alerts.remove(severity, component);
    }
  }
  return failures;
}

void filealerts(AlertStore& alerts, Component component, std::FILE* err) {
  if (alerts.count(component) == 0) return;
  const std::optional<std::string> home = home_directory();
  if (!home) {
    write_record(err, Level::error, "HOME: not set, and the account database has no entry");
    return;
  }
  const std::string stamp = file_time(std::time(nullptr));
  for (const std::string& failed : write_reports(alerts, component, report_root(*home), stamp)) {
    write_record(err, Level::error, failed);
  }
}

}  // namespace quorvel
