#include "support/pty_session.h"

#include "support/file_text.h"
#include "support/launch.h"

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <vector>

namespace quorvel::testing {

namespace {

// Ctrl+C makes a terminal throw away output that the program has written
// but the screen has not shown yet. A test must see every line the program
// wrote, so the terminal keeps it (NOFLSH). Raw input turns line editing
// off and leaves the signal keys on.
void configure_terminal(bool raw_input) {
  termios settings{};
  if (::tcgetattr(STDIN_FILENO, &settings) != 0) std::_Exit(126);
  settings.c_lflag |= NOFLSH;
  if (raw_input) {
    settings.c_lflag &= ~static_cast<tcflag_t>(ICANON | ECHO);
    settings.c_cc[VMIN] = 1;
    settings.c_cc[VTIME] = 0;
  }
  if (::tcsetattr(STDIN_FILENO, TCSANOW, &settings) != 0) std::_Exit(126);
}

}  // namespace

// Through POSIX calls alone, so that the same code builds where forkpty
// lives in another header and library.
int open_master(std::string& terminal_name) {
  const int master = ::posix_openpt(O_RDWR | O_NOCTTY);
  if (master < 0 || ::grantpt(master) != 0 || ::unlockpt(master) != 0) {
    throw std::runtime_error("cannot open a pseudo-terminal");
  }
  const char* name = ::ptsname(master);
  if (name == nullptr) throw std::runtime_error("the pseudo-terminal has no name");
  terminal_name = name;
  ::fcntl(master, F_SETFD, FD_CLOEXEC);
  return master;
}

PtySession::PtySession(const PtyOptions& options) {
  std::string terminal_name;
  master_ = open_master(terminal_name);
  int noted[2];
  if (::pipe(noted) != 0) throw std::runtime_error("pipe failed");
  for (int end : noted) ::fcntl(end, F_SETFD, FD_CLOEXEC);
  LaunchOptions launch;
  launch.program = options.program;
  launch.args = options.args;
  launch.terminal = terminal_name;
  if (!options.stderr_path.empty()) launch.err = Stream::file(options.stderr_path);
  launch.cwd = options.cwd;
  launch.environment = options.environment;
  launch.unset = options.unset;
  launch.run_as = options.run_as;
  launch.file_size_limit = options.file_size_limit;
  // The moment just before the exec goes to the test through `noted`.
  launch.prepare = [&options, &noted] {
    configure_terminal(options.raw_input);
    const auto now = std::chrono::steady_clock::now();
    if (::write(noted[1], &now, sizeof now) != sizeof now) std::_Exit(126);
  };
  child_ = std::make_unique<Child>(launch);
  pid_ = child_->pid();
  ::close(noted[1]);
  // Nothing comes if the child failed before its exec; then now will do.
  if (::read(noted[0], &exec_time_, sizeof exec_time_) != sizeof exec_time_) {
    exec_time_ = std::chrono::steady_clock::now();
  }
  ::close(noted[0]);
  ::fcntl(master_, F_SETFL, ::fcntl(master_, F_GETFL) | O_NONBLOCK);
}

PtySession::~PtySession() {
  child_.reset();  // ends a program still running
  if (master_ >= 0) ::close(master_);
}

void PtySession::type(std::string_view keys) {
  while (!keys.empty()) {
    const ssize_t written = ::write(master_, keys.data(), keys.size());
    if (written < 0 && errno == EAGAIN) {
      if (!read_some(10)) throw std::runtime_error("the program left while keys were typed");
      continue;
    }
    if (written <= 0) throw std::runtime_error("cannot type into the terminal");
    keys.remove_prefix(static_cast<std::size_t>(written));
  }
}

bool PtySession::read_some(int timeout_ms) {
  pollfd ready{master_, POLLIN, 0};
  if (::poll(&ready, 1, timeout_ms) <= 0) return true;
  char bytes[4096];
  const ssize_t got = ::read(master_, bytes, sizeof bytes);
  if (got < 0 && errno == EAGAIN) return true;
  if (got <= 0) return false;  // EIO: the program has gone
  for (ssize_t i = 0; i < got; ++i) {
    if (bytes[i] != '\r') screen_ += bytes[i];
  }
  return true;
}

bool PtySession::read_until(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline || !read_some(100)) return done();
  }
  return true;
}

bool PtySession::wait_for(std::string_view text, int times) {
  return read_until([&] { return occurrences(screen_, text) >= times; });
}

bool PtySession::wait_for_within(std::string_view text, int times,
                                 std::chrono::milliseconds limit) {
  return read_until([&] { return occurrences(screen_, text) >= times; }, limit);
}

bool PtySession::wait_beyond(std::size_t size) {
  return read_until([&] { return screen_.size() > size; });
}

int PtySession::wait_exit() {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (read_some(100) && std::chrono::steady_clock::now() < deadline) {
  }
  // The screen has ended; the program gets what is left of its time.
  const auto left =
      std::chrono::ceil<std::chrono::seconds>(deadline - std::chrono::steady_clock::now());
  return child_->wait(std::max(left, std::chrono::seconds(1)));
}

int occurrences(std::string_view haystack, std::string_view text) {
  int count = 0;
  for (std::size_t at = haystack.find(text); at != std::string_view::npos;
       at = haystack.find(text, at + text.size())) {
    ++count;
  }
  return count;
}

int occurrences_in_folder(const std::string& folder, std::string_view text) {
  std::error_code missing;
  int count = 0;
  for (const auto& file : std::filesystem::directory_iterator(folder, missing)) {
    count += occurrences(file_text(file.path()), text);
  }
  return count;
}

}  // namespace quorvel::testing
