// quorvel-report against a generated adversary: report trees of random
// components, severities and times (years 0000 to 9999, leap seconds, a
// clock put back an hour), files forward, backwards, shuffled and in
// saw-teeth, things planted at report names, pictures aimed anywhere,
// files changed between the exports' two readings. Each property is one
// promise of the manual, checked against a model that the test computes.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <rapidcheck.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "core/components.h"
#include "core/entry_time.h"
#include "history/civil_time.h"
#include "history/spill.h"
#include "support/file_text.h"
#include "support/generators.h"
#include "support/launch.h"
#include "support/property.h"
#include "support/temp_dir.h"

namespace quorvel::history {
namespace {

namespace fs = std::filesystem;
using testing::check_property;
using testing::civil_text;
using testing::file_text;
using testing::TreeFile;

struct Ran {
  int status = -1;  // the exit status, or -1 if it did not exit
  std::string out;
  std::string err;
};

// A report tree below a home of its own, and a folder beside it.
class Scene {
 public:
  fs::path root() const { return home_.path() / "logs"; }
  const fs::path& scratch() const { return scratch_.path(); }

  void write(const std::vector<TreeFile>& files) const { testing::write_tree(root(), files); }

  testing::LaunchOptions options(std::vector<std::string> args) const {
    testing::LaunchOptions launch;
    launch.program = QUORVEL_REPORT;
    launch.args = {"--root", root().string()};
    launch.args.insert(launch.args.end(), args.begin(), args.end());
    launch.environment = {"TMPDIR=" + scratch().string()};
    return launch;
  }

  Ran run(std::vector<std::string> args) const {
    testing::LaunchOptions launch = options(std::move(args));
    const fs::path out = scratch() / "out";
    const fs::path err = scratch() / "err";
    launch.out = testing::Stream::file(out.string());
    launch.err = testing::Stream::file(err.string());
    const int status = testing::Child(launch).wait();
    Ran ran{WIFEXITED(status) ? WEXITSTATUS(status) : -1, file_text(out), file_text(err)};
    fs::remove(out);
    fs::remove(err);
    return ran;
  }

 private:
  testing::TempDir home_;
  testing::TempDir scratch_;
};

// ---- The model ----

struct Query {
  std::optional<std::int64_t> since;  // inclusive
  std::optional<std::int64_t> until;  // exclusive
  std::vector<Component> components;  // none: all
  std::vector<Severity> severities;   // none: all
  std::string format = "summary";

  std::vector<std::string> args() const {
    std::vector<std::string> all{"--format", format};
    if (since) all.insert(all.end(), {"--since", civil_text(*since)});
    if (until) all.insert(all.end(), {"--until", civil_text(*until)});
    for (Component c : components)
      all.insert(all.end(), {"--component", std::string(component_name(c))});
    for (Severity s : severities)
      all.insert(all.end(), {"--severity", std::string(severity_name(s))});
    return all;
  }
  bool selects(const TreeFile& file) const {
    const auto has = [](const auto& list, auto value) {
      return list.empty() || std::find(list.begin(), list.end(), value) != list.end();
    };
    return has(components, file.component) && has(severities, file.severity);
  }
  bool within(std::int64_t when) const {
    return (!since || when >= *since) && (!until || when < *until);
  }
};

void showValue(const Query& query, std::ostream& os) {
  for (const std::string& arg : query.args()) os << arg << ' ';
}

rc::Gen<Query> gen_query(const std::vector<TreeFile>& files) {
  std::vector<std::int64_t> times{testing::kFirstSecond, testing::kLastSecond};
  for (const TreeFile& file : files)
    times.insert(times.end(), file.times.begin(), file.times.end());
  return rc::gen::exec([times] {
    Query query;
    const auto edge = [&] {
      return *rc::gen::inRange(0, 3) == 0
                 ? std::optional<std::int64_t>(*rc::gen::elementOf(times) +
                                               *rc::gen::inRange<std::int64_t>(-1, 2))
                 : std::nullopt;
    };
    query.since = edge();
    query.until = edge();
    for (auto* edge_time : {&query.since, &query.until}) {
      if (*edge_time)
        **edge_time = std::clamp(**edge_time, testing::kFirstSecond, testing::kLastSecond);
    }
    // Each name asked for or not; all of them asked for is the same as none.
    for (Component component : kComponents) {
      if (*rc::gen::inRange(0, 3) == 0) query.components.push_back(component);
    }
    for (Severity severity : kSeverities) {
      if (*rc::gen::inRange(0, 3) == 0) query.severities.push_back(severity);
    }
    query.format = *rc::gen::element<std::string>("summary", "jsonl", "csv");
    return query;
  });
}

struct ModelEntry {
  std::int64_t when;
  const TreeFile* file;
};

// Every selected entry in the documented order: time, component, severity,
// file name, place in the file.
std::vector<ModelEntry> model_entries(const std::vector<TreeFile>& files, const Query& query) {
  std::vector<const TreeFile*> walked;
  for (const TreeFile& file : files) {
    if (query.selects(file)) walked.push_back(&file);
  }
  std::sort(walked.begin(), walked.end(), [](const TreeFile* a, const TreeFile* b) {
    return std::tuple(a->component, a->severity, a->name()) <
           std::tuple(b->component, b->severity, b->name());
  });
  std::vector<ModelEntry> all;
  for (const TreeFile* file : walked) {
    for (std::int64_t when : file->times) {
      if (query.within(when)) all.push_back({when, file});
    }
  }
  std::stable_sort(all.begin(), all.end(),
                   [](const ModelEntry& a, const ModelEntry& b) { return a.when < b.when; });
  return all;
}

std::string csv_field(std::string_view text) {
  if (text.find_first_of(",\"\r\n") == std::string_view::npos) return std::string(text);
  std::string quoted = "\"";
  for (char c : text) quoted += c == '"' ? std::string("\"\"") : std::string(1, c);
  return quoted + "\"";
}

// What the program must write to standard output; for the summary, only
// its table (the timeline follows a blank line).
std::string expected_output(const std::vector<TreeFile>& files, const Query& query) {
  const std::vector<ModelEntry> entries = model_entries(files, query);
  std::string out;
  if (query.format == "summary") {
    if (entries.empty()) return "no alert entries\n";
    out = "component  severity   entries  first                last\n";
    for (Component c : kComponents) {
      for (Severity s : kSeverities) {
        std::uint64_t count = 0;
        std::int64_t first = 0;
        std::int64_t last = 0;
        for (const ModelEntry& entry : entries) {
          if (entry.file->component != c || entry.file->severity != s) continue;
          if (count == 0 || entry.when < first) first = entry.when;
          if (count == 0 || entry.when > last) last = entry.when;
          ++count;
        }
        if (count == 0) continue;
        char row[160];
        std::snprintf(row, sizeof row, "%-11s%-11s%7llu  %s  %s\n",
                      std::string(component_name(c)).c_str(), std::string(severity_name(s)).c_str(),
                      static_cast<unsigned long long>(count), civil_text(first).c_str(),
                      civil_text(last).c_str());
        out += row;
      }
    }
    return out;
  }
  if (query.format == "csv") out = "time,component,severity,text,file\r\n";
  for (const ModelEntry& entry : entries) {
    const TreeFile& file = *entry.file;
    const std::string component(component_name(file.component));
    const std::string severity(severity_name(file.severity));
    const std::string text(entry_text(file.component, file.severity));
    if (query.format == "jsonl") {
      out += "{\"time\":\"" + civil_text(entry.when) + "\",\"component\":\"" + component +
             "\",\"severity\":\"" + severity + "\",\"text\":\"" + text + "\",\"file\":\"" +
             file.relative() + "\"}\n";
    } else {
      out += civil_text(entry.when) + "," + component + "," + severity + "," + csv_field(text) +
             "," + csv_field(file.relative()) + "\r\n";
    }
  }
  return out;
}

std::string table_of(const std::string& summary) {
  const std::size_t blank = summary.find("\n\n");
  return blank == std::string::npos ? summary : summary.substr(0, blank + 1);
}

// The times of an export's lines, in the order written.
std::vector<std::string> export_times(const std::string& out, const std::string& format) {
  std::vector<std::string> times;
  if (format == "jsonl") {
    for (std::size_t at = out.find("{\"time\":\""); at != std::string::npos;
         at = out.find("{\"time\":\"", at + 1)) {
      times.push_back(out.substr(at + 9, 19));
    }
  } else {
    for (std::size_t at = out.find("\r\n"); at != std::string::npos && at + 2 < out.size();
         at = out.find("\r\n", at + 2)) {
      times.push_back(out.substr(at + 2, 19));
    }
  }
  return times;
}

// Where two outputs part, for a failure's message: the line number, and
// each one's line there; empty when they are equal.
std::string first_difference(const std::string& got, const std::string& expected) {
  if (got == expected) return "";
  std::size_t line = 1;
  std::size_t at = 0;
  while (at < got.size() && at < expected.size() && got[at] == expected[at]) {
    if (got[at] == '\n') ++line;
    ++at;
  }
  const auto line_at = [&](const std::string& text) {
    const std::size_t start = text.rfind('\n', at == 0 ? 0 : at - 1);
    const std::size_t begin = start == std::string::npos || at == 0 ? 0 : start + 1;
    return text.substr(begin, text.find('\n', begin) - begin);
  };
  const auto lines = [](const std::string& text) {
    return std::count(text.begin(), text.end(), '\n');
  };
  return "line " + std::to_string(line) + " (of " + std::to_string(lines(got)) + " and " +
         std::to_string(lines(expected)) + "):\n  got      " + line_at(got) + "\n  expected " +
         line_at(expected) + "\n";
}

// ---- Entry times ----

// Read one after another, as a file's entries are, with a day kept between
// them, entry times read exactly as the one general reading does: valid
// ones at any day, leap seconds, and texts a character away from valid.
TEST(ReportProperties, EntryTimesReadInSequenceAsTheGeneralReadingDoes) {
  check_property(300, [] {
    const auto starts = *rc::gen::container<std::vector<std::int64_t>>(testing::gen_start());
    EntryTimeReader reader;
    for (std::int64_t start : starts) {
      std::string text = civil_text(std::min(start, testing::kLastSecond),
                                    *rc::gen::inRange(0, 4) == 0 && start > testing::kFirstSecond);
      if (*rc::gen::inRange(0, 3) == 0) {
        text[*rc::gen::inRange<std::size_t>(0, text.size())] =
            *rc::gen::elementOf(std::string("0123456789-: _x"));
      }
      RC_ASSERT(reader.read(text) == parse_civil_time(text, kEntryTimeFormat));
      // The clock's edges on the day just read, which the reader takes by
      // its shortcut for a day it has seen: every one, every case.
      for (const char* clock : {"00:00:00", "23:59:59", "24:00:00", "23:60:00", "23:59:60",
                                "23:59:61", "24:59:59", "99:00:00", "2x:00:00", "23 59:59"}) {
        const std::string edge = text.substr(0, 11) + clock;
        RC_ASSERT(reader.read(edge) == parse_civil_time(edge, kEntryTimeFormat));
      }
    }
  });
}

// ---- Every format equals the model ----

TEST(ReportProperties, EveryFormatEqualsTheModel) {
  check_property(60, [] {
    const auto files = *testing::gen_tree(6, 40);
    const auto query = *gen_query(files);
    Scene scene;
    scene.write(files);
    const Ran ran = scene.run(query.args());
    RC_ASSERT(ran.status == 0);
    RC_ASSERT(ran.err.empty());
    const std::string expected = expected_output(files, query);
    const std::string got = query.format == "summary" ? table_of(ran.out) : ran.out;
    const std::string difference = first_difference(got, expected);
    RC_LOG() << difference;
    RC_ASSERT(difference.empty());
  });
}

// ---- Hostile trees and pictures: the statuses of the manual, and the
// tree and everything its links lead to left as they were ----

enum class PictureAt {
  report_in_tree,   // a report file's name
  new_in_tree,      // a free name in a severity folder
  link_target,      // the file outside that a report name links to
  hard_link,        // a second name, outside, of a report file
  read_only,        // a file outside that the user may not write
  fifo,             // a FIFO outside, with a reader
  standard_output,  // "-"
  missing_parent,   // a name in a folder that does not exist
  fresh,            // a free name outside
};
constexpr std::array<PictureAt, 9> kPictureAt{
    PictureAt::report_in_tree,  PictureAt::new_in_tree,    PictureAt::link_target,
    PictureAt::hard_link,       PictureAt::read_only,      PictureAt::fifo,
    PictureAt::standard_output, PictureAt::missing_parent, PictureAt::fresh};

// Every name below the folders with what makes it itself: its kind, mode,
// owner, modification time, content or link.
std::map<std::string, std::string> snapshot(const std::vector<fs::path>& folders) {
  std::map<std::string, std::string> found;
  for (const fs::path& folder : folders) {
    for (const auto& item : fs::recursive_directory_iterator(folder)) {
      struct stat status {};
      ::lstat(item.path().c_str(), &status);
      std::string state = std::to_string(status.st_mode) + " " + std::to_string(status.st_uid) +
                          " " + std::to_string(status.st_gid) + " ";
      if (S_ISLNK(status.st_mode)) {
        state += fs::read_symlink(item.path()).string();
      } else {
        // The clock's count is 128 bits wide in some standard libraries.
        state += std::to_string(static_cast<long long>(
                     fs::last_write_time(item.path()).time_since_epoch().count())) +
                 " ";
        if (S_ISREG(status.st_mode)) state += file_text(item.path());
      }
      found[item.path().string()] = state;
    }
  }
  return found;
}

TEST(ReportProperties, HostileTreesAndPicturesFollowTheManualAndChangeNothing) {
  check_property(40, [] {
    const auto files = *testing::gen_tree(4, 8);
    const auto planted = *rc::gen::container<std::vector<testing::Planted>>(
        *rc::gen::inRange<std::size_t>(0, 4), testing::gen_planted());
    const auto picture = *rc::gen::elementOf(kPictureAt);
    const auto format = *rc::gen::element<std::string>("summary", "jsonl", "csv");
    Scene scene;
    scene.write(files);
    const fs::path outside = scene.scratch() / "outside";
    const fs::path www = scene.scratch() / "www";
    fs::create_directories(outside);
    fs::create_directories(www);
    // Always one report that links outside and one with a second name there.
    const std::string words =
        std::string(" - ") + std::string(entry_text(Component::disk, Severity::red));
    const fs::path folder = scene.root() / "disk/red";
    fs::create_directories(folder);
    std::ofstream(outside / "target.txt") << "2026-12-15 10:00:00" << words;
    fs::create_symlink(outside / "target.txt", folder / "disk_red_2026-12-15_11:00:00.txt");
    std::ofstream(folder / "disk_red_2026-12-15_11:00:01.txt") << "2026-12-15 10:00:01" << words;
    fs::create_hard_link(folder / "disk_red_2026-12-15_11:00:01.txt", outside / "hard.txt");
    const bool root = ::geteuid() == 0;
    int reading = 0;  // the status that reading the tree alone gives
    for (std::size_t i = 0; i < planted.size(); ++i) {
      const fs::path name = folder / ("disk_red_2026-12-15_12:00:0" + std::to_string(i) + ".txt");
      const fs::path aside = outside / ("planted" + std::to_string(i));
      std::ofstream(aside) << "2026-12-15 10:00:02" << words;
      switch (planted[i]) {
        case testing::Planted::nothing:
          break;
        case testing::Planted::symlink_outside:
          fs::create_symlink(aside, name);
          break;
        case testing::Planted::dangling_link:
          fs::create_symlink(outside / "nothing", name);
          reading = 1;
          break;
        case testing::Planted::hard_link:
          fs::create_hard_link(aside, name);
          break;
        case testing::Planted::fifo:
          ::mkfifo(name.c_str(), 0600);
          reading = 1;
          break;
        case testing::Planted::folder:
          fs::create_directory(name);
          reading = 1;
          break;
        case testing::Planted::unreadable:
          std::ofstream(name) << "2026-12-15 10:00:03" << words;
          fs::permissions(name, fs::perms::none);
          if (!root) reading = 1;  // root reads it all the same
          break;
      }
    }
    fs::path path;
    int expected = reading;
    switch (picture) {
      case PictureAt::report_in_tree:
        path = folder / "disk_red_2026-12-15_11:00:01.txt";
        expected = 2;
        break;
      case PictureAt::new_in_tree:
        path = scene.root() / "cpu/green/pic.svg";
        expected = 2;
        break;
      case PictureAt::link_target:
        path = outside / "target.txt";
        expected = 2;
        break;
      case PictureAt::hard_link:
        path = outside / "hard.txt";
        expected = 2;
        break;
      case PictureAt::read_only:
        path = www / "read-only.svg";
        std::ofstream(path) << "old";
        fs::permissions(path, fs::perms::owner_read);
        if (!root) expected = 1;  // as `>` says; root may write it
        break;
      case PictureAt::fifo:
        path = www / "fifo";
        ::mkfifo(path.c_str(), 0600);
        break;
      case PictureAt::standard_output:
        path = "-";
        break;
      case PictureAt::missing_parent:
        path = www / "missing/pic.svg";
        expected = 1;
        break;
      case PictureAt::fresh:
        path = www / "pic.svg";
        break;
    }
    const auto before = snapshot({scene.root(), outside});
    // A FIFO's reader, that gives up once the run is over.
    std::atomic<bool> over{false};
    std::string through;
    std::thread reader;
    if (picture == PictureAt::fifo) {
      reader = std::thread([&] {
        const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        if (fd < 0) return;
        for (;;) {
          pollfd ready{fd, POLLIN, 0};
          ::poll(&ready, 1, 50);
          char bytes[4096];
          const ssize_t got = ::read(fd, bytes, sizeof bytes);
          if (got > 0) {
            through.append(bytes, static_cast<std::size_t>(got));
          } else if (over) {
            break;
          }
        }
        ::close(fd);
      });
    }
    const Ran ran = scene.run({"--format", format, "--svg", path.string()});
    over = true;
    if (reader.joinable()) reader.join();
    RC_LOG() << "status " << ran.status << "; err: " << ran.err;
    RC_ASSERT(ran.status == expected);
    RC_ASSERT(snapshot({scene.root(), outside}) == before);
    if (expected == 2) RC_ASSERT(ran.out.empty());
    const bool written = expected != 2 && picture != PictureAt::missing_parent &&
                         !(picture == PictureAt::read_only && !root);
    if (written) {
      const std::string svg = picture == PictureAt::fifo              ? through
                              : picture == PictureAt::standard_output ? ran.out
                                                                      : file_text(path);
      RC_ASSERT(svg.ends_with("</svg>\n"));
    }
    if (picture == PictureAt::read_only) {
      fs::permissions(path, fs::perms::owner_read | fs::perms::owner_write);
      RC_ASSERT(file_text(path) == "old" || root);
    }
  });
}

// ---- Files changed between the two readings ----

enum class Change { append, rewrite_reordered, replace, remove, truncate };
void showValue(Change change, std::ostream& os) {
  static constexpr const char* kNames[] = {"append", "rewrite reordered", "replace", "remove",
                                           "truncate"};
  os << kNames[static_cast<int>(change)];
}
constexpr std::array<Change, 5> kChanges{Change::append, Change::rewrite_reordered, Change::replace,
                                         Change::remove, Change::truncate};

// The exports wait on a full pipe after the first reading; the tree is
// changed then. The run either writes exactly what the tree held before,
// with status 0, or fails with a reason, its output in time order all the
// same. Every change is tried in each case; a replacement holds other
// times in a file of the same length, which only the file's identity tells
// apart.
TEST(ReportProperties, AChangedTreeGivesTheFormerOutputOrAReasonNeverDisorder) {
  check_property(5, [] {
    auto files = *testing::gen_tree(4, 30);
    if (files.empty()) files.push_back(*testing::gen_tree_file(30));
    const auto victim = *rc::gen::inRange<std::size_t>(0, files.size());
    const auto format = *rc::gen::element<std::string>("jsonl", "csv");
    // A first file early enough and long enough to fill the pipe.
    TreeFile early;
    early.component = Component::cpu;
    early.severity = Severity::red;
    early.stamp = 3601;
    early.times = testing::ordered_times(testing::kFirstSecond, 3000, testing::Order::forward, 1);
    early.leap.assign(early.times.size(), false);
    for (TreeFile& file : files) {
      for (std::size_t i = 0; i < file.times.size(); ++i) {
        if (file.times[i] >= testing::kFirstSecond + 10000) continue;
        file.times[i] = testing::kFirstSecond + 10000;
        file.leap[i] = false;  // only a minute's first second has a leap form
      }
    }
    // The victim ends with a long forward stretch, so that it is read in
    // more than one piece and its later pieces are read after the change;
    // and a replacement has entries to differ in.
    const std::vector<std::int64_t> more =
        testing::ordered_times(testing::kFirstSecond + 20000, 4000, testing::Order::forward, 2);
    files[victim].times.insert(files[victim].times.end(), more.begin(), more.end());
    files[victim].leap.resize(files[victim].times.size(), false);
    for (const Change change : kChanges) {
      Scene scene;
      scene.write(files);
      scene.write({early});
      std::vector<TreeFile> all = files;
      all.push_back(early);
      Query query;
      query.format = format;
      testing::LaunchOptions launch = scene.options(query.args());
      launch.out = testing::Stream::pipe();
      launch.err = testing::Stream::file((scene.scratch() / "err").string());
      testing::Child child(launch);
      char first = 0;
      RC_ASSERT(::read(child.output(), &first, 1) == 1);
      const fs::path path = scene.root() / files[victim].relative();
      TreeFile changed = files[victim];
      switch (change) {
        case Change::append:
          changed.times.push_back(changed.times.front());
          changed.leap.push_back(false);
          std::ofstream(path, std::ios::app) << changed.text().substr(files[victim].text().size());
          break;
        case Change::rewrite_reordered:
          std::reverse(changed.times.begin(), changed.times.end());
          std::reverse(changed.leap.begin(), changed.leap.end());
          std::ofstream(path) << changed.text();
          break;
        case Change::replace:
          // Other times in a file of the same length, whose stretches
          // still start and end at the same times and run forward: the
          // long stretch's middle entries each take the time before it.
          // Only the file's identity tells the new file from the old.
          for (std::size_t i = changed.times.size() - 2; i > changed.times.size() - more.size();
               --i) {
            changed.times[i] = changed.times[i - 1];
          }
          std::ofstream(path.string() + ".new") << changed.text();
          fs::rename(path.string() + ".new", path);
          break;
        case Change::remove:
          fs::remove(path);
          break;
        case Change::truncate:
          fs::resize_file(path, fs::file_size(path) / 2);
          break;
      }
      const std::string out = first + testing::read_all(child.output());
      const int status = child.wait();
      const std::string err = file_text(scene.scratch() / "err");
      RC_LOG() << "change: " << rc::toString(change) << "; status " << status << "; err: " << err;
      RC_ASSERT(WIFEXITED(status));
      const std::vector<std::string> times = export_times(out, format);
      RC_ASSERT(std::is_sorted(times.begin(), times.end()));
      if (WEXITSTATUS(status) == 0) {
        RC_ASSERT(err.empty());
        const std::string difference = first_difference(out, expected_output(all, query));
        RC_LOG() << difference;
        RC_ASSERT(difference.empty());
      } else {
        RC_ASSERT(WEXITSTATUS(status) == 1);
        RC_ASSERT(err.starts_with("ERROR:root:" + path.string() + ": "));
      }
    }
  });
}

// ---- Memory, and the temporary files of the sort ----

// Writes `count` entries of disk/green whose times run in `order`.
fs::path write_big_file(const Scene& scene, std::size_t count, testing::Order order,
                        std::uint64_t seed) {
  fs::path path = scene.root() / "disk/green/disk_green_2026-12-15_08:00:00.txt";
  fs::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary);
  std::string piece;
  const std::vector<std::int64_t> times = testing::ordered_times(1'797'292'800, count, order, seed);
  for (std::int64_t when : times) {
    append_entry_line(piece, civil_text(when), entry_text(Component::disk, Severity::green));
    if (piece.size() > (1u << 20)) {
      out << piece;
      piece.clear();
    }
  }
  out << piece;
  return path;
}

std::uint64_t lines_in(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::uint64_t lines = 0;
  std::vector<char> piece(1 << 16);
  while (in.read(piece.data(), static_cast<std::streamsize>(piece.size())) || in.gcount() > 0) {
    lines += static_cast<std::uint64_t>(std::count(piece.data(), piece.data() + in.gcount(), '\n'));
  }
  return lines;
}

// Whatever the order of a file's times, the exports stay within 32 MiB
// (a backwards file once cost 280 bytes an entry) and write every entry.
constexpr long kBoundKiB = 32L * 1024;

TEST(ReportProperties, ExportsStayUnder32MiBWhateverTheOrder) {
  if (QUORVEL_SANITIZED) GTEST_SKIP() << "the sanitizers' shadow memory counts in the RSS";
  check_property(3, [] {
    const auto order = *rc::gen::element(testing::Order::backwards, testing::Order::shuffled,
                                         testing::Order::saw_tooth);
    const auto count = *rc::gen::inRange<std::size_t>(150'000, 250'000);
    Scene scene;
    write_big_file(scene, count, order, *rc::gen::arbitrary<std::uint32_t>());
    testing::LaunchOptions launch = scene.options({"--format", "jsonl"});
    const fs::path out = scene.scratch() / "out";
    launch.out = testing::Stream::file(out.string());
    launch.err = testing::Stream::file((scene.scratch() / "err").string());
    rusage usage{};
    const int status = testing::Child(launch).wait(std::chrono::seconds(60), &usage);
    RC_ASSERT(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    RC_LOG() << "peak RSS " << usage.ru_maxrss << " KiB";
    RC_ASSERT(usage.ru_maxrss < kBoundKiB);
    RC_ASSERT(lines_in(out) == count);
  });
}

// The sort's runs on disk live in one temporary file in TMPDIR that has no
// name from the moment it is made: a run ended by a signal, or by a reader
// that left, leaves nothing behind.
TEST(ReportProperties, SortedRunsLeaveNothingInTmpdirWhateverEndsTheRun) {
  check_property(2, [] {
    const auto ending = *rc::gen::element(SIGTERM, SIGINT, SIGKILL, SIGPIPE, 0);
    Scene scene;
    // Past one run of the sort, so that runs go to disk.
    write_big_file(scene, history::SpillSort::kRunEntries + 1000, testing::Order::backwards, 1);
    const fs::path tmp = scene.scratch() / "tmp";
    fs::create_directories(tmp);
    testing::LaunchOptions launch = scene.options({"--format", "csv"});
    launch.environment = {"TMPDIR=" + tmp.string()};
    launch.out = testing::Stream::pipe();
    launch.err = testing::Stream::file((scene.scratch() / "err").string());
    testing::Child child(launch);
    char first = 0;
    RC_ASSERT(::read(child.output(), &first, 1) == 1);
    // The merge has begun: the runs are on disk, in a file without a name.
    RC_ASSERT(fs::is_empty(tmp));
    // Where the system shows a process's descriptors, one of them is that file.
    const fs::path descriptors = "/proc/" + std::to_string(child.pid()) + "/fd";
    bool unnamed = !fs::exists(descriptors);
    if (!unnamed) {
      for (const auto& item : fs::directory_iterator(descriptors)) {
        std::error_code gone;
        const std::string target = fs::read_symlink(item.path(), gone).string();
        unnamed = unnamed || (target.starts_with(tmp.string()) && target.ends_with(" (deleted)"));
      }
    }
    RC_ASSERT(unnamed);
    if (ending == SIGPIPE) {
      child.close_output();
    } else if (ending != 0) {
      ::kill(child.pid(), ending);
    } else {
      (void)testing::read_all(child.output());
    }
    const int status = child.wait();
    RC_ASSERT(status != -1);
    RC_ASSERT(fs::is_empty(tmp));
  });
}

// The sort itself, with runs and a fan-in small enough that every case
// writes runs, and merges them into one: the order by time, then file;
// nothing left in TMPDIR. (Entries alike in time and file are alike in all
// that the sort keeps, so the order they were added in cannot show here; the
// export's order within a file comes from reading the file again.)
TEST(ReportProperties, TheSortGivesTimeThenFileOrderInAnyRunSize) {
  testing::TempDir tmp;
  const char* before = std::getenv("TMPDIR");
  const std::string kept = before != nullptr ? before : "";
  ::setenv("TMPDIR", tmp.path().c_str(), 1);
  check_property(100, [&] {
    auto entries =
        *rc::gen::container<std::vector<std::pair<std::int64_t, std::uint32_t>>>(rc::gen::pair(
            rc::gen::inRange<std::int64_t>(-5, 5), rc::gen::inRange<std::uint32_t>(0, 3)));
    const auto run_entries = *rc::gen::inRange<std::size_t>(1, 9);
    const auto fan_in = *rc::gen::inRange<std::size_t>(2, 5);
    // Files are added in the order of their numbers, as the reader does.
    std::stable_sort(entries.begin(), entries.end(),
                     [](const auto& a, const auto& b) { return a.second < b.second; });
    history::SpillSort sort(run_entries, fan_in);
    for (const auto& [when, file] : entries) sort.add(when, file);
    RC_ASSERT(fs::is_empty(tmp.path()));
    std::vector<std::pair<std::int64_t, std::uint32_t>> got;
    history::SpilledEntry entry{};
    while (sort.next(entry)) got.emplace_back(entry.when, entry.file);
    RC_ASSERT(!sort.problem());
    auto want = entries;
    std::sort(want.begin(), want.end());
    RC_ASSERT(got == want);
  });
  if (before != nullptr) {
    ::setenv("TMPDIR", kept.c_str(), 1);
  } else {
    ::unsetenv("TMPDIR");
  }
  EXPECT_TRUE(fs::is_empty(tmp.path()));
}

// A TMPDIR that cannot take the sort's runs is a problem with its reason,
// and what is written stays in time order.
TEST(ReportProperties, ATmpdirThatCannotTakeTheRunsIsAProblem) {
  Scene scene;
  // Past one run of the sort (the file's first stretches are read again, not sorted).
  write_big_file(scene, history::SpillSort::kRunEntries + 1000, testing::Order::backwards, 1);
  testing::LaunchOptions launch = scene.options({"--format", "csv"});
  launch.environment = {"TMPDIR=" + (scene.scratch() / "missing").string()};
  const fs::path err = scene.scratch() / "err";
  launch.out = testing::Stream::file("/dev/null");
  launch.err = testing::Stream::file(err.string());
  const int status = testing::Child(launch).wait(std::chrono::seconds(60));
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << status;
  // How many entries are left out is counted in reader_limits_test.cpp.
  const std::string text = file_text(err);
  EXPECT_TRUE(text.starts_with("ERROR:root:" + (scene.scratch() / "missing").string() +
                               ": No such file or directory (the sort's temporary space, TMPDIR: "))
      << text;
  EXPECT_TRUE(text.ends_with(" entries left out)\n")) << text;
}

// The tree is only read, so the sort never writes its runs there: a
// TMPDIR inside it gives way to /tmp, and when /tmp lies inside the tree
// too (here a component folder that leads there), the entries to sort are
// a problem. Either way nothing in the tree changes, its folders' times
// included.
TEST(ReportProperties, ATmpdirInsideTheTreeIsNeverWrittenTo) {
  struct Case {
    const char* name;
    bool tmp_inside;
  };
  for (const Case& c : {Case{"TMPDIR inside", false}, Case{"TMPDIR and /tmp inside", true}}) {
    SCOPED_TRACE(c.name);
    Scene scene;
    const std::size_t count = history::SpillSort::kRunEntries + 1000;
    const fs::path big = write_big_file(scene, count, testing::Order::backwards, 1);
    if (c.tmp_inside) fs::create_directory_symlink("/tmp", scene.root() / "network");
    const auto before = snapshot({scene.root()});
    testing::LaunchOptions launch = scene.options({"--format", "csv"});
    launch.environment = {"TMPDIR=" + big.parent_path().string()};
    const fs::path out = scene.scratch() / "out";
    const fs::path err = scene.scratch() / "err";
    launch.out = testing::Stream::file(out.string());
    launch.err = testing::Stream::file(err.string());
    const int status = testing::Child(launch).wait(std::chrono::seconds(60));
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == (c.tmp_inside ? 1 : 0)) << status;
    const std::string text = file_text(err);
    if (c.tmp_inside) {
      EXPECT_TRUE(
          text.starts_with("ERROR:root:TMPDIR: lies inside the report tree (the sort's "
                           "temporary space, TMPDIR: "))
          << text;
      EXPECT_TRUE(text.ends_with(" entries left out)\n")) << text;
    } else {
      EXPECT_EQ(text, "");
    }
    if (!c.tmp_inside) {
      EXPECT_EQ(lines_in(out), count + 1);
    }
    EXPECT_TRUE(snapshot({scene.root()}) == before);
  }
}

}  // namespace
}  // namespace quorvel::history
