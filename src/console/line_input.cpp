#include "console/line_input.h"

#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "console/signals.h"
#include "core/ready.h"

namespace quorvel {

namespace {

// A terminal that was hung up (its other end closed, or revoked) reads 0
// bytes, just as Ctrl+D on it does, and a hang-up ignored (nohup) sends no
// signal to tell them apart. But it no longer answers as a terminal:
// tcgetattr() fails on it (EIO on Linux), while it works on a terminal
// where Ctrl+D was typed. Returns that failure's errno, or 0. Only asked
// of an input that was a terminal: a pipe's or a file's end is an end.
int hang_up_error(int fd) {
  termios settings{};
  if (::tcgetattr(fd, &settings) == 0) return 0;
  return errno;
}

}  // namespace

LineInput::LineInput(int fd) : fd_(fd), terminal_(fd >= 0 && ::isatty(fd) != 0) {}

InputLine LineInput::next() {
  for (;;) {
    if (signals::stop_requested()) return {InputLine::Kind::stopped, {}};
    // Only the bytes that arrived since the last look are searched, so a
    // long line read in many pieces costs time in proportion to its length.
    const std::size_t end = buffer_.find('\n', scanned_);
    if (end != std::string::npos) return take_line(end, 1);
    if (buffer_.size() > kMaxLine) {
      if (!overlong_) kept_ = buffer_.substr(0, kMaxLine);
      overlong_ = true;
      buffer_.clear();
    }
    scanned_ = buffer_.size();
    if (ended_) {
      if (error_ != 0) return {InputLine::Kind::failed, {}, error_};
      // A last line without a line end still counts as a line.
      if (buffer_.empty() && !overlong_) return {InputLine::Kind::end_of_input, {}};
      return take_line(buffer_.size(), 0);
    }
    ended_ = !fill();
  }
}

// The line of `length` bytes at the buffer's start, then `skip` more bytes
// (its line end) are dropped.
InputLine LineInput::take_line(std::size_t length, std::size_t skip) {
  InputLine line{InputLine::Kind::line, {}};
  if (overlong_) {
    line.text.swap(kept_);
    overlong_ = false;
  } else {
    // A line end may come in the same read as the bytes past the cut.
    line.text = buffer_.substr(0, std::min(length, kMaxLine));
  }
  buffer_.erase(0, length + skip);
  scanned_ = 0;
  return line;
}

bool LineInput::fill() {
  // No descriptor to read (standard input closed at start): nothing comes.
  if (fd_ < 0) return false;
  // Without a self-pipe (it could not be made) wake_fd() is -1, and only
  // the input is watched.
  const Readiness readiness = wait_ready(fd_, false, signals::wake_fd(), -1);
  if (readiness.error != 0 && readiness.error != EINTR) {
    error_ = readiness.error;
    return false;
  }
  if (readiness.woken) signals::drain_wake_fd();
  if (!readiness.ready) return true;
  char bytes[4096];
  const ssize_t got = ::read(fd_, bytes, sizeof bytes);
  if (got < 0) {
    if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) return true;
    error_ = errno;
    return false;
  }
  if (got == 0 && terminal_) error_ = hang_up_error(fd_);
  buffer_.append(bytes, static_cast<std::size_t>(got));
  return got > 0;
}

}  // namespace quorvel
