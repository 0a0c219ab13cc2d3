/*
 * Runs a thread that gathers what a program writes to a pipe or a pseudo-terminal, while the test
 * stops and restarts that stream. The constructor starts the thread last, once the descriptors it
 * reads are set. Test and thread share the flowing and ended flags and the text, which the mutex
 * guards. A pipe stalls by halting the reads and filling it, a terminal by a control character
 * while the reads go on. finish() must come before the descriptors are closed, so the destructor
 * calls it first.
 */
#include "support/stalled_output.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <stdexcept>

#include "support/pty_session.h"

namespace quorvel::testing {

StalledOutput::StalledOutput(Kind kind) : terminal_(kind == Kind::terminal) {
  if (terminal_) {
    read_fd_ = open_master(terminal_name_);
    if (read_fd_ < 0) throw std::runtime_error("open_master");
  } else {
    int ends[2];
    // pipe() and then the flag, as macOS has no pipe2(): a test starts no
    // program between the two.
    if (::pipe(ends) != 0) throw std::runtime_error("pipe");
    ::fcntl(ends[0], F_SETFD, FD_CLOEXEC);
    ::fcntl(ends[1], F_SETFD, FD_CLOEXEC);
    read_fd_ = ends[0];
    write_fd_ = ends[1];
    // The pipe's own description stays the program's and ours alike; the
    // filler is a second opening, non-blocking on its own.
    filler_ = ::open(("/proc/self/fd/" + std::to_string(write_fd_)).c_str(),
                     O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (filler_ < 0) throw std::runtime_error("the pipe's second opening");
  }
  ::fcntl(read_fd_, F_SETFL, ::fcntl(read_fd_, F_GETFL) | O_NONBLOCK);
  reader_ = std::thread([this] { read_on(); });
}

StalledOutput::~StalledOutput() {
  finish();
  for (int fd : {read_fd_, write_fd_, filler_}) {
    if (fd >= 0) ::close(fd);
  }
}

bool StalledOutput::stall() {
  if (terminal_) return ::write(read_fd_, "\x13", 1) == 1;
  // The flag falls before the lock is taken, so a read that starts later sees it and takes no
  // filler out.
  flowing_ = false;
  { const std::lock_guard<std::mutex> wait_out_a_read(mutex_); }
  const std::string bytes(4096, '#');
  // On Linux a non-blocking pipe write of up to 4096 bytes goes in whole or not at all, so the
  // piece is halved, 2048, 1024 and down to 1, until not one byte fits.
  for (std::size_t piece = bytes.size(); piece > 0; piece /= 2) {
    while (::write(filler_, bytes.data(), piece) > 0) {
    }
  }
  return true;
}

void StalledOutput::flow() {
  if (terminal_) (void)!::write(read_fd_, "\x11", 1);
  flowing_ = true;
}

std::string StalledOutput::text() {
  const std::lock_guard<std::mutex> hold(mutex_);
  return text_;
}

void StalledOutput::finish() {
  if (finished_) return;
  finished_ = true;
  flow();
  // A pipe reports its end only when no writing end is open, so both close before the join; -1
  // keeps the destructor from closing them twice.
  for (int* fd : {&write_fd_, &filler_}) {
    if (*fd >= 0) ::close(*fd);
    *fd = -1;
  }
  ended_ = true;
  if (reader_.joinable()) reader_.join();
}

void StalledOutput::read_on() {
  const auto pause = [] { std::this_thread::sleep_for(std::chrono::milliseconds(2)); };
  const auto give_up = std::chrono::steady_clock::time_point::max();
  auto deadline = give_up;
  for (;;) {
    ssize_t got = -1;
    // While stalled no read is made, and this value leads the loop to the pause instead of an end.
    int error = EAGAIN;
    {
      const std::lock_guard<std::mutex> hold(mutex_);
      if (flowing_) {
        char bytes[65536];
        got = ::read(read_fd_, bytes, sizeof bytes);
        error = errno;
        for (ssize_t i = 0; i < got; ++i) {
          if (bytes[i] != '#' && bytes[i] != '\r') text_ += bytes[i];
        }
      }
    }
    if (got > 0) continue;
    // End of the pipe, or the terminal's EIO once the program is gone.
    if (got == 0 || (got < 0 && error != EAGAIN && error != EINTR)) {
      // A terminal's error before ended_ is set does not stop the thread, which goes on polling.
      if (ended_ || !terminal_) return;
    }
    if (ended_ && deadline == give_up) {
      deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    }
    if (std::chrono::steady_clock::now() > deadline) return;
    pause();
  }
}

}  // namespace quorvel::testing
