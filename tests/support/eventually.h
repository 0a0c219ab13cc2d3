// Waiting for an event that another process brings about.
#pragma once

#include <unistd.h>

#include <functional>

namespace quorvel::testing {

// Polls `done` until it holds; false after 30 s, so that a broken build
// fails instead of hanging. Nothing is timed: only the event counts.
inline bool eventually(const std::function<bool()>& done) {
  for (int tries = 0; tries < 3000; ++tries) {
    if (done()) return true;
    ::usleep(10 * 1000);
  }
  return done();
}

}  // namespace quorvel::testing
