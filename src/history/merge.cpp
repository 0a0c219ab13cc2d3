// The exports' merge: every stretch of the first pass read again from its
// file, a few entries at a time, and the sorted entries, written in order.
#include "history/merge.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <optional>
#include <queue>
#include <vector>

#include "core/components.h"
#include "core/entry_time.h"
#include "core/report_files.h"
#include "history/entries.h"
#include "history/locked_read.h"

namespace quorvel::history {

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

Problem changed(const std::string& root, const ExportFile& file) {
  return Problem::of(Problem::Kind::changed, root + "/" + file.relative);
}

// One source of entries in order: a stretch of a file, read again a few
// entries at a time, or the sorted entries. Its head is the next entry it
// gives; a stretch's head is known from the first pass until it is read.
class Cursor {
 public:
  // A stretch, given its share of the buffers' budget. Its place in the
  // order is known from the first pass; it is read only once it comes
  // first, and its buffer goes when it is done.
  Cursor(const Stretch& stretch, const ExportFile& file, std::size_t share)
      : stretch_(stretch),
        length_(entry_length(file.component, file.severity)),
        tail_(std::string(kEntrySeparator) +
              std::string(entry_text(file.component, file.severity))),
        entries_(std::clamp<std::size_t>(share, kLeast, kPieceSize) / length_),
        next_(stretch.first),
        when_(stretch.first_when),
        file_(stretch.file),
        entry_(stretch.first) {}

  // The sorted entries; nothing is at its head until take_sorted().
  Cursor() : sorted_(true) {}

  bool sorted() const { return sorted_; }
  std::uint32_t file() const { return file_; }
  // Whether the head entry has been read, rather than only placed.
  bool read() const { return read_; }
  MergedEntry head() const { return {when_, file_, text_}; }

  // After `other` in the order written: the earliest, then by file (the
  // files are numbered by component, severity and name), then by place in
  // the file; a file's sorted entries all lie after its stretches.
  bool after(const Cursor& other) const {
    if (when_ != other.when_) return when_ > other.when_;
    if (file_ != other.file_) return file_ > other.file_;
    if (sorted_ != other.sorted_) return sorted_;
    return entry_ > other.entry_;
  }

  // Takes the next sorted entry; false when there is none.
  bool take_sorted(SpillSort& spilled) {
    SpilledEntry entry{};
    if (!spilled.next(entry)) return false;
    when_ = entry.when;
    file_ = entry.file;
    text_ = time_text_.of(entry.when);
    read_ = true;
    return true;
  }

  // Moves a stretch's cursor to its next entry; false when the stretch is
  // done, or with a problem when the entry is not what the first reading
  // found: the stretch starts and ends at the same times and runs forward.
  bool advance(const std::string& root, const ExportFile& file, std::optional<Problem>& problem) {
    if (taken_ * length_ >= buffer_.size() && !refill(root, file, problem)) return false;
    const char* text = buffer_.data() + taken_ * length_;
    const std::uint64_t entry = next_ - buffer_.size() / length_ + taken_;
    const std::optional<CivilSeconds> when = times_.read(std::string_view(text, kTimeLength));
    const bool first = entry == stretch_.first;
    if (!when || std::string_view(text + kTimeLength, tail_.size()) != tail_ ||
        (first && *when != stretch_.first_when) || (!first && *when < when_) ||
        (entry + 1 == stretch_.end && *when != stretch_.last_when)) {
      problem = changed(root, file);
      return false;
    }
    when_ = *when;
    text_ = std::string_view(text, kTimeLength);
    read_ = true;
    entry_ = entry;
    ++taken_;
    return true;
  }

  // Lets the buffer's memory go, once the stretch is done.
  void release() { std::string().swap(buffer_); }

 private:
  // Reads the next entries of the stretch into the buffer, under the
  // shared lock, from the file the first reading read. Returns false at
  // the stretch's end, or with a problem.
  bool refill(const std::string& root, const ExportFile& file, std::optional<Problem>& problem) {
    const std::uint64_t count = std::min<std::uint64_t>(entries_, stretch_.end - next_);
    if (count == 0) return false;
    const std::string path = root + "/" + file.relative;
    auto opened = open_report(path);
    if (const Problem* failed = std::get_if<Problem>(&opened)) {
      problem = *failed;
      return false;
    }
    // The same file, and none of it gone. A save may have appended to it
    // since (two saves in one second share a file): that is not a change,
    // and its entries wait for the next run, as a save that began after the
    // first reading would.
    const OpenReport& report = std::get<OpenReport>(opened);
    const bool same = same_file(report.stamp, file.stamp) && report.stamp.size >= file.stamp.size;
    buffer_.resize(static_cast<std::size_t>(count) * length_);
    std::size_t got = 0;
    const auto offset = static_cast<off_t>(next_ * length_);
    while (same && got < buffer_.size()) {
      const ssize_t read = ::pread(report.fd, buffer_.data() + got, buffer_.size() - got,
                                   offset + static_cast<off_t>(got));
      if (read < 0 && errno == EINTR) continue;
      if (read <= 0) break;
      got += static_cast<std::size_t>(read);
    }
    ::close(report.fd);
    if (!same || got < buffer_.size()) {
      problem = changed(root, file);
      return false;
    }
    taken_ = 0;
    next_ += count;
    return true;
  }

  Stretch stretch_{};
  bool sorted_ = false;      // the sorted entries, not a stretch of a file
  std::size_t length_ = 0;   // of one entry in this file
  std::string tail_;         // " - <words>", after each entry's time
  std::size_t entries_ = 0;  // read at a time
  std::uint64_t next_ = 0;   // the next entry to read from the file
  std::string buffer_;       // entries read, not yet taken
  std::size_t taken_ = 0;    // of the buffer's entries
  // The head entry: its time, its file, its place in the file, its text.
  CivilSeconds when_ = 0;
  std::uint32_t file_ = 0;
  std::uint64_t entry_ = 0;
  std::string_view text_;
  bool read_ = false;  // the head entry was read, not only placed by the first pass
  EntryTimeReader times_;
  TimeText time_text_;  // for the sorted entries
};

// The merge of every cursor's entries, in order, with the problems of the
// files found changed (each told once, and none of their entries written
// after that).
class Merge {
 public:
  Merge(Gathered& gathered, const Options& options, const std::string& root)
      : gathered_(gathered), options_(options), root_(root), broken_(gathered.files.size()) {
    // One cursor per stretch, and one more for the sorted entries.
    const std::size_t count = gathered.stretches.size() + (gathered.spilled.empty() ? 0 : 1);
    const std::size_t share = kBudget / std::max<std::size_t>(count, 1);
    cursors_.reserve(count);
    for (const Stretch& stretch : gathered.stretches) {
      cursors_.emplace_back(stretch, gathered.files[stretch.file], share);
    }
    if (!gathered.spilled.empty()) {
      cursors_.emplace_back();
      if (!cursors_.back().take_sorted(gathered.spilled)) cursors_.pop_back();
    }
  }

  // Calls `emit` with every entry within the time filter, in order; stops
  // when it returns false.
  void run(const std::function<bool(const MergedEntry& entry)>& emit) {
    const auto later = [&](std::size_t a, std::size_t b) { return cursors_[a].after(cursors_[b]); };
    std::priority_queue<std::size_t, std::vector<std::size_t>, decltype(later)> heads(later);
    for (std::size_t index = 0; index < cursors_.size(); ++index) heads.push(index);
    while (!heads.empty()) {
      const std::size_t index = heads.top();
      heads.pop();
      // Its first entry, read now: the first pass said when it is.
      if (!cursors_[index].read() && !move_on(cursors_[index])) continue;
      // A cursor goes on while it stays ahead of every other: one file, or
      // files that follow one another in time, cost no heap work.
      for (;;) {
        const Cursor& cursor = cursors_[index];
        // A file found changed writes nothing more, not even what is read.
        if (!broken_[cursor.file()] && within(options_, cursor.head().when) &&
            !emit(cursor.head())) {
          return;
        }
        if (!move_on(cursors_[index])) break;
        if (!heads.empty() && later(index, heads.top())) {
          heads.push(index);
          break;
        }
      }
    }
    if (auto loss = gathered_.spilled.loss()) gathered_.problems.push_back(*loss);
  }

 private:
  // Moves a cursor on; false when its stretch is done (or its file broke).
  bool move_on(Cursor& cursor) {
    if (cursor.sorted()) return cursor.take_sorted(gathered_.spilled);
    std::optional<Problem> problem;
    if (!broken_[cursor.file()] && cursor.advance(root_, gathered_.files[cursor.file()], problem)) {
      return true;
    }
    cursor.release();
    if (problem && !broken_[cursor.file()]) {
      broken_[cursor.file()] = true;
      gathered_.problems.push_back(*problem);
    }
    return false;
  }

  Gathered& gathered_;
  const Options& options_;
  const std::string& root_;
  std::vector<Cursor> cursors_;
  std::vector<bool> broken_;  // files that changed, reported once
};

}  // namespace

void merge_entries(Gathered& gathered, const Options& options, const std::string& root,
                   const std::function<bool(const MergedEntry& entry)>& emit) {
  Merge(gathered, options, root).run(emit);
}

}  // namespace quorvel::history
