#include "console/signals.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "alertlog/diagnostics.h"

namespace quorvel::signals {

namespace {

volatile std::sig_atomic_t g_interrupted = 0;
volatile std::sig_atomic_t g_terminating = 0;
int g_wake_read = -1;
int g_wake_write = -1;

extern "C" void note_signal(int signal_number) {
  const int saved_errno = errno;
  if (signal_number == SIGINT) {
    g_interrupted = 1;
  } else {
    g_terminating = signal_number;
  }
  interrupt_output_flush();
  const char byte = 1;
  (void)!::write(g_wake_write, &byte, 1);  // a full pipe already wakes
  errno = saved_errno;
}

bool set_flags(int fd) {
  const int status = ::fcntl(fd, F_GETFL);
  const int descriptor = ::fcntl(fd, F_GETFD);
  return status >= 0 && descriptor >= 0 && ::fcntl(fd, F_SETFL, status | O_NONBLOCK) == 0 &&
         ::fcntl(fd, F_SETFD, descriptor | FD_CLOEXEC) == 0;
}

}  // namespace

std::string install() {
  int ends[2];
  if (::pipe(ends) != 0 || !set_flags(ends[0]) || !set_flags(ends[1])) {
    return std::string("signal pipe: ") + std::strerror(errno);
  }
  g_wake_read = ends[0];
  g_wake_write = ends[1];
  struct sigaction action {};
  action.sa_handler = note_signal;
  sigemptyset(&action.sa_mask);
  // A write that a signal interrupts goes on where it was (SA_RESTART);
  // one that is blocked is cut short by interrupt_output_flush() instead.
  // select() and poll() return on a signal whatever the flags say.
  action.sa_flags = SA_RESTART;
  for (int signal_number : {SIGINT, SIGTERM, SIGHUP}) {
    if (::sigaction(signal_number, &action, nullptr) != 0) {
      return std::string("sigaction: ") + std::strerror(errno);
    }
  }
  // A write past the file-size limit then fails with EFBIG, which the report
  // writer handles like a full disk, instead of killing the process and
  // every unsaved entry with it.
  // Likewise a write to a pipe whose reader has gone fails with EPIPE; the
  // run then saves before the program ends as SIGPIPE would have ended it.
  const struct {
    int number;
    const char* name;
  } ignored[] = {{SIGXFSZ, "SIGXFSZ"}, {SIGPIPE, "SIGPIPE"}};
  for (const auto& signal : ignored) {
    if (std::signal(signal.number, SIG_IGN) == SIG_ERR) {
      return std::string("signal ") + signal.name + ": " + std::strerror(errno);
    }
  }
  return {};
}

bool interrupted() { return g_interrupted != 0; }

int terminating_signal() { return g_terminating; }

bool stop_requested() {
  return interrupted() || terminating_signal() != 0 || output_failure() != 0;
}

void forget_interrupt() {
  // Cleared before draining: a press in between keeps its flag, and every
  // wait looks at the flags before it sleeps.
  g_interrupted = 0;
  drain_wake_fd();
  // Output that the press cut short may be tried again; after a
  // termination it stays untouched until the end.
  if (g_terminating == 0) resume_output();
}

int wake_fd() { return g_wake_read; }

void drain_wake_fd() {
  char bytes[64];
  while (::read(g_wake_read, bytes, sizeof bytes) > 0) {
  }
}

bool pause_for(std::chrono::milliseconds duration) {
  using Clock = std::chrono::steady_clock;
  const Clock::time_point deadline = Clock::now() + duration;
  for (;;) {
    if (stop_requested()) return false;
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return true;
    pollfd wake{g_wake_read, POLLIN, 0};
    if (::poll(&wake, 1, static_cast<int>(left.count())) > 0) drain_wake_fd();
  }
}

void die_of(int signal_number) {
  // Standard output is left alone if a stop cut it short: it may block.
  (void)flush_output(stdout);
  std::fflush(stderr);
  std::signal(signal_number, SIG_DFL);
  std::raise(signal_number);
  std::_Exit(128 + signal_number);
}

}  // namespace quorvel::signals
