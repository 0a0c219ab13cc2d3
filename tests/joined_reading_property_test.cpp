// Generated histories of saves, days joined by the tidy (stopped at any
// step, and finished or rolled back by its next run), old days removed,
// files deleted by hand and states lost, with refreshes and exports at any
// moment between, against a model that knows only which entries exist:
// every refresh publishes each entry ever seen once, so that no count goes
// down but after a lost state, and every export holds each entry that
// exists exactly once.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <climits>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <ostream>
#include <set>
#include <string>
#include <vector>

#include "history/gather.h"
#include "history/outputs.h"
#include "history/refresh.h"
#include "history/sink.h"
#include "support/file_text.h"
#include "support/generators.h"
#include "support/property.h"
#include "support/temp_dir.h"
#include "support/tidy_commit.h"

namespace quorvel::history {
namespace {

namespace fs = std::filesystem;
using testing::check_property;

constexpr std::array<std::pair<Component, Severity>, 3> kPairs{
    {{Component::cpu, Severity::green},
     {Component::memory, Severity::yellow},
     {Component::disk, Severity::red}}};
constexpr CivilSeconds kFirstDay = 1797292800;  // 2026-12-15

enum class Act {
  save,
  next_day,
  join,
  remove_day,
  delete_by_hand,
  lose_state,
  refresh,
  export_all
};
struct Action {
  Act act;
  int pair;     // which of kPairs
  int amount;   // entries of a save; the day before today for a join or a removal; a file
  int stop_at;  // the step a join is stopped at (past the last: played whole)
};

// For RapidCheck's counterexamples.
[[maybe_unused]] void showValue(const Action& action, std::ostream& os) {
  constexpr std::array<const char*, 8> kNames{"save",       "next_day",       "join",
                                              "remove_day", "delete_by_hand", "lose_state",
                                              "refresh",    "export"};
  os << kNames[static_cast<std::size_t>(action.act)] << "(pair " << action.pair << ", "
     << action.amount << ", stop at " << action.stop_at << ")";
}

std::string date_of(CivilSeconds day) { return testing::civil_text(day).substr(0, 10); }

std::string pair_folder(std::size_t pair) {
  return std::string(component_name(kPairs[pair].first)) + "/" +
         std::string(severity_name(kPairs[pair].second));
}

// An entry as the model knows it: its pair and its time, which no other
// entry shares.
using Entry = std::pair<std::size_t, CivilSeconds>;

// The entries of a report file as it stands: times read from each line.
std::vector<CivilSeconds> times_in(const fs::path& path, std::size_t pair) {
  const std::string text = testing::file_text(path);
  const std::size_t length = entry_length(kPairs[pair].first, kPairs[pair].second);
  std::vector<CivilSeconds> times;
  for (std::size_t at = 0; at + length <= text.size(); at += length) {
    times.push_back(*parse_civil_time(text.substr(at, 19), kEntryTimeFormat));
  }
  return times;
}

// The entries of a JSON Lines export, as (pair, time), checked against the
// counts of the table.
std::multiset<Entry> exported(const std::string& root) {
  Options options;
  options.root = root;
  options.components.assign(kComponents.begin(), kComponents.end());
  options.severities.assign(kSeverities.begin(), kSeverities.end());
  options.format = Format::jsonl;
  Gathered gathered = gather(options, root, std::nullopt);
  RC_ASSERT(gathered.problems.empty());
  const std::string path = root + ".jsonl";
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  RC_ASSERT(fd >= 0);
  Sink out(fd);
  write_jsonl(out, gathered, options, root);
  RC_ASSERT(out.flush());
  ::close(fd);
  std::multiset<Entry> entries;
  std::ifstream lines(path);
  for (std::string line; std::getline(lines, line);) {
    const CivilSeconds when = *parse_civil_time(line.substr(9, 19), kEntryTimeFormat);
    for (std::size_t pair = 0; pair < kPairs.size(); ++pair) {
      if (line.find("\"file\":\"" + pair_folder(pair) + "/") != std::string::npos) {
        entries.insert({pair, when});
      }
    }
  }
  fs::remove(path);
  // The table's counts are those of the same reading.
  for (std::size_t pair = 0; pair < kPairs.size(); ++pair) {
    const auto c = static_cast<std::size_t>(kPairs[pair].first);
    const auto s = static_cast<std::size_t>(kPairs[pair].second);
    RC_ASSERT(
        gathered.tally.entries[c][s] ==
        static_cast<std::uint64_t>(std::count_if(entries.begin(), entries.end(),
                                                 [&](const Entry& e) { return e.first == pair; })));
  }
  return entries;
}

TEST(JoinedReadingProperties, CountsNeverGoDownAndExportsHoldEachEntryOnce) {
  check_property(150, [] {
    const auto actions = *rc::gen::container<std::vector<Action>>(rc::gen::construct<Action>(
        // Saves, joins and refreshes come most, so that joins of days
        // seen find their refreshes on both sides.
        rc::gen::weightedElement<Act>({{4, Act::save},
                                       {2, Act::next_day},
                                       {3, Act::join},
                                       {1, Act::remove_day},
                                       {1, Act::delete_by_hand},
                                       {1, Act::lose_state},
                                       {3, Act::refresh},
                                       {2, Act::export_all}}),
        rc::gen::inRange(0, 3), rc::gen::inRange(0, 4), rc::gen::inRange(0, 8)));
    testing::TempDir scratch;
    const fs::path root = scratch.path() / "logs";
    const std::string state = (scratch.path() / "state").string();
    for (std::size_t pair = 0; pair < kPairs.size(); ++pair) {
      fs::create_directories(root / pair_folder(pair));
    }
    CivilSeconds today = kFirstDay;
    std::set<Entry> present;  // every entry that a file holds
    std::set<Entry> seen;     // every entry that a refresh since the state was lost has seen
    // The days (pair, midnight) where a save that a refresh saw was deleted
    // by hand, and those joined with a save that no refresh saw: a day of
    // both may count the unseen save's entries short, since a save gone
    // could be in the day file or not, and only the larger is taken. It
    // never comes where every save is seen before its join, as the
    // textfile units refresh after each save.
    std::set<Entry> deleted_seen;
    std::set<Entry> joined_unseen;
    const auto day_of = [](CivilSeconds when) { return when - when % 86400; };
    std::array<int, kPairs.size()> saves{};   // of today, by pair: each name its own second
    std::optional<testing::TidyCommit> open;  // a join stopped half-way
    std::optional<history::TreeCounts> last;
    bool lost = false;
    std::size_t joins_stopped = 0;
    // The tidy's next run first finishes or rolls back a join it left.
    const auto tidy_recovers = [&] {
      if (!open) return;
      testing::TidyCommit::recover(root);
      open.reset();
    };
    for (const Action& action : actions) {
      const auto pair = static_cast<std::size_t>(action.pair);
      const fs::path folder = root / pair_folder(pair);
      const std::string prefix = std::string(component_name(kPairs[pair].first)) + "_" +
                                 std::string(severity_name(kPairs[pair].second)) + "_";
      switch (action.act) {
        case Act::save: {
          if (saves[pair] >= 3600) break;
          const CivilSeconds named = today + saves[pair]++;
          std::string text;
          for (int i = 0; i < action.amount + 1; ++i) {
            // A time of its own: the save's second, and a stride per entry.
            const CivilSeconds when = named + CivilSeconds{3600} * (i + 1);
            text += testing::civil_text(when) + std::string(kEntrySeparator) +
                    std::string(entry_text(kPairs[pair].first, kPairs[pair].second));
            present.insert({pair, when});
          }
          const std::string name = prefix + testing::civil_text(named).replace(10, 1, "_") + ".txt";
          std::ofstream(folder / name, std::ios::binary) << text;
          break;
        }
        case Act::next_day:
          today += 86400;
          saves = {};
          break;
        case Act::join: {
          tidy_recovers();
          const CivilSeconds day = today - CivilSeconds{86400} * (action.amount + 1);
          if (day < kFirstDay) break;
          testing::TidyCommit commit(root, kPairs[pair].first, kPairs[pair].second, date_of(day));
          if (!commit.has_sources()) break;
          for (const Entry& entry : present) {
            if (entry.first == pair && day_of(entry.second) == day && !seen.contains(entry)) {
              joined_unseen.insert({pair, day});
            }
          }
          for (int step = 0; step < action.stop_at && !commit.done(); ++step) commit.step();
          if (!commit.done()) {
            open.emplace(std::move(commit));
            ++joins_stopped;
          }
          break;
        }
        case Act::remove_day: {
          tidy_recovers();
          const CivilSeconds day = today - CivilSeconds{86400} * (action.amount + 1);
          for (const auto& item : fs::directory_iterator(folder)) {
            const std::string name = item.path().filename().string();
            if (!name.starts_with(prefix + date_of(day))) continue;
            for (CivilSeconds when : times_in(item.path(), pair)) present.erase({pair, when});
            fs::remove(item.path());
          }
          break;
        }
        case Act::delete_by_hand: {
          // Not while a join is half done: its sources stand for the day
          // file's entries only as long as its journal does.
          if (open) break;
          std::vector<fs::path> files;
          for (const auto& item : fs::directory_iterator(folder)) {
            if (item.path().extension() == ".txt") files.push_back(item.path());
          }
          if (files.empty()) break;
          std::sort(files.begin(), files.end());
          const fs::path& chosen = files[static_cast<std::size_t>(action.amount) % files.size()];
          const bool save = chosen.filename().string().size() > prefix.size() + 14;
          for (CivilSeconds when : times_in(chosen, pair)) {
            if (save && seen.contains({pair, when})) deleted_seen.insert({pair, day_of(when)});
            present.erase({pair, when});
          }
          fs::remove(chosen);
          break;
        }
        case Act::lose_state:
          fs::remove(state);
          seen.clear();
          deleted_seen.clear();
          joined_unseen.clear();
          lost = true;
          break;
        case Act::refresh: {
          const history::TreeCounts counts = history::count_tree(root.string(), state, INT64_MAX);
          RC_ASSERT(counts.problems.empty());
          seen.insert(present.begin(), present.end());
          for (std::size_t p = 0; p < kPairs.size(); ++p) {
            const auto c = static_cast<std::size_t>(kPairs[p].first);
            const auto s = static_cast<std::size_t>(kPairs[p].second);
            std::uint64_t expected = 0;
            CivilSeconds latest = 0;
            for (const Entry& entry : seen) {
              if (entry.first != p) continue;
              ++expected;
              latest = std::max(latest, entry.second);
            }
            const bool short_day = std::any_of(
                deleted_seen.begin(), deleted_seen.end(),
                [&](const Entry& day) { return day.first == p && joined_unseen.contains(day); });
            if (short_day) {
              RC_TAG("a day of a deleted save joined with an unseen one");
              RC_ASSERT(counts.tally.entries[c][s] <= expected);
            } else {
              RC_ASSERT(counts.tally.entries[c][s] == expected);
            }
            if (expected > 0) RC_ASSERT(counts.tally.last[c][s] == latest);
            if (last && !lost) {
              RC_ASSERT(counts.tally.entries[c][s] >= last->tally.entries[c][s]);
              RC_ASSERT(counts.tally.last[c][s] >= last->tally.last[c][s]);
            }
          }
          last = counts;
          lost = false;
          break;
        }
        case Act::export_all:
          RC_ASSERT(exported(root.string()) ==
                    std::multiset<Entry>(present.begin(), present.end()));
          break;
      }
    }
    RC_TAG(joins_stopped > 0 ? "a join stopped half-way" : "no join stopped");
  });
}

}  // namespace
}  // namespace quorvel::history
