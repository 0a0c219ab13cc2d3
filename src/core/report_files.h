// The rules that the report writer and the report reader must share to
// use the same files safely: how long a lock is waited for, what a file
// system without locks means, which folder takes temporary files, and the
// size of the pieces that files are written and read in. One home, so
// that the two programs can never disagree again.
#pragma once

#include <sys/stat.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/wait.h"

namespace quorvel {

// How long a report file's lock that another process holds is waited for
// (a second instance saving, or a reader reading): a save holds it for well
// under a second. Tried again every kLockRetry.
inline constexpr std::chrono::milliseconds kLockPatience{5000};
inline constexpr std::chrono::milliseconds kLockRetry{10};
// How long one run of the reader waits for locks in all, however many files
// are locked: a refresh then ends well within the 50 s that its unit gives
// it, whatever the tree holds.
inline constexpr std::chrono::milliseconds kLockBudget{20000};

// How a program waits for locks, made once in its main and handed to
// whoever waits: each file's patience, the pause between two tries, and
// what one run (the reader's) or one save (the monitor's) waits in all.
struct LockPolicy {
  std::chrono::milliseconds per_file = kLockPatience;
  std::chrono::milliseconds retry = kLockRetry;
  std::chrono::milliseconds per_run = kLockBudget;
};

// A save takes the exclusive lock; a reader the shared one.
enum class LockKind { shared, exclusive };

enum class Locked {
  held,      // the lock is ours until the descriptor is closed
  no_locks,  // the file system keeps none (ENOLCK, EOPNOTSUPP): use it without
  busy,      // held elsewhere past the patience, or the wait was cut short
  failed,    // another failure; errno tells which
};

// Takes the lock of the open file, waiting through `wait` (policy.retry at
// a time, policy.per_file in all) while another process holds it. A file
// system without locks (an NFSv3 home without a lock daemon) is written
// and read without: the writer's and the reader's answer must be the same,
// or files saved there could not be read back.
Locked lock_report_file(int fd, LockKind kind, const Wait& wait, const LockPolicy& policy = {});

// A file as stat() found it: which file it is (its device and inode) and
// what tells, at the next look, whether it may have changed since (its
// size and times, in nanoseconds). The one form of a file's identity for
// the writer, the reader and the tidy alike.
struct FileStamp {
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  std::uint64_t size = 0;
  std::int64_t modified = 0;
  std::int64_t changed = 0;  // the status change time, which no one can set back
  // Unchanged: the same file, as it was.
  bool operator==(const FileStamp&) const = default;
};
// From a stat() result (each system names the times its own way).
FileStamp file_stamp(const struct stat& status);

// Two names, or two looks, of one file: the same device and inode (the
// one equality for it; whether it changed is the stamps' own ==).
bool same_file(const FileStamp& a, const FileStamp& b);
bool same_file(const struct stat& a, const struct stat& b);

// Where temporary files go: TMPDIR, or /tmp when it is unset or empty.
std::string temporary_folder();

// What both programs say when they cannot tell where the reports live.
inline constexpr std::string_view kHomeNotSet =
    "HOME: not set, and the account database has no entry";

// Files are written and read in pieces of this size, so that neither a
// large store nor a large file needs a second copy of itself in memory.
inline constexpr std::size_t kPieceSize = std::size_t{64} * 1024;

}  // namespace quorvel
