// quorvel-tidy over generated histories, checked against a model: saves on
// several days, tidies with and without an age limit, files deleted by
// hand, and tidies killed at a random moment. Counted from the files on
// disk (a finished commit's journal included, as every reader counts), the
// tree always holds the model's entries: none lost, none twice, only what
// retention removes gone; and no empty report file, and after a whole run
// no temporary of a dead tidy; a forged journal naming saves of other days
// unlinks none, and one that cannot be read stays; and links of either
// kind, FIFOs and folders planted at report names are left where they
// are, each reported.
#include <gtest/gtest.h>
#include <rapidcheck.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include "support/generators.h"
#include "support/launch.h"
#include "support/property.h"
#include "support/temp_dir.h"
#include "support/tidy_kill.h"
#include "support/tidy_tree.h"

namespace quorvel::testing {
namespace {

namespace fs = std::filesystem;

enum class Step {
  save,
  burst,
  plant,
  tidy,
  tidy_keeping,
  killed_tidy,
  delete_by_hand,
  tidy_short_of_files,
  two_tidies,
  forged_journal,
  starved_tidy
};

struct Action {
  Step step;
  Component component;
  Severity severity;
  int back;                  // days before today
  int second;                // of the save's name
  std::vector<int> entries;  // seconds of the save's entries
  Planted planted;           // for a plant
  int number;                // the system-call stop that a kill comes at, a limit, a file's pick
};

rc::Gen<Action> gen_action() {
  return rc::gen::build<Action>(
      rc::gen::set(&Action::step, rc::gen::weightedElement<Step>({{6, Step::save},
                                                                  {1, Step::tidy},
                                                                  {1, Step::tidy_keeping},
                                                                  {3, Step::killed_tidy},
                                                                  {1, Step::delete_by_hand},
                                                                  {1, Step::plant},
                                                                  {3, Step::burst},
                                                                  {2, Step::tidy_short_of_files},
                                                                  {1, Step::two_tidies},
                                                                  {1, Step::forged_journal},
                                                                  {1, Step::starved_tidy}})),
      rc::gen::set(&Action::component,
                   rc::gen::elementOf(std::vector<Component>{Component::cpu, Component::disk})),
      rc::gen::set(&Action::severity,
                   rc::gen::elementOf(std::vector<Severity>{Severity::red, Severity::green})),
      rc::gen::set(&Action::back, rc::gen::inRange(0, 5)),
      rc::gen::set(&Action::second, rc::gen::inRange(0, 86400)),
      rc::gen::set(&Action::entries, rc::gen::container<std::vector<int>>(
                                         static_cast<std::size_t>(*rc::gen::inRange(1, 4)),
                                         rc::gen::inRange(0, 86400))),
      rc::gen::set(&Action::planted, rc::gen::elementOf(std::vector<Planted>{
                                         Planted::symlink_outside, Planted::dangling_link,
                                         Planted::hard_link, Planted::fifo, Planted::folder})),
      rc::gen::set(&Action::number, rc::gen::inRange(0, 30)));
}

std::string told(const TreeEntries& want, const TreeEntries& got, const std::string& err) {
  std::ostringstream out;
  out << "tidy said: " << err << "\n";
  for (const auto& [key, entries] : want) out << "model " << key << " " << entries.size() << "\n";
  for (const auto& [key, entries] : got) out << "tree  " << key << " " << entries.size() << "\n";
  return out.str();
}

// Report files that are empty, and temporaries of tidies no longer running.
std::vector<std::string> leftovers(const fs::path& root, bool temporaries) {
  std::vector<std::string> found;
  for (const auto& item : fs::recursive_directory_iterator(root)) {
    const std::string name = item.path().filename().string();
    if (temporaries && name.rfind(".quorvel-tidy-", 0) == 0) found.push_back(name);
    if (plain_file(item.path()) && name.find('_') != std::string::npos && item.file_size() == 0) {
      found.push_back(name);
    }
  }
  return found;
}

// So few open files that a day's commit takes only one or two saves: a
// day then joins over many commits, whose boundaries the kills find.
constexpr rlim_t kFewFiles = 15;
rlim_t few_files(int number) { return kFewFiles + static_cast<rlim_t>(number % 2); }

// The length of an entry in the file at `relative`.
std::size_t entry_size(const std::string& relative) {
  for (const Component component : kComponents) {
    for (const Severity severity : kSeverities) {
      if (relative.rfind(folder_of(component, severity) + "/", 0) == 0) {
        return tidy_entry(component, severity, "2026-01-01", 0).size();
      }
    }
  }
  return 1;
}

// Puts what `planted` names at `path`, a file outside the tree behind it
// where it needs one.
void plant(const fs::path& path, Planted planted, const fs::path& outside,
           const std::string& text) {
  fs::create_directories(path.parent_path());
  switch (planted) {
    case Planted::symlink_outside:
      put_file(outside, text);
      fs::create_symlink(outside, path);
      break;
    case Planted::dangling_link:
      fs::create_symlink(outside.string() + ".gone", path);
      break;
    case Planted::hard_link:
      put_file(outside, text);
      fs::create_hard_link(outside, path);
      break;
    case Planted::fifo:
      ::mkfifo(path.c_str(), 0644);
      break;
    default:
      fs::create_directory(path);
      break;
  }
}

// Whether a past day's report name in the tree holds something that the
// tidy must refuse, and say so.
bool refused_in_past(const fs::path& root) {
  const std::string today = day_before_today(0);
  for (const auto& item : fs::recursive_directory_iterator(root)) {
    const std::string name = item.path().filename().string();
    if (name.find('_') != std::string::npos && name.find(today) == std::string::npos &&
        !plain_file(item.path())) {
      return true;
    }
  }
  return false;
}

TEST(TidyProperties, NoEntryIsLostOrCountedTwiceWhateverKillsTheTidy) {
  check_property(120, [] {
    const auto actions = *rc::gen::container<std::vector<Action>>(
        static_cast<std::size_t>(*rc::gen::inRange(2, 14)), gen_action());
    TempDir dir;
    const fs::path root = dir.path() / "logs";
    fs::create_directories(root);
    make_old_tree_lock(root);
    TreeEntries model;
    std::vector<fs::path> planted;
    std::string said;
    for (const Action& action : actions) {
      const std::string day = day_before_today(action.back);
      switch (action.step) {
        case Step::save:
        case Step::burst:
          // A burst is a run of saves a minute apart in one day, so that a
          // day outgrows one commit when files are few.
          for (int i = 0; i < (action.step == Step::burst ? 6 + action.number % 6 : 1); ++i) {
            const int second = (action.second + 60 * i) % 86400;
            const fs::path path = root / folder_of(action.component, action.severity) /
                                  save_name(action.component, action.severity, day, second);
            if (fs::exists(fs::symlink_status(path))) continue;
            std::string text;
            for (const int at : action.entries) {
              text += tidy_entry(action.component, action.severity, day, at);
              model[folder_of(action.component, action.severity) + "/" + day].insert(
                  tidy_entry(action.component, action.severity, day, at));
            }
            put_file(path, text);
          }
          break;
        case Step::plant: {
          const fs::path path = root / folder_of(action.component, action.severity) /
                                save_name(action.component, action.severity, day, action.second);
          if (fs::exists(fs::symlink_status(path))) break;
          plant(path, action.planted, dir.path() / ("outside-" + std::to_string(planted.size())),
                tidy_entry(action.component, action.severity, day, action.second));
          planted.push_back(path);
          break;
        }
        case Step::tidy:
        case Step::tidy_keeping: {
          const bool refused = refused_in_past(root);
          const int keep = action.number % 5;
          const int green = action.number / 5 % 5;
          const Ran ran = action.step == Step::tidy
                              ? run_tidy(root, {})
                              : run_tidy(root, {"--keep-days", std::to_string(keep),
                                                "--keep-green-days", std::to_string(green)});
          said = ran.err;
          RC_ASSERT(ran.status == (refused ? 1 : 0));
          if (action.step == Step::tidy_keeping) forget_older(model, keep, green, 5);
          break;
        }
        case Step::killed_tidy: {
          LaunchOptions launch = tidy_launch(root, {});
          launch.out = Stream::file("/dev/null");
          kill_after_calls(
              launch, action.number,
              action.number % 2 == 1 ? std::optional(few_files(action.second)) : std::nullopt);
          break;
        }
        case Step::tidy_short_of_files:
        case Step::two_tidies: {
          // Two at once: one tidies, the other ends at once or finds
          // nothing left; short of files, each day takes many commits.
          const bool refused = refused_in_past(root);
          const bool two = action.step == Step::two_tidies;
          std::vector<std::unique_ptr<Child>> tidies;
          for (int i = 0; i < (two ? 2 : 1); ++i) {
            LaunchOptions launch;
            launch.program = QUORVEL_TIDY;
            launch.args = {"--root", root.string()};
            launch.out = Stream::pipe();
            launch.err_to_out = true;
            const rlim_t files = few_files(action.number);
            if (!two) launch.prepare = [files] { limit_descriptors(files); };
            tidies.push_back(std::make_unique<Child>(launch));
          }
          said.clear();
          for (const auto& tidy : tidies) {
            const std::string err = read_all(tidy->output());
            const int status = tidy->wait();
            said += err;
            const bool second = err.find("another quorvel-tidy is tidying") != std::string::npos;
            RC_ASSERT(WIFEXITED(status));
            RC_ASSERT(WEXITSTATUS(status) == (refused || second ? 1 : 0));
          }
          break;
        }
        case Step::forged_journal: {
          // A journal naming a past day file, by its inode, and the saves
          // of other days beside it, today's among them: a tidy removes it
          // and unlinks none of them, so the count stays the model's.
          const fs::path journal = root / ".quorvel-tidy.journal";
          if (fs::exists(fs::symlink_status(journal))) break;
          std::optional<fs::path> day_file;
          for (const auto& item : fs::recursive_directory_iterator(root)) {
            const std::string name = item.path().filename().string();
            if (plain_file(item.path()) && name.size() == name.rfind('_') + 15) {
              day_file = item.path();
              break;
            }
          }
          if (!day_file) break;
          const std::string name = day_file->filename().string();
          const std::string own = name.substr(name.rfind('_') + 1, 10);
          struct stat status {};
          if (::stat(day_file->c_str(), &status) != 0) break;
          std::string text = "quorvel-tidy journal 1\nday " +
                             fs::relative(*day_file, root).string() + " " +
                             std::to_string(status.st_ino) + "\n";
          std::size_t sources = 0;
          for (const auto& item : fs::directory_iterator(day_file->parent_path())) {
            const std::string save = item.path().filename().string();
            if (plain_file(item.path()) && save.find('_') != std::string::npos &&
                save.find(own) == std::string::npos && save.size() != save.rfind('_') + 15) {
              text += "source " + fs::relative(item.path(), root).string() + "\n";
              ++sources;
            }
          }
          if (sources == 0) break;
          put_file(journal, text);
          const Ran ran = run_tidy(root, {});
          said = ran.err;
          RC_ASSERT(ran.status == 1);
          RC_ASSERT(ran.err.find("names saves of another day or folder") != std::string::npos);
          RC_ASSERT(!fs::exists(fs::symlink_status(journal)));
          break;
        }
        case Step::starved_tidy: {
          // No descriptor for the journal a kill left: it stays as it was,
          // or its saves would be joined a second time.
          const fs::path journal = root / ".quorvel-tidy.journal";
          const bool standing = plain_file(journal);
          const std::string before = standing ? file_text(journal) : "";
          LaunchOptions launch = tidy_launch(root, {});
          launch.out = Stream::file("/dev/null");
          launch.prepare = [] { limit_descriptors(5); };
          const int status = Child(launch).wait();
          RC_ASSERT(WIFEXITED(status));
          if (standing) {
            RC_ASSERT(WEXITSTATUS(status) == 1);
            RC_ASSERT(plain_file(journal) && file_text(journal) == before);
          }
          break;
        }
        case Step::delete_by_hand: {
          std::vector<fs::path> files;
          for (const auto& item : fs::recursive_directory_iterator(root)) {
            if (plain_file(item.path()) &&
                item.path().filename().string().find('_') != std::string::npos) {
              files.push_back(item.path());
            }
          }
          if (files.empty()) break;
          std::sort(files.begin(), files.end());
          fs::remove(files[static_cast<std::size_t>(action.number) % files.size()]);
          // What a deletion takes is what the tree no longer shows.
          model = tree_entries(root);
          std::erase_if(model, [](const auto& item) { return item.second.empty(); });
          break;
        }
      }
      const TreeEntries got = tree_entries(root);
      QUORVEL_EXPECT(got == model, told(model, got, said));
      QUORVEL_EXPECT(leftovers(root, false).empty(), leftovers(root, false).front());
    }
    const bool refused = refused_in_past(root);
    const Ran last = run_tidy(root, {});
    RC_ASSERT(last.status == (refused ? 1 : 0));
    // What was planted is left where it was.
    for (const fs::path& path : planted) RC_ASSERT(fs::exists(fs::symlink_status(path)));
    std::map<std::string, std::string> files;
    const TreeEntries got = tree_entries(root, &files);
    QUORVEL_EXPECT(got == model, told(model, got, last.err));
    QUORVEL_EXPECT(leftovers(root, true).empty(), leftovers(root, true).front());
    RC_ASSERT(!fs::exists(root / ".quorvel-tidy.journal"));
    // Each past day is one file, in entry-time order.
    const std::string today = day_before_today(0);
    for (const auto& [relative, text] : files) {
      const std::string name = relative.substr(relative.rfind('/') + 1);
      if (name.find(today) != std::string::npos) continue;
      QUORVEL_EXPECT(name.size() == name.rfind('_') + 15, relative);
      const std::size_t entry = entry_size(relative);
      for (std::size_t at = entry; at < text.size(); at += entry) {
        QUORVEL_EXPECT(text.compare(at, 19, text, at - entry, 19) >= 0, relative);
      }
    }
  });
}

// --max-size: whole past days go, green before yellow before red, oldest
// first, and no more of them than bring the tree within the limit; today's
// files stay whatever it is.
TEST(TidyProperties, TheSizeLimitTakesWholeDaysGreenFirstAndNoMore) {
  check_property(40, [] {
    TempDir dir;
    const fs::path root = dir.path() / "logs";
    const auto saves = *rc::gen::container<std::vector<std::tuple<Severity, int, int>>>(
        static_cast<std::size_t>(*rc::gen::inRange(1, 12)),
        rc::gen::tuple(rc::gen::elementOf(kSeverities), rc::gen::inRange(0, 6),
                       rc::gen::inRange(1, 6)));
    // (severity, day) of each past day, with its bytes; today's bytes.
    std::map<std::pair<int, std::string>, std::uint64_t> days;
    std::uint64_t total = 0;
    std::uint64_t today = 0;
    for (std::size_t i = 0; i < saves.size(); ++i) {
      const auto& [severity, back, count] = saves[i];
      const std::string day = day_before_today(back);
      std::string text;
      for (int at = 0; at < count; ++at) text += tidy_entry(Component::memory, severity, day, at);
      put_file(root / folder_of(Component::memory, severity) /
                   save_name(Component::memory, severity, day, static_cast<int>(i)),
               text);
      total += text.size();
      if (back == 0) {
        today += text.size();
      } else {
        // Green first: the order of removal is green, yellow, red.
        days[{2 - static_cast<int>(severity), day}] += text.size();
      }
    }
    const auto limit = *rc::gen::inRange<std::uint64_t>(0, total + 10);
    const Ran ran = run_tidy(root, {"--max-size", std::to_string(limit)});
    RC_ASSERT(ran.status == 0);
    std::uint64_t left = 0;
    std::set<std::pair<int, std::string>> kept;
    for (const auto& item : fs::recursive_directory_iterator(root)) {
      const std::string name = item.path().filename().string();
      if (!item.is_regular_file() || name.find('_') == std::string::npos) continue;
      left += item.file_size();
      const std::string severity = item.path().parent_path().filename().string();
      const int rank = severity == "green" ? 0 : severity == "yellow" ? 1 : 2;
      const std::string day = name.substr(name.find('_', name.find('_') + 1) + 1, 10);
      if (day != day_before_today(0)) kept.insert({rank, day});
    }
    // What stays is an end of the order of removal...
    bool removing = true;
    std::uint64_t expected = today;
    for (const auto& [group, bytes] : days) {
      removing = removing && total > limit;
      if (removing) {
        total -= bytes;
        RC_ASSERT(kept.count(group) == 0);
      } else {
        expected += bytes;
        RC_ASSERT(kept.count(group) == 1);
      }
    }
    // ...and the tree is then within the limit, unless only today is left.
    RC_ASSERT(left == expected);
    RC_ASSERT(left <= limit || left == today);
  });
}

}  // namespace
}  // namespace quorvel::testing
