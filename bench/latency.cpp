// Start-up and interrupt latency of the real program under a pseudo-terminal.
//
// Each try starts the program in a scratch home and times its exec to the
// menu prompt (the child notes the monotonic clock just before exec); then
// it starts the all-components run, lets it collect entries for a cycle and
// a random part of the next, presses Ctrl+C and times the key to the
// closing line, with the reports written. Prints the median and the maximum.
//
//   quorvel_latency [tries, default 20] [seed, default 1215]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "support/pty_session.h"
#include "support/temp_dir.h"

namespace {

using Clock = std::chrono::steady_clock;
using quorvel::testing::PtyOptions;
using quorvel::testing::PtySession;

double ms_between(Clock::time_point from, Clock::time_point to) {
  return std::chrono::duration<double, std::milli>(to - from).count();
}

// Waits for `text` and returns when it came; a program that never shows it
// ends the measurement.
Clock::time_point shown(PtySession& program, const char* text) {
  if (!program.wait_for(text)) {
    std::fprintf(stderr, "no \"%s\" within 30 s; the screen:\n%s\n", text,
                 program.screen().c_str());
    std::exit(1);
  }
  return Clock::now();
}

void summary(const char* what, std::vector<double> values) {
  std::sort(values.begin(), values.end());
  const std::size_t n = values.size();
  const double median = n % 2 == 1 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
  std::printf("%-30s median %.2f  max %.2f\n", what, median, values.back());
}

}  // namespace

int main(int argc, char** argv) {
  const int tries = argc > 1 ? std::atoi(argv[1]) : 20;
  std::mt19937 random(argc > 2 ? static_cast<unsigned>(std::atoi(argv[2])) : 1215u);
  std::vector<double> starts, interrupts;
  for (int i = 0; i < tries; ++i) {
    quorvel::testing::TempDir home;
    PtyOptions options;
    options.program = QUORVEL_PROGRAM;
    options.cwd = home.path().string();
    options.environment = {"HOME=" + home.path().string()};
    PtySession program(options);
    starts.push_back(ms_between(program.exec_time(), shown(program, "Enter your choice (1-6): ")));
    program.type("5\n");
    shown(program, "Press Ctrl + C to exit to main menu");
    std::this_thread::sleep_for(std::chrono::milliseconds(random() % 2000));
    const Clock::time_point pressed = Clock::now();
    program.type("\x03");
    interrupts.push_back(
        ms_between(pressed, shown(program, "Saved Log Report --> Returning to main menu\n")));
  }
  std::printf("tries: %d\n", tries);
  summary("exec to menu prompt, ms:", starts);
  summary("Ctrl+C to closing line, ms:", interrupts);
}
