#include "console/output.h"

#include <sys/select.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "console/signals.h"

namespace quorvel {

namespace {

// Text is written in pieces no larger than this; kept text past four of
// them is written at once, so a stalled output cannot grow it for long.
constexpr std::size_t kPiece = 4096;

// Waits until `fd` has room; select(), not poll(), as macOS's poll()
// refuses terminals. With `limit` set, waits that long at most and returns
// whether room came; without it, a signal's wake-up also ends the wait.
bool wait_for_room(int fd, const timeval* limit) {
  const int wake = limit == nullptr ? signals::wake_fd() : -1;
  if (fd >= FD_SETSIZE || wake >= FD_SETSIZE) return true;
  fd_set writable;
  fd_set readable;
  FD_ZERO(&writable);
  FD_ZERO(&readable);
  FD_SET(fd, &writable);
  if (wake >= 0) FD_SET(wake, &readable);
  timeval left{};
  if (limit != nullptr) left = *limit;
  const int ready = ::select(std::max(fd, wake) + 1, &readable, &writable, nullptr,
                             limit != nullptr ? &left : nullptr);
  if (ready > 0 && wake >= 0 && FD_ISSET(wake, &readable)) signals::drain_wake_fd();
  return ready > 0 && FD_ISSET(fd, &writable);
}

}  // namespace

void Output::text(std::string_view text) {
  if (out_.given_up) return;
  out_.pending += text;
  if (out_.pending.size() >= 4 * kPiece) (void)drain(out_);
}

void Output::line(std::string_view text) {
  this->text(text);
  this->text("\n");
}

bool Output::flush() { return drain(out_); }

void Output::record(Level level, std::string_view message) {
  if (level == Level::info) return;  // the threshold is the warning level
  (void)drain(out_);
  if (err_.given_up) return;
  err_.pending += record_line(level, message);
  (void)drain(err_);
}

bool Output::drain(Channel& channel) {
  while (!channel.pending.empty() && !channel.given_up) {
    const std::size_t size = std::min(channel.pending.size(), kPiece);
    const ssize_t written = ::write(channel.fd, channel.pending.data(), size);
    if (written > 0) {
      channel.pending.erase(0, static_cast<std::size_t>(written));
      continue;
    }
    const int error = written == 0 ? ENOSPC : errno;
    const bool blocked = error == EINTR || error == EAGAIN || error == EWOULDBLOCK;
    if (!blocked) {
      channel.failure = error;
      channel.given_up = true;
      if (&channel == &out_) signals::note_output_failed();
      break;
    }
    if (signals::terminating_signal() != 0) {
      // The signal may have cut short a write that was moving: it goes on
      // if the descriptor has room within a tick, and is given up if not.
      // The next tick ends this wait too; either way it is short.
      const timeval tick{0, static_cast<suseconds_t>(signals::kStopTick.count() * 1000)};
      if (wait_for_room(channel.fd, &tick)) continue;
      channel.given_up = true;
      break;
    }
    // The interrupt key: the text stays, to be written after the save.
    if (signals::interrupted()) return false;
    if (error != EINTR) (void)wait_for_room(channel.fd, nullptr);
  }
  if (channel.given_up) channel.pending.clear();
  return channel.pending.empty() && !channel.given_up;
}

Output& standard_output() {
  static Output output(STDOUT_FILENO, STDERR_FILENO);
  return output;
}

}  // namespace quorvel
