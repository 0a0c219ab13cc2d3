// The state file: a first line that names its form (and, after it,
// "checkpoint" when a refresh cut short wrote it), then one line per
// report file in the listing's order (folder, then name):
//   <folder> <relative> <device> <inode> <size> <modified> <changed> <entries> <last> <malformed>
//   <settled> <check>
// then a line "ledger" and what keeps the counts from going down when
// files go (a day joined into one file, old files removed, a file deleted
// by hand): one line per folder and day that still has a file,
//   d <folder> <day> <entries of its saves gone since seen> <most entries its day file held>
//   <the day's count when last counted> <check>
// and one per folder that ever counted an entry,
//   p <folder> <carry: the counts of its days of which no file is left> <latest entry time>
//   <1 once an entry was counted> <check>
// (<settled> 0 marks a file read too soon after a change to be vouched
// for, remembered only for its counts should it go.)
// Report names hold no blanks, so the fields split on them. <check> is a
// hash of the text before it, so a record damaged on the disk or by hand
// ends the state there rather than give counts that no file holds. The
// records are read as a stream beside the listing, one folder's names at a
// time, so a refresh holds one record of them, never the whole; the
// ledger, a line per day still in the tree, is held whole.
//
// A refresh cut short (a stop, or its reading budget spent) publishes no
// counts, and leaves a checkpoint: the records of the files it read whole,
// every other record of the state it went on from, those of files gone
// included, and that state's ledger, all as they were. The rule that a
// state never vouches for counts that were not published holds all the
// same: a checkpoint vouches for no counts, only for what files held. Its
// ledger is the one of the last state put in place whole, whose counts
// were published, and its records of files gone still count as gone, so
// the refresh that goes on from it counts what one uninterrupted refresh
// from that state would have, and never less than was published. Its mark
// keeps the next refresh from leaving it in place as a state whole.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <map>
#include <optional>
#include <variant>

#include "core/paths.h"
#include "core/report_files.h"
#include "history/entries.h"
#include "history/locked_read.h"
#include "history/refresh.h"
#include "history/replacement.h"
#include "history/report_name.h"
#include "history/report_tree.h"
#include "history/sink.h"

namespace quorvel::history {

namespace {

constexpr std::string_view kStateHeader = "quorvel-report state 3\n";
constexpr std::string_view kCheckpointHeader = "quorvel-report state 3 checkpoint\n";
constexpr std::string_view kLedgerLine = "ledger";

constexpr std::uint32_t kFolders =
    static_cast<std::uint32_t>(kComponents.size() * kSeverities.size());

// What the ledger holds of one day of one folder.
struct DayLedger {
  std::uint64_t gone = 0;    // entries of the day's saves seen once and gone since
  std::uint64_t joined = 0;  // the most entries that the day's day file was seen to hold
  std::uint64_t shown = 0;   // the day's count the last time it was counted
  bool operator==(const DayLedger&) const = default;
};

// What the ledger holds of one folder.
struct FolderLedger {
  std::uint64_t carry = 0;  // the counts of its days of which no file is left
  CivilSeconds last = 0;    // the latest entry time ever counted
  bool counted = false;     // whether any entry ever was
  bool operator==(const FolderLedger&) const = default;
};

struct Ledger {
  std::map<std::pair<std::uint32_t, CivilSeconds>, DayLedger> days;
  std::array<FolderLedger, kFolders> folders{};
  bool operator==(const Ledger&) const = default;
};

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return b > UINT64_MAX - a ? UINT64_MAX : a + b;
}

// A hash of a record's text, eight bytes at a time: a changed byte changes
// it, and it costs little beside the record's parsing.
std::uint64_t check_of(std::string_view text) {
  std::uint64_t hash = 0x6a09e667f3bcc909u ^ text.size();
  for (std::size_t at = 0; at < text.size(); at += 8) {
    std::uint64_t word = 0;
    std::memcpy(&word, text.data() + at, std::min<std::size_t>(8, text.size() - at));
    hash = (hash ^ word) * 0x9e3779b97f4a7c15u;
    hash ^= hash >> 29;
  }
  return hash;
}

// What the state remembers of one report file.
struct Remembered {
  std::uint32_t folder = 0;  // component * 3 + severity
  std::string relative;
  FileStamp stamp;
  std::uint64_t entries = 0;
  CivilSeconds last = 0;
  bool malformed = false;
  // Whether the record vouches for the file's counts while its stamp is
  // the same; one that does not is kept only for what it counted, should
  // the file go before it settles.
  bool settled = true;
};

std::uint32_t folder_of(Component component, Severity severity) {
  return static_cast<std::uint32_t>(component) * static_cast<std::uint32_t>(kSeverities.size()) +
         static_cast<std::uint32_t>(severity);
}

template <class Number>
bool take(std::string_view& text, Number& number) {
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), number);
  if (error != std::errc() || end == text.data()) return false;
  text.remove_prefix(static_cast<std::size_t>(end - text.data()));
  if (text.empty() || text[0] != ' ') return text.empty();
  text.remove_prefix(1);
  return true;
}

bool take_word(std::string_view& text, std::string& word) {
  const std::size_t blank = text.find(' ');
  if (blank == 0 || blank == std::string_view::npos) return false;
  word.assign(text.substr(0, blank));
  text.remove_prefix(blank + 1);
  return true;
}

// A line's text before its check, if the check is the text's.
std::optional<std::string_view> checked_text(std::string_view line) {
  const std::size_t blank = line.rfind(' ');
  if (blank == std::string_view::npos) return std::nullopt;
  std::string_view check_text = line.substr(blank + 1);
  std::uint64_t check = 0;
  if (!take(check_text, check) || !check_text.empty()) return std::nullopt;
  const std::string_view text = line.substr(0, blank);
  if (check_of(text) != check) return std::nullopt;
  return text;
}

// Reads the state's records in order. Anything out of form ends it there:
// the files after it are read from the tree.
class StateReader {
 public:
  // Opens the state; a missing one holds nothing. Returns a problem.
  std::optional<Problem> open(const std::string& path) {
    if (path.empty()) return std::nullopt;
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) return errno == ENOENT ? std::nullopt : std::optional(Problem::system(path, errno));
    if (const int error = adopt(fd)) return Problem::system(path, error);
    return std::nullopt;
  }

  // Reads the state open at `fd` (which it closes) from its start; the
  // errno of a failure, or 0.
  int adopt(int fd) {
    file_ = ::fdopen(fd, "r");
    if (file_ == nullptr) {
      const int error = errno;
      ::close(fd);
      return error;
    }
    const auto is = [&](std::string_view header) {
      return line_ == header.substr(0, header.size() - 1);
    };
    const bool read = next_line();
    checkpoint_ = read && is(kCheckpointHeader);
    const bool header = read && (is(kStateHeader) || checkpoint_);
    header_size_ = checkpoint_ ? kCheckpointHeader.size() : kStateHeader.size();
    used_end_ = header_size_;
    held_ = header && advance();
    whole_ = header && (held_ || at_end_ || ledger_reached_);
    return 0;
  }

  // The state's descriptor, or -1 when there is none.
  int fd() const { return file_ == nullptr ? -1 : ::fileno(file_); }

  // Whether a refresh cut short wrote the state: its counts were never
  // published.
  bool checkpoint() const { return checkpoint_; }

  // The record held, in order, and the step past it, for a reading of the
  // records alone.
  const Remembered* held() const { return held_ ? &record_ : nullptr; }
  void next() { held_ = advance(); }
  ~StateReader() {
    if (file_ != nullptr) std::fclose(file_);
  }

  // The record for `folder` and `relative`, if the state has one; records
  // before it are passed over (their files are gone).
  const Remembered* find(std::uint32_t folder, const std::string& relative) {
    while (held_ &&
           (record_.folder < folder || (record_.folder == folder && record_.relative < relative))) {
      pass_over();
    }
    return held_ && record_.folder == folder && record_.relative == relative ? &record_ : nullptr;
  }

  // Moves past the record that find() gave.
  void used() {
    used_end_ = held_end_;
    held_ = advance();
  }

  // Whether a record was passed over.
  bool passed_over() const { return passed_over_; }

  // Passes over the records that no file listed has used (their files
  // are gone), and reads the ledger after them.
  void drain() {
    while (held_) pass_over();
    if (!ledger_reached_) return;
    // A ledger line out of form ends the ledger there: its counts are lost.
    while (next_line()) {
      if (!ledger_line()) return;
    }
  }

  // The entries of the saves gone since the state was written, by folder
  // and day, and the ledger as the state had it.
  const std::map<std::pair<std::uint32_t, CivilSeconds>, std::uint64_t>& gone() const {
    return gone_;
  }
  const Ledger& ledger() const { return ledger_; }

  // Puts the state's text from after its header to the end of the last
  // record used: the records of the next state so far, since records
  // passed over (files gone) or damaged always lie after that end, and
  // the next state is begun as soon as one is passed over. Returns the
  // error number of a failed read, or 0.
  int copy_used(Sink& out) const {
    char piece[kPieceSize];
    for (std::uint64_t at = header_size_; at < used_end_;) {
      const std::size_t want =
          static_cast<std::size_t>(std::min<std::uint64_t>(sizeof piece, used_end_ - at));
      const ssize_t got = ::pread(::fileno(file_), piece, want, static_cast<off_t>(at));
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) return got < 0 ? errno : EIO;
      out.put(std::string_view(piece, static_cast<std::size_t>(got)));
      at += static_cast<std::uint64_t>(got);
    }
    return 0;
  }

  // Whether the state was read to its end, in form, with every record used:
  // then a refresh that changed none would write the same state again.
  bool all_used() const {
    return whole_ && (at_end_ || ledger_reached_) && !held_ && !passed_over_;
  }

 private:
  void pass_over() {
    // A save's entries stay counted once its file is gone; a day file's
    // are in the ledger already, as the most it held.
    const std::size_t slash = record_.relative.rfind('/');
    const std::optional<ReportName> name = parse_report_name(
        std::string_view(record_.relative).substr(slash == std::string::npos ? 0 : slash + 1));
    if (name && !name->joined_day && record_.entries > 0) {
      std::uint64_t& entries = gone_[{record_.folder, name->day}];
      entries = saturating_add(entries, record_.entries);
    }
    held_ = advance();
    passed_over_ = true;
  }

  // Reads one ledger line into ledger_; false when it is out of form.
  bool ledger_line() {
    const std::optional<std::string_view> checked = checked_text(line_);
    if (!checked || checked->size() < 2 || (*checked)[1] != ' ') return false;
    std::string_view text = *checked;
    const char kind = text[0];
    text.remove_prefix(2);
    std::uint32_t folder = 0;
    if (!take(text, folder) || folder >= kFolders) return false;
    if (kind == 'd') {
      CivilSeconds day = 0;
      DayLedger entry;
      if (!take(text, day) || !take(text, entry.gone) || !take(text, entry.joined) ||
          !take(text, entry.shown) || !text.empty()) {
        return false;
      }
      ledger_.days[{folder, day}] = entry;
      return true;
    }
    FolderLedger& entry = ledger_.folders[folder];
    int counted = 0;
    if (kind != 'p' || !take(text, entry.carry) || !take(text, entry.last) ||
        !take(text, counted) || !text.empty() || counted < 0 || counted > 1) {
      return false;
    }
    entry.counted = counted == 1;
    return true;
  }

  bool next_line() {
    // A line longer than any record ends the state: a file of anything
    // else at its name costs a fixed buffer, whatever its size.
    if (std::fgets(buffer_, sizeof buffer_, file_) == nullptr) {
      at_end_ = std::feof(file_) != 0;
      return false;
    }
    const std::size_t length = std::strlen(buffer_);
    if (length == 0 || buffer_[length - 1] != '\n') return false;
    consumed_ += length;
    line_ = std::string_view(buffer_, length - 1);
    return true;
  }

  // The next record, in order after the one held; false at the end or at
  // anything out of form or out of order.
  bool advance() {
    if (!next_line()) return false;
    if (line_ == kLedgerLine) {
      ledger_reached_ = true;
      return false;
    }
    const std::optional<std::string_view> checked = checked_text(line_);
    if (!checked) return false;
    std::string_view text = *checked;
    Remembered next;
    int malformed = 0;
    int settled = 0;
    const bool read = take(text, next.folder) && take_word(text, next.relative) &&
                      take(text, next.stamp.device) && take(text, next.stamp.inode) &&
                      take(text, next.stamp.size) && take(text, next.stamp.modified) &&
                      take(text, next.stamp.changed) && take(text, next.entries) &&
                      take(text, next.last) && take(text, malformed) && take(text, settled) &&
                      text.empty() && malformed >= 0 && malformed <= 1 && settled >= 0 &&
                      settled <= 1;
    if (!read) return false;
    next.malformed = malformed == 1;
    next.settled = settled == 1;
    if (started_ && (next.folder < record_.folder ||
                     (next.folder == record_.folder && next.relative <= record_.relative))) {
      return false;
    }
    started_ = true;
    record_ = std::move(next);
    held_end_ = consumed_;
    return true;
  }

  std::FILE* file_ = nullptr;
  char buffer_[1024];
  std::string_view line_;
  Remembered record_;
  bool held_ = false;
  bool started_ = false;
  bool whole_ = false;           // the header was right and the first record read, or none
  bool at_end_ = false;          // the end of the file was reached cleanly
  bool passed_over_ = false;     // a record was passed over: its file has gone
  bool ledger_reached_ = false;  // the records ended at the ledger's line
  bool checkpoint_ = false;      // the header marks a checkpoint
  std::map<std::pair<std::uint32_t, CivilSeconds>, std::uint64_t> gone_;
  Ledger ledger_;
  std::uint64_t consumed_ = 0;                       // bytes of the state read so far
  std::uint64_t held_end_ = 0;                       // where the record held ends
  std::uint64_t header_size_ = kStateHeader.size();  // of the header read
  std::uint64_t used_end_ = kStateHeader.size();     // where the last record used ends
};

template <class Number>
void append_number(std::string& line, Number number) {
  char text[24];
  const auto result = std::to_chars(text, text + sizeof text, number);
  line.append(text, result.ptr);
  line += ' ';
}

void append_record(std::string& line, const Remembered& record) {
  append_number(line, record.folder);
  line += record.relative;
  line += ' ';
  append_number(line, record.stamp.device);
  append_number(line, record.stamp.inode);
  append_number(line, record.stamp.size);
  append_number(line, record.stamp.modified);
  append_number(line, record.stamp.changed);
  append_number(line, record.entries);
  append_number(line, record.last);
  line += record.malformed ? '1' : '0';
  line += ' ';
  line += record.settled ? '1' : '0';
  const std::uint64_t check = check_of(line);
  line += ' ';
  append_number(line, check);
  line.back() = '\n';
}

// One report file counted: from the state when it is remembered and has
// not changed, else read.
struct FileCount {
  std::uint64_t entries = 0;
  CivilSeconds last = 0;
  bool malformed = false;
  std::optional<Problem> problem;  // a malformed file's, or why it could not be read
  bool keep = false;               // may be remembered as the file's counts
  bool record = false;             // goes into the next state, vouching or not
};

FileCount read_file(const std::string& root, const ReportFile& file, std::int64_t settled_before) {
  FileCount count;
  const std::string path = root + "/" + file.relative;
  FileStamp read;
  count.problem = read_report(
      path, file.component, file.severity, file.name_agrees,
      [&](CivilSeconds when) {
        if (count.entries == 0 || when > count.last) count.last = when;
        ++count.entries;
      },
      &read);
  count.malformed = count.problem && count.problem->kind == Problem::Kind::malformed;
  // Remembered only if what was read is the file the listing stamped, and
  // it has settled: else the stamp might not tell the next change.
  count.keep = (!count.problem || count.malformed) && same_file(read, file.stamp) &&
               read.size == file.stamp.size && file.stamp.changed < settled_before;
  count.record = count.keep;
  return count;
}

// Whether the file listed with `now` is the very one remembered with
// `then`. The same device and inode are not enough: a file made after the
// remembered one was removed may be given its inode number. A file made
// since the record was taken was born after the status change it records
// (by two seconds at least: only settled files are remembered); the very
// file, before. Where the file system keeps no birth time, only a status
// unchanged since tells it, as no file made since can have that.
bool very_file(const std::string& path, const FileStamp& now, const FileStamp& then) {
  if (!same_file(now, then)) return false;
  const std::optional<std::int64_t> born = birth_time(path, now);
  return born ? *born <= then.changed : now.changed == then.changed;
}

// The published counts, which no join, removal or deletion lowers: per
// folder and day, the larger of its saves' entries (present, and gone
// since seen) and the most its day file ever held, since a day file holds
// the entries of the saves it was made of; plus the folder's carry, the
// counts of its days of which no file is left. Sets `tally` by it, with
// each folder's latest entry time the latest ever counted, and returns
// the next ledger: its days with a file, and its carries.
Ledger monotonic_counts(const std::map<std::pair<std::uint32_t, CivilSeconds>, DayLedger>& found,
                        const StateReader& state, Tally& tally) {
  const Ledger& before = state.ledger();
  Ledger next;
  next.folders = before.folders;
  std::array<std::uint64_t, kFolders> totals{};
  // Every day that the state or the tree knows, in order.
  std::map<std::pair<std::uint32_t, CivilSeconds>, DayLedger> days = before.days;
  for (const auto& [key, entries] : state.gone()) {
    days[key].gone = saturating_add(days[key].gone, entries);
  }
  for (const auto& [key, now] : found) days.try_emplace(key);
  for (const auto& [key, day] : days) {
    const auto present = found.find(key);
    if (present == found.end()) {
      // No file of the day is left: its count goes into the carry.
      FolderLedger& folder = next.folders[key.first];
      folder.carry = saturating_add(folder.carry, std::max({day.gone, day.joined, day.shown}));
      continue;
    }
    // A save still standing is never in its day's day file: the tidy
    // removes the saves it joins, and the reader passes over those that a
    // journal names while the join is put in place. So the day file's
    // entries and the standing saves' add up, and every save seen, standing
    // or gone, adds up too: the day counts the larger, and never less than
    // it last did, since a standing save deleted by hand takes its entries
    // from the first sum only.
    const std::uint64_t standing = present->second.gone;
    DayLedger kept{day.gone, std::max(day.joined, present->second.joined), 0};
    kept.shown = std::max(
        {day.shown, saturating_add(standing, kept.gone), saturating_add(standing, kept.joined)});
    totals[key.first] = saturating_add(totals[key.first], kept.shown);
    if (!(kept == DayLedger{})) next.days[key] = kept;
  }
  for (std::uint32_t folder = 0; folder < kFolders; ++folder) {
    const std::size_t c = folder / kSeverities.size();
    const std::size_t s = folder % kSeverities.size();
    FolderLedger& ledger = next.folders[folder];
    if (tally.entries[c][s] > 0) {
      ledger.last = ledger.counted ? std::max(ledger.last, tally.last[c][s]) : tally.last[c][s];
      ledger.counted = true;
    }
    tally.entries[c][s] = saturating_add(ledger.carry, totals[folder]);
    tally.last[c][s] = ledger.last;
  }
  return next;
}

void put_ledger(Sink& out, const Ledger& ledger) {
  std::string line;
  out.put(kLedgerLine);
  out.put("\n");
  const auto put = [&] {
    const std::uint64_t check = check_of(line);
    line += ' ';
    append_number(line, check);
    line.back() = '\n';
    out.put(line);
  };
  for (const auto& [key, day] : ledger.days) {
    line = "d ";
    append_number(line, key.first);
    append_number(line, key.second);
    append_number(line, day.gone);
    append_number(line, day.joined);
    append_number(line, day.shown);
    line.pop_back();
    put();
  }
  for (std::uint32_t folder = 0; folder < kFolders; ++folder) {
    const FolderLedger& entry = ledger.folders[folder];
    if (entry == FolderLedger{}) continue;
    line = "p ";
    append_number(line, folder);
    append_number(line, entry.carry);
    append_number(line, entry.last);
    line += entry.counted ? '1' : '0';
    put();
  }
}

// A second reading of the records of the state open at `fd`, from its
// start; false when the descriptor cannot be had again.
bool reread(const StateReader& state, StateReader& again) {
  if (state.fd() < 0) return true;  // no state: no records
  const int fd = ::fcntl(state.fd(), F_DUPFD_CLOEXEC, 0);
  if (fd < 0) return false;
  if (::lseek(fd, 0, SEEK_SET) != 0) {
    ::close(fd);
    return false;
  }
  return again.adopt(fd) == 0;
}

bool before(const Remembered& a, const Remembered& b) {
  return a.folder < b.folder || (a.folder == b.folder && a.relative < b.relative);
}

// Writes into `out` the checkpoint of a refresh cut short: the records of
// `partial` (the next state as far as the refresh got, in order), and
// those of `old` (the state it went on from) in their places, unless one
// of `partial` replaced them; then the old state's ledger as it was.
void put_checkpoint(Sink& out, StateReader& partial, StateReader& old, const Ledger& ledger) {
  out.put(kCheckpointHeader);
  std::string line;
  for (;;) {
    const Remembered* mine = partial.held();
    const Remembered* theirs = old.held();
    if (mine == nullptr && theirs == nullptr) break;
    const bool take_mine = mine != nullptr && (theirs == nullptr || !before(*theirs, *mine));
    line.clear();
    append_record(line, take_mine ? *mine : *theirs);
    out.put(line);
    if (take_mine && theirs != nullptr && !before(*mine, *theirs)) old.next();  // replaced
    if (take_mine) {
      partial.next();
    } else {
      old.next();
    }
  }
  put_ledger(out, ledger);
}

}  // namespace

ReadingBudget ReadingBudget::lasting(std::chrono::milliseconds per_run) {
  const auto until = std::chrono::steady_clock::now() + per_run;
  return {[until] { return std::chrono::steady_clock::now() >= until; }};
}

Refresh refresh_tree(const std::string& root, const std::string& state_path,
                     std::int64_t settled_before, const ReadingBudget& budget, KeepState keep) {
  Refresh refresh;
  refresh.state_path = state_path;
  TreeCounts& counts = refresh.counts;
  StateReader state;
  if (auto problem = state.open(state_path)) {
    counts.problems.push_back(*problem);
    // Short of descriptors or memory, or a passing fault of the disk: the
    // state is still there, and counts made without it would fall to what
    // the tree holds now, which Prometheus reads as a reset. Nothing is
    // published until it can be read; one that is unreadable for good (its
    // rights taken, a folder at its name) is as lost, and is replaced.
    if (problem->error == EMFILE || problem->error == ENFILE || problem->error == ENOMEM ||
        problem->error == EIO || problem->error == EINTR || problem->error == EAGAIN) {
      refresh.unpublishable = true;
      return refresh;
    }
  }
  const std::size_t state_problems_at = counts.problems.size();
  // The next state is begun only once it would differ from the one read:
  // a refresh every minute with nothing new then writes nothing at all.
  // Until then its records are the state's own, up to the last one used,
  // and are copied from it when it is begun.
  std::optional<Replacement> next_state;
  std::optional<Sink> out;
  bool begin_failed = false;
  const auto begin_next_state = [&] {
    // A run that is ending writes no state: it saw only part of the tree.
    if (out || begin_failed || state_path.empty() || keep == KeepState::yes || reading_stopped()) {
      return;
    }
    // Made afresh: a state whose mode was taken away (0000, say) would
    // otherwise hand that on, and every later refresh would fail on it.
    auto begun = Replacement::begin(state_path, 0600, Replacement::Kept::nothing);
    if (const int* error = std::get_if<int>(&begun)) {
      begin_failed = true;
      counts.problems.insert(
          counts.problems.begin() + static_cast<std::ptrdiff_t>(state_problems_at),
          Problem::system(state_path, *error));
      return;
    }
    next_state.emplace(std::move(std::get<Replacement>(begun)));
    out.emplace(next_state->fd());
    out->put(kStateHeader);
    if (const int error = state.copy_used(*out)) {
      // The records so far cannot be had again: the state is left as it was.
      next_state.reset();
      out.reset();
      begin_failed = true;
      counts.problems.insert(
          counts.problems.begin() + static_cast<std::ptrdiff_t>(state_problems_at),
          Problem::system(state_path, error));
    }
  };
  std::string line;
  bool changed = false;  // the state to write differs from the one read
  // With a state, the counts never go down as files go: what is found of
  // each folder's days now, its saves' entries and its day file's, is put
  // beside what the ledger remembers of them (see monotonic_counts).
  const bool monotonic = !state_path.empty();
  std::map<std::pair<std::uint32_t, CivilSeconds>, DayLedger> found;
  std::vector<Problem> read_problems;
  const std::vector<Component> components(kComponents.begin(), kComponents.end());
  const std::vector<Severity> severities(kSeverities.begin(), kSeverities.end());
  // Once set, nothing more is read: the refresh ends with a checkpoint.
  bool cut = false;
  const std::vector<Problem> listing_problems = list_reports(
      root, components, severities,
      [&](const ReportFile& file) {
        if (cut) return;
        const std::uint32_t folder = folder_of(file.component, file.severity);
        const Remembered* known = state.find(folder, file.relative);
        std::optional<Remembered> held_over;
        FileCount count;
        bool read_now = false;
        if (state.passed_over()) begin_next_state();
        DayLedger& day = found[{folder, file.day}];
        const auto found_entries = [&](std::uint64_t entries) {
          if (file.joined_day) {
            day.joined = std::max(day.joined, entries);
          } else {
            day.gone = saturating_add(day.gone, entries);
          }
        };
        if (known != nullptr && known->settled && known->stamp == file.stamp &&
            file.stamp.changed < settled_before) {
          count = {known->entries, known->last, known->malformed, std::nullopt, true, true};
          if (count.malformed) {
            count.problem =
                Problem::malformed(root + "/" + file.relative,
                                   count.entries * entry_length(file.component, file.severity));
          }
          ++counts.remembered;
        } else {
          count = read_file(root, file, settled_before);
          // A file whose reading a stop cut short was not read: its
          // record, if any, goes into the checkpoint as it was.
          if (count.problem && reading_stopped()) {
            cut = true;
            return;
          }
          read_now = !count.problem || count.malformed;
          if (read_now) ++refresh.read;
          // A file counted before that cannot be read now (locked past the
          // wait, a passing I/O fault, its rights taken) keeps the counts
          // last read from it, and their record, while it is counted as
          // unreadable: dropped for one refresh, its entries would make
          // every counter of its pair dip, which Prometheus takes for a
          // reset and the next refresh for that many new alerts.
          // Only the very file remembered: one put in its name's place is
          // another file, whose entries the old counts do not hold.
          if (count.problem && !count.malformed && known != nullptr &&
              very_file(root + "/" + file.relative, file.stamp, known->stamp)) {
            held_over = *known;
          }
          // Counted now, a file is remembered for its counts, should it
          // go before it has settled, though not taken from the state
          // unread until it has.
          count.record = count.keep || (monotonic && (!count.problem || count.malformed));
          // A record held over goes back as it was; any other file read
          // changes the state.
          if (!held_over && (known != nullptr || count.record)) {
            changed = true;
            begin_next_state();
          }
        }
        if (known != nullptr) state.used();
        if (count.problem) read_problems.push_back(*count.problem);
        if (count.problem && !count.malformed) {
          ++counts.unreadable;
          if (!held_over) return;
          found_entries(held_over->entries);
          if (held_over->entries > 0) {
            counts.tally.add(held_over->last, file.component, file.severity, held_over->entries);
          }
          if (out) {
            line.clear();
            append_record(line, *held_over);
            out->put(line);
          }
          return;
        }
        ++counts.files;
        counts.malformed += count.malformed ? 1 : 0;
        found_entries(count.entries);
        if (count.entries > 0) {
          counts.tally.add(count.last, file.component, file.severity, count.entries);
        }
        if (out && count.record) {
          line.clear();
          append_record(line, {folder, file.relative, file.stamp, count.entries, count.last,
                               count.malformed, count.keep});
          out->put(line);
        }
        // Only after a file whose record the next refresh takes unread, so
        // that each refresh cut short by its budget leaves one more such.
        if (read_now && count.keep && budget.spent && budget.spent()) cut = true;
      },
      nullptr, [&] { return cut; });
  counts.unreadable += listing_problems.size();
  // The listing's problems first, then each file's, as the other formats give them.
  counts.problems.insert(counts.problems.end(), listing_problems.begin(), listing_problems.end());
  counts.problems.insert(counts.problems.end(), read_problems.begin(), read_problems.end());
  state.drain();
  if (cut || reading_stopped()) {
    refresh.cut = true;
    counts.problems.resize(state_problems_at);
    if (!out) return refresh;  // nothing read that the state did not hold
    StateReader partial;
    StateReader old;
    const bool flushed = out->flush();
    int error = flushed ? 0 : out->error();
    if (error == 0) {
      const int fd = ::fcntl(next_state->fd(), F_DUPFD_CLOEXEC, 0);
      error = fd < 0 ? errno : ::lseek(fd, 0, SEEK_SET) != 0 ? errno : 0;
      if (error != 0 && fd >= 0) ::close(fd);
      if (error == 0) error = partial.adopt(fd);
    }
    if (error == 0 && !reread(state, old)) error = errno != 0 ? errno : EIO;
    std::variant<Replacement, int> begun =
        error == 0 ? Replacement::begin(state_path, 0600, Replacement::Kept::nothing)
                   : std::variant<Replacement, int>(error);
    if (const int* failed = std::get_if<int>(&begun)) {
      counts.problems.push_back(Problem::system(state_path, *failed));
      return refresh;
    }
    Replacement& checkpoint = std::get<Replacement>(begun);
    Sink written(checkpoint.fd());
    put_checkpoint(written, partial, old, state.ledger());
    if (!written.flush()) {
      counts.problems.push_back(Problem::system(state_path, written.error()));
      return refresh;
    }
    refresh.next_state.emplace(std::move(checkpoint));
    return refresh;
  }
  Ledger ledger;
  if (monotonic) {
    ledger = monotonic_counts(found, state, counts.tally);
    changed = changed || !(ledger == state.ledger());
  }
  // The state is a cache: a crash that loses it costs one full reading,
  // so it is not flushed to the disk. One that would come out the same is
  // left as it is, so that a refresh every minute writes only after a save.
  if (!changed && state.all_used() && !state.checkpoint()) return refresh;
  begin_next_state();
  if (out) put_ledger(*out, ledger);
  // A stop after the reading, before the state is written whole, is one
  // during the output's writing: the state stays as it was.
  if (reading_stopped()) return refresh;
  if (out) {
    if (out->flush()) {
      refresh.next_state.emplace(std::move(*next_state));
    } else {
      counts.problems.push_back(Problem::system(state_path, out->error()));
    }
  }
  return refresh;
}

void Refresh::put_state_in_place() {
  if (!next_state) return;
  // A run that is ending puts nothing in place, even after the last writes.
  // A checkpoint is what a stop makes: it goes in place all the same.
  const int error = next_state->finish(false, cut ? nullptr : reading_stopped);
  next_state.reset();
  if (error != 0 && !(error == EINTR && reading_stopped())) {
    counts.problems.push_back(Problem::system(state_path, error));
  }
}

TreeCounts count_tree(const std::string& root, const std::string& state_path,
                      std::int64_t settled_before) {
  Refresh refresh = refresh_tree(root, state_path, settled_before);
  refresh.put_state_in_place();
  return std::move(refresh.counts);
}

}  // namespace quorvel::history
