#include "alertlog/diagnostics.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <string>

namespace quorvel {

namespace {

int g_output_failure = 0;
bool g_output_interrupted = false;
// The descriptor that flush_output() is writing to, or -1; and whether a
// stop signal made it non-blocking to cut a blocked write short.
volatile std::sig_atomic_t g_flushing_fd = -1;
volatile std::sig_atomic_t g_made_nonblocking = 0;

const char* level_name(Level level) {
  switch (level) {
    case Level::error:
      return "ERROR";
    case Level::warning:
      return "WARNING";
    case Level::info:
      return "INFO";
  }
  return "ERROR";
}

}  // namespace

void write_record(std::FILE* err, Level level, std::string_view message, std::FILE* out) {
  if (level == Level::info) return;  // the threshold is the warning level
  // On a shared terminal a record must not overtake the lines printed before it.
  (void)flush_output(out);
  std::fprintf(err, "%s:root:%.*s\n", level_name(level), static_cast<int>(message.size()),
               message.data());
  std::fflush(err);
}

// Undoes interrupt_output_flush(): the descriptor is shared with the shell
// and the rest of the terminal's session, so it is blocking again at once.
void restore_blocking(int fd) {
  if (g_made_nonblocking == 0) return;
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags >= 0) ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
}

bool flush_output(std::FILE* out) {
  if (g_output_interrupted) return false;
  const int fd = ::fileno(out);
  g_made_nonblocking = 0;
  g_flushing_fd = fd;
  errno = 0;
  const bool flushed = std::fflush(out) == 0 && std::ferror(out) == 0;
  const int flush_error = errno;
  g_flushing_fd = -1;
  const bool cut_short = g_made_nonblocking != 0 && flush_error == EAGAIN;
  restore_blocking(fd);
  if (flushed) return true;
  // A write that a stop signal cut short is no failure of the output.
  if (cut_short) {
    std::clearerr(out);
    g_output_interrupted = true;
    return false;
  }
  errno = flush_error;
  // A failed write inside an earlier call leaves only the error flag; the
  // stream's own reason is then gone, and EIO stands in.
  if (g_output_failure == 0) g_output_failure = errno != 0 ? errno : EIO;
  return false;
}

int output_failure() { return g_output_failure; }

void interrupt_output_flush() {
  const int fd = g_flushing_fd;
  if (fd < 0) return;
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || (flags & O_NONBLOCK) != 0) return;
  g_made_nonblocking = 1;
  ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
}

bool output_interrupted() { return g_output_interrupted; }

void resume_output() { g_output_interrupted = false; }

bool open_standard_streams() {
  bool output_open = true;
  // In ascending order, so that /dev/null lands on the lowest free number,
  // which is the closed one.
  for (int fd : {STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO}) {
    if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    if (fd == STDOUT_FILENO) output_open = false;
    const int null_fd = ::open("/dev/null", fd == STDIN_FILENO ? O_RDONLY : O_WRONLY);
    if (null_fd >= 0 && null_fd != fd) {
      ::dup2(null_fd, fd);
      ::close(null_fd);
    }
  }
  if (!output_open)
    write_record(stderr, Level::error, std::string("stdout: ") + std::strerror(EBADF));
  return output_open;
}

}  // namespace quorvel
