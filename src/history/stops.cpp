#include "history/stops.h"

namespace quorvel::history {

namespace {

// The stop signal that came while a temporary file had a name or could be
// made, or 0.
volatile std::sig_atomic_t noted_stop = 0;

extern "C" void note_stop(int signal) { noted_stop = signal; }

}  // namespace

bool reading_stopped() { return noted_stop != 0; }

StopsNoted::StopsNoted() {
  struct sigaction noting {};
  noting.sa_handler = note_stop;
  sigemptyset(&noting.sa_mask);
  for (std::size_t i = 0; i < kSignals.size(); ++i) {
    installed_[i] = ::sigaction(kSignals[i], nullptr, &before_[i]) == 0 &&
                    before_[i].sa_handler != SIG_IGN &&
                    ::sigaction(kSignals[i], &noting, nullptr) == 0;
  }
}

StopsNoted::~StopsNoted() {
  for (std::size_t i = 0; i < kSignals.size(); ++i) {
    if (installed_[i]) ::sigaction(kSignals[i], &before_[i], nullptr);
  }
  if (noted_stop != 0) std::raise(noted_stop);
}

}  // namespace quorvel::history
