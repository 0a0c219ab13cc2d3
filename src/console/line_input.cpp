#include "console/line_input.h"

#include <poll.h>
#include <unistd.h>

#include <cerrno>

#include "console/signals.h"

namespace quorvel {

InputLine LineInput::next() {
  for (;;) {
    // Only the bytes that arrived since the last look are searched, so a
    // long line read in many pieces costs time in proportion to its length.
    const std::size_t end = buffer_.find('\n', scanned_);
    if (end != std::string::npos) {
      InputLine line{InputLine::Kind::line, buffer_.substr(0, end)};
      buffer_.erase(0, end + 1);
      scanned_ = 0;
      return line;
    }
    scanned_ = buffer_.size();
    if (ended_) {
      // A last line without a line end still counts as a line.
      if (buffer_.empty()) return {InputLine::Kind::end_of_input, {}};
      std::string last;
      last.swap(buffer_);
      return {InputLine::Kind::line, std::move(last)};
    }
    if (signals::stop_requested()) return {InputLine::Kind::stopped, {}};
    ended_ = !fill();
  }
}

bool LineInput::fill() {
  pollfd waits[2] = {{fd_, POLLIN, 0}, {signals::wake_fd(), POLLIN, 0}};
  if (::poll(waits, 2, -1) < 0) return errno == EINTR;
  if (waits[1].revents != 0) signals::drain_wake_fd();
  if (waits[0].revents == 0) return true;
  char bytes[4096];
  const ssize_t got = ::read(fd_, bytes, sizeof bytes);
  if (got < 0) return errno == EINTR || errno == EAGAIN;
  buffer_.append(bytes, static_cast<std::size_t>(got));
  return got > 0;
}

}  // namespace quorvel
