#include "checks/cpu_percent.h"

#include "checks/readings.h"

namespace quorvel {

Result<double> cpu_percent(const Wait& wait) {
  const Result<CpuTimes> earlier = read_cpu_times();
  if (!earlier) return Failure{earlier.error()};
  if (!wait(std::chrono::seconds(1))) return Failure{"cpu: measurement interrupted"};
  const Result<CpuTimes> later = read_cpu_times();
  if (!later) return Failure{later.error()};
  return cpu_busy_share(*earlier, *later);
}

}  // namespace quorvel
