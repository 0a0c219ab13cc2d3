// alertlog/: the alert store and the report writer, and nothing else. Every
// verdict becomes one alert entry, kept in memory until a run ends and then
// written to plain-text report files below ~/Desktop/Quorvel/logs. Uses
// core/ only; nothing here prints.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <deque>
#include <string>
#include <vector>

#include "core/components.h"
#include "core/report_files.h"
#include "core/wait.h"

namespace quorvel {

// One alert entry as the store keeps it: the time of rating and the
// component that made it, in eight bytes. Its text, "<time> - <words>",
// follows from these and its severity, so it is only made when written.
class StoredEntry {
 public:
  StoredEntry(std::time_t rated_at, Component component)
      : packed_(static_cast<std::uint64_t>(rated_at) << kComponentBits |
                static_cast<std::uint64_t>(component)) {}

  // The shift back is arithmetic, so times before 1970 survive too.
  std::time_t rated_at() const {
    return static_cast<std::time_t>(static_cast<std::int64_t>(packed_) >> kComponentBits);
  }
  Component component() const { return static_cast<Component>(packed_ & kComponentMask); }

 private:
  static constexpr std::uint64_t kComponentMask = (std::uint64_t{1} << kComponentBits) - 1;
  // Every component's number fits its bits, and what is left still holds
  // any time a report can name (the year 9999 needs 39 bits).
  static_assert(kComponentCount - 1 <= kComponentMask);
  static_assert(64 - kComponentBits >= 40);
  std::uint64_t packed_;
};

// The most unsaved entries a store holds unless told otherwise: 1,800,000
// of eight bytes each, under 16 MB with the deque's blocks (15.7 MB
// measured), which keeps ten days of the all-components watch (four
// entries every two seconds) while the tree cannot be written.
inline constexpr std::size_t kDefaultUnsavedEntries = 1'800'000;

class AlertStore {
 public:
  // `most`: how many unsaved entries are held at once (at least one).
  explicit AlertStore(std::size_t most = kDefaultUnsavedEntries) : most_(most == 0 ? 1 : most) {}

  // Returns false when no memory was left to keep the entry: it is then
  // counted in lost() instead, never thrown about. A full store first makes
  // room by dropping its oldest green entry; only without green the oldest
  // yellow, and only without either the oldest red (see dropped()).
  bool append(Severity severity, Component component, std::time_t rated_at) noexcept;
  // Entries that could not be kept for want of memory.
  std::uint64_t lost() const { return lost_; }
  // Entries dropped to make room in a full store, of one severity or all.
  std::uint64_t dropped(Severity severity) const {
    return dropped_[static_cast<std::size_t>(severity)];
  }
  std::uint64_t dropped() const;
  // One severity list, all components, in append order. A deque, so that
  // the oldest entry leaves at once and each keeps its eight bytes.
  const std::deque<StoredEntry>& list(Severity severity) const;
  void remove(Severity severity, Component component);
  std::size_t count(Component component) const;
  std::size_t size() const { return size_; }

 private:
  std::array<std::deque<StoredEntry>, kSeverities.size()> lists_;
  std::array<std::uint64_t, kSeverities.size()> dropped_{};
  std::size_t most_;
  std::size_t size_ = 0;  // of all lists, kept so that a full store is known at once
  std::uint64_t lost_ = 0;
};

// Writes the component's entries, one file per non-empty severity list, to
// <root>/<component>/<severity>/<component>_<severity>_<stamp>.txt, appending
// when that file exists already. Entries are removed only once they are
// safely written. Returns one "path: reason" text per failure.
// Only a regular file at the report's own name is written: a symbolic
// link, a FIFO or a device planted there is refused, and its entries kept.
// The file's lock is waited for through `wait`, up to kLockPatience per
// file; the caller's `wait` bounds the whole save (it returns false once
// the save has waited long enough). A file system without locks is written
// without. A new file is made under a temporary name, locked, written, and
// only then linked to the report's name, so no other instance ever finds
// it unlocked and no save, failed or killed, leaves an empty report behind
// (on a file system without hard links the file is made at its name, and
// left there if its lock is then held elsewhere). A file with more than
// one name (a hard link planted there) is refused like a symbolic link.
std::vector<std::string> write_reports(AlertStore& alerts, Component component,
                                       const std::string& root, const std::string& stamp,
                                       const Wait& wait);

// Removes what saves killed part-way left in the report folders below
// `root`: every ".quorvel-save-<pid>-<n>" regular file whose process no
// longer exists (kill(pid, 0) fails with ESRCH), and every empty report
// file with one name whose lock is free. Links are never followed, a live
// process's temporary never touched. Housekeeping: a folder that cannot be
// read is passed over, and the saves report what matters about it.
// Returns false when memory ran short: the rest waits for the next call.
bool remove_leftovers(const std::string& root) noexcept;
// The same below the user's home directory, where filealerts() saves.
bool remove_leftovers_at_home() noexcept;

// The report writer as a run calls it: now, below the user's home
// directory. Returns one "path: reason" per failure; the entries of a
// failed file stay in the store for the next save.
std::vector<std::string> filealerts(AlertStore& alerts, Component component, const Wait& wait);

}  // namespace quorvel
