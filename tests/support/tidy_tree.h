// Report trees for quorvel-tidy's tests: days counted back from today,
// saves written as the monitor names them, the program run, and the
// tree's entries counted back from the files on disk as every reader
// must count them (a finished commit's journal included).
#pragma once

#include <sys/stat.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "core/components.h"
#include "core/entry_time.h"
#include "core/report_names.h"
#include "support/file_text.h"
#include "support/launch.h"

namespace quorvel::testing {

// "YYYY-MM-DD" of the local day `back` days before today.
inline std::string day_before_today(int back) {
  const std::string today = file_time(std::time(nullptr)).substr(0, 10);
  const std::chrono::year_month_day date{
      std::chrono::year{std::stoi(today.substr(0, 4))},
      std::chrono::month{static_cast<unsigned>(std::stoi(today.substr(5, 2)))},
      std::chrono::day{static_cast<unsigned>(std::stoi(today.substr(8, 2)))}};
  const std::chrono::year_month_day then{std::chrono::sys_days{date} - std::chrono::days{back}};
  char text[16];
  std::snprintf(text, sizeof text, "%04d-%02u-%02u", static_cast<int>(then.year()),
                static_cast<unsigned>(then.month()), static_cast<unsigned>(then.day()));
  return text;
}

// "HH:MM:SS" of a second of the day.
inline std::string clock_text(int second) {
  char text[16];
  std::snprintf(text, sizeof text, "%02d:%02d:%02d", second / 3600 % 24, second / 60 % 60,
                second % 60);
  return text;
}

// One entry as the monitor writes it.
inline std::string tidy_entry(Component component, Severity severity, const std::string& day,
                              int second) {
  std::string line;
  append_entry_line(line, day + " " + clock_text(second), entry_text(component, severity));
  return line;
}

inline std::string folder_of(Component component, Severity severity) {
  return std::string(component_name(component)) + "/" + std::string(severity_name(severity));
}

// The name of a save of `day` at `second`, as the monitor gives it.
inline std::string save_name(Component component, Severity severity, const std::string& day,
                             int second) {
  std::string stamp = day + "_" + clock_text(second);
  return report_name(component, severity, stamp);
}

inline std::string day_name(Component component, Severity severity, const std::string& day) {
  return std::string(component_name(component)) + "_" + std::string(severity_name(severity)) + "_" +
         day + ".txt";
}

inline void put_file(const std::filesystem::path& path, const std::string& text) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

// The tree lock of a tree that a tidy made long ago, when it is missing:
// its grace for readers (from the file's modification time) is over.
inline void make_old_tree_lock(const std::filesystem::path& root) {
  const std::filesystem::path lock = root / ".quorvel-tidy.lock";
  if (std::filesystem::exists(std::filesystem::symlink_status(lock))) return;
  std::filesystem::create_directories(root);
  std::ofstream(lock).close();
  std::filesystem::last_write_time(lock,
                                   std::filesystem::last_write_time(lock) - std::chrono::hours(48));
}

// The tidy on `root`, an old tree lock made first so that the grace wait
// for readers is not taken.
inline LaunchOptions tidy_launch(const std::filesystem::path& root, std::vector<std::string> args) {
  make_old_tree_lock(root);
  LaunchOptions launch;
  launch.program = QUORVEL_TIDY;
  args.insert(args.begin(), {"--root", root.string()});
  launch.args = std::move(args);
  return launch;
}

// Runs the tidy on `root` to its end.
inline Ran run_tidy(const std::filesystem::path& root, std::vector<std::string> args,
                    std::optional<rlim_t> file_size_limit = std::nullopt) {
  LaunchOptions launch = tidy_launch(root, std::move(args));
  // The tidy writes nothing but its problems: both streams in one pipe.
  launch.out = Stream::pipe();
  launch.err_to_out = true;
  launch.file_size_limit = file_size_limit;
  Child child(launch);
  Ran ran;
  ran.err = read_all(child.output());
  const int status = child.wait();
  if (WIFEXITED(status)) ran.status = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) ran.signal = WTERMSIG(status);
  return ran;
}

// Retention by age, as --keep-days `keep` --keep-green-days `green` takes
// it, on entries keyed as tree_entries() keys them, of days up to
// `oldest` days before today.
template <typename Entries>
void forget_older(Entries& entries, int keep, int green, int oldest) {
  for (auto at = entries.begin(); at != entries.end();) {
    const int limit = at->first.find("/green/") != std::string::npos ? green : keep;
    bool old = false;
    for (int back = limit + 1; back <= oldest; ++back) {
      old = old || at->first.ends_with(day_before_today(back));
    }
    at = old ? entries.erase(at) : std::next(at);
  }
}

// The sources that a well-formed journal of a finished commit takes out of
// the count: those of a journal whose day file has its inode.
inline std::set<std::string> journal_skips(const std::filesystem::path& root) {
  const std::string text = file_text(root / ".quorvel-tidy.journal");
  std::vector<std::string> lines;
  for (std::size_t at = 0; at < text.size();) {
    const std::size_t end = text.find('\n', at);
    if (end == std::string::npos) return {};
    lines.push_back(text.substr(at, end - at));
    at = end + 1;
  }
  if (lines.size() < 2 || lines[0] != "quorvel-tidy journal 1" || lines[1].rfind("day ", 0) != 0) {
    return {};
  }
  const std::size_t blank = lines[1].rfind(' ');
  struct stat status {};
  const std::string day = lines[1].substr(4, blank - 4);
  if (::lstat((root / day).c_str(), &status) != 0 ||
      std::to_string(status.st_ino) != lines[1].substr(blank + 1)) {
    return {};
  }
  std::set<std::string> skipped;
  for (std::size_t i = 2; i < lines.size(); ++i) {
    if (lines[i].rfind("source ", 0) != 0) return {};
    skipped.insert(lines[i].substr(7));
  }
  return skipped;
}

// A regular file of one name: what a reader reads, and the tidy joins;
// links of either kind, FIFOs and folders at a report's name are refused.
inline bool plain_file(const std::filesystem::path& path) {
  struct stat status {};
  return ::lstat(path.c_str(), &status) == 0 && S_ISREG(status.st_mode) && status.st_nlink == 1;
}

// Every entry of the tree's report files, by "<folder>/<day>", counted as
// a reader counts them; `files`, when given, receives each file read by
// its relative path.
using TreeEntries = std::map<std::string, std::multiset<std::string>>;
inline TreeEntries tree_entries(const std::filesystem::path& root,
                                std::map<std::string, std::string>* files = nullptr) {
  const std::set<std::string> skipped = journal_skips(root);
  TreeEntries entries;
  for (const Component component : kComponents) {
    for (const Severity severity : kSeverities) {
      const std::string folder = folder_of(component, severity);
      std::error_code missing;
      for (const auto& item : std::filesystem::directory_iterator(root / folder, missing)) {
        const std::string name = item.path().filename().string();
        const std::string prefix = std::string(component_name(component)) + "_" +
                                   std::string(severity_name(severity)) + "_";
        if (name.rfind(prefix, 0) != 0 || skipped.count(folder + "/" + name) != 0 ||
            !plain_file(item.path())) {
          continue;
        }
        const std::string text = file_text(item.path());
        if (files != nullptr) (*files)[folder + "/" + name] = text;
        const std::size_t length =
            kEntryTimeLength + kEntrySeparator.size() + entry_text(component, severity).size();
        for (std::size_t at = 0; at + length <= text.size(); at += length) {
          entries[folder + "/" + text.substr(at, 10)].insert(text.substr(at, length));
        }
      }
    }
  }
  return entries;
}

}  // namespace quorvel::testing
