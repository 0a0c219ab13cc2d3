// A Wait for code under test that sleeps the whole time, as a pause with
// no stop pending does.
#pragma once

#include <chrono>
#include <thread>

namespace quorvel::testing {

inline bool sleep_wait(std::chrono::milliseconds duration) {
  std::this_thread::sleep_for(duration);
  return true;
}

}  // namespace quorvel::testing
