// The CPU window: one second of running time, even when the process was
// stopped and continued in the middle of it. The samples, the wait and the
// clock are scripted; nothing here sleeps.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <vector>

#include "checks/cpu_usage.h"

namespace quorvel {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using Clock = std::chrono::steady_clock;

// Samples whose deltas give the listed busy shares, and waits that last the
// listed times on a clock of their own.
class ScriptedWindow {
 public:
  ScriptedWindow(std::vector<std::uint64_t> busy_ticks, std::vector<milliseconds> waits)
      : busy_ticks_(std::move(busy_ticks)), waits_(std::move(waits)) {}

  CpuWindow window() {
    return {[this]() -> Result<CpuTimes> {
              ++samples_;
              if (samples_ > 1) {
                const std::uint64_t busy = busy_ticks_.at(static_cast<std::size_t>(samples_ - 2));
                times_.user += busy;
                times_.idle += 100 - busy;
              }
              return times_;
            },
            [this](milliseconds) {
              now_ += waits_.at(waits_taken_++);
              return true;
            },
            [this] { return now_; }};
  }

  int samples() const { return samples_; }

 private:
  std::vector<std::uint64_t> busy_ticks_;  // per interval between samples
  std::vector<milliseconds> waits_;
  CpuTimes times_;
  int samples_ = 0;
  std::size_t waits_taken_ = 0;
  Clock::time_point now_{};
};

TEST(CpuWindow, OneSecondOfRunningTimeIsMeasuredOnce) {
  ScriptedWindow script({42}, {milliseconds(1002)});
  const Result<double> share = measure_cpu_usage(script.window());
  ASSERT_TRUE(share);
  EXPECT_DOUBLE_EQ(*share, 42.0);
  EXPECT_EQ(script.samples(), 2);
}

TEST(CpuWindow, WindowStretchedByAStopIsMeasuredAgainFromAFreshSample) {
  struct Case {
    const char* name;
    std::vector<std::uint64_t> busy;
    std::vector<milliseconds> waits;
    double expected;
  };
  const Case cases[] = {
      // Stopped for 11 s with every core loaded; the last second was quiet.
      {"stop and continue", {78, 0, 17}, {seconds(11), seconds(1)}, 17.0},
      {"just under the limit counts", {60}, {milliseconds(1499)}, 60.0},
      {"at the limit is stretched", {60, 0, 20}, {milliseconds(1500), seconds(1)}, 20.0},
      {"the third window counts when whole",
       {90, 0, 80, 0, 7},
       {seconds(5), seconds(5), seconds(1)},
       7.0},
  };
  for (const Case& c : cases) {
    ScriptedWindow script(c.busy, c.waits);
    const Result<double> share = measure_cpu_usage(script.window());
    ASSERT_TRUE(share) << c.name;
    EXPECT_DOUBLE_EQ(*share, c.expected) << c.name;
  }
}

// Stopped in every window (Ctrl+Z, fg, Ctrl+Z...): the last window's
// stopped time once counted as load. No figure is the truth.
TEST(CpuWindow, EveryWindowStretchedGivesNoFigure) {
  ScriptedWindow script({90, 0, 80, 0, 70}, {seconds(5), seconds(5), seconds(5)});
  const Result<double> share = measure_cpu_usage(script.window());
  ASSERT_FALSE(share);
  EXPECT_NE(share.error().find("cpu: "), std::string::npos) << share.error();
  EXPECT_EQ(script.samples(), 6);
}

TEST(CpuWindow, WaitCutShortGivesNoFigure) {
  CpuWindow window{[] { return Result<CpuTimes>(CpuTimes{}); }, [](milliseconds) { return false; },
                   [] { return Clock::now(); }};
  EXPECT_FALSE(measure_cpu_usage(window));
}

}  // namespace
}  // namespace quorvel
