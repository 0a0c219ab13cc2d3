#include "alertlog/alertlog.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <csignal>
#include <cstring>
#include <string>
#include <utility>

#include "core/components.h"
#include "core/entry_time.h"
#include "core/io.h"
#include "core/paths.h"
#include "core/report_files.h"
#include "core/report_names.h"

namespace quorvel {

namespace {

// Picks the entries that one component made.
auto made_by(Component component) {
  return [component](const StoredEntry& entry) { return entry.component() == component; };
}

}  // namespace

bool AlertStore::append(Severity severity, Component component, std::time_t rated_at) noexcept {
  try {
    if (size_ >= most_) {
      // Green says least; red is dropped only when nothing else is held.
      for (Severity cheapest : {Severity::green, Severity::yellow, Severity::red}) {
        auto& oldest = lists_[static_cast<std::size_t>(cheapest)];
        if (oldest.empty()) continue;
        oldest.pop_front();
        --size_;
        ++dropped_[static_cast<std::size_t>(cheapest)];
        break;
      }
    }
    lists_[static_cast<std::size_t>(severity)].emplace_back(rated_at, component);
    ++size_;
    return true;
  } catch (...) {  // std::bad_alloc, or a length_error past the deque's size
    ++lost_;
    return false;
  }
}

std::uint64_t AlertStore::dropped() const {
  std::uint64_t total = 0;
  for (std::uint64_t count : dropped_) total += count;
  return total;
}

const std::deque<StoredEntry>& AlertStore::list(Severity severity) const {
  return lists_[static_cast<std::size_t>(severity)];
}

void AlertStore::remove(Severity severity, Component component) {
  size_ -= std::erase_if(lists_[static_cast<std::size_t>(severity)], made_by(component));
}

std::size_t AlertStore::count(Component component) const {
  std::size_t total = 0;
  for (const auto& entries : lists_) {
    total +=
        static_cast<std::size_t>(std::count_if(entries.begin(), entries.end(), made_by(component)));
  }
  return total;
}

namespace {

// Entry times in the report format. Entries rated in the same second share
// one conversion to local time, the costly part of a large save.
class EntryTimes {
 public:
  // Empty when the time cannot be written (see time_text()).
  std::string_view text(std::time_t when) {
    if (!known_ || when != when_) {
      length_ = time_text(when, kEntryTimeFormat, text_);
      when_ = when;
      known_ = true;
    }
    return {text_, length_};
  }

 private:
  bool known_ = false;
  std::time_t when_ = 0;
  char text_[kTimeTextRoom] = {};
  std::size_t length_ = 0;
};

// The file is written in pieces of this size, so a large store needs no
// second copy of its whole text. The piece is made once, with the program:
// a save short of memory, the moment entries are most at risk, then needs
// no allocation from the moment its file is named to its close. One save
// runs at a time in a process.
char g_piece[kPieceSize];

// Adds `text` to the piece, writing the piece out whenever it fills.
bool add_to_piece(int fd, std::size_t& used, std::string_view text) {
  while (!text.empty()) {
    const std::size_t taken = std::min(text.size(), kPieceSize - used);
    std::memcpy(g_piece + used, text.data(), taken);
    used += taken;
    text.remove_prefix(taken);
    if (used < kPieceSize) break;
    if (!write_all(fd, std::string_view(g_piece, used))) return false;
    used = 0;
  }
  return true;
}

// Writes the component's entry lines of one severity list, run together.
bool write_entries(int fd, const std::deque<StoredEntry>& entries, Component component,
                   Severity severity) {
  const std::string_view words = entry_text(component, severity);
  EntryTimes times;
  std::size_t used = 0;
  const auto put = [&](std::string_view piece) { return add_to_piece(fd, used, piece); };
  for (const StoredEntry& entry : entries) {
    if (entry.component() != component) continue;
    if (!put_entry_line(put, times.text(entry.rated_at()), words)) return false;
  }
  return write_all(fd, std::string_view(g_piece, used));
}

// The first of the component's entries whose time the format cannot hold
// (see time_text()), if any: such a list is not written at all, rather
// than with a malformed time.
std::optional<std::time_t> unwritable_time(const std::deque<StoredEntry>& entries,
                                           Component component) {
  EntryTimes times;
  for (const StoredEntry& entry : entries) {
    if (entry.component() == component && times.text(entry.rated_at()).empty()) {
      return entry.rated_at();
    }
  }
  return std::nullopt;
}

// Retries a call that a stop signal interrupted.
template <class Call>
int retrying(Call call) {
  int result = 0;
  do {
    result = call();
  } while (result != 0 && errno == EINTR);
  return result;
}

// A report file opened for appending and locked for this save alone.
struct LockedReport {
  int fd = -1;
  bool created = false;  // by this save
  bool filled = false;   // made with the save's entries in it already
};

// The report's name is opened for appending only as a regular file at the
// name itself: O_NOFOLLOW refuses a symbolic link planted there (dangling
// or not), and O_NONBLOCK keeps a FIFO without a reader from blocking the
// open. Folders on the way may be links (a logs folder moved to another
// disk).
constexpr int kOpenFlags = O_WRONLY | O_APPEND | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK;

std::string open_failure(const std::string& path, int error) {
  // ELOOP: a symbolic link; ENXIO: a FIFO that nobody reads.
  if (error == ELOOP || error == ENXIO) return path + ": not a regular file";
  return failure(path, error);
}

// Refuses what opened but is not a regular file (after fstat), and clears
// O_NONBLOCK again: the descriptor is our own. Closes `fd` on refusal.
std::optional<std::string> keep_if_regular(const std::string& path, int fd) {
  struct stat status {};
  if (::fstat(fd, &status) != 0) {
    const int error = errno;
    ::close(fd);
    return failure(path, error);
  }
  if (!S_ISREG(status.st_mode)) {
    ::close(fd);
    return path + ": not a regular file";
  }
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) {
    const int error = errno;
    ::close(fd);
    return failure(path, error);
  }
  return std::nullopt;
}

// Takes the file's exclusive lock, trying again through `wait` while
// another process holds it (see lock_report_file). Returns nullopt once
// the file may be written.
std::optional<std::string> take_lock(int fd, const std::string& path, const Wait& wait) {
  switch (lock_report_file(fd, LockKind::exclusive, wait)) {
    case Locked::held:
    case Locked::no_locks:
      return std::nullopt;
    case Locked::busy:
      return path + ": locked by another process; the entries are kept for the next save";
    case Locked::failed:
      break;
  }
  return failure(path, errno);
}

// Writes one save's entries (a component's, of one severity) into a file;
// false with errno set when the write failed. A plain reference to the
// store, so that naming what to write allocates nothing.
struct Fill {
  const AlertStore& alerts;
  Component component;
  Severity severity;
  bool operator()(int fd) const {
    return write_entries(fd, alerts.list(severity), component, severity);
  }
};

// How a save's attempt to make the report file went.
struct Made {
  enum class State {
    here,           // made at the name, locked and filled: `fd` is its descriptor
    already_there,  // another instance made it first: open it as it stands
    without_links,  // the file system has no hard links: make it the old way
    failed,         // `problem` says why, "path: reason"
  } state;
  int fd = -1;          // for `here`; the caller closes it
  std::string problem;  // for `failed`
};

Made made_as(Made::State state) { return {state, -1, {}}; }
Made not_made(std::string problem) { return {Made::State::failed, -1, std::move(problem)}; }

// Each save names its temporary file after its process and a count that
// starts at 0, so a process killed mid-save leaves a name that a later one
// with the same id would try first. A few such names are passed over; this
// many in a row are no leftovers but someone filling the folder, and the
// save gives up with EEXIST rather than try names for ever.
constexpr int kTemporaryNameTries = 64;

// Makes the report file so that it never stands at its name unlocked.
//
// Made at its name and locked after, a new file could be opened and locked
// by another instance in between. This save would then find the lock taken
// and the file empty, and could not tell whether to take its name back:
// "empty, so its holder has written nothing" is only true at the look, and
// the holder writes after it.
//
// So the file is made under a name of its own (unique to this process),
// locked there, where no other process looks for it, filled, and only then
// given the report's name with link(), which fails with EEXIST rather than
// replace a file that another instance made first. Whoever opens the
// report's name finds the file already locked, and waits for this save.
// The temporary name is dropped before the lock is released, so once a
// waiter holds the lock the file has its one name again, and the hard-link
// refusal (a file with more names) holds only for names planted by others.
Made make_locked(const std::string& path, const Wait& wait, const Fill& fill) {
  static unsigned serial = 0;  // one save at a time in a process
  const std::string folder = path.substr(0, path.rfind('/') + 1);
  std::string temporary;
  int fd = -1;
  // A name left by a process killed with the same id is passed over.
  for (int tries = 0; fd < 0 && tries < kTemporaryNameTries; ++tries) {
    temporary =
        folder + ".quorvel-save-" + std::to_string(::getpid()) + "-" + std::to_string(serial++);
    fd = ::open(temporary.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC | O_NOFOLLOW | O_CREAT | O_EXCL,
                0644);
    if (fd < 0 && errno != EEXIST) return not_made(failure(path, errno));
  }
  if (fd < 0) return not_made(failure(path, EEXIST));
  // Until the file has its name, every way out drops the temporary name and
  // the descriptor: an error, and an allocation that fails while one is
  // described, too.
  struct Unmade {
    const std::string& name;
    int fd;
    bool made = false;
    ~Unmade() {
      if (made) return;
      (void)::unlink(name.c_str());
      ::close(fd);
    }
  } unmade{temporary, fd};
  // Nobody else knows the name: the lock is free, unless the file system
  // says otherwise, whose answer stands.
  if (auto failed = take_lock(fd, path, wait)) return not_made(std::move(*failed));
  // The entries go in before the name: killed at any moment, the save
  // leaves no file or a whole one at the report's name, never an empty
  // one (a temporary left behind is removed by the next start or save).
  // They are on the disk before the name, too: after a power cut, a file
  // system that writes its data late could otherwise show the name with
  // nothing in it. (EINVAL: a file system that keeps nothing to flush.)
  if (!fill(fd)) return not_made(failure(path, errno));
  if (::fsync(fd) != 0 && errno != EINVAL) return not_made(failure(path, errno));
  if (::link(temporary.c_str(), path.c_str()) != 0) {
    const int error = errno;
    if (error == EEXIST) return made_as(Made::State::already_there);
    if (error == EPERM || error == EOPNOTSUPP || error == ENOTSUP) {
      return made_as(Made::State::without_links);
    }
    return not_made(failure(path, error));
  }
  // What the name now stands for must be the file made here: a temporary
  // name swapped for a link by someone who may write in the folder would
  // otherwise give the report's name to their object while this save wrote
  // into a file without a name. Theirs is left as it is, never removed.
  struct stat made_here {};
  struct stat named {};
  if (::fstat(fd, &made_here) != 0 || ::lstat(path.c_str(), &named) != 0 ||
      !same_file(made_here, named)) {
    return not_made(path + ": replaced while being made; not written");
  }
  if (::unlink(temporary.c_str()) != 0) {
    // Still locked, and holding only this save's entries: the report's
    // name is taken back too, the entries kept for the next save (a waiter
    // then finds the name gone and opens it again).
    const int error = errno;
    (void)::unlink(path.c_str());
    return not_made(failure(temporary, error));
  }
  unmade.made = true;
  return {Made::State::here, fd, {}};
}

// Each attempt to open the report's name after the first follows a race
// lost to another process: the name appeared, vanished or was replaced
// between two looks. Lost once, rarely twice; this many in a row means
// something makes and removes the name without end, and the save gives
// up, its entries kept for the next save, rather than loop for ever.
constexpr int kOpenAttempts = 8;

// Opens and locks the report file. The lock orders this save against
// another instance's save of the same name and against readers. A save
// that failed may have removed the file while this one waited for the
// lock; the name is then opened again.
std::optional<std::string> open_locked(const std::string& path, LockedReport& report,
                                       const Wait& wait, const Fill& fill) {
  for (int attempt = 0; attempt < kOpenAttempts; ++attempt) {
    report = LockedReport{};
    int fd = ::open(path.c_str(), kOpenFlags);
    if (fd < 0 && errno == ENOENT) {
      Made made = make_locked(path, wait, fill);
      if (made.state == Made::State::failed) return std::move(made.problem);
      if (made.state == Made::State::here) {
        report.fd = made.fd;
        report.created = true;
        report.filled = true;
        return std::nullopt;
      }
      if (made.state == Made::State::already_there) continue;
      // Without hard links the name is made as it stands, and locked after.
      fd = ::open(path.c_str(), kOpenFlags | O_CREAT | O_EXCL, 0644);
      if (fd < 0 && errno == EEXIST) continue;
      report.created = fd >= 0;
    }
    if (fd < 0) return open_failure(path, errno);
    if (auto failed = keep_if_regular(path, fd)) return failed;
    report.fd = fd;
    std::optional<std::string> failed;
    try {
      failed = take_lock(fd, path, wait);
    } catch (...) {
      ::close(fd);
      throw;
    }
    if (failed) {
      ::close(fd);
      report.fd = -1;
      // Made here without a link, the file is left even if empty: another
      // instance that opened it in between may hold the lock and be about
      // to write, and removing the name would lose its entries.
      if (report.created) *failed += "; the empty file made for them is left there";
      return failed;
    }
    struct stat held {};
    struct stat named {};
    if (::fstat(fd, &held) == 0 && ::lstat(path.c_str(), &named) == 0 && same_file(held, named)) {
      // A second name of a file outside the tree (a hard link planted at
      // the report's name) would be appended to as if it were ours: refused
      // like a symbolic link. Looked at under the lock only: a save that is
      // making the file drops its temporary name before it lets go. (On a
      // file system without locks there is no such order, and a file that
      // another save is just making may be refused once; its entries are
      // then kept for the next save, never lost.)
      if (held.st_nlink > 1) {
        ::close(fd);
        report.fd = -1;
        return path + ": has other names (hard links); not written";
      }
      return std::nullopt;
    }
    ::close(fd);
    report.fd = -1;
  }
  return path + ": removed again and again while being opened";
}

// Undoes a failed save under the lock: the file is cut back to its size
// before, so a retry never leaves a half entry in front of a whole one, and
// a file that this save created is removed again. Entries that another
// instance saved before the lock was taken stay. Returns the errno of a
// failed undo, or 0.
int cut_back(const std::string& path, int fd, const LockedReport& report,
             const struct stat& before) {
  if (report.created && before.st_size == 0) return ::unlink(path.c_str()) == 0 ? 0 : errno;
  return retrying([&] { return ::ftruncate(fd, before.st_size); }) == 0 ? 0 : errno;
}

// Appends the entries to the file under its lock. Nothing allocates from the
// open to the last close, so a save short of memory never leaves a file
// half written or made empty: only the text of a failure is made after.
// close() is checked too:
// on a network file system the data may only be sent, and refused, there.
// A second descriptor keeps the lock across that close, so a refused close
// is cut back like a refused write and its entries are kept for the next
// save, never written twice.
std::optional<std::string> append_entries(const std::string& path, const AlertStore& alerts,
                                          Component component, Severity severity,
                                          const Wait& wait) {
  LockedReport report;
  const Fill fill{alerts, component, severity};
  if (auto failed = open_locked(path, report, wait, fill)) return failed;
  struct stat before {};
  int error = 0;
  const int lock_holder = ::fstat(report.fd, &before) == 0 ? ::dup(report.fd) : -1;
  if (lock_holder < 0) error = errno;
  // A file made filled held nothing before this save.
  if (report.filled) before.st_size = 0;
  // Only once a write was tried is there anything to take back: without the
  // size before, a cut back would wipe what other saves put there.
  const bool tried = lock_holder >= 0;
  if (tried && !report.filled && !fill(report.fd)) error = errno;
  const int writer = report.fd;
  const int kept = lock_holder >= 0 ? lock_holder : writer;
  if (kept != writer && ::close(writer) != 0 && error == 0) error = errno;
  // A file made by this save is taken back even when no write was tried
  // (no descriptor left for the lock's second one): it would stay empty.
  const bool undo = error != 0 && (tried || report.created);
  const int undo_error = undo ? cut_back(path, kept, report, before) : 0;
  // The close of the writing descriptor was the last point where data could
  // be refused; this one only releases the lock.
  (void)::close(kept);
  if (error == 0) return std::nullopt;
  std::string outcome = failure(path, error);
  if (undo_error != 0) {
    outcome += "; and the part written could not be taken back: ";
    outcome += std::strerror(undo_error);
  }
  return outcome;
}

std::optional<std::string> write_report(const AlertStore& alerts, Component component,
                                        Severity severity, const std::string& root,
                                        const std::string& stamp, const Wait& wait) {
  const std::string folder = report_folder(root, component, severity);
  if (auto failed = make_folders(folder)) return failed;
  const std::string path = folder + "/" + report_name(component, severity, stamp);
  if (auto when = unwritable_time(alerts.list(severity), component)) {
    return path + ": not written: an entry's " + time_failure(*when);
  }
  return append_entries(path, alerts, component, severity, wait);
}

bool has_entries(const AlertStore& alerts, Severity severity, Component component) {
  const std::deque<StoredEntry>& entries = alerts.list(severity);
  return std::any_of(entries.begin(), entries.end(), made_by(component));
}

}  // namespace

std::vector<std::string> write_reports(AlertStore& alerts, Component component,
                                       const std::string& root, const std::string& stamp,
                                       const Wait& wait) {
  std::vector<std::string> failures;
  for (Severity severity : kSeverities) {
    if (!has_entries(alerts, severity, component)) continue;
    if (auto failed = write_report(alerts, component, severity, root, stamp, wait)) {
      failures.push_back(*failed);
    } else {
      alerts.remove(severity, component);
    }
  }
  return failures;
}

namespace {

// The process id in ".quorvel-save-<pid>-<n>", both in decimal digits and
// nothing else around them, or 0 for any other name.
pid_t temporary_owner(std::string_view name) {
  constexpr std::string_view kPrefix = ".quorvel-save-";
  if (!name.starts_with(kPrefix)) return 0;
  name.remove_prefix(kPrefix.size());
  const std::size_t dash = name.find('-');
  if (dash == std::string_view::npos) return 0;
  const std::string_view pid = name.substr(0, dash);
  const std::string_view serial = name.substr(dash + 1);
  const auto digits = [](std::string_view text) {
    return !text.empty() &&
           std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
  };
  if (!digits(pid) || !digits(serial)) return 0;
  pid_t owner = 0;
  const auto [end, error] = std::from_chars(pid.data(), pid.data() + pid.size(), owner);
  if (error != std::errc() || end != pid.data() + pid.size()) return 0;
  return owner;
}

// Only a process that does not exist leaves its temporaries to others: one
// that is alive, or that we may not signal (EPERM), may still be saving.
bool owner_gone(pid_t owner) { return owner > 0 && ::kill(owner, 0) != 0 && errno == ESRCH; }

// An empty report file with one name whose lock is free at this moment
// holds no entry and is nobody's save in progress: this version fills a
// file before naming it, so only an older one (or a file system without
// hard links, between its make and its lock, which the lstat check after
// its lock answers) leaves one. Removed under its lock, so a save that
// opened it meanwhile finds the name gone and opens it again.
void remove_if_empty(int folder, const char* name) {
  const int fd = ::openat(folder, name, O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) return;
  struct stat held {};
  struct stat named {};
  const auto no_wait = [](std::chrono::milliseconds) { return false; };
  if (lock_report_file(fd, LockKind::exclusive, no_wait) == Locked::held &&
      ::fstat(fd, &held) == 0 && S_ISREG(held.st_mode) && held.st_size == 0 && held.st_nlink == 1 &&
      ::fstatat(folder, name, &named, AT_SYMLINK_NOFOLLOW) == 0 && same_file(held, named)) {
    (void)::unlinkat(folder, name, 0);
  }
  ::close(fd);
}

void clean_folder(const std::string& path, std::string_view report_prefix) {
  // The folder itself is never followed through a link, and every name in
  // it is removed relative to this descriptor, so nothing outside it goes.
  const int folder = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (folder < 0) return;
  DIR* listing = ::fdopendir(folder);
  if (listing == nullptr) {
    ::close(folder);
    return;
  }
  while (const dirent* found = ::readdir(listing)) {
    const std::string_view name(found->d_name);
    struct stat status {};
    if (::fstatat(folder, found->d_name, &status, AT_SYMLINK_NOFOLLOW) != 0 ||
        !S_ISREG(status.st_mode)) {
      continue;
    }
    if (owner_gone(temporary_owner(name))) {
      (void)::unlinkat(folder, found->d_name, 0);
    } else if (status.st_size == 0 && status.st_nlink == 1 && name.starts_with(report_prefix) &&
               name.ends_with(".txt")) {
      remove_if_empty(folder, found->d_name);
    }
  }
  ::closedir(listing);
}

}  // namespace

bool remove_leftovers(const std::string& root) noexcept {
  // Short of memory for a folder's name, the rest waits for the next save:
  // what is left there is harmless until then, and the save must go on.
  try {
    for (Component component : kComponents) {
      for (Severity severity : kSeverities) {
        clean_folder(report_folder(root, component, severity), report_prefix(component, severity));
      }
    }
    return true;
  } catch (...) {  // std::bad_alloc
    return false;
  }
}

bool remove_leftovers_at_home() noexcept {
  try {
    const std::optional<std::string> home = home_directory();
    return !home || remove_leftovers(report_root(*home));
  } catch (...) {  // std::bad_alloc, as above
    return false;
  }
}

std::vector<std::string> filealerts(AlertStore& alerts, Component component, const Wait& wait) {
  if (alerts.count(component) == 0) return {};
  const std::optional<std::string> home = home_directory();
  if (!home) return {std::string(kHomeNotSet)};
  const std::time_t now = std::time(nullptr);
  const std::string stamp = file_time(now);
  if (stamp.empty()) return {time_failure(now) + "; the entries are kept for the next save"};
  return write_reports(alerts, component, report_root(*home), stamp, wait);
}

}  // namespace quorvel
