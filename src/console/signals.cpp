#include "console/signals.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>

namespace quorvel::signals {

namespace {

volatile std::sig_atomic_t g_terminating = 0;
volatile std::sig_atomic_t g_output_failed = 0;
// Interrupt-key presses since forget_interrupt(): the one note of Ctrl+C,
// both whether it was pressed and whether it was pressed again.
volatile std::sig_atomic_t g_presses = 0;
volatile std::sig_atomic_t g_save_requested = 0;
int g_wake_read = -1;
int g_wake_write = -1;

// The race that a flag alone leaves open: a signal that arrives after the
// flag was looked at but before a write blocks is never seen by that write.
// So every stop starts an interval timer: its SIGALRM, installed without
// SA_RESTART like the others, cuts any blocked call short every kStopTick
// for as long as the stop is pending, and the writer then finds the flag.
// The other ways (writing only as much as poll() reports room for) fail on
// terminals, whose room poll() does not tell, and on macOS, whose poll()
// refuses terminals. setitimer() is a plain system call on Linux and macOS.
void set_stop_timer(bool running) {
  const long usec = running ? static_cast<long>(kStopTick.count()) * 1000 : 0;
  itimerval timer{};
  timer.it_interval.tv_usec = static_cast<suseconds_t>(usec);
  timer.it_value.tv_usec = static_cast<suseconds_t>(usec);
  (void)::setitimer(ITIMER_REAL, &timer, nullptr);
}

extern "C" void note_signal(int signal_number) {
  const int saved_errno = errno;
  if (signal_number == SIGINT) {
    // Only this handler writes the count, and the stop signals block one
    // another while it runs, so the increment is never torn.
    g_presses = g_presses + 1;
  } else if (g_terminating == 0) {
    g_terminating = signal_number;  // the first stop signal stands
  }
  set_stop_timer(true);
  const char byte = 1;
  // A full pipe already wakes; without one the EINTR is the wake-up.
  if (g_wake_write >= 0) (void)!::write(g_wake_write, &byte, 1);
  errno = saved_errno;
}

// A save request is no stop: it starts no stop timer, so no write is cut
// short for it. The byte only wakes the menu's wait, which looks again.
extern "C" void note_save_request(int /*signal_number*/) {
  const int saved_errno = errno;
  g_save_requested = 1;
  const char byte = 1;
  if (g_wake_write >= 0) (void)!::write(g_wake_write, &byte, 1);
  errno = saved_errno;
}

// SIGALRM only has to arrive: the call it cuts short looks at the flags.
extern "C" void note_tick(int /*signal_number*/) {}

bool set_flags(int fd) {
  const int status = ::fcntl(fd, F_GETFL);
  const int descriptor = ::fcntl(fd, F_GETFD);
  return status >= 0 && descriptor >= 0 && ::fcntl(fd, F_SETFL, status | O_NONBLOCK) == 0 &&
         ::fcntl(fd, F_SETFD, descriptor | FD_CLOEXEC) == 0;
}

// The signals whose handler takes note of a stop.
sigset_t stop_signals() {
  sigset_t set;
  sigemptyset(&set);
  for (int signal_number : {SIGINT, SIGTERM, SIGHUP, SIGQUIT}) sigaddset(&set, signal_number);
  return set;
}

bool install_handler(int signal_number, void (*handler)(int)) {
  struct sigaction action {};
  action.sa_handler = handler;
  // The stop handlers block one another, so each runs to its end alone.
  action.sa_mask = stop_signals();
  // No SA_RESTART: a blocked write, read or wait returns EINTR.
  action.sa_flags = 0;
  return ::sigaction(signal_number, &action, nullptr) == 0;
}

}  // namespace

// Without the self-pipe (no descriptor left for it) everything else is
// still installed: the handlers, the mask, the ignored SIGPIPE and SIGXFSZ.
// A stop then cuts waits short only by the EINTR of its own signal and of
// the stop timer's ticks, so one that lands just before a wait is seen up
// to a tick late; the returned text says so, and the program goes on.
std::string install() {
  // The message says how late, in seconds, from the tick itself.
  static_assert(kStopTick.count() % 100 == 0, "the message gives the tick in tenths of a second");
  const auto without_pipe = [] {
    return std::string("signal pipe: ") + std::strerror(errno) + "; a stop may be seen up to " +
           std::to_string(kStopTick.count() / 1000) + "." +
           std::to_string(kStopTick.count() / 100 % 10) + " s late";
  };
  std::string degraded;
  int ends[2];
  if (::pipe(ends) != 0) {
    degraded = without_pipe();
  } else if (!set_flags(ends[0]) || !set_flags(ends[1])) {
    degraded = without_pipe();
    ::close(ends[0]);
    ::close(ends[1]);
  } else {
    g_wake_read = ends[0];
    g_wake_write = ends[1];
  }
  for (int signal_number : {SIGINT, SIGTERM, SIGHUP, SIGQUIT}) {
    // An interactive program leaves ignored what it found ignored: nohup,
    // or a script's background job, which the shell starts with the
    // interrupt and quit keys ignored, must go on ignoring them. SIGTERM is
    // always taken: it is how a program is asked to end. SIGQUIT (Ctrl+\)
    // ends like SIGTERM, after the save, and then by SIGQUIT itself, so the
    // core dump that the user asked for still comes.
    struct sigaction inherited {};
    if (::sigaction(signal_number, nullptr, &inherited) != 0) {
      return std::string("sigaction: ") + std::strerror(errno);
    }
    if (signal_number != SIGTERM && inherited.sa_handler == SIG_IGN) continue;
    if (!install_handler(signal_number, note_signal)) {
      return std::string("sigaction: ") + std::strerror(errno);
    }
  }
  if (!install_handler(SIGALRM, note_tick)) {
    return std::string("sigaction: ") + std::strerror(errno);
  }
  // The save request of a timer on a server (see the manual). Left
  // ignored when it came ignored, like the hang-up.
  struct sigaction inherited_save {};
  if (::sigaction(SIGUSR1, nullptr, &inherited_save) != 0 ||
      (inherited_save.sa_handler != SIG_IGN && !install_handler(SIGUSR1, note_save_request))) {
    return std::string("sigaction: ") + std::strerror(errno);
  }
  // A mask is inherited across exec too. Blocked, a stop signal would wait
  // for ever, and SIGTERM would neither save nor end the program.
  sigset_t unblocked = stop_signals();
  sigaddset(&unblocked, SIGALRM);
  sigaddset(&unblocked, SIGUSR1);
  if (::sigprocmask(SIG_UNBLOCK, &unblocked, nullptr) != 0) {
    return std::string("sigprocmask: ") + std::strerror(errno);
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
  return degraded;
}

void let_writes_through() {
  static bool done = false;
  if (done || g_terminating == 0) return;
  done = true;
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  (void)::sigaction(SIGTTOU, &ignore, nullptr);
}

int terminating_signal() { return g_terminating; }

void note_output_failed() { g_output_failed = 1; }

bool stop_requested() {
  return presses() != 0 || terminating_signal() != 0 || g_output_failed != 0;
}

int presses() { return g_presses; }

bool take_save_request() {
  // A request that lands after the look is answered by this save too: it
  // starts after the look. Cleared first, a later one is kept for the next.
  if (g_save_requested == 0) return false;
  g_save_requested = 0;
  return true;
}

void forget_interrupt() {
  // Cleared before draining: a press in between keeps its count, and every
  // wait looks at the flags before it sleeps. One store, which the handler
  // (the count's only other writer) cannot tear.
  g_presses = 0;
  drain_wake_fd();
  // A termination keeps the timer running to the end. The stop signals are
  // blocked from the look at the flag to the disarm: a termination that
  // came in between would otherwise have its timer switched off by us, and
  // a write stalled after it would block the exit for ever. Blocked, it
  // arrives once they are unblocked, after the disarm, and arms it again.
  const sigset_t blocked = stop_signals();
  sigset_t before;
  ::sigprocmask(SIG_BLOCK, &blocked, &before);
  if (g_terminating == 0) set_stop_timer(false);
  ::sigprocmask(SIG_SETMASK, &before, nullptr);
}

int wake_fd() { return g_wake_read; }

void drain_wake_fd() {
  if (g_wake_read < 0) return;
  char bytes[64];
  while (::read(g_wake_read, bytes, sizeof bytes) > 0) {
  }
}

namespace {

template <class Stop>
bool pause_until(std::chrono::milliseconds duration, Stop stop) {
  using Clock = std::chrono::steady_clock;
  const Clock::time_point deadline = Clock::now() + duration;
  for (;;) {
    if (stop()) return false;
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return true;
    pollfd wake{g_wake_read, POLLIN, 0};
    if (::poll(&wake, 1, static_cast<int>(left.count())) > 0) drain_wake_fd();
  }
}

}  // namespace

bool pause_for(std::chrono::milliseconds duration) {
  return pause_until(duration, [] { return stop_requested(); });
}

bool pause_unless_stopped_again(std::chrono::milliseconds duration, int presses_before) {
  return pause_until(duration, [presses_before] {
    return terminating_signal() != 0 || presses() != presses_before;
  });
}

void pause_through(std::chrono::milliseconds duration) {
  (void)pause_until(duration, [] { return false; });
}

void die_of(int signal_number) {
  std::signal(signal_number, SIG_DFL);
  std::raise(signal_number);
  std::_Exit(128 + signal_number);
}

}  // namespace quorvel::signals
