// Property tests: RapidCheck generates the cases, and each property runs a
// budget of them that keeps CI within minutes. QUORVEL_PROPERTY_SCALE=<n>
// runs n times as many, for a longer hunt. A failure prints the shrunk
// case, the seed, and the RC_PARAMS line that replays it.
//
// RapidCheck reads its configuration (RC_PARAMS) once in a process, and a
// test program holds properties of different budgets. So each property is
// checked with rc::check in a child process of its own, forked before
// RapidCheck has read anything: there RC_PARAMS is what the user gave, with
// the property's budget and a seed added.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <rapidcheck.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <random>
#include <regex>
#include <sstream>
#include <string>
#include <utility>

namespace quorvel::testing {

// The budget, times QUORVEL_PROPERTY_SCALE when that is a positive number.
inline int property_cases(int budget) {
  const char* scale_text = std::getenv("QUORVEL_PROPERTY_SCALE");
  if (scale_text == nullptr) return budget;
  const long scale = std::strtol(scale_text, nullptr, 10);
  return scale > 0 && scale < 100000 ? budget * static_cast<int>(scale) : budget;
}

// The seed that RC_PARAMS names, or else a fresh one: chosen here, so that
// a failure can say which it was.
inline std::string property_seed(const std::string& params) {
  static const std::regex named(R"((^|\s)seed=(\d+))");
  std::smatch match;
  if (std::regex_search(params, match, named)) return match[2];
  std::random_device device;
  const std::uint64_t seed = (std::uint64_t{device()} << 32) | device();
  return std::to_string(seed);
}

// Runs `property` (a callable whose arguments RapidCheck generates) for the
// current GoogleTest test, `budget` cases at most, and fails the test with
// the counterexample when a case fails.
template <typename Property>
void check_property(int budget, Property&& property) {
  const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
  const char* given = std::getenv("RC_PARAMS");
  const std::string seed = property_seed(given != nullptr ? given : "");
  const std::string params = std::string(given != nullptr ? given : "") +
                             " max_success=" + std::to_string(property_cases(budget)) +
                             " seed=" + seed;
  int report[2];
  // pipe() and then the flag, as macOS has no pipe2(): nothing here starts
  // a program between the two.
  ASSERT_EQ(::pipe(report), 0);
  ::fcntl(report[0], F_SETFD, FD_CLOEXEC);
  ::fcntl(report[1], F_SETFD, FD_CLOEXEC);
  // Nothing buffered before the fork is written twice; what the property
  // prints itself is written by the child before it ends.
  std::cout.flush();
  std::fflush(nullptr);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::close(report[0]);
    ::setenv("RC_PARAMS", params.c_str(), 1);
    // RapidCheck's report, to be shown with the test's failure.
    std::ostringstream said;
    std::cerr.rdbuf(said.rdbuf());
    bool passed = false;
    try {
      passed = rc::check(std::string(info->test_suite_name()) + "/" + info->name(),
                         std::forward<Property>(property));
    } catch (...) {
      said << "an exception escaped the property\n";
    }
    const std::string text = said.str();
    for (std::size_t sent = 0; !passed && sent < text.size();) {
      const ssize_t wrote = ::write(report[1], text.data() + sent, text.size() - sent);
      if (wrote < 0 && errno != EINTR) break;
      if (wrote > 0) sent += static_cast<std::size_t>(wrote);
    }
    std::cout.flush();
    std::fflush(nullptr);
    ::_exit(passed ? 0 : 1);
  }
  ::close(report[1]);
  std::string text;
  char bytes[4096];
  for (ssize_t got; (got = ::read(report[0], bytes, sizeof bytes)) != 0;) {
    if (got > 0) text.append(bytes, static_cast<std::size_t>(got));
    if (got < 0 && errno != EINTR) break;
  }
  ::close(report[0]);
  int status = 0;
  while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    FAIL() << text << (WIFSIGNALED(status) ? "ended by signal " : "status ")
           << (WIFSIGNALED(status) ? WTERMSIG(status) : WEXITSTATUS(status)) << "\nseed " << seed
           << "; replay with RC_PARAMS=\"seed=" << seed
           << "\" and --gtest_filter=" << info->test_suite_name() << '.' << info->name();
  }
}

}  // namespace quorvel::testing

// A property's check that fails with the condition and `told`: the story
// of what was seen, a string that each property test file writes for its
// own scenes, and builds only when the check fails.
#define QUORVEL_EXPECT(condition, told)               \
  do {                                                \
    if (!(condition)) {                               \
      RC_FAIL(std::string(#condition "\n") + (told)); \
    }                                                 \
  } while (false)
