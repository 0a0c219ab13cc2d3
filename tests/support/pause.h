// A pause between the steps of a generated scene: the gap the case asks
// for, never a wait for an event (eventually.h polls for those).
#pragma once

#include <chrono>
#include <thread>

namespace quorvel::testing {

inline void pause_ms(int milliseconds) {
  std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds));
}

}  // namespace quorvel::testing
