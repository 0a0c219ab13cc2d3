#include "support/pty_session.h"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <stdexcept>

namespace quorvel::testing {

namespace {

[[noreturn]] void start_child(const PtyOptions& options) {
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
  ::execl(options.program.c_str(), options.program.c_str(), static_cast<char*>(nullptr));
  std::_Exit(127);
}

}  // namespace

PtySession::PtySession(const PtyOptions& options) {
  pid_ = ::forkpty(&master_, nullptr, nullptr, nullptr);
  if (pid_ < 0) throw std::runtime_error("forkpty failed");
  if (pid_ == 0) start_child(options);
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
    if (written <= 0) throw std::runtime_error("cannot type into the terminal");
    keys.remove_prefix(static_cast<std::size_t>(written));
  }
}

bool PtySession::read_some(int timeout_ms) {
  pollfd ready{master_, POLLIN, 0};
  if (::poll(&ready, 1, timeout_ms) <= 0) return true;
  char bytes[4096];
  const ssize_t got = ::read(master_, bytes, sizeof bytes);
  if (got <= 0) return false;  // EIO: the program has gone
  for (ssize_t i = 0; i < got; ++i) {
    if (bytes[i] != '\r') screen_ += bytes[i];
  }
  return true;
}

bool PtySession::wait_for(std::string_view text, int times) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (occurrences(screen_, text) < times) {
    if (std::chrono::steady_clock::now() > deadline || !read_some(100)) {
      return occurrences(screen_, text) >= times;
    }
  }
  return true;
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

}  // namespace quorvel::testing
