// Reading one report file under the shared lock, without changing
// anything: a save holds the exclusive lock while it writes.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <variant>

#include "core/components.h"
#include "core/report_files.h"
#include "history/civil_time.h"
#include "history/problem.h"
#include "history/stops.h"  // reading_stopped(), which every wait here answers

namespace quorvel::history {

// Reads the report file at `path` under a shared lock, in pieces of fixed
// size, calling `visit` as read_entries() does; a piece's last entry, if
// cut, is carried over to the next. A save holds the exclusive lock while
// it writes, so no entry is met half-written; the lock is waited for as
// the run's lock budget allows (see start_lock_budget), and a file system
// without locks is read without, as the writer wrote it. With `words_trusted` false (a name that
// disagrees with its folder) the file is opened and locked all the same, so that a file that cannot
// be read says why, but nothing of it is read: its first entry is then
// malformed. Returns nullopt, or the problem: an entry out of form (the
// one problem that still counts the whole entries before it), not a
// regular file, locked by another process, or the system's failure.
// `stamp`, when given, receives the file's as it was read.
std::optional<Problem> read_report(const std::string& path, Component component, Severity severity,
                                   bool words_trusted,
                                   const std::function<void(CivilSeconds)>& visit,
                                   FileStamp* stamp = nullptr);

// Opens the report file at `path` for reading under the shared lock, as
// read_report() does, and gives its descriptor (which the caller closes,
// and with it the lock) and stamp; or the problem.
struct OpenReport {
  int fd = -1;
  FileStamp stamp;
};
std::variant<OpenReport, Problem> open_report(const std::string& path);

// Starts the run's budget for lock waits: from now on, the waits of all
// the files read take `policy.per_run` together, each `policy.per_file`
// at most. Once the budget is spent, a file that another process holds is
// tried once and not waited for: it is "locked by another process", as
// one held past its patience. Called once, before anything is read;
// without it each file has its own patience and the run no bound.
void start_lock_budget(const LockPolicy& policy);

// Takes the lock of the open file `fd` as the run's budget allows: the one
// wait for every lock the reader takes, report files and the tree's alike.
Locked lock_within_budget(int fd, LockKind kind);

}  // namespace quorvel::history
