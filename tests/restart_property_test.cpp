// The unattended watch killed with SIGKILL at a generated moment (between
// saves, or inside one: before or after a link() or a write() of its
// files), then started again in the same state folder. Whatever the
// moment: the kill leaves no empty report file, only whole ones; after the
// restart's first save no temporary name of a dead process is left, while
// a live process's temporary is untouched; every entry in the tree is
// whole and there at most once.
#include <gtest/gtest.h>
#include <rapidcheck.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <charconv>
#include <csignal>
#include <fstream>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "support/eventually.h"
#include "support/file_text.h"
#include "support/generators.h"
#include "support/pause.h"
#include "support/property.h"
#include "support/unattended.h"
#include "support/verdicts.h"

namespace quorvel {
namespace {

namespace fs = std::filesystem;
using namespace testing;  // NOLINT(google-build-using-namespace): the test vocabulary

// Where the kill comes: at a moment of the test's timer, or at a numbered
// link() or write() of the watch, before the call or once it is done.
enum class KillAt { timer, link, link_done, write, write_done };

void showValue(KillAt at, std::ostream& os) {
  static const char* const kNames[] = {"timer", "link", "link_done", "write", "write_done"};
  os << kNames[static_cast<int>(at)];
}

// The watch runs as nobody when the test is root: what the test makes in
// its tree must be the watch's to change.
void owned_by_the_watch(const fs::path& path) {
  if (::geteuid() == 0) (void)!::chown(path.c_str(), 65534, 65534);
}

// Another process that stays alive for the case, as a second instance in
// the middle of its save.
class LiveProcess {
 public:
  LiveProcess() : pid_(::fork()) {
    if (pid_ == 0) {
      for (;;) ::pause();
    }
  }
  ~LiveProcess() {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  LiveProcess(const LiveProcess&) = delete;
  LiveProcess& operator=(const LiveProcess&) = delete;
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_;
};

// A process id whose process has ended: free until the system reuses it.
pid_t dead_pid() {
  const pid_t pid = ::fork();
  if (pid == 0) ::_exit(0);
  ::waitpid(pid, nullptr, 0);
  return pid;
}

// The process of a ".quorvel-save-<pid>-<n>" name, or 0.
pid_t temporary_owner(const std::string& name) {
  static const std::regex temporary(R"(\.quorvel-save-(\d+)-\d+)");
  std::smatch match;
  if (!std::regex_match(name, match, temporary)) return 0;
  pid_t pid = 0;
  const std::string digits = match[1];
  std::from_chars(digits.data(), digits.data() + digits.size(), pid);
  return pid;
}

// What the tree holds that the property speaks of: the story of what is
// wrong, empty when nothing is. Temporaries of dead processes count only
// once a start has had its chance to clear them (`cleared`).
std::string tree_faults(const fs::path& logs, bool cleared) {
  std::string faults;
  std::set<std::string> entries;
  for (const auto& row : kUnattendedRows) {
    const fs::path folder = logs / component_name(row.component) / severity_name(row.severity);
    const std::string words(entry_text(row.component, row.severity));
    const std::regex entry(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d - )" + words);
    std::error_code missing;
    for (const auto& file : fs::directory_iterator(folder, missing)) {
      const std::string name = file.path().filename().string();
      if (name.starts_with(".")) {
        const pid_t owner = temporary_owner(name);
        if (cleared && owner != 0 && ::kill(owner, 0) != 0 && errno == ESRCH) {
          faults += "a dead process's temporary is left: " + file.path().string() + "\n";
        }
        continue;
      }
      const std::string text = file_text(file.path());
      if (text.empty()) faults += "an empty report: " + file.path().string() + "\n";
      if (!std::regex_replace(text, entry, "").empty()) {
        faults += "not whole entries only: " + file.path().string() + "\n" + text + "\n";
      }
      for (std::sregex_iterator it(text.begin(), text.end(), entry), end; it != end; ++it) {
        if (!entries.insert(it->str()).second) faults += "written twice: " + it->str() + "\n";
      }
    }
  }
  return faults;
}

TEST(RestartProperties, AKillAtAnyMomentLeavesNothingThatTheRestartKeeps) {
  const int request = save_request().signal_number;
  ASSERT_NE(request, 0);
  check_property(6, [&] {
    // Mostly inside a save, where a kill does harm.
    const KillAt kill_at = *rc::gen::weightedElement<KillAt>({{1, KillAt::timer},
                                                              {2, KillAt::link},
                                                              {2, KillAt::link_done},
                                                              {2, KillAt::write},
                                                              {2, KillAt::write_done}});
    const int number = *rc::gen::inRange(1, 5);
    const auto gaps = *rc::gen::container<std::vector<int>>(*rc::gen::inRange<std::size_t>(1, 4),
                                                            rc::gen::inRange(0, 2500));
    const int kill_after_ms = *rc::gen::inRange(0, 3000);
    const Component planted_in = *rc::gen::elementOf(kComponents);

    Unattended::Options first;
    first.preload = QUORVEL_KILL_IN_SAVE;
    if (kill_at != KillAt::timer) {
      const bool link = kill_at == KillAt::link || kill_at == KillAt::link_done;
      const bool done = kill_at == KillAt::link_done || kill_at == KillAt::write_done;
      first.environment = {std::string("QUORVEL_KILL_AT=") + (link ? "link" : "write"),
                           "QUORVEL_KILL_AT_NUMBER=" + std::to_string(number),
                           std::string("QUORVEL_KILL_AFTER=") + (done ? "1" : "")};
    }
    Unattended killed(first);
    const fs::path logs = killed.state() / "Desktop/Quorvel/logs";
    fs::create_directories(logs);
    fs::path up = killed.state();
    for (const fs::path& part : logs.lexically_relative(killed.state())) {
      up /= part;
      owned_by_the_watch(up);
    }
    for (Component component : kComponents) {
      for (Severity severity : kSeverities) {
        const fs::path folder = logs / component_name(component) / severity_name(severity);
        fs::create_directories(folder);
        owned_by_the_watch(folder.parent_path());
        owned_by_the_watch(folder);
      }
    }
    RC_ASSERT(eventually([&] { return killed.records() >= 4; }));
    for (int gap : gaps) {
      pause_ms(gap);
      if (::kill(killed.pid(), request) != 0) break;
    }
    pause_ms(kill_after_ms);
    (void)::kill(killed.pid(), SIGKILL);
    const int status = killed.wait(std::chrono::seconds(30));
    RC_ASSERT(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
    const std::string after_kill = tree_faults(logs, false);
    QUORVEL_EXPECT(after_kill.empty(), after_kill + killed.journal());

    // What the restart must clear, and what it must leave.
    const fs::path planted = logs / component_name(planted_in) / "red";
    const LiveProcess live;
    const fs::path live_temporary =
        planted / (".quorvel-save-" + std::to_string(live.pid()) + "-0");
    std::ofstream(live_temporary) << "a save in progress";
    std::ofstream(planted / (".quorvel-save-" + std::to_string(dead_pid()) + "-3")) << "half";
    const fs::path old_empty =
        planted / report_name(planted_in, Severity::red, "2020-01-01_00:00:00");
    std::ofstream(old_empty).close();

    Unattended::Options again;
    again.state = killed.state();
    Unattended restarted(again);
    const int saved_before = all_entries_saved(logs);
    RC_ASSERT(eventually([&] { return restarted.records() >= 4; }));
    RC_ASSERT(::kill(restarted.pid(), request) == 0);
    RC_ASSERT(eventually([&] { return all_entries_saved(logs) > saved_before; }));
    const std::string after_save = tree_faults(logs, true);
    QUORVEL_EXPECT(after_save.empty(), after_save + restarted.journal());
    QUORVEL_EXPECT(file_text(live_temporary) == "a save in progress", restarted.journal());
    QUORVEL_EXPECT(!fs::exists(old_empty), restarted.journal());

    RC_ASSERT(::kill(restarted.pid(), SIGTERM) == 0);
    RC_ASSERT(restarted.wait(std::chrono::seconds(30)) != -1);
    const std::string at_the_end = tree_faults(logs, true);
    QUORVEL_EXPECT(at_the_end.empty(), at_the_end + restarted.journal());
    for (const auto& row : kUnattendedRows) {
      RC_ASSERT(restarted.saved(row.component, row.severity) <=
                killed.records(row.component, row.severity) +
                    restarted.records(row.component, row.severity));
    }
  });
}

}  // namespace
}  // namespace quorvel
