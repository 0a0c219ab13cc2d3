// Runs a test's body in a child process of its own, so that the signal
// handlers it installs and the stops it notes end with it: each test then
// starts clean, in any order, and the test program keeps the default
// handlers, so a `timeout` around it still ends it. Failures inside are
// printed by the child and fail the test; a child still running after
// `limit` is killed and fails it too.
#pragma once

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <thread>

#include "console/signals.h"

namespace quorvel::testing {

inline void in_own_process(const std::function<void()>& body,
                           std::chrono::seconds limit = std::chrono::seconds(30)) {
  std::fflush(nullptr);
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    body();
    std::fflush(nullptr);
    std::_Exit(::testing::Test::HasFailure() ? 1 : 0);
  }
  const auto deadline = std::chrono::steady_clock::now() + limit;
  int status = 0;
  while (::waitpid(pid, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > deadline) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      FAIL() << "the test's process was still running after " << limit.count() << " s";
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the test's process failed";
}

// The same, with the monitor's signal handlers installed first.
inline void with_handlers(const std::function<void()>& body) {
  in_own_process([&] {
    ASSERT_EQ(signals::install(), "");
    body();
  });
}

}  // namespace quorvel::testing
