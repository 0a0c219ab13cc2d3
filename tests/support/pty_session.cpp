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

void apply_limits(const PtyOptions& options) {
  configure_terminal(options.raw_input);
  if (options.file_size_limit) {
    const rlimit limit{*options.file_size_limit, *options.file_size_limit};
    if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) std::_Exit(126);
  }
  if (options.run_as) {
    const gid_t group = static_cast<gid_t>(*options.run_as);
    if (::setgroups(0, nullptr) != 0 || ::setgid(group) != 0 || ::setuid(*options.run_as) != 0) {
      std::_Exit(126);
    }
  }
}

// A new pseudo-terminal through POSIX calls alone, so that the same code
// builds where forkpty lives in another header and library.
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

// A session of its own with the terminal as its controlling terminal and
// as its standard input, output and error.
void attach_terminal(const std::string& terminal_name) {
  if (::setsid() < 0) std::_Exit(126);
  const int terminal = ::open(terminal_name.c_str(), O_RDWR);
  if (terminal < 0 || ::ioctl(terminal, TIOCSCTTY, 0) != 0) std::_Exit(126);
  for (int fd : {STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO}) {
    if (::dup2(terminal, fd) < 0) std::_Exit(126);
  }
  if (terminal > STDERR_FILENO) ::close(terminal);
}

// `noted` receives the monotonic clock just before the exec.
[[noreturn]] void start_child(const PtyOptions& options, const std::string& terminal_name,
                              int noted) {
  attach_terminal(terminal_name);
  if (!options.cwd.empty() && ::chdir(options.cwd.c_str()) != 0) std::_Exit(126);
  for (const std::string& name : options.unset) ::unsetenv(name.c_str());
  for (const std::string& entry : options.environment) {
    const std::size_t equals = entry.find('=');
    ::setenv(entry.substr(0, equals).c_str(), entry.substr(equals + 1).c_str(), 1);
  }
  if (!options.stderr_path.empty()) {
    const int fd = ::open(options.stderr_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd < 0 || ::dup2(fd, STDERR_FILENO) < 0) std::_Exit(126);
  }
  apply_limits(options);
  const auto now = std::chrono::steady_clock::now();
  if (::write(noted, &now, sizeof now) != sizeof now) std::_Exit(126);
  exec_program(options.program, options.args);
}

}  // namespace

PtySession::PtySession(const PtyOptions& options) {
  std::string terminal_name;
  master_ = open_master(terminal_name);
  int noted[2];
  if (::pipe(noted) != 0) throw std::runtime_error("pipe failed");
  for (int end : noted) ::fcntl(end, F_SETFD, FD_CLOEXEC);
  pid_ = ::fork();
  if (pid_ < 0) throw std::runtime_error("fork failed");
  if (pid_ == 0) start_child(options, terminal_name, noted[1]);
  ::close(noted[1]);
  // Nothing comes if the child failed before its exec; then now will do.
  if (::read(noted[0], &exec_time_, sizeof exec_time_) != sizeof exec_time_) {
    exec_time_ = std::chrono::steady_clock::now();
  }
  ::close(noted[0]);
  ::fcntl(master_, F_SETFL, ::fcntl(master_, F_GETFL) | O_NONBLOCK);
}

PtySession::~PtySession() {
  if (!exited_ && pid_ > 0) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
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

bool PtySession::read_until(const std::function<bool()>& done) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline || !read_some(100)) return done();
  }
  return true;
}

bool PtySession::wait_for(std::string_view text, int times) {
  return read_until([&] { return occurrences(screen_, text) >= times; });
}

bool PtySession::wait_beyond(std::size_t size) {
  return read_until([&] { return screen_.size() > size; });
}

int PtySession::wait_exit() {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (read_some(100)) {
    if (std::chrono::steady_clock::now() > deadline) {
      ::kill(pid_, SIGKILL);
      break;
    }
  }
  int status = 0;
  ::waitpid(pid_, &status, 0);
  exited_ = true;
  return status;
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
