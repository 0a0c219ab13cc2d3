// Start-up and interrupt latency of the real program under a pseudo-terminal.
//
// Each try starts the program in a scratch home and times its exec to the
// menu prompt (the child notes the monotonic clock just before exec); then
// it starts the all-components run, lets it collect entries for a cycle and
// a random part of the next, presses Ctrl+C and times the key to the
// closing line, with the reports written. Prints the median and the maximum.
//
//   quorvel_latency [tries, default 20] [seed, default 1215]
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "support/temp_dir.h"

namespace {

using Clock = std::chrono::steady_clock;

double ms_between(Clock::time_point from, Clock::time_point to) {
  return std::chrono::duration<double, std::milli>(to - from).count();
}

// The program under a pseudo-terminal, started in `home`.
struct Program {
  pid_t pid = -1;
  int terminal = -1;
  Clock::time_point exec_at;
  std::string screen;

  explicit Program(const std::string& home) {
    int noted[2];
    if (::pipe(noted) != 0) std::exit(1);
    pid = ::forkpty(&terminal, nullptr, nullptr, nullptr);
    if (pid == 0) {
      if (::chdir(home.c_str()) != 0 || ::setenv("HOME", home.c_str(), 1) != 0) std::_Exit(126);
      const Clock::time_point now = Clock::now();
      (void)!::write(noted[1], &now, sizeof now);
      ::execl(QUORVEL_PROGRAM, QUORVEL_PROGRAM, static_cast<char*>(nullptr));
      std::_Exit(127);
    }
    ::close(noted[1]);
    if (::read(noted[0], &exec_at, sizeof exec_at) != sizeof exec_at) std::exit(1);
    ::close(noted[0]);
  }
  ~Program() {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    ::close(terminal);
  }

  // Reads until `text` is on the screen (each text is waited for once);
  // returns when it came.
  Clock::time_point wait_for(const std::string& text) {
    char bytes[65536];
    while (screen.find(text) == std::string::npos) {
      pollfd ready{terminal, POLLIN, 0};
      const ssize_t got = ::poll(&ready, 1, 30000) > 0 ? ::read(terminal, bytes, sizeof bytes) : 0;
      if (got <= 0) {
        std::fprintf(stderr, "no \"%s\" within 30 s; the screen:\n%s\n", text.c_str(),
                     screen.c_str());
        std::exit(1);
      }
      screen.append(bytes, static_cast<std::size_t>(got));
    }
    return Clock::now();
  }
  void type(const char* keys) {
    (void)!::write(terminal, keys, std::char_traits<char>::length(keys));
  }
};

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
    Program program(home.path().string());
    starts.push_back(ms_between(program.exec_at, program.wait_for("Enter your choice (1-6): ")));
    program.type("5\n");
    program.wait_for("Press Ctrl + C to exit to main menu");
    std::this_thread::sleep_for(std::chrono::milliseconds(random() % 2000));
    const Clock::time_point pressed = Clock::now();
    program.type("\x03");
    interrupts.push_back(
        ms_between(pressed, program.wait_for("Saved Log Report --> Returning to main menu")));
  }
  std::printf("tries: %d\n", tries);
  summary("exec to menu prompt, ms:", starts);
  summary("Ctrl+C to closing line, ms:", interrupts);
}
