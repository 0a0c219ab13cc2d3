// The counts of the whole report tree for the exposition format, and what
// a refresh remembers of them between runs: each report file's stamp and
// counts, kept outside the tree in a state file, so that a refresh reads
// only the files that are new or changed.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "history/civil_time.h"
#include "history/problem.h"
#include "history/replacement.h"
#include "history/timeline.h"

namespace quorvel::history {

// Every entry of every report file, whatever the filters.
struct TreeCounts {
  Tally tally;                    // entries, and the latest time of each pair
  std::uint64_t files = 0;        // report files counted, whole or up to a fault
  std::uint64_t malformed = 0;    // of those, files with a malformed entry
  std::uint64_t unreadable = 0;   // report names and folders that could not be read
  std::uint64_t remembered = 0;   // files taken from the state without reading them
  std::vector<Problem> problems;  // in the tree's order, made text where they are written
};

// A file whose status changed less than this before the refresh began is
// read again next time however it looks: a change in the same tick of the
// file system's clock would leave its stamp as it was.
inline constexpr std::int64_t kSettleNanoseconds = 2'000'000'000;

// How long a refresh with a state reads, at most: with the lock budget
// (which the reading's lock waits are part of) a refresh of a large tree
// then ends well within the 50 s that its unit gives it, and keeps what it
// read for the next (see Refresh::cut).
inline constexpr std::chrono::milliseconds kReadingBudget{30000};

// When a refresh with a state stops reading: asked after each file read
// whose record the next refresh may take unread (one settled), so that a
// refresh cut short by it has always gone on from where the last stopped.
struct ReadingBudget {
  std::function<bool()> spent;  // none: the reading is never cut short by it

  // Spent once `per_run` of wall time has passed from now.
  static ReadingBudget lasting(std::chrono::milliseconds per_run);
};

// A refresh's counts, and the next state written whole into its
// temporary file but not yet put in place: whoever publishes the counts
// puts them in place first, and the state only after them, so that a
// state never vouches for counts that were not published.
struct Refresh {
  TreeCounts counts;
  std::string state_path;
  std::optional<Replacement> next_state;  // none when the state is to stay as it was
  // The reading was cut short, by a noted stop or the reading budget: the
  // counts are only part of the tree's and are not to be published, and
  // next_state, if any, is a checkpoint, put in place all the same, that
  // the next refresh goes on from.
  bool cut = false;
  // The state could not be read for a passing reason: nothing was read,
  // nothing is published, and the state stays as it was.
  bool unpublishable = false;
  std::uint64_t read = 0;  // report files this refresh read whole (not taken from the state)

  // Puts the next state in place, unless a stop has been noted (see
  // reading_stopped), checked right before the rename, and the state is
  // not a checkpoint, which a stop is what makes; a failure goes to
  // counts.problems. A state not put in place is removed.
  void put_state_in_place();
};

// Counts the tree at `root`. With a `state_path`, a file whose listed
// stamp equals the one the state remembers, and whose status changed
// before `settled_before` (nanoseconds of the real-time clock), is taken
// from the state without being read; every other file is read. The next
// state is what this refresh found, written only if that differs from
// what the state holds and the reading was not stopped; a state that is
// missing or not in the expected form is only a cost (every file is
// read), one that cannot be read, or written when it must be, is a
// problem, and one that cannot be read for a passing reason (descriptors,
// memory, an I/O error) ends the refresh at once (Refresh::unpublishable).
// A reading cut short, by a noted stop or by `budget`, publishes nothing
// (see Refresh::cut): its next state, when it read anything new, is a
// checkpoint that holds the records of the files it read whole and every
// other record of the state as it was, with the state's ledger. With
// KeepState::yes the state is only read: no next state is begun, so none
// is written, whatever differs.
enum class KeepState : bool { no, yes };
Refresh refresh_tree(const std::string& root, const std::string& state_path,
                     std::int64_t settled_before, const ReadingBudget& budget = {},
                     KeepState keep = KeepState::no);

// refresh_tree(), with the next state put in place at once.
TreeCounts count_tree(const std::string& root, const std::string& state_path,
                      std::int64_t settled_before);

// The text exposition format of the counts (HELP, TYPE and one sample per
// series, no sample timestamps), entry times as Unix time by the local
// time zone.
// `labels` (name, value) are put first on every sample.
std::string exposition(const TreeCounts& counts,
                       const std::vector<std::pair<std::string, std::string>>& labels = {});

// A wall-clock time as Unix time by the local time zone, as mktime() reads
// it when told nothing of summer time; 0 when it cannot be.
std::int64_t unix_time(CivilSeconds when);

}  // namespace quorvel::history
