// The systemd units of the unattended watch, tested by their own lines:
// the service's command, input, environment, folder and user start the
// scripted front end, and the signals go to it as the timer and
// `systemctl stop` have systemd send them. No systemd runs here.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <algorithm>
#include <csignal>
#include <fstream>
#include <optional>
#include <regex>
#include <sstream>
#include <string>

#include "alertlog/alertlog.h"
#include "checks/rules.h"
#include "history/refresh.h"
#include "support/eventually.h"
#include "support/tidy_tree.h"
#include "support/unattended.h"
#include "support/verdicts.h"

namespace quorvel {
namespace {

namespace fs = std::filesystem;
using namespace testing;  // NOLINT(google-build-using-namespace): the test vocabulary

// The longest a requested save waits before it starts: the end of the
// cycle under way (the CPU measurement and the pause, 2 s).
constexpr long kCycleSeconds = 2;

bool running(pid_t pid) {
  siginfo_t info{};
  // WNOWAIT: looked at, not reaped; the test's own wait comes later.
  return ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
         info.si_pid == 0;
}

// Red that lasts reaches a notification within 5 minutes: a minute of red
// readings (what the red alert waits for), the timer's period and its
// accuracy, the rest of a cycle, one save's lock wait, the save unit's
// pause before it refreshes the textfile, then a scrape and a rule
// evaluation at Debian's 15 s and the example route's group wait of 30 s.
// The pause leaves the save its cycle and its lock wait. The stop leaves
// the save after SIGTERM its room before SIGKILL.
TEST(UnitFiles, TheTimerAndTheStopLeaveRoomForEverySave) {
  const UnitFile timer = read_unit("quorvel-save.timer");
  const UnitFile service = read_unit("quorvel.service");
  const long lock_wait = std::chrono::ceil<std::chrono::seconds>(kLockPatience).count();
  std::smatch sleep;
  const std::string refresh = setting(read_unit("quorvel-save.service"), "Service.ExecStartPost");
  ASSERT_TRUE(std::regex_search(refresh, sleep, std::regex("sleep ([0-9]+);"))) << refresh;
  const long pause = std::stol(sleep[1]);
  EXPECT_GE(pause, kCycleSeconds + lock_wait);
  EXPECT_NE(refresh.find("is-active quorvel-textfile.timer"), std::string::npos) << refresh;
  for (const char* key : {"Timer.OnActiveSec", "Timer.OnUnitActiveSec"}) {
    const long period = unit_seconds(setting(timer, key));
    const long accuracy = unit_seconds(setting(timer, "Timer.AccuracySec"));
    ASSERT_GT(period, 0) << key;
    ASSERT_GE(accuracy, 0) << "AccuracySec must be set: its default is a minute";
    EXPECT_LE(60 + period + accuracy + kCycleSeconds + lock_wait + pause + 15 + 15 + 30, 300)
        << key;
  }
  // The timer runs while the service does, and only then.
  EXPECT_EQ(setting(timer, "Unit.BindsTo"), "quorvel.service");
  // And the daily tidy with it, so that the watch's tree stays bounded.
  EXPECT_EQ(unit_words(setting(service, "Unit.Wants")),
            (std::vector<std::string>{"quorvel-save.timer", "quorvel-tidy.timer"}));
  const SaveRequest request = save_request();
  EXPECT_EQ(request.signal_number, SIGUSR1);
  EXPECT_EQ(request.whom, "main");
  EXPECT_EQ(unit_signal(setting(service, "Service.KillSignal")), SIGTERM);
  // A stop ends within a second and one tick of lock wait; the timeout
  // leaves a whole lock wait besides.
  EXPECT_GE(unit_seconds(setting(service, "Service.TimeoutStopSec")), 1 + lock_wait + 1);
  // Disabled until enabled, then started at boot.
  EXPECT_EQ(setting(service, "Install.WantedBy"), "multi-user.target");
}

// However many report files are locked, a refresh's lock waits end with
// the run's budget, and its unit's timeout leaves room for the reading
// and the writing besides.
TEST(UnitFiles, TheTextfileTimeoutHoldsTheReadersWholeLockBudget) {
  const long budget = std::chrono::ceil<std::chrono::seconds>(LockPolicy{}.per_run).count();
  const long timeout =
      unit_seconds(setting(read_unit("quorvel-textfile.service"), "Service.TimeoutStartSec"));
  EXPECT_GE(timeout, 2 * budget) << "a refresh gets " << timeout << " s, its locks " << budget;
  // A refresh that must read the whole tree stops at its reading budget,
  // after the file under way (one lock patience at most), and writes its
  // checkpoint well before the timeout: the next run goes on from it.
  const long reading = std::chrono::ceil<std::chrono::seconds>(history::kReadingBudget).count();
  const long patience = std::chrono::ceil<std::chrono::seconds>(kLockPatience).count();
  EXPECT_GE(timeout, reading + patience + 10) << "a refresh gets " << timeout << " s";
}

// The daily tidy works on the watch's own tree as the watch's own user,
// with the shipped limits; its command line, run on a tree laid out as
// the watch's state folder, joins the past day and keeps today's saves.
TEST(UnitFiles, TheTidyRunsDailyAsTheWatchOnItsTree) {
  const UnitFile tidy = read_unit("quorvel-tidy.service");
  const UnitFile watch = read_unit("quorvel.service");
  const UnitFile timer = read_unit("quorvel-tidy.timer");
  for (const char* key : {"Service.DynamicUser", "Service.StateDirectory", "Service.Environment",
                          "Service.WorkingDirectory", "Service.ProtectSystem",
                          "Service.SystemCallFilter", "Service.UMask"}) {
    EXPECT_EQ(setting(tidy, key), setting(watch, key)) << key;
  }
  // quorvel.service's dynamic user is named after the unit.
  EXPECT_EQ(setting(tidy, "Service.User"), "quorvel");
  EXPECT_EQ(setting(watch, "Service.User"), "");
  EXPECT_EQ(setting(tidy, "Install.WantedBy"), "");
  EXPECT_EQ(setting(timer, "Timer.OnCalendar"), "daily");
  EXPECT_EQ(setting(timer, "Timer.Persistent"), "true");
  EXPECT_GT(unit_seconds(setting(timer, "Timer.RandomizedDelaySec")), 0);
  EXPECT_EQ(setting(timer, "Install.WantedBy"), "timers.target");

  std::vector<std::string> words = unit_words(setting(tidy, "Service.ExecStart"));
  ASSERT_FALSE(words.empty());
  EXPECT_EQ(words.front(), "/usr/bin/quorvel-tidy");
  words.erase(words.begin());
  EXPECT_EQ(words, (std::vector<std::string>{"--keep-green-days", "31", "--keep-days", "400",
                                             "--max-size", "400M"}));
  TempDir state;
  const fs::path root = state.path() / "Desktop/Quorvel/logs";
  const std::string past = day_before_today(1);
  const std::string today = day_before_today(0);
  put_file(root / "cpu/red" / save_name(Component::cpu, Severity::red, past, 60),
           tidy_entry(Component::cpu, Severity::red, past, 30));
  put_file(root / "cpu/red" / save_name(Component::cpu, Severity::red, today, 0),
           tidy_entry(Component::cpu, Severity::red, today, 0));
  make_old_tree_lock(root);
  LaunchOptions launch;
  launch.program = QUORVEL_TIDY;
  launch.args = words;
  launch.environment = {"HOME=" + state.path().string()};
  launch.out = Stream::file((state.path() / "said").string());
  launch.err_to_out = true;
  const Ran ran = run_to_end(launch);
  EXPECT_EQ(ran.status, 0) << ran.out;
  EXPECT_TRUE(fs::exists(root / "cpu/red" / day_name(Component::cpu, Severity::red, past)));
  EXPECT_TRUE(fs::exists(root / "cpu/red" / save_name(Component::cpu, Severity::red, today, 0)));
}

// One line of a record that counts what the store holds and has dropped:
// "<kept> unsaved, <dropped> dropped from the full store (<g> green, <y>
// yellow, <r> red)".
struct StoreCounts {
  int kept = 0, dropped = 0, green = 0, yellow = 0, red = 0;
};

std::optional<StoreCounts> store_counts(const std::string& line, const std::string& opening) {
  static const std::regex counts(
      R"((\d+) unsaved, (\d+) dropped from the full store \((\d+) green, (\d+) yellow, (\d+) red\))");
  std::smatch match;
  if (!line.starts_with(opening)) return std::nullopt;
  const std::string rest = line.substr(opening.size());
  if (!std::regex_search(rest, match, counts) || match.position(0) != 0) return std::nullopt;
  return StoreCounts{std::stoi(match[1]), std::stoi(match[2]), std::stoi(match[3]),
                     std::stoi(match[4]), std::stoi(match[5])};
}

bool rule_record(const std::string& line) {
  for (const auto& row : kUnattendedRows) {
    const Outcome& outcome = outcome_for(row.component, row.severity);
    if (line + "\n" == record_line(outcome.level, outcome.message)) return true;
  }
  return false;
}

// A long outage: the tree cannot be written (a file where the Desktop
// folder belongs) and the store holds QUORVEL_SMALL_STORE entries. Each
// failed save says what it keeps and what the full store has dropped, the
// two adding up to every entry rated before it, yellow dropped before red;
// the stop's last record counts every entry rated as lost, the dropped
// ones among them, and the watch still ends by its signal.
TEST(UnitFiles, ALongOutageSaysWhatTheFullStoreKeepsAndDrops) {
  const UnitFile service = read_unit("quorvel.service");
  Unattended::Options options;
  options.program = QUORVEL_SCRIPTED_SMALL_STORE;
  Unattended watch(options);
  std::ofstream(watch.state() / "Desktop") << "a file where the folder belongs";
  const std::string kept_opening = "ERROR:root:alert entries kept for the next save: ";
  const auto failed_saves = [&] { return occurrences(watch.journal(), kept_opening); };
  for (int save = 1; save <= 3; ++save) {
    const int rated = watch.records();
    ASSERT_TRUE(eventually([&] { return watch.records() >= rated + 4; }));
    ASSERT_EQ(::kill(watch.pid(), save_request().signal_number), 0);
    ASSERT_TRUE(eventually([&] { return failed_saves() >= save; })) << watch.journal();
  }
  ASSERT_EQ(::kill(watch.pid(), unit_signal(setting(service, "Service.KillSignal"))), 0);
  const int status = watch.wait(std::chrono::seconds(30));
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM) << status;

  const auto expect_counts = [](const StoreCounts& counts, int rated) {
    EXPECT_EQ(counts.kept, std::min(rated, QUORVEL_SMALL_STORE));
    EXPECT_EQ(counts.kept + counts.dropped, rated);
    EXPECT_EQ(counts.green, 0);  // the script rates none
    EXPECT_EQ(counts.yellow + counts.red, counts.dropped);
    // Two yellow entries a cycle: a red one goes only when none is held.
    EXPECT_GE(counts.yellow, counts.dropped / 2);
  };
  std::istringstream lines(watch.journal());
  std::string line;
  int rated = 0;
  int said = 0;
  std::optional<StoreCounts> last;
  while (std::getline(lines, line)) {
    if (rule_record(line)) ++rated;
    if (const auto counts = store_counts(line, kept_opening)) {
      ++said;
      expect_counts(*counts, rated);
    }
    std::smatch lost;
    if (std::regex_match(
            line, lost,
            std::regex(
                R"(ERROR:root:(\d+) alert entries could not be saved and will be lost: (.*), 0 without memory)"))) {
      EXPECT_EQ(std::stoi(lost[1]), rated);
      last = store_counts(lost[2].str(), "");
    }
  }
  EXPECT_EQ(said, 4) << watch.journal();  // three requests, and the run's save at the stop
  ASSERT_TRUE(last.has_value()) << watch.journal();
  expect_counts(*last, rated);
  EXPECT_GT(last->dropped, 0) << watch.journal();
  EXPECT_EQ(watch.lost(), watch.records());
}

using Inherited = Unattended::Options::Inherited;

struct ServiceCase {
  const char* name;
  int requests;              // save requests before the stop
  bool locks_held;           // every report's lock held elsewhere for good
  Inherited request_signal;  // as the watch inherits it at exec
};

class Service : public ::testing::TestWithParam<ServiceCase> {};

// Every entry rated is in the tree exactly once after the stop, or counted
// lost by the program; each request saves without ending the run; a failed
// save keeps its entries for the next; the journal gets records only.
TEST_P(Service, EveryEntryReachesTheTreeOnceAcrossTheSavesAndTheStop) {
  const ServiceCase& c = GetParam();
  const UnitFile service = read_unit("quorvel.service");
  const SaveRequest request = save_request();
  ASSERT_NE(request.signal_number, 0);
  Unattended::Options options;
  options.preload = c.locks_held ? QUORVEL_HELD_LOCKS : "";
  options.save_signal = c.request_signal;
  const bool ignored = c.request_signal == Inherited::ignored;
  Unattended watch(options);
  ASSERT_TRUE(eventually([&] { return watch.records() >= 4; })) << watch.journal();
  for (int i = 0; i < c.requests; ++i) {
    SCOPED_TRACE("request " + std::to_string(i + 1));
    // A cycle's entries rated since the last save, for this one to write.
    ASSERT_TRUE(eventually([&] { return watch.records() >= watch.saved() + 4; }));
    const int rated = watch.records();
    const int failures = watch.failed_saves();
    ASSERT_EQ(::kill(watch.pid(), request.signal_number), 0);
    if (ignored) {
      // Two more cycles rated, and still nothing saved.
      ASSERT_TRUE(eventually([&] { return watch.records() >= rated + 8; }));
      EXPECT_EQ(watch.saved(), 0);
    } else if (c.locks_held) {
      ASSERT_TRUE(eventually([&] { return watch.failed_saves() > failures; })) << watch.journal();
      EXPECT_EQ(watch.saved(), 0);
    } else {
      ASSERT_TRUE(eventually([&] { return watch.saved() >= rated; })) << watch.journal();
    }
    EXPECT_LE(watch.saved(), watch.records());
    EXPECT_TRUE(running(watch.pid()));
  }
  // systemctl stop: the kill signal, then SIGCONT, and SIGKILL once the
  // timeout has passed (Child::wait kills it and returns -1).
  ASSERT_EQ(::kill(watch.pid(), unit_signal(setting(service, "Service.KillSignal"))), 0);
  ASSERT_EQ(::kill(watch.pid(), SIGCONT), 0);
  const long timeout = unit_seconds(setting(service, "Service.TimeoutStopSec"));
  const int status = watch.wait(std::chrono::seconds(timeout));
  ASSERT_NE(status, -1) << "still running after TimeoutStopSec";
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM) << status;

  for (const auto& row : kUnattendedRows) {
    EXPECT_LE(watch.saved(row.component, row.severity), watch.records(row.component, row.severity))
        << component_name(row.component) << " " << severity_name(row.severity);
  }
  EXPECT_EQ(watch.saved() + watch.lost(), watch.records()) << watch.journal();
  EXPECT_EQ(watch.lost(), c.locks_held ? watch.records() : 0);
  // Standard error holds records only, and the start-up tree is in the
  // state folder.
  std::istringstream lines(watch.journal());
  std::string line;
  static const std::regex record("(WARNING|ERROR):root:.*");
  while (std::getline(lines, line)) {
    // Under an emulator the host's loader refuses the target's preloaded
    // library in a line of its own; the program's loader takes it.
    if (line.starts_with("ERROR: ld.so:")) continue;
    EXPECT_TRUE(std::regex_match(line, record)) << line;
  }
  EXPECT_TRUE(fs::is_directory(watch.state() / "Quorvel/logs/network/green"));
}

INSTANTIATE_TEST_SUITE_P(
    UnitFiles, Service,
    ::testing::Values(ServiceCase{"SavesOnEachRequestAndTheRestAtTheStop", 3, false,
                                  Inherited::handled},
                      ServiceCase{"KeepsWhatAFailedSaveCouldNotWrite", 2, true, Inherited::handled},
                      ServiceCase{"LeavesAnIgnoredRequestIgnored", 1, false, Inherited::ignored},
                      ServiceCase{"TakesARequestBlockedAtExec", 2, false, Inherited::blocked}),
    [](const ::testing::TestParamInfo<ServiceCase>& param_info) {
      return std::string(param_info.param.name);
    });

}  // namespace
}  // namespace quorvel
