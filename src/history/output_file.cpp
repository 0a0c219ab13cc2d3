// What quorvel-report writes besides standard output: the picture and the
// --output file, each put in place whole or not at all.
#include "history/output_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string_view>
#include <utility>
#include <variant>

#include "core/io.h"
#include "core/report_files.h"
#include "history/stops.h"

namespace quorvel::history {

namespace {

// Writes the picture into what stands at `path`, opened with `flags`; never
// makes a file.
std::optional<Problem> write_into(const std::string& path, const std::string& text, int flags) {
  const int fd = ::open(path.c_str(), flags | O_WRONLY | O_CLOEXEC);
  if (fd < 0) return Problem::system(path, errno);
  const bool done = write_all(fd, text);
  const int error = done ? 0 : (errno != 0 ? errno : EIO);
  if (::close(fd) != 0 && done) return Problem::system(path, errno);
  return done ? std::nullopt : std::optional(Problem::system(path, error));
}

// The picture put into the file in place, as the shell's `>` puts it: the
// file keeps its owner, group, mode and hard links.
std::optional<Problem> write_in_place(const std::string& path, const std::string& text) {
  return write_into(path, text, O_TRUNC | O_NOCTTY);
}

// Why a folder may refuse a new name where the file already there takes a
// write: no write permission on the folder, a sticky folder and a file of
// another user, a read-only file system with a writable file mounted on it.
bool folder_refuses(int error) { return error == EACCES || error == EPERM || error == EROFS; }

// Writes `text` a piece at a time, giving way to a noted stop between
// pieces (EINTR then stands for it).
bool write_unless_stopped(int fd, std::string_view text) {
  for (std::size_t at = 0; at < text.size(); at += kPieceSize) {
    if (reading_stopped()) {
      errno = EINTR;
      return false;
    }
    if (!write_all(fd, text.substr(at, kPieceSize))) return false;
  }
  return true;
}

// A regular file, or a name still free, gets the picture through a
// temporary file beside it that is renamed into place, so a failed write
// never leaves half a picture, nor half of whatever stood there before. A
// file that stands there must be one the user may write, as the shell's
// `>` asks, and the picture keeps its mode. When the folder will not take
// the temporary file or the rename, but the file itself may be written,
// the picture goes into it in place, as `>` would put it.
std::optional<Problem> replace_file(const std::string& path, const std::string& text) {
  struct stat old {};
  const bool replacing = ::stat(path.c_str(), &old) == 0;
  if (replacing) {
    // The shell's own test: opening it for writing, here without truncating.
    const int probe = ::open(path.c_str(), O_WRONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (probe < 0) return Problem::system(path, errno);
    ::close(probe);
  }
  const mode_t mask = ::umask(0);
  ::umask(mask);
  // Made before the temporary file, gone after it: a stop while the
  // temporary name stands is only noted, and ends the run once it is gone.
  const StopsNoted stops;
  auto begun = Replacement::begin(path, 0666 & ~mask);
  if (const int* error = std::get_if<int>(&begun)) {
    if (replacing && S_ISREG(old.st_mode) && folder_refuses(*error)) {
      return write_in_place(path, text);
    }
    return Problem::system(path, *error);
  }
  Replacement& picture = std::get<Replacement>(begun);
  const bool written = write_unless_stopped(picture.fd(), text);
  const int write_error = written ? 0 : (errno != 0 ? errno : EIO);
  // Nothing is put in place after a stop, asked again right before the rename.
  if (reading_stopped()) return Problem::system(path, EINTR);
  const int error = written ? picture.finish(false, reading_stopped) : write_error;
  if (error == EINTR && reading_stopped()) return Problem::system(path, EINTR);
  if (error == 0) return std::nullopt;
  if (written && replacing && S_ISREG(old.st_mode) && folder_refuses(error)) {
    return write_in_place(path, text);
  }
  return Problem::system(path, error);
}

// A FIFO or a character device (a terminal, /dev/null) is written through,
// never replaced.
std::optional<Problem> write_through(const std::string& path, const std::string& text) {
  return write_into(path, text, 0);
}

}  // namespace

std::optional<Problem> write_picture(const OutputTarget& target, Sink& out,
                                     const std::string& text) {
  switch (target.kind) {
    case OutputTarget::Kind::standard_output:
      out.put(text);
      return std::nullopt;
    case OutputTarget::Kind::through:
      return write_through(target.path, text);
    case OutputTarget::Kind::replace:
      return replace_file(target.path, text);
  }
  return std::nullopt;
}

std::optional<Problem> OutputFile::open(const OutputTarget& target) {
  path_ = target.kind == OutputTarget::Kind::standard_output ? "" : target.path;
  switch (target.kind) {
    case OutputTarget::Kind::standard_output:
      return std::nullopt;
    case OutputTarget::Kind::through:
      fd_ = ::open(path_.c_str(), O_WRONLY | O_NOCTTY | O_CLOEXEC);
      return fd_ < 0 ? std::optional(Problem::system(path_, errno)) : std::nullopt;
    case OutputTarget::Kind::replace: {
      stops_.emplace();
      auto begun = Replacement::begin(path_, 0644);
      if (const int* error = std::get_if<int>(&begun)) {
        return Problem::of(Problem::Kind::not_replaced, path_, *error);
      }
      replacement_.emplace(std::move(std::get<Replacement>(begun)));
      fd_ = replacement_->fd();
      return std::nullopt;
    }
  }
  return std::nullopt;
}

void OutputFile::abandon() {
  if (replacement_) {
    replacement_.reset();
    stops_.reset();
  } else if (fd_ >= 0) {
    ::close(fd_);
  }
  fd_ = -1;
}

std::optional<Problem> OutputFile::close(Sink& out) {
  if (fd_ < 0) return std::nullopt;
  const bool flushed = out.flush();
  int error = flushed ? 0 : out.error();
  if (replacement_) {
    if (error == 0 && reading_stopped()) error = EINTR;
    // Asked again right before the rename, after the flush to the disk.
    if (error == 0) error = replacement_->finish(true, reading_stopped);
    replacement_.reset();  // a file not finished is removed
    stops_.reset();        // and only then does a noted stop end the run
  } else if (::close(fd_) != 0 && error == 0) {
    error = errno;
  }
  fd_ = -1;
  if (error == 0) return std::nullopt;
  return Problem::of(Problem::Kind::not_replaced, path_, error);
}

}  // namespace quorvel::history
