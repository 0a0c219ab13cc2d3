#include "checks/cpu_usage.h"

#include "checks/readings.h"

#include <string>

namespace quorvel {

// Every window is closed by its second sample, stretched or not, so each
// measurement is a pair of samples; a stretched pair is then dropped. The
// window is timed from before its first sample to after its second, so a
// stop just before or after the wait stretches it too. A stretched window
// never counts, not even the last: its stopped time would count as load.
Result<double> measure_cpu_usage(const CpuWindow& window) {
  for (int attempt = 1; attempt <= kMaxWindows; ++attempt) {
    const auto started = window.now();
    const Result<CpuTimes> earlier = window.sample();
    if (!earlier) return Failure{earlier.error()};
    if (!window.wait(std::chrono::seconds(1))) return Failure{"cpu: measurement interrupted"};
    const Result<CpuTimes> later = window.sample();
    if (!later) return Failure{later.error()};
    if (window.now() - started < kStretchedWindow) return cpu_usage_between(*earlier, *later);
  }
  return Failure{"cpu: no second of running time in " + std::to_string(kMaxWindows) +
                 " tries (the program was stopped or starved); no figure this cycle"};
}

Result<double> cpu_usage(const Wait& wait) {
  return measure_cpu_usage({read_cpu_times, wait, std::chrono::steady_clock::now});
}

}  // namespace quorvel
