// The shipped Prometheus rules over generated histories, run by promtool:
// machines whose red counts grow by red seconds now and then, by red that
// lasts (in one save or split across two), fall when old files are
// removed, and vanish from the scrapes for gaps of any length (the machine
// down, or only its textfile). What the README promises of QuorvelRedAlerts
// is the model: at each minute it fires for a machine exactly when the red
// entries first seen in the last 5 minutes number 30 or more, and the
// machine was seen 5 minutes before (nothing pages on a fresh install);
// its text gives that number. Removals are generated away from growth, so
// that the model's count of what was saved and the rules' difference of
// counts mean the same.
#include <gtest/gtest.h>
#include <rapidcheck.h>
#include <sys/wait.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "support/file_text.h"
#include "support/launch.h"
#include "support/property.h"
#include "support/temp_dir.h"

namespace quorvel {
namespace {

namespace fs = std::filesystem;
using namespace testing;  // NOLINT(google-build-using-namespace): the test vocabulary

// The rules' threshold and window, as the README gives them.
constexpr std::int64_t kSustained = 30;
constexpr int kWindowMinutes = 5;

// One machine's history, a sample a minute: the red count that a scrape
// sees, or nothing while the figures are missing.
struct History {
  std::vector<std::optional<std::int64_t>> counts;
  std::vector<int> up;  // 0 while the machine is down
};

// Grows a history minute by minute from generated steps.
History generate_history(int minutes) {
  History history;
  const int first_seen = *rc::gen::inRange(0, 8);
  std::int64_t count = *rc::gen::inRange<std::int64_t>(0, 100000);
  std::int64_t last_seen = count;
  int last_growth_seen = -100;  // removals stay out of growth's windows,
  int quiet_until = -1;         // and growth out of a removal's
  int gap_left = 0;
  bool gap_down = false;
  for (int minute = 0; minute < minutes; ++minute) {
    const int step = *rc::gen::inRange(0, 100);
    // No growth in the window after a removal.
    const bool quiet = minute <= quiet_until;
    std::int64_t growth = 0;
    if (minute < first_seen) {
      // A fresh install: the tree may already hold entries, and more come.
      growth = *rc::gen::inRange<std::int64_t>(0, 200);
    } else if (step < 25) {
      growth = quiet ? 0 : *rc::gen::inRange<std::int64_t>(1, 6);  // red seconds now and then
    } else if (step < 30) {
      growth = quiet ? 0 : *rc::gen::inRange<std::int64_t>(kSustained, 200);  // red that lasts
    } else if (step < 36) {
      growth = quiet ? 0 : *rc::gen::inRange<std::int64_t>(10, kSustained);  // half of a split
    } else if (step < 43 && gap_left == 0) {
      // A gap: usually minutes, now and then hours.
      gap_left =
          *rc::gen::inRange(0, 10) == 0 ? *rc::gen::inRange(60, 400) : *rc::gen::inRange(1, 25);
      gap_down = *rc::gen::arbitrary<bool>();
    }
    count += growth;
    const bool missing = minute < first_seen || gap_left > 0;
    if (!missing && growth == 0 && count == last_seen && count > 0 && step >= 95 &&
        minute - last_growth_seen > kWindowMinutes) {
      count -= *rc::gen::inRange<std::int64_t>(1, count + 1);  // old files removed
      quiet_until = minute + kWindowMinutes;
    }
    if (!missing && count > last_seen && minute >= first_seen) last_growth_seen = minute;
    if (!missing) last_seen = count;
    history.counts.push_back(missing ? std::nullopt : std::optional<std::int64_t>(count));
    history.up.push_back(missing && gap_down ? 0 : 1);
    if (gap_left > 0) --gap_left;
  }
  return history;
}

// The model: entries first seen in the window ending at `minute`, or
// nothing when the machine was not seen at the window's start.
std::optional<std::int64_t> new_red(const History& history, int minute) {
  std::optional<int> first;
  int m = 0;
  for (const auto& count : history.counts) {
    if (count) {
      first = m;
      break;
    }
    ++m;
  }
  if (!first || minute - kWindowMinutes < *first) return std::nullopt;
  std::int64_t seen = 0;
  std::optional<std::int64_t> last;
  m = 0;
  for (const auto& count : history.counts) {
    if (m > minute) break;
    if (count && last && *count > *last && m > minute - kWindowMinutes) seen += *count - *last;
    if (count) last = count;
    ++m;
  }
  return seen;
}

std::string values_of(const History& history) {
  std::string text;
  for (const auto& count : history.counts) {
    if (!text.empty()) text += ' ';
    text += count ? std::to_string(*count) : "_";
  }
  return text;
}

std::string up_of(const History& history) {
  std::string text;
  for (int up : history.up) {
    if (!text.empty()) text += ' ';
    text += std::to_string(up);
  }
  return text;
}

// A promtool test file: the histories as input series, and at every minute
// the alerts that the model expects, text included.
std::string rules_test(const std::vector<History>& machines) {
  std::ostringstream test;
  test << "rule_files:\n  - " << QUORVEL_RULES << "\nevaluation_interval: 1m\ntests:\n"
       << "  - interval: 1m\n    input_series:\n";
  for (std::size_t i = 0; i < machines.size(); ++i) {
    test << "      - series: 'quorvel_alerts_total{instance=\"m" << i
         << "\",job=\"node\",component=\"cpu\",severity=\"red\"}'\n        values: '"
         << values_of(machines[i]) << "'\n";
    test << "      - series: 'up{instance=\"m" << i << "\",job=\"node\"}'\n        values: '"
         << up_of(machines[i]) << "'\n";
  }
  test << "    alert_rule_test:\n";
  const int minutes = static_cast<int>(machines.front().counts.size());
  for (int minute = 0; minute < minutes; ++minute) {
    test << "      - eval_time: " << minute << "m\n        alertname: QuorvelRedAlerts\n"
         << "        exp_alerts:";
    std::ostringstream alerts;
    for (std::size_t i = 0; i < machines.size(); ++i) {
      const std::optional<std::int64_t> seen = new_red(machines[i], minute);
      if (!seen || *seen < kSustained) continue;
      alerts
          << "\n          - exp_labels: {severity: warning, instance: m" << i
          << ", job: node, component: cpu}\n            exp_annotations:\n"
          << "              summary: \"m" << i << ": sustained red cpu\"\n"
          << "              description: \"" << *seen
          << " new red cpu entries (a reading each, every 2 s) counted in the last 5 minutes on m"
          << i
          << ", saved then or while its figures were missing. quorvel-report on that machine has "
             "the times.\"";
    }
    test << (alerts.str().empty() ? std::string(" []") : alerts.str()) << '\n';
  }
  return test.str();
}

int exit_status(int status) { return WIFEXITED(status) ? WEXITSTATUS(status) : -1; }

TEST(RulesProperties, RedPagesExactlyWhenAMinuteOfItIsSeenWithinFiveMinutes) {
  if (std::string(QUORVEL_PROMTOOL).empty()) {
    const char* required = std::getenv("QUORVEL_REQUIRE_FLEET");
    ASSERT_TRUE(required == nullptr || std::string(required) != "1") << "CI has promtool";
    GTEST_SKIP() << "promtool: not installed";
  }
  TempDir scratch;
  check_property(40, [&] {
    // Now and then long enough for a gap of hours to end.
    const int minutes =
        *rc::gen::inRange(0, 8) == 0 ? *rc::gen::inRange(300, 480) : *rc::gen::inRange(20, 120);
    std::vector<History> machines(static_cast<std::size_t>(*rc::gen::inRange(1, 5)));
    for (History& machine : machines) machine = generate_history(minutes);
    const fs::path file = scratch.path() / "rules.test.yml";
    std::ofstream(file, std::ios::trunc) << rules_test(machines);

    LaunchOptions promtool;
    promtool.program = QUORVEL_PROMTOOL;
    promtool.args = {"test", "rules", file.string()};
    promtool.out = Stream::file((scratch.path() / "promtool").string());
    promtool.err_to_out = true;
    const int status = exit_status(Child(promtool).wait());
    if (status != 0) RC_LOG() << testing::file_text(scratch.path() / "promtool");
    RC_ASSERT(status == 0);
  });
}

}  // namespace
}  // namespace quorvel
