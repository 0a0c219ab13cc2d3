// The refresh's state is only a saving: whatever happens to the tree
// between two refreshes, the counts that a refresh with its state gives are
// those of a refresh with the same state that reads every file; and a
// refresh cut short keeps what it read for the next, without publishing.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "history/entries.h"
#include "history/refresh.h"
#include "support/file_text.h"
#include "support/generators.h"
#include "support/property.h"
#include "support/temp_dir.h"

namespace quorvel::history {
namespace {

namespace fs = std::filesystem;
using testing::check_property;

// What may happen to a report file between two refreshes.
enum class Change { add, append, shrink, cut, replace_same_size, rewrite_same_size, remove, touch };
constexpr std::array<Change, 8> kChanges{Change::add,
                                         Change::append,
                                         Change::shrink,
                                         Change::cut,
                                         Change::replace_same_size,
                                         Change::rewrite_same_size,
                                         Change::remove,
                                         Change::touch};

struct Step {
  Change change;
  int folder;  // 0..11
  int file;    // which of the folder's names
  int entries;
  int start;  // seconds after the first, for the entries' times
};

std::string entry_times(Component component, Severity severity, int count, int start) {
  std::string text;
  for (int i = 0; i < count; ++i) {
    text += testing::civil_text(1797321600 + start + i * 7) + std::string(kEntrySeparator) +
            std::string(entry_text(component, severity));
  }
  return text;
}

class Tree {
 public:
  explicit Tree(const fs::path& root) : root_(root) {}

  // Applies one change. Every change in place gets a modification time of
  // its own, as a change a tick later would: the state may vouch for
  // every file here, settled or not, so only the stamp tells the change.
  void apply(const Step& step) {
    const Component component = kComponents[static_cast<std::size_t>(step.folder / 3)];
    const Severity severity = kSeverities[static_cast<std::size_t>(step.folder % 3)];
    const fs::path folder =
        root_ / std::string(component_name(component)) / std::string(severity_name(severity));
    fs::create_directories(folder);
    const std::string name =
        std::string(component_name(component)) + "_" + std::string(severity_name(severity)) +
        "_2026-12-15_08:00:" + (step.file < 10 ? "0" : "") + std::to_string(step.file) + ".txt";
    const fs::path path = folder / name;
    const bool exists = fs::exists(path);
    const std::string text = entry_times(component, severity, step.entries, step.start);
    switch (step.change) {
      case Change::add:
        write(path, text);
        break;
      case Change::append:
        if (exists) std::ofstream(path, std::ios::binary | std::ios::app) << text;
        break;
      case Change::shrink:
        if (exists)
          fs::resize_file(path, fs::file_size(path) / 2 / entry_length(component, severity) *
                                    entry_length(component, severity));
        break;
      case Change::cut:  // mid-entry: the file becomes malformed
        if (exists && fs::file_size(path) > 3) fs::resize_file(path, fs::file_size(path) - 3);
        break;
      case Change::replace_same_size:
      case Change::rewrite_same_size: {
        if (!exists) break;
        const auto size = fs::file_size(path);
        const auto length = entry_length(component, severity);
        std::string same =
            entry_times(component, severity, static_cast<int>(size / length + 1), step.start + 1);
        same.resize(size, 'x');
        if (step.change == Change::rewrite_same_size) {
          write(path, same);  // the same inode
        } else {
          const fs::path beside = folder / ".new";
          write(beside, same);
          fs::rename(beside, path);
        }
        break;
      }
      case Change::remove:
        fs::remove(path);
        break;
      case Change::touch:
        break;
    }
    if (fs::exists(path) && step.change != Change::remove) {
      ++tick_;
      const timespec times[2] = {{tick_, 0}, {tick_, 0}};
      ::utimensat(AT_FDCWD, path.c_str(), times, 0);
    }
  }

 private:
  static void write(const fs::path& path, const std::string& text) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
  }
  fs::path root_;
  time_t tick_ = 946684800;  // 2000-01-01, onwards
};

// A tree, its state and a copy of that, in a scratch folder of their own.
struct Play {
  testing::TempDir scratch;
  fs::path root = scratch.path() / "logs";
  std::string state = (scratch.path() / "state").string();
  std::string copy = (scratch.path() / "copy").string();
  Tree tree{(fs::create_directories(root), root)};
};

rc::Gen<Step> gen_step() {
  return rc::gen::construct<Step>(rc::gen::elementOf(kChanges), rc::gen::inRange(0, 12),
                                  rc::gen::inRange(0, 4), rc::gen::inRange(0, 5),
                                  rc::gen::inRange(0, 100000));
}

// Cuts the state short, changes a byte of it, puts a long line without
// an end in its place, or takes every right to it away; 0 leaves it.
void damage(const std::string& state, int how, int where) {
  const auto size = fs::file_size(state);
  switch (how) {
    case 4:
      fs::permissions(state, fs::perms::none);
      break;
    case 1:
      fs::resize_file(state, size * static_cast<std::uintmax_t>(where) / 1000);
      break;
    case 2: {
      std::fstream file(state, std::ios::in | std::ios::out | std::ios::binary);
      file.seekp(static_cast<std::streamoff>(size * static_cast<std::uintmax_t>(where) / 1000));
      file.put(static_cast<char>('0' + where % 10));
      break;
    }
    case 3:
      std::ofstream(state, std::ios::binary | std::ios::trunc) << std::string(5000, '7');
      break;
    default:
      break;
  }
}

// A summary of what a refresh found, problems included.
std::string outcome(const history::TreeCounts& counts) {
  std::string text = history::exposition(counts);
  for (const Problem& problem : counts.problems) text += problem.text() + "\n";
  return text;
}

TEST(RefreshProperties, AStateNeverChangesTheCounts) {
  // 300 plays: a removal in a round that changes nothing before it in the
  // listing, which alone shows a state copied past a file gone, comes in
  // about one play of twenty.
  check_property(300, [] {
    const auto count = *rc::gen::inRange<std::size_t>(1, 6);
    const auto rounds = *rc::gen::container<std::vector<std::vector<Step>>>(
        count, rc::gen::container<std::vector<Step>>(gen_step()));
    Play play;
    const fs::path& root = play.root;
    const std::string& state = play.state;
    const std::string& copy = play.copy;
    Tree& tree = play.tree;
    std::uint64_t remembered = 0;
    for (const std::vector<Step>& round : rounds) {
      for (const Step& step : round) tree.apply(step);
      // The state is only a file outside the tree: anything may befall it.
      const int how = fs::exists(state) ? *rc::gen::inRange(0, 6) : 0;
      const int where = *rc::gen::inRange(0, 1000);
      fs::remove(copy);
      if (fs::exists(state)) fs::copy_file(state, copy);
      if (how != 0) {
        damage(state, how, where);
        damage(copy, how, where);
      }
      struct stat before {};
      const bool held = ::stat(state.c_str(), &before) == 0;
      // Every file counts as settled: the state vouches for all it may.
      history::TreeCounts with = history::count_tree(root.string(), state, INT64_MAX);
      // The same state, vouching for no file: every file is read.
      history::TreeCounts read = history::count_tree(root.string(), copy, INT64_MIN);
      // A state without rights cannot be read but by root, which is told.
      if (how == 4) {
        std::erase(with.problems, Problem::system(state, EACCES));
        std::erase(read.problems, Problem::system(copy, EACCES));
      }
      RC_ASSERT(outcome(with) == outcome(read));
      // A state written anew is the program's own, whatever befell the last.
      struct stat after {};
      RC_ASSERT(::stat(state.c_str(), &after) == 0);
      if (!held || after.st_ino != before.st_ino) RC_ASSERT((after.st_mode & 07777) == 0600u);
      RC_ASSERT(with.files == read.files);
      // Nothing new: the same counts, and the state left as it is.
      const std::string text = testing::file_text(state);
      const history::TreeCounts again = history::count_tree(root.string(), state, INT64_MAX);
      RC_ASSERT(history::exposition(again) == history::exposition(with));
      struct stat kept {};
      RC_ASSERT(::stat(state.c_str(), &kept) == 0);
      RC_ASSERT(kept.st_ino == after.st_ino);
      RC_ASSERT(testing::file_text(state) == text);
      remembered += with.remembered;
    }
    RC_TAG(remembered > 0 ? "some files taken from the state" : "none taken from the state");
  });
}

// The state's records, by their folder and name, each as its line; and
// the text from its ledger line on.
struct StateText {
  std::map<std::string, std::string> records;
  std::string ledger;
};

StateText state_text(const std::string& path) {
  StateText state;
  std::istringstream lines(testing::file_text(path));
  std::string line;
  std::getline(lines, line);  // the header
  while (std::getline(lines, line) && line != "ledger") {
    const std::size_t second = line.find(' ', line.find(' ') + 1);
    state.records[line.substr(0, second)] = line;
  }
  if (line == "ledger") {
    for (state.ledger = "ledger\n"; std::getline(lines, line);) state.ledger += line + "\n";
  }
  return state;
}

TEST(RefreshProperties, ARefreshCutShortKeepsWhatItReadAndPublishesNothing) {
  check_property(150, [] {
    Play play;
    const fs::path& root = play.root;
    const std::string& state = play.state;
    const std::string& copy = play.copy;
    Tree& tree = play.tree;
    // A state of an earlier tree, or none; then changes (files gone among
    // them) that the refreshes cut short must go on through.
    const auto earlier = *rc::gen::container<std::vector<Step>>(gen_step());
    for (const Step& step : earlier) tree.apply(step);
    if (*rc::gen::arbitrary<bool>()) (void)history::count_tree(root.string(), state, INT64_MAX);
    const auto later = *rc::gen::container<std::vector<Step>>(gen_step());
    for (const Step& step : later) tree.apply(step);
    if (fs::exists(state)) fs::copy_file(state, copy);
    const std::string whole = outcome(history::count_tree(root.string(), copy, INT64_MAX));
    // Each refresh stops after a few files read, until one ends whole:
    // one file read at least each time, so as many refreshes as files.
    bool published = false;
    int cuts = 0;
    while (!published) {
      const int reads = *rc::gen::inRange(0, 4);
      int asked = 0;
      const bool held = fs::exists(state);
      const std::string text = held ? testing::file_text(state) : std::string();
      const StateText before = held ? state_text(state) : StateText{};
      history::Refresh refresh = history::refresh_tree(
          root.string(), state, INT64_MAX, {[&asked, reads] { return asked++ >= reads; }});
      refresh.put_state_in_place();
      if (refresh.cut) {
        RC_ASSERT(refresh.counts.problems.empty());
        ++cuts;
        RC_ASSERT(cuts <= 60);
        // Every record it did not read anew stays, and the ledger as it was.
        if (!fs::exists(state)) continue;
        // A state written anew by it is marked: its counts were never published.
        if (testing::file_text(state) != text) {
          RC_ASSERT(testing::file_text(state).starts_with("quorvel-report state 3 checkpoint\n"));
        }
        const StateText after = state_text(state);
        for (const auto& [key, line] : before.records) RC_ASSERT(after.records.count(key) == 1u);
        if (!before.ledger.empty()) RC_ASSERT(after.ledger == before.ledger);
        continue;
      }
      published = true;
      RC_ASSERT(outcome(refresh.counts) == whole);
    }
    RC_TAG(cuts > 0 ? "cut short" : "whole at once");
  });
}

}  // namespace
}  // namespace quorvel::history
