// Reads the report tree once: every file of the chosen folders, every whole
// entry in it, through the time filter, into the tally, the histogram and,
// for the exports, each file's ordered stretches, or past their share its
// entries to sort. Then the exports' merge, which reads the stretches again.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <queue>

#include "core/paths.h"
#include "core/report_files.h"
#include "history/entries.h"
#include "history/gather.h"
#include "history/locked_read.h"
#include "history/merge.h"
#include "history/report_tree.h"

namespace quorvel::history {

namespace {

bool within(const Options& options, CivilSeconds when) {
  return (!options.since || when >= *options.since) && (!options.until || when < *options.until);
}

// Reads one file's entries into `gathered`; a malformed entry ends the file.
void gather_file(const Options& options, const std::string& root, const ReportFile& file,
                 Gathered& gathered, std::vector<std::string>& problems) {
  const bool exporting = options.format != Format::summary;
  const bool keep_histogram = options.format == Format::summary || !options.svg_path.empty();
  const auto index = static_cast<std::uint32_t>(gathered.files.size());
  // A stretch ends where the clock steps back; one without an entry in the
  // filter's range is not kept. Past the file's or the tree's share of
  // stretches, the rest of the file is sorted instead.
  Stretch stretch{index, 0, 0, 0, 0};
  bool stretch_used = false;
  CivilSeconds previous = 0;
  std::size_t kept = 0;  // of this file's stretches
  bool sorting = exporting && gathered.stretches.size() >= kStretches;
  bool sorted_any = false;
  const auto end_stretch = [&] {
    if (exporting && stretch_used && stretch.end > stretch.first) {
      gathered.stretches.push_back(stretch);
      ++kept;
    }
    stretch = {index, stretch.end, stretch.end, 0, 0};
    stretch_used = false;
  };
  const auto visit = [&](CivilSeconds when) {
    if (!sorting) {
      if (stretch.end > 0 && when < previous) {
        end_stretch();
        sorting = exporting && (kept >= kFileStretches || gathered.stretches.size() >= kStretches);
      }
      if (stretch.end == stretch.first) stretch.first_when = when;
      stretch.last_when = when;
      previous = when;
      ++stretch.end;
    }
    if (!within(options, when)) return;
    gathered.tally.add(when, file.component, file.severity);
    if (keep_histogram) gathered.histogram.add(when, file.component, file.severity);
    if (sorting) {
      gathered.spilled.add(when, index);
      sorted_any = true;
    } else {
      stretch_used = true;
    }
  };
  // A name that disagrees with its folder makes every entry suspect.
  FileIdentity identity;
  if (auto problem = read_report(root + "/" + file.relative, file.component, file.severity,
                                 file.name_agrees, visit, &identity)) {
    problems.push_back(*problem);
  }
  if (!sorting) end_stretch();
  // Only a file with entries to export is kept.
  if (sorted_any || (!gathered.stretches.empty() && gathered.stretches.back().file == index)) {
    gathered.files.push_back({file.relative, file.component, file.severity, identity});
  }
}

}  // namespace

Gathered gather(const Options& options, const std::string& root,
                std::optional<std::string> sort_folder) {
  Gathered gathered;
  gathered.spilled.set_folder(std::move(sort_folder));
  std::vector<std::string> read_problems;
  gathered.problems = list_reports(
      root, options.components, options.severities,
      [&](const ReportFile& file) { gather_file(options, root, file, gathered, read_problems); },
      &gathered.skipped);
  // The listing's problems first, then each file's, in file order.
  gathered.problems.insert(gathered.problems.end(), read_problems.begin(), read_problems.end());
  return gathered;
}

namespace {

// Reading a stretch a few entries at a time: at most kPieceSize bytes at once,
// and less when there are many stretches, so that all of them together
// hold about kBudget bytes, but never less than kLeast bytes.
constexpr std::size_t kBudget = std::size_t{4} << 20;
constexpr std::size_t kLeast = std::size_t{4} << 10;
constexpr std::size_t kTimeLength = kEntryTimeLength;

// The entry time form of times that mostly share their day: the date is
// written once a day, the clock's six digits each time.
class TimeText {
 public:
  std::string_view of(CivilSeconds when) {
    const CivilSeconds day = when - ((when % 86400) + 86400) % 86400;
    if (text_.empty() || day != day_) {
      text_.clear();
      append_entry_time(text_, day);
      day_ = day;
    }
    const CivilSeconds clock = when - day;
    const auto two = [&](std::size_t at, CivilSeconds value) {
      text_[at] = static_cast<char>('0' + value / 10);
      text_[at + 1] = static_cast<char>('0' + value % 10);
    };
    two(11, clock / 3600);
    two(14, clock / 60 % 60);
    two(17, clock % 60);
    return text_;
  }

 private:
  std::string text_;
  CivilSeconds day_ = 0;
};

struct Cursor {
  Stretch stretch{};
  bool sorted = false;      // the sorted entries, not a stretch of a file
  std::size_t length = 0;   // of one entry in this file
  std::string tail;         // " - <words>", after each entry's time
  std::size_t entries = 0;  // read at a time
  std::uint64_t next = 0;   // the next entry to read from the file
  std::string buffer;       // entries read, not yet taken
  std::size_t taken = 0;    // of the buffer's entries
  // The head entry: its time, its file, its place in the file, its text.
  CivilSeconds when = 0;
  std::uint32_t file = 0;
  std::uint64_t entry = 0;
  std::string_view text;
  EntryTimeReader times;
  TimeText time_text;  // for the sorted entries
};

std::string changed(const std::string& root, const ExportFile& file) {
  return root + "/" + file.relative + ": changed while being read";
}

// Reads the next entries of the cursor's stretch into its buffer, under
// the shared lock, from the file the first reading read. Returns false at
// the stretch's end, or with a problem.
bool refill(Cursor& cursor, const std::string& root, const ExportFile& file,
            std::optional<std::string>& problem) {
  const std::uint64_t count =
      std::min<std::uint64_t>(cursor.entries, cursor.stretch.end - cursor.next);
  if (count == 0) return false;
  const std::string path = root + "/" + file.relative;
  auto opened = open_report(path);
  if (const std::string* failed = std::get_if<std::string>(&opened)) {
    problem = *failed;
    return false;
  }
  // The same file, and none of it gone. A save may have appended to it
  // since (two saves in one second share a file): that is not a change,
  // and its entries wait for the next run, as a save that began after the
  // first reading would.
  const OpenReport& report = std::get<OpenReport>(opened);
  const bool same = report.identity.device == file.identity.device &&
                    report.identity.inode == file.identity.inode &&
                    report.identity.size >= file.identity.size;
  cursor.buffer.resize(static_cast<std::size_t>(count) * cursor.length);
  std::size_t got = 0;
  const auto offset = static_cast<off_t>(cursor.next * cursor.length);
  while (same && got < cursor.buffer.size()) {
    const ssize_t read = ::pread(report.fd, cursor.buffer.data() + got, cursor.buffer.size() - got,
                                 offset + static_cast<off_t>(got));
    if (read < 0 && errno == EINTR) continue;
    if (read <= 0) break;
    got += static_cast<std::size_t>(read);
  }
  ::close(report.fd);
  if (!same || got < cursor.buffer.size()) {
    problem = changed(root, file);
    return false;
  }
  cursor.taken = 0;
  cursor.next += count;
  return true;
}

// Moves a stretch's cursor to its next entry; false when the stretch is
// done, or with a problem when the entry is not what the first reading
// found: the stretch starts and ends at the same times and runs forward.
bool advance(Cursor& cursor, const std::string& root, const ExportFile& file,
             std::optional<std::string>& problem) {
  if (cursor.taken * cursor.length >= cursor.buffer.size() &&
      !refill(cursor, root, file, problem)) {
    return false;
  }
  const char* text = cursor.buffer.data() + cursor.taken * cursor.length;
  const std::uint64_t entry = cursor.next - cursor.buffer.size() / cursor.length + cursor.taken;
  const std::optional<CivilSeconds> when = cursor.times.read(std::string_view(text, kTimeLength));
  const bool first = entry == cursor.stretch.first;
  if (!when || std::string_view(text + kTimeLength, cursor.tail.size()) != cursor.tail ||
      (first && *when != cursor.stretch.first_when) || (!first && *when < cursor.when) ||
      (entry + 1 == cursor.stretch.end && *when != cursor.stretch.last_when)) {
    problem = changed(root, file);
    return false;
  }
  cursor.when = *when;
  cursor.text = std::string_view(text, kTimeLength);
  cursor.entry = entry;
  ++cursor.taken;
  return true;
}

}  // namespace

void merge_entries(Gathered& gathered, const Options& options, const std::string& root,
                   const std::function<bool(const MergedEntry& entry)>& emit) {
  // One cursor per stretch, and one more for the sorted entries.
  std::vector<Cursor> cursors(gathered.stretches.size() + (gathered.spilled.empty() ? 0 : 1));
  const std::size_t share = kBudget / std::max<std::size_t>(cursors.size(), 1);
  for (std::size_t index = 0; index < gathered.stretches.size(); ++index) {
    Cursor& cursor = cursors[index];
    cursor.stretch = gathered.stretches[index];
    const ExportFile& file = gathered.files[cursor.stretch.file];
    cursor.length = entry_length(file.component, file.severity);
    cursor.tail =
        std::string(kEntrySeparator) + std::string(entry_text(file.component, file.severity));
    cursor.entries = std::clamp<std::size_t>(share, kLeast, kPieceSize) / cursor.length;
    cursor.next = cursor.stretch.first;
    // Its place in the order is known from the first pass; it is read only
    // once it comes first, and its buffer goes when it is done.
    cursor.when = cursor.stretch.first_when;
    cursor.file = cursor.stretch.file;
    cursor.entry = cursor.stretch.first;
  }
  std::vector<bool> broken(gathered.files.size());  // files that changed, reported once
  const auto take_sorted = [&](Cursor& cursor) {
    SpilledEntry entry{};
    if (!gathered.spilled.next(entry)) return false;
    cursor.when = entry.when;
    cursor.file = entry.file;
    cursor.text = cursor.time_text.of(entry.when);
    return true;
  };
  if (!gathered.spilled.empty()) {
    cursors.back().sorted = true;
    if (!take_sorted(cursors.back())) cursors.pop_back();
  }
  // The next entry to write: the earliest, then by file (the files are
  // numbered by component, severity and name), then by place in the file;
  // a file's sorted entries all lie after its stretches.
  const auto later = [&](std::size_t a, std::size_t b) {
    const Cursor& x = cursors[a];
    const Cursor& y = cursors[b];
    if (x.when != y.when) return x.when > y.when;
    if (x.file != y.file) return x.file > y.file;
    if (x.sorted != y.sorted) return x.sorted;
    return x.entry > y.entry;
  };
  std::priority_queue<std::size_t, std::vector<std::size_t>, decltype(later)> heads(later);
  // Moves a cursor on; false when its stretch is done (or its file broke).
  const auto move_on = [&](std::size_t index) {
    Cursor& cursor = cursors[index];
    if (cursor.sorted) return take_sorted(cursor);
    std::optional<std::string> problem;
    if (!broken[cursor.file] &&
        advance(cursor, root, gathered.files[cursor.stretch.file], problem)) {
      return true;
    }
    std::string().swap(cursor.buffer);
    if (problem && !broken[cursor.file]) {
      broken[cursor.file] = true;
      gathered.problems.push_back(*problem);
    }
    return false;
  };
  for (std::size_t index = 0; index < cursors.size(); ++index) heads.push(index);
  while (!heads.empty()) {
    const std::size_t index = heads.top();
    heads.pop();
    // Its first entry, read now: the first pass said when it is.
    if (cursors[index].text.data() == nullptr && !move_on(index)) continue;
    // A cursor goes on while it stays ahead of every other: one file, or
    // files that follow one another in time, cost no heap work.
    for (;;) {
      const Cursor& cursor = cursors[index];
      // A file found changed writes nothing more, not even what is read.
      if (!broken[cursor.file] && within(options, cursor.when) &&
          !emit({cursor.when, cursor.file, cursor.text})) {
        return;
      }
      if (!move_on(index)) break;
      if (!heads.empty() && later(index, heads.top())) {
        heads.push(index);
        break;
      }
    }
  }
  if (auto loss = gathered.spilled.loss()) gathered.problems.push_back(*loss);
}

}  // namespace quorvel::history
