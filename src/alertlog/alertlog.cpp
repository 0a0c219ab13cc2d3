#include "alertlog/alertlog.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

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

// Retries a call that a stop signal interrupted.
template <class Call>
int retrying(Call call) {
  int result = 0;
  do {
    result = call();
  } while (result != 0 && errno == EINTR);
  return result;
}

bool same_file(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// A report file opened for appending and locked for this save alone.
struct LockedReport {
  int fd = -1;
  bool created = false;  // by this save
};

// Opens the report file, creating it if needed, and takes its exclusive
// lock. The lock orders this save against another instance's save of the
// same name and against readers. A save that failed may have removed the
// file while this one waited for the lock; the name is then opened again.
std::optional<std::string> open_locked(const std::string& path, LockedReport& report) {
  constexpr int kFlags = O_WRONLY | O_APPEND | O_CLOEXEC;
  for (int attempt = 0; attempt < 8; ++attempt) {
    report.created = true;
    int fd = ::open(path.c_str(), kFlags | O_CREAT | O_EXCL, 0644);
    if (fd < 0 && errno == EEXIST) {
      report.created = false;
      fd = ::open(path.c_str(), kFlags);
      // A dangling link: created through it, as by a plain create.
      if (fd < 0 && errno == ENOENT) fd = ::open(path.c_str(), kFlags | O_CREAT, 0644);
    }
    if (fd < 0) return failure(path, errno);
    struct stat held {};
    struct stat named {};
    if (retrying([&] { return ::flock(fd, LOCK_EX); }) != 0 || ::fstat(fd, &held) != 0) {
      const int lock_error = errno;
      ::close(fd);
      return failure(path, lock_error);
    }
    if (::stat(path.c_str(), &named) == 0 && same_file(held, named)) {
      report.fd = fd;
      return std::nullopt;
    }
    ::close(fd);
  }
  return path + ": removed again and again while being opened";
}

// Undoes a failed save under the lock: the file is cut back to its size
// before, so a retry never leaves a half entry in front of a whole one, and
// a file that this save created is removed again. Entries that another
// instance saved before the lock was taken stay. Returns the errno of a
// failed undo, or 0.
// Only a regular file keeps what was written; a device (/dev/full) has
// nothing to take back.
int cut_back(const std::string& path, int fd, const LockedReport& report,
             const struct stat& before) {
  if (!S_ISREG(before.st_mode)) return 0;
  if (report.created && before.st_size == 0) return ::unlink(path.c_str()) == 0 ? 0 : errno;
  return retrying([&] { return ::ftruncate(fd, before.st_size); }) == 0 ? 0 : errno;
}

// Appends the entries to the file under its lock. close() is checked too:
// on a network file system the data may only be sent, and refused, there.
// A second descriptor keeps the lock across that close, so a refused close
// is cut back like a refused write and its entries are kept for the next
// save, never written twice.
std::optional<std::string> append_entries(const std::string& path, const AlertStore& alerts,
                                          Component component, Severity severity) {
  LockedReport report;
  if (auto failed = open_locked(path, report)) return failed;
  struct stat before {};
  int error = 0;
  const int lock_holder = ::fstat(report.fd, &before) == 0 ? ::dup(report.fd) : -1;
  const bool written =
      lock_holder >= 0 && write_entries(report.fd, alerts.list(severity), component, severity);
  if (!written) error = errno;
  const int writer = report.fd;
  const int kept = lock_holder >= 0 ? lock_holder : writer;
  if (kept != writer && ::close(writer) != 0 && error == 0) error = errno;
  std::string outcome;
  if (error != 0) {
    outcome = failure(path, error);
    const int undo_error = cut_back(path, kept, report, before);
    if (undo_error != 0) {
      outcome += "; and the part written could not be taken back: ";
      outcome += std::strerror(undo_error);
    }
  }
  // The close of the writing descriptor was the last point where data could
  // be refused; this one only releases the lock.
  (void)::close(kept);
  if (!outcome.empty()) return outcome;
  return std::nullopt;
}

std::optional<std::string> write_report(const AlertStore& alerts, Component component,
                                        Severity severity, const std::string& root,
                                        const std::string& stamp) {
  const std::string name(component_name(component));
  const std::string level(severity_name(severity));
  const std::string folder = root + "/" + name + "/" + level;
  if (auto failed = make_folders(folder)) return failed;
  const std::string path = folder + "/" + report_name(component, severity, stamp);
  return append_entries(path, alerts, component, severity);
}

bool has_entries(const AlertStore& alerts, Severity severity, Component component) {
  const std::vector<StoredEntry>& entries = alerts.list(severity);
  return std::any_of(entries.begin(), entries.end(), made_by(component));
}

}  // namespace

std::optional<std::string> make_folders(const std::string& folder) {
  // Each prefix that ends before a '/', then the whole path.
  for (std::size_t end = folder.find('/', 1);; end = folder.find('/', end + 1)) {
    const std::string prefix = folder.substr(0, end);
    if (!prefix.empty() && prefix.back() != '/' && ::mkdir(prefix.c_str(), 0777) != 0 &&
        errno != EEXIST) {
      return failure(folder, errno);
    }
    if (end == std::string::npos) break;
  }
  struct stat status {};
  if (::stat(folder.c_str(), &status) != 0) return failure(folder, errno);
  if (!S_ISDIR(status.st_mode)) return failure(folder, ENOTDIR);
  return std::nullopt;
}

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
