// Stop requests: no wake-up is lost, a forgotten interrupt stays forgotten,
// a termination stays, and what the parent left at exec is respected.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "console/line_input.h"
#include "console/signals.h"
#include "support/own_process.h"

namespace quorvel {
namespace {
// Set by a test: the next disarm of the interval timer is preceded by a
// SIGTERM, as a debugger forcing that timing would send it.
std::atomic<bool> g_terminate_before_disarm{false};
}  // namespace
}  // namespace quorvel

// Stands in for the C library's setitimer() in this test program, the
// monitor's calls included, and passes every call on to the kernel. Only
// where the kernel's call takes the library's own itimerval (64-bit Linux);
// elsewhere the test that needs it is skipped.
#if defined(__linux__) && (defined(__x86_64__) || defined(__aarch64__))
#include <sys/syscall.h>
constexpr bool kTimingCanBeForced = true;
extern "C" int setitimer(int which, const itimerval* value, itimerval* old) noexcept {
  const bool disarm =
      value != nullptr && value->it_value.tv_sec == 0 && value->it_value.tv_usec == 0;
  if (disarm && quorvel::g_terminate_before_disarm.exchange(false)) ::raise(SIGTERM);
  return static_cast<int>(::syscall(SYS_setitimer, which, value, old));
}
#else
constexpr bool kTimingCanBeForced = false;
#endif

namespace quorvel {
namespace {

// Each test in a process of its own, with the monitor's handlers: a stop
// it notes ends with it.
using testing::with_handlers;

// A lost wake-up would let this wait run to its end.
constexpr std::chrono::seconds kLongWait{20};

TEST(Signals, InterruptBeforeTheWaitStillCutsItShort) {
  with_handlers([] {
    ASSERT_EQ(::raise(SIGINT), 0);
    EXPECT_NE(signals::presses(), 0);
    EXPECT_FALSE(signals::pause_for(kLongWait));  // not waited out
  });
}

TEST(Signals, InterruptDuringTheWaitCutsItShort) {
  with_handlers([] {
    std::thread presser([] {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      ::kill(::getpid(), SIGINT);
    });
    EXPECT_FALSE(signals::pause_for(kLongWait));
    presser.join();
  });
}

TEST(Signals, ForgottenInterruptNoLongerStops) {
  with_handlers([] {
    ASSERT_EQ(::raise(SIGINT), 0);
    signals::forget_interrupt();
    EXPECT_FALSE(signals::stop_requested());
    EXPECT_TRUE(signals::pause_for(std::chrono::milliseconds(1)));
  });
}

// A termination cannot be taken back.
TEST(Signals, TerminationIsNeverForgotten) {
  with_handlers([] {
    ASSERT_EQ(::raise(SIGTERM), 0);
    ASSERT_EQ(::raise(SIGHUP), 0);  // the first stop signal stands
    signals::forget_interrupt();
    EXPECT_EQ(signals::terminating_signal(), SIGTERM);
    EXPECT_FALSE(signals::pause_for(kLongWait));
  });
}

// What the parent left at exec: a SIGINT or SIGHUP it ignored stays
// ignored; SIGTERM is taken whatever it was; blocked stop signals are
// unblocked.
TEST(Signals, InheritedIgnoredAndBlockedSignals) {
  struct Case {
    int signal_number;
    bool stays_ignored;
  };
  for (const Case c : {Case{SIGINT, true}, Case{SIGHUP, true}, Case{SIGTERM, false}}) {
    SCOPED_TRACE(c.signal_number);
    testing::in_own_process([c] {
      std::signal(c.signal_number, SIG_IGN);
      sigset_t stops;
      sigemptyset(&stops);
      for (int signal_number : {SIGINT, SIGTERM, SIGHUP, SIGALRM}) {
        sigaddset(&stops, signal_number);
      }
      ASSERT_EQ(::sigprocmask(SIG_BLOCK, &stops, nullptr), 0);
      ASSERT_EQ(signals::install(), "");
      sigset_t blocked;
      ASSERT_EQ(::sigprocmask(SIG_BLOCK, nullptr, &blocked), 0);
      for (int signal_number : {SIGINT, SIGTERM, SIGHUP, SIGALRM}) {
        EXPECT_EQ(sigismember(&blocked, signal_number), 0) << signal_number << " still blocked";
      }
      ASSERT_EQ(::raise(c.signal_number), 0);
      EXPECT_EQ(signals::stop_requested(), !c.stays_ignored);
    });
  }
}

// With no descriptor free for the self-pipe, install() says so, and still
// installs the rest: a press is taken, not left to kill the process; the
// mask is unblocked; SIGPIPE is ignored; and a press from elsewhere still
// ends a pause and the menu's wait for a line (by EINTR and the ticks).
TEST(Signals, WithoutAPipeEveryStopIsStillTaken) {
  testing::in_own_process([] {
    int input[2];
    ASSERT_EQ(::pipe(input), 0);
    std::signal(SIGPIPE, SIG_DFL);
    sigset_t interrupt;
    sigemptyset(&interrupt);
    sigaddset(&interrupt, SIGINT);
    ASSERT_EQ(::sigprocmask(SIG_BLOCK, &interrupt, nullptr), 0);
    rlimit limit{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &limit), 0);
    limit.rlim_cur = 64;
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &limit), 0);
    std::vector<int> taken;
    for (int fd = 0; fd >= 0;) {
      fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
      if (fd >= 0) taken.push_back(fd);
    }
    const std::string said = signals::install();
    // Given back once the pipe has failed: the threads below, and the
    // sanitizers' runtime, need descriptors of their own.
    for (const int fd : taken) ::close(fd);
    EXPECT_EQ(said.rfind("signal pipe: " + std::string(std::strerror(EMFILE)), 0), 0u) << said;
    sigset_t blocked;
    ASSERT_EQ(::sigprocmask(SIG_BLOCK, nullptr, &blocked), 0);
    EXPECT_EQ(sigismember(&blocked, SIGINT), 0);
    EXPECT_EQ(std::signal(SIGPIPE, SIG_IGN), SIG_IGN);
    ASSERT_EQ(::raise(SIGINT), 0);  // would end the process without a handler
    EXPECT_NE(signals::presses(), 0);
    signals::forget_interrupt();
    // Pressed from a thread that takes no signals, so that the waiting one
    // gets it, as the program's one thread would.
    const auto press_soon = [] {
      return std::thread([] {
        sigset_t all;
        sigfillset(&all);
        ::pthread_sigmask(SIG_BLOCK, &all, nullptr);
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        ::kill(::getpid(), SIGINT);
      });
    };
    std::thread presser = press_soon();
    EXPECT_FALSE(signals::pause_for(kLongWait));
    presser.join();
    signals::forget_interrupt();
    LineInput line(input[0]);
    presser = press_soon();
    EXPECT_EQ(line.next().kind, InputLine::Kind::stopped);
    presser.join();
  });
}

// A termination that arrives while forget_interrupt() decides whether to
// disarm the stop timer must leave it armed: a stalled write after it
// would block the exit for ever. The stand-in setitimer() below sends it
// at the worst moment: after the look at the flag, just before the disarm.
TEST(Signals, TerminationJustBeforeTheDisarmKeepsTheTimer) {
  if (!kTimingCanBeForced) GTEST_SKIP() << "no stand-in for setitimer() on this system";
  testing::in_own_process([] {
    ASSERT_EQ(signals::install(), "");
    g_terminate_before_disarm = true;
    signals::forget_interrupt();
    EXPECT_FALSE(g_terminate_before_disarm) << "forget_interrupt() never disarmed the timer";
    EXPECT_EQ(signals::terminating_signal(), SIGTERM);
    itimerval timer{};
    ASSERT_EQ(::getitimer(ITIMER_REAL, &timer), 0);
    EXPECT_TRUE(timer.it_interval.tv_usec != 0 || timer.it_interval.tv_sec != 0)
        << "the stop timer was switched off after a termination";
  });
}

}  // namespace
}  // namespace quorvel
