// Reads the report tree once: every file of the chosen folders, every whole
// entry in it, through the time filter, into the tally, the histogram and,
// for the exports, each file's ordered stretches.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <queue>

#include "core/paths.h"
#include "history/history.h"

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
  // filter's range is not kept.
  Stretch stretch{index, 0, 0, 0};
  bool stretch_used = false;
  CivilSeconds previous = 0;
  const auto end_stretch = [&] {
    if (exporting && stretch_used && stretch.end > stretch.first) {
      gathered.stretches.push_back(stretch);
    }
    stretch = {index, stretch.end, stretch.end, 0};
    stretch_used = false;
  };
  const auto visit = [&](CivilSeconds when) {
    if (stretch.end > 0 && when < previous) end_stretch();
    if (stretch.end == stretch.first) stretch.first_when = when;
    previous = when;
    ++stretch.end;
    if (!within(options, when)) return;
    stretch_used = true;
    gathered.tally.add(when, file.component, file.severity);
    if (keep_histogram) gathered.histogram.add(when, file.component, file.severity);
  };
  // A name that disagrees with its folder makes every entry suspect.
  if (auto problem = read_report(root + "/" + file.relative, file.component, file.severity,
                                 file.name_agrees, visit)) {
    problems.push_back(*problem);
  }
  end_stretch();
  // Only a file with a stretch to export is kept.
  if (!gathered.stretches.empty() && gathered.stretches.back().file == index) {
    gathered.files.push_back({file.relative, file.component, file.severity});
  }
}

}  // namespace

Gathered gather(const Options& options, const std::string& root) {
  Gathered gathered;
  std::vector<std::string> read_problems;
  gathered.problems = list_reports(
      root, options.components, options.severities,
      [&](const ReportFile& file) { gather_file(options, root, file, gathered, read_problems); });
  // The listing's problems first, then each file's, in file order.
  gathered.problems.insert(gathered.problems.end(), read_problems.begin(), read_problems.end());
  return gathered;
}

namespace {

// Reading a stretch a few entries at a time: at most kPiece bytes at once,
// and less when there are many stretches, so that all of them together
// hold about kBudget bytes, but never less than kLeast bytes.
constexpr std::size_t kBudget = std::size_t{4} << 20;
constexpr std::size_t kPiece = std::size_t{64} << 10;
constexpr std::size_t kLeast = std::size_t{4} << 10;
constexpr std::size_t kTimeLength = kEntryTimeLength;

struct Cursor {
  Stretch stretch{};
  std::size_t length = 0;   // of one entry in this file
  std::string tail;         // " - <words>", after each entry's time
  std::size_t entries = 0;  // read at a time
  std::uint64_t next = 0;   // the next entry to read from the file
  std::string buffer;       // entries read, not yet taken
  std::size_t taken = 0;    // of the buffer's entries
  // The head entry: its time, its place in the file, its text.
  CivilSeconds when = 0;
  std::uint64_t entry = 0;
  const char* text = nullptr;
  EntryTimeReader times;
};

// Reads the next entries of the cursor's stretch into its buffer. Returns
// false at the stretch's end, or with a problem when the file changed.
bool refill(Cursor& cursor, const std::string& path, std::optional<std::string>& problem) {
  const std::uint64_t count =
      std::min<std::uint64_t>(cursor.entries, cursor.stretch.end - cursor.next);
  if (count == 0) return false;
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    problem = failure(path, errno);
    return false;
  }
  cursor.buffer.resize(static_cast<std::size_t>(count) * cursor.length);
  std::size_t got = 0;
  const auto offset = static_cast<off_t>(cursor.next * cursor.length);
  while (got < cursor.buffer.size()) {
    const ssize_t read = ::pread(fd, cursor.buffer.data() + got, cursor.buffer.size() - got,
                                 offset + static_cast<off_t>(got));
    if (read < 0 && errno == EINTR) continue;
    if (read <= 0) break;
    got += static_cast<std::size_t>(read);
  }
  ::close(fd);
  if (got < cursor.buffer.size()) {
    problem = path + ": changed while being read";
    return false;
  }
  cursor.taken = 0;
  cursor.next += count;
  return true;
}

// Moves the cursor to its next entry; false when the stretch is done.
bool advance(Cursor& cursor, const std::string& root, const ExportFile& file,
             std::optional<std::string>& problem) {
  if (cursor.taken * cursor.length >= cursor.buffer.size() &&
      !refill(cursor, root + "/" + file.relative, problem)) {
    return false;
  }
  const char* text = cursor.buffer.data() + cursor.taken * cursor.length;
  const std::optional<CivilSeconds> when = cursor.times.read(std::string_view(text, kTimeLength));
  if (!when || std::string_view(text + kTimeLength, cursor.tail.size()) != cursor.tail) {
    problem = root + "/" + file.relative + ": changed while being read";
    return false;
  }
  cursor.when = *when;
  cursor.text = text;
  cursor.entry = cursor.next - cursor.buffer.size() / cursor.length + cursor.taken;
  ++cursor.taken;
  return true;
}

}  // namespace

void merge_entries(Gathered& gathered, const Options& options, const std::string& root,
                   const std::function<bool(const MergedEntry& entry)>& emit) {
  std::vector<Cursor> cursors(gathered.stretches.size());
  const std::size_t share = kBudget / std::max<std::size_t>(cursors.size(), 1);
  for (std::size_t index = 0; index < cursors.size(); ++index) {
    Cursor& cursor = cursors[index];
    cursor.stretch = gathered.stretches[index];
    const ExportFile& file = gathered.files[cursor.stretch.file];
    cursor.length = entry_length(file.component, file.severity);
    cursor.tail =
        std::string(kEntrySeparator) + std::string(entry_text(file.component, file.severity));
    cursor.entries = std::clamp<std::size_t>(share, kLeast, kPiece) / cursor.length;
    cursor.next = cursor.stretch.first;
    // Its place in the order is known from the first pass; it is read only
    // once it comes first, and its buffer goes when it is done.
    cursor.when = cursor.stretch.first_when;
    cursor.entry = cursor.stretch.first;
  }
  // The next entry to write: the earliest, then by file (the files are
  // numbered by component, severity and name), then by place in the file.
  const auto later = [&](std::size_t a, std::size_t b) {
    const Cursor& x = cursors[a];
    const Cursor& y = cursors[b];
    if (x.when != y.when) return x.when > y.when;
    if (x.stretch.file != y.stretch.file) return x.stretch.file > y.stretch.file;
    return x.entry > y.entry;
  };
  std::priority_queue<std::size_t, std::vector<std::size_t>, decltype(later)> heads(later);
  std::vector<std::uint32_t> broken;  // files that changed, reported once
  // Moves a cursor on; false when its stretch is done (or its file broke).
  const auto move_on = [&](std::size_t index) {
    Cursor& cursor = cursors[index];
    std::optional<std::string> problem;
    if (advance(cursor, root, gathered.files[cursor.stretch.file], problem)) return true;
    std::string().swap(cursor.buffer);
    if (problem && std::find(broken.begin(), broken.end(), cursor.stretch.file) == broken.end()) {
      broken.push_back(cursor.stretch.file);
      gathered.problems.push_back(*problem);
    }
    return false;
  };
  for (std::size_t index = 0; index < cursors.size(); ++index) heads.push(index);
  while (!heads.empty()) {
    const std::size_t index = heads.top();
    heads.pop();
    // Its first entry, read now: the first pass said when it is.
    if (cursors[index].text == nullptr) {
      const CivilSeconds expected = cursors[index].when;
      if (!move_on(index)) continue;
      if (cursors[index].when != expected) {
        gathered.problems.push_back(root + "/" +
                                    gathered.files[cursors[index].stretch.file].relative +
                                    ": changed while being read");
        continue;
      }
    }
    // A cursor goes on while it stays ahead of every other: one file, or
    // files that follow one another in time, cost no heap work.
    for (;;) {
      const Cursor& cursor = cursors[index];
      if (within(options, cursor.when) &&
          !emit({cursor.when, cursor.stretch.file, std::string_view(cursor.text, kTimeLength)})) {
        return;
      }
      if (!move_on(index)) break;
      if (!heads.empty() && later(index, heads.top())) {
        heads.push(index);
        break;
      }
    }
  }
}

}  // namespace quorvel::history
