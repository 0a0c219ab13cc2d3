// The real program under valgrind's memcheck, through every menu choice:
// no invalid access, no use of uninitialised memory, no block leaked, and
// none still held at exit but the C++ runtime's own emergency pool.
#include <gtest/gtest.h>

#include <iostream>
#include <regex>
#include <string>

#include "support/console_fixture.h"

namespace quorvel {
namespace {

using namespace testing;  // NOLINT(google-build-using-namespace): the test vocabulary

using Memcheck = ConsoleFixture;

TEST_F(Memcheck, EveryMenuChoiceRunsCleanAndLeaksNothing) {
  const std::string log = (scratch_.path() / "memcheck.log").string();
  options_.program = QUORVEL_VALGRIND;
  options_.args = {"--tool=memcheck",
                   "--error-exitcode=99",
                   "--leak-check=full",
                   "--show-leak-kinds=all",
                   "--errors-for-leak-kinds=definite,indirect,possible",
                   "--track-origins=yes",
                   "--log-file=" + log,
                   QUORVEL_PROGRAM};
  // Whatever fails, valgrind's own words are shown.
  struct ShowLog {
    const std::string& log;
    ~ShowLog() {
      if (::testing::Test::HasFailure()) std::cerr << "valgrind's log:\n" << file_text(log);
    }
  } show_log{log};
  start("");
  int prompts = 0;
  for (int choice = 1; choice <= 5; ++choice) {
    interrupt_run(std::to_string(choice), choice, kRunPromptStart, ++prompts);
    ASSERT_TRUE(session_->wait_for(kSaved, choice)) << session_->screen();
    prompts = occurrences(session_->screen(), kRunPromptStart);
  }
  exit_with_six(6);
  const std::string report = file_text(log);
  EXPECT_NE(report.find("ERROR SUMMARY: 0 errors"), std::string::npos) << report;
  // The runtime linked in (GCC's build) keeps its emergency pool for
  // exceptions, allocated before main (eh_alloc.cc); valgrind frees it only
  // in a shared runtime. Any other block still held at exit is ours.
  std::smatch reachable;
  if (std::regex_search(report, reachable,
                        std::regex("still reachable: [0-9,]+ bytes in ([0-9,]+) blocks"))) {
    const std::string blocks = reachable[1];
    EXPECT_TRUE(blocks == "0" || blocks == "1") << report;
    if (blocks == "1") {
      EXPECT_NE(report.find("eh_alloc"), std::string::npos) << report;
    }
  }
  expect_every_verdict_saved();
}

}  // namespace
}  // namespace quorvel
