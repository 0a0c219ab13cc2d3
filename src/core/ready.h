// The wait for a descriptor of ours to be ready, for both programs: the
// monitor's output and line input wait beside the signals' self-pipe, and
// whole writes (io.h) wait for room. (The monitor's timed pauses, in
// console/signals.cpp, poll the self-pipe alone: a pipe of our own, which
// every system's poll() serves.) Any descriptor number is served: with
// 1,024 or more descriptors inherited, ours land above select()'s
// FD_SETSIZE, where a fixed fd_set cannot hold them. Each system builds the
// one implementation that serves terminals there (ready_poll.cpp,
// ready_select.cpp).
#pragma once

namespace quorvel {

struct Readiness {
  bool ready = false;  // `fd` can be read (or written, `for_writing`)
  bool woken = false;  // `wake` is readable
  int error = 0;       // the wait itself failed: its errno (EINTR included)
};

// Waits until `fd` is ready or `wake` (when not -1) is readable, for
// `timeout_ms` at most, or without end when it is negative. An end of input
// or a hang-up counts as ready: the read or write then tells what it is.
Readiness wait_ready(int fd, bool for_writing, int wake, int timeout_ms);

}  // namespace quorvel
