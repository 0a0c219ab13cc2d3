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
  Stretch stretch{index, 0, 0};
  bool stretch_used = false;
  CivilSeconds previous = 0;
  const auto end_stretch = [&] {
    if (exporting && stretch_used && stretch.end > stretch.first) {
      gathered.stretches.push_back(stretch);
    }
    stretch = {index, stretch.end, stretch.end};
    stretch_used = false;
  };
  const auto visit = [&](CivilSeconds when) {
    if (stretch.end > 0 && when < previous) end_stretch();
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

// Reading a stretch a few entries at a time. All cursors together hold
// about kBudget bytes, and one at most kPiece.
constexpr std::size_t kBudget = std::size_t{4} << 20;
constexpr std::size_t kPiece = std::size_t{64} << 10;

struct Cursor {
  Stretch stretch{};
  std::size_t length = 0;  // of one entry in this file
  std::uint64_t next = 0;  // the next entry to read from the file
  std::string buffer;      // entries read, not yet taken
  std::size_t taken = 0;   // of the buffer's entries
  CivilSeconds when = 0;   // of the head entry
  std::uint64_t entry = 0;
};

// Reads the next entries of the cursor's stretch into its buffer. Returns
// false at the stretch's end, or with a problem when the file changed.
bool refill(Cursor& cursor, const std::string& path, std::size_t entries,
            std::optional<std::string>& problem) {
  const std::uint64_t count = std::min<std::uint64_t>(entries, cursor.stretch.end - cursor.next);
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
bool advance(Cursor& cursor, const ExportFile& file, const std::string& path, std::size_t entries,
             std::optional<std::string>& problem) {
  if (cursor.taken * cursor.length >= cursor.buffer.size() &&
      !refill(cursor, path, entries, problem)) {
    return false;
  }
  const std::string_view text(cursor.buffer.data() + cursor.taken * cursor.length, cursor.length);
  if (read_entries(text, file.component, file.severity,
                   [&](CivilSeconds when) { cursor.when = when; })) {
    problem = path + ": changed while being read";
    return false;
  }
  cursor.entry = cursor.next - cursor.buffer.size() / cursor.length + cursor.taken;
  ++cursor.taken;
  return true;
}

}  // namespace

void merge_entries(Gathered& gathered, const Options& options, const std::string& root,
                   const std::function<bool(CivilSeconds when, std::uint32_t file)>& emit) {
  std::vector<Cursor> cursors;
  cursors.reserve(gathered.stretches.size());
  for (const Stretch& stretch : gathered.stretches) {
    const ExportFile& file = gathered.files[stretch.file];
    Cursor& cursor = cursors.emplace_back();
    cursor.stretch = stretch;
    cursor.length = entry_length(file.component, file.severity);
    cursor.next = stretch.first;
  }
  const std::size_t share = kBudget / std::max<std::size_t>(cursors.size(), 1);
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
  const auto step = [&](std::size_t index) {
    Cursor& cursor = cursors[index];
    const ExportFile& file = gathered.files[cursor.stretch.file];
    const std::string path = root + "/" + file.relative;
    const std::size_t entries =
        std::clamp<std::size_t>(share, cursor.length, kPiece) / cursor.length;
    std::optional<std::string> problem;
    if (advance(cursor, file, path, entries, problem)) {
      heads.push(index);
    } else {
      std::string().swap(cursor.buffer);
      if (problem && std::find(broken.begin(), broken.end(), cursor.stretch.file) == broken.end()) {
        broken.push_back(cursor.stretch.file);
        gathered.problems.push_back(*problem);
      }
    }
  };
  for (std::size_t index = 0; index < cursors.size(); ++index) step(index);
  while (!heads.empty()) {
    const std::size_t index = heads.top();
    heads.pop();
    const Cursor& cursor = cursors[index];
    if (within(options, cursor.when) && !emit(cursor.when, cursor.stretch.file)) return;
    step(index);
  }
}

}  // namespace quorvel::history
