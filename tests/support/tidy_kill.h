// A tidy killed at any step of its work: its system calls that change the
// tree counted under ptrace, and a SIGKILL at the chosen one. Linux only.
#pragma once

#include <signal.h>
#include <sys/ptrace.h>
#include <sys/syscall.h>
#include <sys/user.h>
#include <sys/wait.h>
#include <unistd.h>

#include <optional>

#include "support/launch.h"

namespace quorvel::testing {

// Whether the tidy's system call at this stop changes the tree or makes
// it durable: the moments at which a kill can tell a careful commit from a
// careless one. Where the call's number cannot be read, every stop counts.
inline bool changing_call(pid_t pid) {
#if defined(__x86_64__)
  user_regs_struct registers{};
  if (::ptrace(PTRACE_GETREGS, pid, nullptr, &registers) != 0) return true;
  switch (registers.orig_rax) {
    case SYS_write:
    case SYS_fsync:
    case SYS_renameat:
    case SYS_renameat2:
    case SYS_unlinkat:
      return true;
    default:
      return false;
  }
#else
  (void)pid;
  return true;
#endif
}

// Runs the tidy that `launch` starts under ptrace and kills it with
// SIGKILL at the `stops`-th entry to or exit from a call that changes the
// tree, or lets it end when it makes fewer: a kill at any step of its
// work. With `files`, the tidy may hold no more open files than that.
// The wait status. The calling thread is the tracer: it must be the one
// that waits.
inline int kill_after_calls(LaunchOptions launch, int stops,
                            std::optional<rlim_t> files = std::nullopt) {
  // A sanitized tidy's leak check cannot run under a tracer, and would
  // end a run that was let finish with a failure of its own.
  launch.environment.emplace_back("ASAN_OPTIONS=detect_leaks=0");
  launch.prepare = [files] {
    if (files) limit_descriptors(*files);
    (void)::ptrace(PTRACE_TRACEME, 0, nullptr, nullptr);
  };
  Child child(launch);
  bool options_set = false;
  for (int counted = 0;;) {
    // Looked at without reaping, so that the end is left to Child::wait.
    siginfo_t info{};
    if (::waitid(P_PID, static_cast<id_t>(child.pid()), &info, WEXITED | WSTOPPED | WNOWAIT) != 0 ||
        info.si_code != CLD_TRAPPED) {
      break;
    }
    int status = 0;
    ::waitpid(child.pid(), &status, 0);
    if (!options_set) {
      // The first stop is the exec's; the tidy dies with the test.
      // ptrace() takes its options and signals as the pointer argument.
      (void)::ptrace(PTRACE_SETOPTIONS, child.pid(), nullptr,
                     reinterpret_cast<void*>(  // NOLINT(performance-no-int-to-ptr)
                         PTRACE_O_EXITKILL | PTRACE_O_TRACESYSGOOD));
      options_set = true;
    }
    const bool call_stop = WIFSTOPPED(status) && WSTOPSIG(status) == (SIGTRAP | 0x80);
    if (call_stop && changing_call(child.pid()) && counted++ >= stops) {
      ::kill(child.pid(), SIGKILL);
      break;
    }
    // A signal stop passes its signal on; the exec's SIGTRAP is not one.
    const int passed =
        WIFSTOPPED(status) && !call_stop && WSTOPSIG(status) != SIGTRAP ? WSTOPSIG(status) : 0;
    (void)::ptrace(PTRACE_SYSCALL, child.pid(), nullptr,
                   reinterpret_cast<void*>(passed));  // NOLINT(performance-no-int-to-ptr)
  }
  return child.wait();
}

}  // namespace quorvel::testing
