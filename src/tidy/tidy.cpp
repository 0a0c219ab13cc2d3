#include "tidy/tidy.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <map>
#include <new>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "core/components.h"
#include "core/io.h"
#include "core/report_files.h"
#include "core/report_names.h"
#include "history/entries.h"
#include "tidy/day_merge.h"

namespace quorvel::tidy {

namespace {

volatile std::sig_atomic_t stop_flag = 0;

bool stopped() { return stop_flag != 0; }

// A descriptor closed with its owner.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Fd& operator=(Fd&& other) noexcept {
    if (this != &other) {
      reset();
      fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { reset(); }
  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
};

constexpr int kReadFlags = O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;
constexpr int kFolderFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
constexpr int kTemporaryFlags = O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC;
// A source's lock is tried for this long: a save of a past day's file
// would be long over, so one that holds it is left for the next run.
constexpr int kSourceLockTries = 20;
constexpr std::chrono::milliseconds kPause{100};
// What one commit joins at most: its sources are open and locked together,
// and read whole into memory (the merge then holds about twice as much
// again). A day of more goes over several commits, each a whole step.
constexpr std::size_t kCommitSaves = 256;
constexpr std::uint64_t kCommitBytes = std::uint64_t{64} << 20;
// Descriptors kept back while a commit's sources are opened: the
// temporary and the journal still need theirs when the sources took all.
constexpr int kSpareDescriptors = 4;

std::string system_reason(int error_number) { return std::strerror(error_number); }

// The pid of a tidy's temporary, ".quorvel-tidy-<pid>-...", or nullopt.
std::optional<pid_t> temporary_pid(std::string_view name) {
  if (!name.starts_with(kTemporaryPrefix)) return std::nullopt;
  const std::string_view rest = name.substr(kTemporaryPrefix.size());
  const std::size_t dash = rest.find('-');
  if (dash == 0 || dash == std::string_view::npos || dash > 9) return std::nullopt;
  pid_t pid = 0;
  for (const char c : rest.substr(0, dash)) {
    if (c < '0' || c > '9') return std::nullopt;
    pid = pid * 10 + (c - '0');
  }
  return pid;
}

// A temporary whose tidy is gone: no process has its pid, or this one
// does, which has made none of its own yet when the folder is swept.
bool left_by_the_dead(std::string_view name) {
  const auto pid = temporary_pid(name);
  if (!pid) return false;
  if (*pid == ::getpid()) return true;
  return ::kill(*pid, 0) != 0 && errno == ESRCH;
}

std::string own_temporary(std::string_view what) {
  return std::string(kTemporaryPrefix) + std::to_string(::getpid()) + "-" + std::string(what);
}

// The names in the open folder, sorted; a fresh open of "." so that the
// folder's own descriptor keeps its place.
std::optional<std::vector<std::string>> folder_names(int folder) {
  const int fd = ::openat(folder, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  DIR* listing = ::fdopendir(fd);
  if (listing == nullptr) {
    ::close(fd);
    return std::nullopt;
  }
  std::vector<std::string> names;
  errno = 0;
  while (const dirent* entry = ::readdir(listing)) {
    const std::string_view name = entry->d_name;
    if (name != "." && name != "..") names.emplace_back(name);
    errno = 0;
  }
  const int error_number = errno;
  ::closedir(listing);
  if (error_number != 0) {
    errno = error_number;
    return std::nullopt;
  }
  std::sort(names.begin(), names.end());
  return names;
}

// Up to `most` bytes, and one more when there are: the caller sees a
// file that outgrew its bound by its length.
bool read_whole(int fd, std::string& text, std::uint64_t most = kCommitBytes) {
  char piece[8192];
  while (text.size() <= most) {
    const ssize_t got = ::read(fd, piece, sizeof piece);
    if (got == 0) return true;
    if (got < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    text.append(piece, static_cast<std::size_t>(got));
  }
  return true;
}

bool write_synced(int folder, const std::string& name, std::string_view text, int* error_number,
                  ino_t* inode) {
  Fd fd(::openat(folder, name.c_str(), kTemporaryFlags, 0644));
  bool written = fd && write_all(fd.get(), text) && ::fsync(fd.get()) == 0;
  struct stat status {};
  if (written && inode != nullptr) {
    written = ::fstat(fd.get(), &status) == 0;
    *inode = status.st_ino;
  }
  if (!written) {
    *error_number = errno;
    if (fd) (void)::unlinkat(folder, name.c_str(), 0);
  }
  return written;
}

struct Folder {
  Component component;
  Severity severity;
  std::string relative;  // "<component>/<severity>"
  Fd fd;
};

// One file of a day, opened, locked and read.
struct Source {
  std::string name;
  bool joined;
  Fd fd;
  std::string text;
};

enum class Taken {
  held,     // opened, locked, checked and read
  left,     // left for the next run (a problem said), or gone
  full,     // no descriptor left in this commit: the next one takes it
  no_room,  // past what the day file may hold with this commit's others
};

// Descriptors held back while a commit's sources are opened, and let go
// before its temporary and journal are written.
class Spares {
 public:
  explicit Spares(int from) {
    for (int i = 0; i < kSpareDescriptors; ++i) {
      Fd spare(::fcntl(from, F_DUPFD_CLOEXEC, 0));
      if (!spare) return;
      fds_.push_back(std::move(spare));
    }
  }
  bool complete() const { return fds_.size() == static_cast<std::size_t>(kSpareDescriptors); }
  // One let go early for a commit's first save, which otherwise finds no
  // descriptor beside the day file's: the temporary and the journal are
  // written one after the other, so two still cover them.
  bool give_one() {
    if (fds_.size() <= 2) return false;
    fds_.pop_back();
    return true;
  }
  void release() { fds_.clear(); }

 private:
  std::vector<Fd> fds_;
};

// The tree lock, let go with its owner.
class TreeHold {
 public:
  explicit TreeHold(int fd) : fd_(fd) {}
  TreeHold(const TreeHold&) = delete;
  TreeHold& operator=(const TreeHold&) = delete;
  ~TreeHold() { (void)::flock(fd_, LOCK_UN); }

 private:
  int fd_;
};

class Tidy {
 public:
  Tidy(std::string root, const Options& options, std::string today,
       const std::function<void(const std::string&)>& problem)
      : root_(std::move(root)), options_(options), today_(std::move(today)), problem_(problem) {}

  int run() {
    root_fd_ = Fd(::open(root_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!root_fd_) {
      // No tree yet (the watch has not saved): nothing to tidy.
      if (errno == ENOENT) return 0;
      say(root_, system_reason(errno));
      return 1;
    }
    // One tidy at a time in a tree: a second one's joins would be built
    // from files that the first has since replaced. The lock is on the
    // root folder itself, which no reader and no save locks, so that no
    // new name appears in the tree. A second tidy ends at once: the first
    // does the work, and the next day's run comes anyway.
    if (::flock(root_fd_.get(), LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK) {
      say(root_, "another quorvel-tidy is tidying this tree");
      return 1;
    }
    if (!open_tree_lock()) return 1;
    sweep(root_fd_.get(), "");
    // A journal still standing must not be written over by the next
    // commit: until it is gone, nothing else changes.
    if (!finish_journal()) return 1;
    open_folders();
    for (Folder& folder : folders_) {
      if (stopped() || journal_kept_) break;
      join_folder(folder);
    }
    if (!stopped() && !journal_kept_) apply_retention();
    return left_ || stopped() ? 1 : 0;
  }

 private:
  void say(const std::string& path, const std::string& reason) {
    problem_(path + ": " + reason);
    left_ = true;
  }
  std::string path_of(const std::string& relative) const { return root_ + "/" + relative; }

  // The tree lock, made when missing; then a grace period passes, so that
  // a reader that began before the file existed, and so could not take
  // it, has finished before anything changes.
  bool open_tree_lock() {
    bool made = false;
    lock_fd_ = Fd(::openat(root_fd_.get(), kTreeLock, kReadFlags));
    if (!lock_fd_ && errno == ENOENT) {
      lock_fd_ = Fd(::openat(root_fd_.get(), kTreeLock, kReadFlags | O_CREAT | O_EXCL, 0644));
      made = static_cast<bool>(lock_fd_);
    }
    struct stat status {};
    if (!lock_fd_ || ::fstat(lock_fd_.get(), &status) != 0) {
      say(path_of(kTreeLock), errno == ELOOP ? "a link" : system_reason(errno));
      return false;
    }
    if (!S_ISREG(status.st_mode)) {
      say(path_of(kTreeLock), "not a regular file");
      return false;
    }
    if (made) (void)::fsync(root_fd_.get());
    // Measured from the lock file's birth, its modification time, which
    // nothing changes afterwards: a run after one killed in its grace, or
    // beside another, still waits out what is left of it. A time ahead of
    // the clock (set back since) waits the grace at most.
    const std::int64_t born = status.st_mtime;
    const std::int64_t now = std::time(nullptr);
    const std::int64_t left_seconds = std::clamp<std::int64_t>(
        options_.grace_seconds - (now - std::min(now, born)), 0, options_.grace_seconds);
    const std::int64_t ends = now + left_seconds;
    while (!stopped() && std::time(nullptr) < ends) {
      ::usleep(static_cast<useconds_t>(kPause.count() * 1000));
    }
    if (stopped()) {
      say(path_of(kTreeLock), "stopped during the grace period");
      return false;
    }
    return true;
  }

  // Exclusive, waited for as a reader's run may take, and cut short by a stop.
  bool lock_tree() {
    const Locked locked =
        lock_report_file(lock_fd_.get(), LockKind::exclusive, [](std::chrono::milliseconds pause) {
          ::usleep(static_cast<useconds_t>(pause.count() * 1000));
          return !stopped();
        });
    if (locked == Locked::held || locked == Locked::no_locks) return true;
    if (locked == Locked::busy) {
      say(path_of(kTreeLock),
          stopped() ? "stopped while waiting for its lock" : "locked by another process");
    } else {
      say(path_of(kTreeLock), system_reason(errno));
    }
    return false;
  }
  void unlock_tree() { (void)::flock(lock_fd_.get(), LOCK_UN); }

  // Removes the temporaries of tidies that are gone.
  void sweep(int folder, const std::string& relative) {
    const auto names = folder_names(folder);
    if (!names) return;
    for (const std::string& name : *names) {
      if (!left_by_the_dead(name)) continue;
      // Only regular files are ours: anything else at such a name is
      // someone else's, and stays.
      struct stat status {};
      if (::fstatat(folder, name.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0 ||
          !S_ISREG(status.st_mode)) {
        continue;
      }
      if (::unlinkat(folder, name.c_str(), 0) != 0 && errno != ENOENT) {
        say(path_of(relative + name), system_reason(errno));
      }
    }
  }

  // The journal of a commit that a killed run left: finished when its day
  // file is in place, and otherwise meaningless (its temporary went in the
  // sweep); removed either way. One that is there but cannot be read whole
  // may still be the only word that its saves are in the day file: it
  // stays, and nothing changes, or the next join counts them twice.
  // Returns whether the journal is gone.
  bool finish_journal() {
    struct stat status {};
    if (::fstatat(root_fd_.get(), kJournal, &status, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno == ENOENT) return true;
      say(path_of(kJournal), system_reason(errno) + kJournalKept);
      return false;
    }
    if (S_ISDIR(status.st_mode)) {
      say(path_of(kJournal),
          "a folder, where the tidy keeps its journal: nothing is tidied until it is removed");
      return false;
    }
    if (!S_ISREG(status.st_mode)) {
      say(path_of(kJournal),
          "not a regular file, where the tidy keeps its journal: nothing is "
          "tidied until it is removed");
      return false;
    }
    Fd fd(::openat(root_fd_.get(), kJournal, kReadFlags));
    std::string text;
    struct stat opened {};
    if (!fd || ::fstat(fd.get(), &opened) != 0 || !read_whole(fd.get(), text)) {
      if (errno == ENOENT) return true;
      say(path_of(kJournal), system_reason(errno) + kJournalKept);
      return false;
    }
    fd.reset();
    if (!lock_tree()) return false;
    // A journal past any commit's size was never one of ours.
    bool finished = text.size() > kCommitBytes || roll_forward(text);
    if (finished) {
      if (::unlinkat(root_fd_.get(), kJournal, 0) != 0 && errno != ENOENT) {
        say(path_of(kJournal), system_reason(errno));
        finished = false;
      }
      (void)::fsync(root_fd_.get());
    }
    unlock_tree();
    return finished;
  }
  static constexpr const char* kJournalKept =
      ": the journal of an unfinished commit could not be read; nothing is tidied until it can be";

  struct JournalPath {
    Component component;
    Severity severity;
    std::string name;
    std::string day;
  };

  static std::optional<JournalPath> journal_path(std::string_view relative, bool day) {
    for (const Component component : kComponents) {
      for (const Severity severity : kSeverities) {
        const std::string folder = report_subfolder(component, severity) + "/";
        if (!relative.starts_with(folder)) continue;
        const std::string_view name = relative.substr(folder.size());
        const auto parsed = parse_day_name(name, component, severity);
        if (!parsed || parsed->joined != day) return std::nullopt;
        return JournalPath{component, severity, std::string(name), parsed->day};
      }
    }
    return std::nullopt;
  }

  // Returns false when a source it should remove is still there.
  bool roll_forward(std::string_view text) {
    std::vector<std::string_view> lines;
    while (!text.empty()) {
      const std::size_t end = text.find('\n');
      if (end == std::string_view::npos) return true;  // cut short: means nothing
      lines.push_back(text.substr(0, end));
      text.remove_prefix(end + 1);
    }
    if (lines.size() < 2 || lines[0] != kJournalHeader || !lines[1].starts_with("day ")) {
      return true;
    }
    const std::string_view day_line = lines[1].substr(4);
    const std::size_t blank = day_line.rfind(' ');
    if (blank == std::string_view::npos) return true;
    const auto day = journal_path(day_line.substr(0, blank), true);
    const std::string_view inode_text = day_line.substr(blank + 1);
    if (!day || inode_text.empty() ||
        !std::all_of(inode_text.begin(), inode_text.end(),
                     [](char c) { return c >= '0' && c <= '9'; })) {
      return true;
    }
    std::vector<JournalPath> sources;
    for (std::size_t i = 2; i < lines.size(); ++i) {
      if (!lines[i].starts_with("source ")) return true;
      const auto source = journal_path(lines[i].substr(7), false);
      if (!source) return true;
      // A commit joins one day of one folder: a journal that would have
      // the saves of another unlinked, today's among them, was not ours.
      if (source->component != day->component || source->severity != day->severity ||
          source->day != day->day) {
        say(path_of(kJournal),
            "names saves of another day or folder than its day file's: removed, none unlinked");
        return true;
      }
      sources.push_back(*source);
    }
    const std::string relative = report_subfolder(day->component, day->severity);
    Fd component(::openat(root_fd_.get(), std::string(component_name(day->component)).c_str(),
                          kFolderFlags));
    Fd folder(component ? ::openat(component.get(),
                                   std::string(severity_name(day->severity)).c_str(), kFolderFlags)
                        : -1);
    if (!folder) return true;
    struct stat status {};
    if (::fstatat(folder.get(), day->name.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0 ||
        std::to_string(status.st_ino) != inode_text) {
      return true;
    }
    bool finished = true;
    for (const JournalPath& source : sources) {
      if (::unlinkat(folder.get(), source.name.c_str(), 0) != 0 && errno != ENOENT) {
        say(path_of(relative + "/" + source.name), system_reason(errno));
        finished = false;
      }
    }
    (void)::fsync(folder.get());
    return finished;
  }

  // <root>/<component>/<severity>, each opened without following a link.
  void open_folders() {
    for (const Component component : kComponents) {
      const std::string component_text(component_name(component));
      Fd outer(::openat(root_fd_.get(), component_text.c_str(), kFolderFlags));
      if (!outer) {
        if (errno != ENOENT)
          say(path_of(component_text), folder_reason(root_fd_.get(), component_text));
        continue;
      }
      for (const Severity severity : kSeverities) {
        const std::string relative = report_subfolder(component, severity);
        Fd inner(::openat(outer.get(), std::string(severity_name(severity)).c_str(), kFolderFlags));
        if (!inner) {
          if (errno != ENOENT) {
            say(path_of(relative),
                folder_reason(outer.get(), std::string(severity_name(severity))));
          }
          continue;
        }
        folders_.push_back({component, severity, relative, std::move(inner)});
      }
    }
  }
  // Linux refuses a link to a folder with ENOTDIR when O_DIRECTORY is
  // given as well: what stands there tells which it was.
  static std::string folder_reason(int parent, const std::string& name) {
    const int error_number = errno;
    struct stat status {};
    if (error_number == ELOOP ||
        (::fstatat(parent, name.c_str(), &status, AT_SYMLINK_NOFOLLOW) == 0 &&
         S_ISLNK(status.st_mode))) {
      return "a link";
    }
    return system_reason(error_number);
  }

  void join_folder(Folder& folder) {
    sweep(folder.fd.get(), folder.relative + "/");
    const auto names = folder_names(folder.fd.get());
    if (!names) {
      say(path_of(folder.relative), system_reason(errno));
      return;
    }
    // Each past day's saves, in name order.
    std::map<std::string, std::vector<std::string>> days;
    for (const std::string& name : *names) {
      const auto parsed = parse_day_name(name, folder.component, folder.severity);
      if (parsed && !parsed->joined && parsed->day < today_) days[parsed->day].push_back(name);
    }
    for (const auto& [day, saves] : days) {
      if (stopped() || journal_kept_) return;
      // Memory short for one day is that day's problem: the other days
      // and the retention still go on.
      try {
        join_day(folder, day, saves);
      } catch (const std::bad_alloc&) {
        (void)::unlinkat(folder.fd.get(), own_temporary(day).c_str(), 0);
        say(path_of(folder.relative + "/" + day_file_name(folder.component, folder.severity, day)),
            "out of memory");
      }
    }
  }

  // Opens, locks, checks and reads one file of a day, within `room` bytes.
  Taken take_source(Folder& folder, const std::string& name, bool joined, std::uint64_t room,
                    Source& source) {
    const std::string path = path_of(folder.relative + "/" + name);
    source = Source{name, joined, Fd(::openat(folder.fd.get(), name.c_str(), kReadFlags)), {}};
    if (!source.fd) {
      if (errno == EMFILE || errno == ENFILE) return Taken::full;
      if (errno != ENOENT) say(path, errno == ELOOP ? "a link" : system_reason(errno));
      return Taken::left;
    }
    struct stat status {};
    if (::fstat(source.fd.get(), &status) != 0) {
      say(path, system_reason(errno));
      return Taken::left;
    }
    if (!S_ISREG(status.st_mode)) {
      say(path, "not a regular file");
      return Taken::left;
    }
    if (status.st_nlink != 1) {
      say(path, "a hard link (more names than one)");
      return Taken::left;
    }
    const auto size = static_cast<std::uint64_t>(status.st_size);
    // A day file already past the bound (an older tidy's) just takes no
    // more saves: said each run, it would fail every run for ever.
    if (size > kCommitBytes && !joined) {
      say(path, "too large to join");
      return Taken::left;
    }
    if (size > room) return Taken::no_room;
    // The saves' own lock protocol, with a short patience of our own.
    int tries = 0;
    const Locked locked = lock_report_file(
        source.fd.get(), LockKind::exclusive, [&tries](std::chrono::milliseconds pause) {
          if (++tries > kSourceLockTries || stopped()) return false;
          ::usleep(static_cast<useconds_t>(pause.count() * 1000));
          return true;
        });
    if (locked == Locked::busy) {
      say(path, "locked by another process");
      return Taken::left;
    }
    if (locked == Locked::failed) {
      say(path, system_reason(errno));
      return Taken::left;
    }
    // What was locked must still be what the name stands for: a file
    // renamed over it meanwhile holds entries that this one does not.
    struct stat named {};
    if (::fstatat(folder.fd.get(), name.c_str(), &named, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno != ENOENT) say(path, system_reason(errno));
      return Taken::left;
    }
    if (!same_file(named, status)) {
      say(path, "replaced while it was being locked; left for the next run");
      return Taken::left;
    }
    // Its size, known, is allocated once: no doubling on the way there.
    source.text.reserve(static_cast<std::size_t>(size));
    if (!read_whole(source.fd.get(), source.text)) {
      say(path, system_reason(errno));
      return Taken::left;
    }
    if (source.text.size() > kCommitBytes) {
      say(path, "too large to join");
      return Taken::left;
    }
    const auto malformed = history::read_entries(source.text, folder.component, folder.severity,
                                                 [](history::CivilSeconds) {});
    if (malformed) {
      say(path, "malformed entry at byte " + std::to_string(*malformed));
      return Taken::left;
    }
    return Taken::held;
  }

  // The day's saves joined into its day file over as many commits as the
  // bounds ask. Each commit takes the tree lock first and its sources'
  // locks after, as readers do, and lets both go before the next.
  void join_day(Folder& folder, const std::string& day, const std::vector<std::string>& saves) {
    std::size_t next = 0;
    while (next < saves.size() && !stopped() && !journal_kept_) {
      if (!lock_tree()) return;
      const TreeHold hold(lock_fd_.get());
      if (!join_batch(folder, day, saves, next)) return;
    }
  }

  // One commit: the day file, if there is one, and the saves from `next`
  // on while they fit. Returns whether another commit may follow.
  bool join_batch(Folder& folder, const std::string& day, const std::vector<std::string>& saves,
                  std::size_t& next) {
    const std::string day_name = day_file_name(folder.component, folder.severity, day);
    Spares spares(folder.fd.get());
    if (!spares.complete()) {
      say(path_of(folder.relative + "/" + day_name), system_reason(errno));
      return false;
    }
    std::vector<Source> sources;
    std::uint64_t bytes = 0;
    Source source;
    switch (take_source(folder, day_name, true, kCommitBytes, source)) {
      case Taken::held:
        bytes += source.text.size();
        sources.push_back(std::move(source));
        break;
      case Taken::full:
        say(path_of(folder.relative + "/" + day_name), system_reason(EMFILE));
        return false;
      case Taken::no_room:
        return false;
      case Taken::left:
        // The day file is replaced by the new one: one that cannot be read
        // whole would lose its entries, so the day waits. One that is
        // simply not there yet is made.
        {
          struct stat status {};
          if (::fstatat(folder.fd.get(), day_name.c_str(), &status, AT_SYMLINK_NOFOLLOW) == 0 ||
              errno != ENOENT) {
            return false;
          }
        }
        break;
    }
    std::size_t taken = 0;
    while (next < saves.size() && taken < kCommitSaves && !stopped()) {
      // No commit makes a day file past the bound, which would then be too
      // large to join: a save that does not fit beside a full enough day
      // file stays a save, read and counted as one, and the day is done.
      const std::uint64_t room = kCommitBytes - std::min(bytes, kCommitBytes);
      const Taken got = take_source(folder, saves[next], false, room, source);
      if (got == Taken::no_room) {
        if (taken == 0) return false;
        break;
      }
      if (got == Taken::full) {
        if (taken == 0 && spares.give_one()) continue;
        if (taken == 0) {
          say(path_of(folder.relative + "/" + saves[next]), system_reason(EMFILE));
          return false;
        }
        break;
      }
      ++next;
      if (got == Taken::held) {
        bytes += source.text.size();
        sources.push_back(std::move(source));
        ++taken;
      }
    }
    spares.release();
    if (taken == 0 || stopped()) return false;
    std::vector<DaySource> texts;
    texts.reserve(sources.size());
    for (Source& taken_source : sources) {
      texts.push_back({taken_source.name, std::move(taken_source.text)});
    }
    const std::optional<std::string> merged = merge_day(texts, folder.component, folder.severity);
    if (!merged) return false;  // read_entries() passed each of them
    texts.clear();
    if (merged->empty()) return remove_empty(folder, sources);
    const std::string temporary = own_temporary(day);
    int error_number = 0;
    ino_t inode = 0;
    if (!write_synced(folder.fd.get(), temporary, *merged, &error_number, &inode)) {
      say(path_of(folder.relative + "/" + day_name), system_reason(error_number));
      return false;
    }
    if (stopped()) {
      (void)::unlinkat(folder.fd.get(), temporary.c_str(), 0);
      return false;
    }
    return commit(folder, sources, temporary, day_name, inode);
  }

  // Sources without a single entry: nothing to join, and no empty file is
  // kept. Under the tree lock.
  bool remove_empty(Folder& folder, const std::vector<Source>& sources) {
    bool all_gone = true;
    for (const Source& source : sources) {
      if (::unlinkat(folder.fd.get(), source.name.c_str(), 0) != 0 && errno != ENOENT) {
        say(path_of(folder.relative + "/" + source.name), system_reason(errno));
        all_gone = false;
      }
    }
    (void)::fsync(folder.fd.get());
    return all_gone;
  }

  // Under the tree lock: the journal, the day file renamed into place, the
  // saves unlinked, the journal removed. A kill at any step leaves either
  // the old files (no day file of the journal's inode) or the new day file
  // and a journal that says which saves it holds.
  bool commit(Folder& folder, const std::vector<Source>& sources, const std::string& temporary,
              const std::string& day_name, ino_t inode) {
    std::string journal = std::string(kJournalHeader) + "\nday " + folder.relative + "/" +
                          day_name + " " + std::to_string(inode) + "\n";
    for (const Source& source : sources) {
      if (!source.joined) journal += "source " + folder.relative + "/" + source.name + "\n";
    }
    if (!write_journal(journal)) {
      (void)::unlinkat(folder.fd.get(), temporary.c_str(), 0);
      return false;
    }
    if (::renameat(folder.fd.get(), temporary.c_str(), folder.fd.get(), day_name.c_str()) != 0) {
      say(path_of(folder.relative + "/" + day_name), system_reason(errno));
      (void)::unlinkat(folder.fd.get(), temporary.c_str(), 0);
      (void)::unlinkat(root_fd_.get(), kJournal, 0);
      return false;
    }
    (void)::fsync(folder.fd.get());
    bool all_gone = true;
    for (const Source& source : sources) {
      if (source.joined) continue;
      if (::unlinkat(folder.fd.get(), source.name.c_str(), 0) != 0 && errno != ENOENT) {
        say(path_of(folder.relative + "/" + source.name), system_reason(errno));
        all_gone = false;
      }
    }
    (void)::fsync(folder.fd.get());
    // A save that could not be unlinked keeps the journal, which tells
    // readers that its entries are in the day file, for the next run.
    if (all_gone) {
      (void)::unlinkat(root_fd_.get(), kJournal, 0);
      (void)::fsync(root_fd_.get());
    } else {
      journal_kept_ = true;
    }
    return all_gone;
  }

  // Written whole and synced under a temporary name, then renamed into
  // place and the root synced: a journal is there entire or not at all.
  bool write_journal(const std::string& text) {
    const std::string temporary = own_temporary("journal");
    int error_number = 0;
    if (!write_synced(root_fd_.get(), temporary, text, &error_number, nullptr)) {
      say(path_of(kJournal), system_reason(error_number));
      return false;
    }
    if (::renameat(root_fd_.get(), temporary.c_str(), root_fd_.get(), kJournal) != 0 ||
        ::fsync(root_fd_.get()) != 0) {
      say(path_of(kJournal), system_reason(errno));
      (void)::unlinkat(root_fd_.get(), temporary.c_str(), 0);
      (void)::unlinkat(root_fd_.get(), kJournal, 0);
      return false;
    }
    return true;
  }

  struct Kept {
    std::size_t folder;
    std::string name;
    std::string day;
    std::uint64_t bytes;
  };

  void apply_retention() {
    if (!options_.keep_days && !options_.keep_green && !options_.max_size) return;
    std::vector<Kept> files;
    std::uint64_t total = 0;
    for (std::size_t index = 0; index < folders_.size(); ++index) {
      const Folder& folder = folders_[index];
      const auto names = folder_names(folder.fd.get());
      if (!names) {
        say(path_of(folder.relative), system_reason(errno));
        continue;
      }
      for (const std::string& name : *names) {
        const auto parsed = parse_day_name(name, folder.component, folder.severity);
        struct stat status {};
        if (!parsed ||
            ::fstatat(folder.fd.get(), name.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0 ||
            !S_ISREG(status.st_mode)) {
          continue;
        }
        const auto bytes = static_cast<std::uint64_t>(status.st_size);
        total += bytes;
        // Links of either kind were named by the join, and are left.
        if (parsed->day < today_ && status.st_nlink == 1) {
          files.push_back({index, name, parsed->day, bytes});
        }
      }
    }
    // By age.
    std::vector<Kept> young;
    std::vector<Kept> old;
    for (Kept& file : files) {
      const Severity severity = folders_[file.folder].severity;
      const auto& limit = severity == Severity::green && options_.keep_green ? options_.keep_green
                                                                             : options_.keep_days;
      const auto age = days_before(file.day, today_);
      (limit && age && *age > *limit ? old : young).push_back(std::move(file));
    }
    if (!old.empty() && !remove_files(old, total)) return;
    if (!options_.max_size) return;
    // By size: whole days of one severity, green first.
    std::vector<DayGroup> groups;
    std::vector<std::vector<Kept>> members;
    for (Kept& file : young) {
      const Severity severity = folders_[file.folder].severity;
      const auto found = std::find_if(groups.begin(), groups.end(), [&](const DayGroup& group) {
        return group.severity == severity && group.day == file.day;
      });
      const auto at = static_cast<std::size_t>(found - groups.begin());
      if (found == groups.end()) {
        groups.push_back({severity, file.day, 0});
        members.emplace_back();
      }
      groups[at].bytes += file.bytes;
      members[at].push_back(std::move(file));
    }
    for (const std::size_t group : over_size(groups, total, *options_.max_size)) {
      if (stopped() || !remove_files(members[group], total)) return;
    }
  }

  bool remove_files(const std::vector<Kept>& files, std::uint64_t& total) {
    if (stopped() || !lock_tree()) return false;
    for (const Kept& file : files) {
      const Folder& folder = folders_[file.folder];
      if (::unlinkat(folder.fd.get(), file.name.c_str(), 0) == 0) {
        total -= std::min(total, file.bytes);
      } else if (errno != ENOENT) {
        say(path_of(folder.relative + "/" + file.name), system_reason(errno));
      }
    }
    for (const Folder& folder : folders_) (void)::fsync(folder.fd.get());
    unlock_tree();
    return true;
  }

  std::string root_;
  const Options& options_;
  std::string today_;
  const std::function<void(const std::string&)>& problem_;
  Fd root_fd_;
  Fd lock_fd_;
  std::vector<Folder> folders_;
  bool left_ = false;
  bool journal_kept_ = false;  // a commit's saves outlived it: see run()
};

}  // namespace

void note_stop() { stop_flag = 1; }

int tidy_tree(const std::string& root, const Options& options, const std::string& today,
              const std::function<void(const std::string&)>& problem) {
  return Tidy(root, options, today, problem).run();
}

}  // namespace quorvel::tidy
