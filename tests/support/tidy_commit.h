// The tidy's commit of one day, played on a real tree one step at a time,
// so that a test can stop between any two steps: the day file written under
// a temporary name, the journal, the rename into place, each source
// unlinked, the journal removed. What the tidy's next run does with a
// commit left half done (finish it, or roll it back) is recover().
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include "core/components.h"
#include "history/entries.h"
#include "history/tidy_journal.h"
#include "support/file_text.h"

namespace quorvel::testing {

class TidyCommit {
 public:
  // Joins the saves of <root>/<component>/<severity>/ whose names carry
  // `date` ("2026-12-15"), and the day file already there, if any.
  TidyCommit(std::filesystem::path root, Component component, Severity severity,
             const std::string& date)
      : root_(std::move(root)) {
    folder_ = std::string(component_name(component)) + "/" + std::string(severity_name(severity));
    const std::string prefix = std::string(component_name(component)) + "_" +
                               std::string(severity_name(severity)) + "_" + date;
    day_ = folder_ + "/" + prefix + ".txt";
    std::vector<std::string> names;
    std::error_code none;
    for (const auto& item : std::filesystem::directory_iterator(root_ / folder_, none)) {
      const std::string name = item.path().filename().string();
      if (name.starts_with(prefix + "_") && name.ends_with(".txt")) names.push_back(name);
    }
    std::sort(names.begin(), names.end());
    const std::size_t length = history::entry_length(component, severity);
    // A stable merge by entry time, the day file already there first:
    // entries of one time keep the order of their files' names.
    std::vector<std::string> entries;
    const auto take = [&](const std::string& text) {
      for (std::size_t at = 0; at + length <= text.size(); at += length) {
        entries.push_back(text.substr(at, length));
      }
    };
    take(file_text(root_ / day_));
    for (const std::string& name : names) {
      sources_.push_back(folder_ + "/" + name);
      take(file_text(root_ / sources_.back()));
    }
    std::stable_sort(
        entries.begin(), entries.end(),
        [](const std::string& a, const std::string& b) { return a.compare(0, 19, b, 0, 19) < 0; });
    for (const std::string& entry : entries) text_ += entry;
    temporary_ = folder_ + "/.quorvel-tidy-" + std::to_string(::getpid()) + "-day";
  }

  // The temporary, the journal, the rename, one unlink per source, the
  // journal's removal.
  std::size_t steps() const { return 4 + sources_.size(); }
  bool done() const { return next_ == steps(); }
  bool has_sources() const { return !sources_.empty(); }

  // Plays the next step.
  void step() {
    const std::filesystem::path journal = root_ / std::string(history::kTidyJournalName);
    if (next_ == 0) {
      std::ofstream(root_ / temporary_, std::ios::binary | std::ios::trunc) << text_;
    } else if (next_ == 1) {
      struct stat status {};
      ::stat((root_ / temporary_).c_str(), &status);
      std::string text =
          "quorvel-tidy journal 1\nday " + day_ + " " + std::to_string(status.st_ino) + "\n";
      for (const std::string& source : sources_) text += "source " + source + "\n";
      const std::filesystem::path beside = root_ / ".quorvel-tidy-journal-new";
      std::ofstream(beside, std::ios::binary | std::ios::trunc) << text;
      std::filesystem::rename(beside, journal);
    } else if (next_ == 2) {
      std::filesystem::rename(root_ / temporary_, root_ / day_);
    } else if (next_ < 3 + sources_.size()) {
      std::filesystem::remove(root_ / sources_[next_ - 3]);
    } else {
      std::filesystem::remove(journal);
    }
    ++next_;
  }

  // The tidy's next run after a stop at any step: a journal whose day file
  // has its inode is finished (its sources still there unlinked), any
  // other rolled back (its temporaries removed); then the journal goes.
  static void recover(const std::filesystem::path& root) {
    const std::filesystem::path journal = root / std::string(history::kTidyJournalName);
    const auto parsed = history::parse_tidy_journal(file_text(journal));
    struct stat status {};
    if (parsed && ::lstat((root / parsed->day).c_str(), &status) == 0 &&
        status.st_ino == parsed->inode) {
      for (const std::string& source : parsed->sources) std::filesystem::remove(root / source);
    }
    std::error_code none;
    std::vector<std::filesystem::path> temporaries;
    for (const auto& item : std::filesystem::recursive_directory_iterator(root, none)) {
      if (item.path().filename().string().starts_with(".quorvel-tidy-")) {
        temporaries.push_back(item.path());
      }
    }
    for (const auto& temporary : temporaries) std::filesystem::remove(temporary, none);
    std::filesystem::remove(journal, none);
  }

 private:
  std::filesystem::path root_;
  std::string folder_;
  std::string day_;
  std::string temporary_;
  std::vector<std::string> sources_;
  std::string text_;
  std::size_t next_ = 0;
};

}  // namespace quorvel::testing
