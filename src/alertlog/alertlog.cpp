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

std::string local_time_text(std::time_t when, const char* format) {
  std::tm parts{};
  localtime_r(&when, &parts);
  char text[32];
  const std::size_t length = std::strftime(text, sizeof text, format, &parts);
  return std::string(text, length);
}

}  // namespace

std::string entry_time(std::time_t when) { return local_time_text(when, "%Y-%m-%d %H:%M:%S"); }

std::string file_time(std::time_t when) { return local_time_text(when, "%Y-%m-%d_%H:%M:%S"); }

void AlertStore::append(Severity severity, Component component, std::string text) {
  lists_[static_cast<std::size_t>(severity)].push_back({component, std::move(text)});
}

std::vector<std::string> AlertStore::texts(Severity severity, Component component) const {
  std::vector<std::string> found;
  for (const AlertEntry& entry : lists_[static_cast<std::size_t>(severity)]) {
    if (entry.component == component) found.push_back(entry.text);
  }
  return found;
}

void AlertStore::remove(Severity severity, Component component) {
  std::erase_if(lists_[static_cast<std::size_t>(severity)],
                [component](const AlertEntry& entry) { return entry.component == component; });
}

std::size_t AlertStore::count(Component component) const {
  std::size_t total = 0;
  for (const auto& list : lists_) {
    total += static_cast<std::size_t>(std::count_if(
        list.begin(), list.end(),
        [component](const AlertEntry& entry) { return entry.component == component; }));
  }
  return total;
}

std::size_t AlertStore::size() const {
  std::size_t total = 0;
  for (const auto& list : lists_) total += list.size();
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

// Appends `text` to the file, creating it if needed. A failed write is cut
// back off again, so a retry never leaves a half entry in front of a whole one.
std::optional<std::string> append_to_file(const std::string& path, const std::string& text) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0) return failure(path, errno);
  struct stat before {};
  const bool sized = ::fstat(fd, &before) == 0;
  if (!write_all(fd, text)) {
    const int write_error = errno;
    if (sized) (void)!::ftruncate(fd, before.st_size);
    ::close(fd);
    return failure(path, write_error);
  }
  if (::close(fd) != 0) return failure(path, errno);
  return std::nullopt;
}

std::string joined(const std::vector<std::string>& texts) {
  std::string all;
  for (const std::string& text : texts) all += text;
  return all;
}

std::optional<std::string> write_report(const std::vector<std::string>& texts, Component component,
                                        Severity severity, const std::string& root,
                                        const std::string& stamp) {
  const std::string name(component_name(component));
  const std::string level(severity_name(severity));
  const std::string folder = root + "/" + name + "/" + level;
  std::error_code error;
  std::filesystem::create_directories(folder, error);
  if (error) return folder + ": " + error.message();
  const std::string path = folder + "/" + name + "_" + level + "_" + stamp + ".txt";
  return append_to_file(path, joined(texts));
}

}  // namespace

std::vector<std::string> write_reports(AlertStore& alerts, Component component,
                                       const std::string& root, const std::string& stamp) {
  std::vector<std::string> failures;
  for (Severity severity : kSeverities) {
    const std::vector<std::string> texts = alerts.texts(severity, component);
    if (texts.empty()) continue;
    if (auto failed = write_report(texts, component, severity, root, stamp)) {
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
