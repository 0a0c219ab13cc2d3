// A file replaced whole: what is written goes into a temporary file beside
// it, which is renamed over it only once everything is in. Whoever opens
// the name meanwhile finds the previous file, complete, and a run that
// fails leaves it as it was. The one home of that rule for every file
// quorvel-report writes: the picture, --output and --state.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <variant>

namespace quorvel::history {

// Removes, from the folder of the file `path` that a run is to replace,
// the temporary files of runs that are gone (a SIGKILL, a power cut): names
// of exactly the form ".quorvel-report-<pid>-XXXXXX" whose process no
// longer exists (kill(pid, 0) fails with ESRCH; one that is alive, or
// that we may not signal, keeps its file), and only regular files. The
// folder is opened without following a link, and each name is removed
// relative to it, never through a link. Failures are passed over: what
// stays is only clutter, and the run's own work comes first.
void remove_stale_temporaries(const std::string& path);

class Replacement {
 public:
  // What the new file takes from the one it replaces.
  enum class Kept {
    mode_and_group,  // a user's file: whatever rights were given to it stay
    nothing,         // the program's own file: made as if the name were free
  };

  // Makes the temporary file beside `path` (a short name of its own that
  // starts with a dot, so that a name near the folder's limit still gets
  // it and listings pass it over, and that carries our process id:
  // ".quorvel-report-<pid>-XXXXXX", so that a run killed before it could
  // remove it is told by the next (see remove_stale_temporaries). The new file gets the mode of the
  // file it replaces when `kept` says so, else `fresh_mode`; the permission bits only, never
  // set-user-ID. Returns the system's errno on failure.
  static std::variant<Replacement, int> begin(const std::string& path, mode_t fresh_mode,
                                              Kept kept = Kept::mode_and_group);

  Replacement(Replacement&& other) noexcept;
  Replacement& operator=(Replacement&&) = delete;
  Replacement(const Replacement&) = delete;
  ~Replacement();  // a replacement never finished leaves nothing behind

  int fd() const { return fd_; }

  // Sets the mode, flushes the data to the disk when `durable` asks for it,
  // and renames the temporary file over the path. Returns 0, or the errno
  // of the first step that failed, after which the temporary file is gone.
  // `stopping`, when given, is asked right before the rename, after the
  // flush that may take long: a stop noted by then puts nothing in place
  // (EINTR).
  int finish(bool durable, bool (*stopping)() = nullptr);

 private:
  Replacement(std::string path, std::string temporary, int fd, mode_t mode)
      : path_(std::move(path)), temporary_(std::move(temporary)), fd_(fd), mode_(mode) {}
  void abandon();

  std::string path_;
  std::string temporary_;
  int fd_ = -1;
  mode_t mode_ = 0;
};

}  // namespace quorvel::history
