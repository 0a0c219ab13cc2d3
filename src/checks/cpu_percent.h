// The processor reading: busy share over the one second that starts now.
#pragma once

#include <chrono>
#include <functional>

#include "checks/result.h"

namespace quorvel {

// Waits the given time; returns false when the wait was cut short.
using Wait = std::function<bool(std::chrono::milliseconds)>;

// Samples the processor times, waits one second through `wait`, and samples
// again. A wait cut short yields a failure and no figure.
Result<double> cpu_percent(const Wait& wait);

}  // namespace quorvel
