// The reader's stop signals: while a temporary file (the picture's, the
// output's, the state's) stands or may be made, the signals that end a run
// by default and may come from outside are only noted, so that the file
// never outlives the run. One note for the whole program: the writes give
// way to it, and so do the reading, the lock waits and the listings.
#pragma once

#include <array>
#include <csignal>
#include <cstddef>

namespace quorvel::history {

// Whether a stop signal has been noted: from then on every lock wait gives
// up at once, as "locked by another process", no report file is opened any
// more (EINTR), listings end early and nothing is put in place, so that
// the stop is held up neither by reports that another process holds nor
// by the rest of a large tree.
bool reading_stopped();

// While one stands, the signals that end a run by default and may come
// from outside (Ctrl+C, Ctrl+\, a hang-up, kill, a timer, the user
// signals, a CPU-time limit) are only noted. Reading and writing give way;
// once the last temporary name is gone, the noted signal ends the run as
// it would have. A signal that was ignored at start stays ignored.
class StopsNoted {
 public:
  StopsNoted();
  ~StopsNoted();
  StopsNoted(const StopsNoted&) = delete;
  StopsNoted& operator=(const StopsNoted&) = delete;

 private:
  static constexpr std::array<int, 10> kSignals{SIGINT,  SIGQUIT, SIGHUP,  SIGTERM,   SIGALRM,
                                                SIGUSR1, SIGUSR2, SIGXCPU, SIGVTALRM, SIGPROF};
  std::array<struct sigaction, kSignals.size()> before_{};
  std::array<bool, kSignals.size()> installed_{};
};

}  // namespace quorvel::history
