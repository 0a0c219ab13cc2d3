// Soak: many runs of the real front end, each interrupted at a random
// moment, with scripted readings of mixed severities so that every report
// folder is used. One invariant must hold: each verdict line on the screen
// has exactly one entry in the report files, in the folder of its component
// and severity. The seed is fixed; QUORVEL_SOAK_SEED replays another one.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <thread>

#include "support/console_fixture.h"

namespace quorvel {
namespace {

using namespace testing;  // NOLINT(google-build-using-namespace): the test vocabulary

constexpr int kShards = 5;         // run side by side by ctest
constexpr int kRunsPerShard = 11;  // 55 interrupted runs in all

std::uint32_t base_seed() {
  const char* seed = std::getenv("QUORVEL_SOAK_SEED");
  return seed != nullptr ? static_cast<std::uint32_t>(std::strtoul(seed, nullptr, 10)) : 20261215u;
}

// Readings that fall on all three severities of every component.
std::string mixed_script(std::mt19937& random) {
  const char* usage[] = {"12.5", "59.96", "60", "75.2", "89.94", "90", "99.9"};
  const char* network[] = {"10 20 3 4 0 0 0 0", "10 20 3 4 0 0 7 0", "10 20 3 4 0 0 0 1",
                           "10 20 3 4 2 0 5 0", "10 20 3 4 0 1 0 0"};
  std::string script;
  for (int line = 0; line < 200; ++line) {
    for (const char* component : {"cpu", "memory", "disk"}) {
      script += std::string(component) + " " + usage[random() % std::size(usage)] + "\n";
    }
    script += std::string("network ") + network[random() % std::size(network)] + "\n";
  }
  return script;
}

class Soak : public ConsoleFixture, public ::testing::WithParamInterface<int> {};

TEST_P(Soak, EveryVerdictShownIsSavedOnceWhereverTheInterruptLands) {
  const std::uint32_t seed = base_seed() + static_cast<std::uint32_t>(GetParam());
  SCOPED_TRACE("replay with QUORVEL_SOAK_SEED=" + std::to_string(base_seed()) + ", shard " +
               std::to_string(GetParam()));
  std::mt19937 random(seed);
  separate_stderr();
  start(mixed_script(random));
  for (int run = 1; run <= kRunsPerShard; ++run) {
    const std::string choice = std::to_string(1 + random() % 5);
    ASSERT_TRUE(session_->wait_for(kMenu, run));
    const std::size_t echoed = session_->screen().size() + choice.size() + 1;
    session_->type(choice + "\n");
    // Once the run has shown its first line it has left the menu, so the
    // interrupt cannot land there (it would end the program instead).
    ASSERT_TRUE(session_->wait_beyond(echoed)) << session_->screen();
    std::this_thread::sleep_for(std::chrono::milliseconds(random() % 2500));
    session_->type("\x03");
    ASSERT_TRUE(session_->wait_for(kSaved, run)) << "run " << run << "\n" << session_->screen();
    // Saved by the run itself, not only by the last try at the exit.
    expect_every_verdict_saved();
  }
  exit_with_six(kRunsPerShard + 1);
  std::printf("shard %d: %d interrupted runs, %d verdicts\n", GetParam(), kRunsPerShard,
              all_verdicts_shown());
  EXPECT_EQ(stderr_text().find("Desktop/Quorvel"), std::string::npos) << stderr_text();
  expect_every_verdict_saved();
}

INSTANTIATE_TEST_SUITE_P(Shards, Soak, ::testing::Range(0, kShards));

}  // namespace
}  // namespace quorvel
