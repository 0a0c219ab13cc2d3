#include "checks/cpu_percent.h"

#include "checks/readings.h"

namespace quorvel {

// Every window is closed by its second sample, stretched or not, so each
// measurement is a pair of samples; a stretched pair is then dropped.
Result<double> measure_busy_share(const CpuWindow& window) {
  for (int attempt = 1;; ++attempt) {
    const Result<CpuTimes> earlier = window.sample();
    if (!earlier) return Failure{earlier.error()};
    const auto started = window.now();
    if (!window.wait(std::chrono::seconds(1))) return Failure{"cpu: measurement interrupted"};
    const auto waited = window.now() - started;
    const Result<CpuTimes> later = window.sample();
    if (!later) return Failure{later.error()};
    if (waited >= kStretchedWindow && attempt < kMaxWindows) continue;
    return cpu_busy_share(*earlier, *later);
  }
}

Result<double> cpu_percent(const Wait& wait) {
  return measure_busy_share({read_cpu_times, wait, std::chrono::steady_clock::now});
}

}  // namespace quorvel
