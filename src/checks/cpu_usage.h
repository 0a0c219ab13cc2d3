// The processor reading: busy share over the one second that starts now.
#pragma once

#include <chrono>
#include <functional>

#include "checks/figures.h"
#include "core/result.h"
#include "core/wait.h"

namespace quorvel {

// Samples the processor times, waits one second through `wait`, and samples
// again. A wait cut short yields a failure and no figure.
Result<double> cpu_usage(const Wait& wait);

// What one measurement uses: the samples, the wait and the monotonic clock.
struct CpuWindow {
  std::function<Result<CpuTimes>()> sample;
  Wait wait;
  std::function<std::chrono::steady_clock::time_point()> now;
};

// A window that took kStretchedWindow or longer was not one second of
// running time: the process was stopped (Ctrl+Z, SIGSTOP) and continued.
// It is measured again from a fresh first sample, at most kMaxWindows times
// in all; when every one was stretched there is no figure, only a reason.
inline constexpr std::chrono::milliseconds kStretchedWindow{1500};
inline constexpr int kMaxWindows = 3;

Result<double> measure_cpu_usage(const CpuWindow& window);

}  // namespace quorvel
