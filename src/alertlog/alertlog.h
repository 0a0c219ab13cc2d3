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
#include <string>
#include <vector>

#include "core/report_files.h"
#include "core/wait.h"
#include "core/words.h"

namespace quorvel {

// One alert entry as the store keeps it: the time of rating and the
// component that made it, in eight bytes. Its text, "<time> - <words>",
// follows from these and its severity, so it is only made when written.
class StoredEntry {
 public:
  StoredEntry(std::time_t rated_at, Component component)
      : packed_(static_cast<std::uint64_t>(rated_at) << 2 | static_cast<std::uint64_t>(component)) {
  }

  // The shift back is arithmetic, so times before 1970 survive too.
  std::time_t rated_at() const {
    return static_cast<std::time_t>(static_cast<std::int64_t>(packed_) >> 2);
  }
  Component component() const { return static_cast<Component>(packed_ & 3u); }

 private:
  std::uint64_t packed_;
};

class AlertStore {
 public:
  // Returns false when no memory was left to keep the entry: it is then
  // counted in lost() instead, never thrown about.
  bool append(Severity severity, Component component, std::time_t rated_at) noexcept;
  // Entries that could not be kept.
  std::uint64_t lost() const { return lost_; }
  // One severity list, all components, in append order.
  const std::vector<StoredEntry>& list(Severity severity) const;
  void remove(Severity severity, Component component);
  std::size_t count(Component component) const;
  std::size_t size() const;

 private:
  std::array<std::vector<StoredEntry>, kSeverities.size()> lists_;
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
// without. A new file is made under a temporary name, locked, and only
// then linked to the report's name, so no other instance ever finds it
// unlocked and no save that fails to lock leaves an empty report behind
// (on a file system without hard links the file is made at its name, and
// left there if its lock is then held elsewhere). A file with more than
// one name (a hard link planted there) is refused like a symbolic link.
std::vector<std::string> write_reports(AlertStore& alerts, Component component,
                                       const std::string& root, const std::string& stamp,
                                       const Wait& wait);

// The report writer as a run calls it: now, below the user's home
// directory. Returns one "path: reason" per failure; the entries of a
// failed file stay in the store for the next save.
std::vector<std::string> filealerts(AlertStore& alerts, Component component, const Wait& wait);

}  // namespace quorvel
