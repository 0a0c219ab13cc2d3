// The end-to-end fixture: a program of ours under a pseudo-terminal, in a
// fresh working folder with a fresh home, typed at as a user types, with
// helpers to read its screen, its standard error and its report files.
#pragma once

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "alertlog/alertlog.h"
#include "checks/rules.h"
#include "support/file_text.h"
#include "support/pty_session.h"
#include "support/screen_words.h"
#include "support/temp_dir.h"
#include "support/verdicts.h"

namespace quorvel::testing {

class ConsoleFixture : public ::testing::Test {
 protected:
  using path = std::filesystem::path;

  static PtyOptions with_colours() {
    PtyOptions options;
    options.unset = {"NO_COLOR"};
    return options;
  }

  // Starts `options_.program` (the scripted front end unless a test chose
  // another) with the given readings script, and waits for the menu.
  PtySession& start(const std::string& script, std::vector<std::string> environment = {}) {
    std::ofstream(scratch_.path() / "script") << script;
    environment.push_back("QUORVEL_SCRIPT=" + (scratch_.path() / "script").string());
    if (set_home_) environment.push_back("HOME=" + home_.string());
    PtyOptions options = options_;
    if (options.program.empty()) options.program = QUORVEL_SCRIPTED;
    options.cwd = cwd_.path().string();
    options.environment.insert(options.environment.end(), environment.begin(), environment.end());
    options.stderr_path = stderr_path_;
    session_ = std::make_unique<PtySession>(options);
    EXPECT_TRUE(session_->wait_for(kMenu)) << session_->screen();
    return *session_;
  }

  // Types a menu choice once the menu has been shown `menus` times.
  void choose(const std::string& choice, int menus) {
    ASSERT_TRUE(session_->wait_for(kMenu, menus)) << session_->screen();
    session_->type(choice + "\n");
  }

  // Starts a run, waits until `shown` is on the screen `times` times, then
  // presses Ctrl+C.
  void interrupt_run(const std::string& choice, int menus, const std::string& shown,
                     int times = 1) {
    choose(choice, menus);
    ASSERT_TRUE(session_->wait_for(shown, times)) << session_->screen();
    session_->type("\x03");
  }

  // Leaves through choice 6, which must end the program with `status`:
  // success, or 1 when entries were lost.
  void exit_with_six(int menus, int status = 0) {
    choose("6", menus);
    const int wait_status = session_->wait_exit();
    EXPECT_TRUE(WIFEXITED(wait_status)) << session_->screen();
    EXPECT_EQ(WEXITSTATUS(wait_status), status) << session_->screen();
  }

  void separate_stderr() { stderr_path_ = (scratch_.path() / "stderr").string(); }
  std::string stderr_text() { return file_text(stderr_path_); }
  path logs() const { return home_ / "Desktop/Quorvel/logs"; }

  // The report files of one component and severity.
  std::vector<path> reports(const std::string& component, const std::string& severity) const {
    const path folder = logs() / component / severity;
    std::vector<path> files;
    if (std::filesystem::is_directory(folder)) {
      for (const auto& entry : std::filesystem::directory_iterator(folder)) {
        files.push_back(entry.path());
      }
    }
    const std::regex name(component + "_" + severity + R"(_\d{4}-\d\d-\d\d_\d\d:\d\d:\d\d\.txt)");
    for (const path& file : files) {
      EXPECT_TRUE(std::regex_match(file.filename().string(), name)) << file;
    }
    return files;
  }

  // The one report file in a severity folder; fails the test if there is not exactly one.
  std::string report(const std::string& component, const std::string& severity) {
    const std::vector<path> files = reports(component, severity);
    EXPECT_EQ(files.size(), 1u) << logs() / component / severity;
    return files.size() == 1 ? file_text(files[0]) : std::string();
  }

  // Entries run together: "<time> - <text>" repeated, nothing between and
  // nothing else in the file.
  static int entries(const std::string& report, const std::string& text) {
    const std::regex entry(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d - )" + text);
    const std::string left = std::regex_replace(report, entry, "");
    EXPECT_EQ(left, "") << report;
    return occurrences(report, " - " + text);
  }

  // How often the verdict line of a rule's row is on the screen. Verdicts
  // are counted with their colour, so a record with the same words on a
  // shared terminal is not counted.
  int verdicts_shown(const Outcome& row) const {
    return testing::verdicts_shown(session_->screen(), row, true);
  }

  // Entries of a rule's row in all report files of its folder.
  int entries_saved(const Outcome& row) const {
    int saved = 0;
    for (const path& file : reports(std::string(component_name(row.component)),
                                    std::string(severity_name(row.severity)))) {
      saved += entries(file_text(file), std::string(entry_text(row.component, row.severity)));
    }
    return saved;
  }

  // Calls `use` with each of the rules' twelve rows.
  template <class Use>
  static void for_each_row(Use use) {
    for (Component component : kComponents) {
      for (Severity severity : kSeverities) use(outcome_for(component, severity));
    }
  }

  // Each verdict line on the screen has exactly one entry in the report
  // files, in the folder of its component and severity.
  void expect_every_verdict_saved() const {
    for_each_row([&](const Outcome& row) {
      EXPECT_EQ(entries_saved(row), verdicts_shown(row)) << row.verdict_text << "\n"
                                                         << session_->screen();
    });
  }

  int all_verdicts_shown() const { return testing::all_verdicts_shown(session_->screen(), true); }

  std::vector<std::string> folders_below(const path& top) const {
    std::vector<std::string> found;
    if (!std::filesystem::exists(top)) return found;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(top)) {
      if (entry.is_directory()) {
        found.push_back(std::filesystem::relative(entry.path(), top).string());
      }
    }
    std::sort(found.begin(), found.end());
    return found;
  }

  // Set the program, limits or user before start(). Colours are on, whatever
  // the surrounding environment says.
  PtyOptions options_ = with_colours();
  TempDir scratch_;
  TempDir cwd_;
  path home_ = scratch_.path() / "home";
  bool set_home_ = true;  // HOME=home_ for the program
  std::string stderr_path_;
  std::unique_ptr<PtySession> session_;
};

}  // namespace quorvel::testing
