#include "console/output.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "console/signals.h"
#include "core/colours.h"
#include "core/ready.h"
#include "core/records.h"

namespace quorvel {

namespace {

// Text is written in pieces no larger than this; kept text past four of
// them is written at once, so a stalled output cannot grow it for long.
constexpr std::size_t kPiece = 4096;

// Why standard output and error have their own "write all, waiting for
// room" loop (Output::drain) and wait below, and do not use core's
// write_all() and wait_for_room() (core/io.h), which the report writer and
// quorvel-report use: those go on until everything is written, which is
// right for a file. Here a write must never hold up a stop. The wait for
// room watches the signals' self-pipe beside the descriptor, so a stop
// ends it at once; the loop then follows the stop policy: after Ctrl+C the
// text is kept for after the save, after a termination the write is given
// one stop tick (kStopTick) to move and is then dropped, owed colour reset
// aside. core/ knows nothing of signals, and must not: it stands alone.
// Both share core's one wait for a ready descriptor (core/ready.h).
//
// Waits until `fd` has room; with `limit_ms` set (not negative), that long
// at most, and returns whether room came; without it, a signal's wake-up
// also ends the wait.
bool wait_for_room(int fd, int limit_ms) {
  const int wake = limit_ms < 0 ? signals::wake_fd() : -1;
  const Readiness readiness = wait_ready(fd, true, wake, limit_ms);
  if (readiness.woken) signals::drain_wake_fd();
  return readiness.ready;
}

// Follows whether what went out so far leaves a colour switched on: the
// last escape sequence written is a colour, not the reset.
template <class Channel>
void note_colour(Channel& channel, std::string_view written) {
  const std::size_t escape = written.rfind('\x1b');
  if (escape != std::string_view::npos) {
    channel.colour_on = !written.substr(escape).starts_with(kColourReset);
  }
}

// Room made at the start: the kept text is written once it passes four
// pieces, and a record is shorter than one.
constexpr std::size_t kOutRoom = 6 * kPiece;
constexpr std::size_t kErrRoom = 2 * kPiece;

// Adds a record in its short form within the room `pending` already has:
// "LEVEL:root:" and the message as far as it fits, with '?' for every byte
// that is not plain printable ASCII, then the line end. Allocates nothing.
void add_short_record(std::string& pending, Level level, std::string_view message) {
  const std::string_view head = level_name(level);
  const std::string_view root = ":root:";
  if (pending.size() + head.size() + root.size() + 1 > pending.capacity()) return;
  pending += head;
  pending += root;
  for (const char c : message) {
    if (pending.size() + 2 > pending.capacity()) break;
    const auto byte = static_cast<unsigned char>(c);
    pending += byte >= 0x20 && byte < 0x7f ? c : '?';
  }
  pending += '\n';
}

}  // namespace

Output::Output(int out_fd, int err_fd) : out_(out_fd), err_(err_fd) {
  out_.pending.reserve(kOutRoom);
  err_.pending.reserve(kErrRoom);
}

void Output::text(std::string_view text) noexcept {
  if (out_.given_up) return;
  try {
    out_.pending += text;
  } catch (...) {  // no memory for more: this text is not shown
    dropped_text_ = true;
    return;
  }
  if (out_.pending.size() >= 4 * kPiece) (void)drain(out_);
}

void Output::line(std::string_view text) noexcept {
  this->text(text);
  this->text("\n");
}

bool Output::flush() {
  // Records held back by the interrupt key go out first: they were kept
  // before any of the text now waiting for standard output.
  (void)drain(err_);
  return drain(out_);
}

void Output::record(Level level, std::string_view message) noexcept {
  if (level == Level::info) return;  // the threshold is the warning level
  (void)drain(out_);
  if (err_.given_up) return;
  try {
    err_.pending += record_line(level, message);
  } catch (...) {
    // Short of memory: in short form, in the room made at the start (a
    // pending record held back by the interrupt key is written first).
    (void)drain(err_);
    add_short_record(err_.pending, level, message);
  }
  (void)drain(err_);
}

bool Output::drain(Channel& channel) {
  signals::let_writes_through();
  if (channel.given_up && channel.owes_reset) return write_reset(channel);
  while (!channel.pending.empty() && !channel.given_up) {
    // A termination may have come during the last write.
    signals::let_writes_through();
    const std::size_t size = std::min(channel.pending.size(), kPiece);
    const ssize_t written = ::write(channel.fd, channel.pending.data(), size);
    if (written > 0) {
      note_colour(channel,
                  std::string_view(channel.pending).substr(0, static_cast<std::size_t>(written)));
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
      if (wait_for_room(channel.fd, static_cast<int>(signals::kStopTick.count()))) continue;
      channel.given_up = true;
      // Given up inside a coloured verdict, the terminal would stay in its
      // colour after we are gone: the reset is still owed, and gets a tick
      // of its own, now and at each later flush.
      channel.owes_reset = channel.colour_on;
      channel.pending.clear();
      if (channel.owes_reset) (void)write_reset(channel);
      break;
    }
    // The interrupt key: the text stays, to be written after the save.
    if (signals::presses() != 0) return false;
    if (error != EINTR) (void)wait_for_room(channel.fd, -1);
  }
  if (channel.given_up) channel.pending.clear();
  return channel.pending.empty() && !channel.given_up;
}

// One try at the owed colour reset, waiting a tick at most for room. Only
// after a termination gave the channel up: the tick timer cuts a blocked
// write short. A part of it that went out leaves the rest owed.
bool Output::write_reset(Channel& channel) {
  const std::string_view reset = kColourReset.substr(channel.reset_written);
  if (channel.failure == 0 &&
      wait_for_room(channel.fd, static_cast<int>(signals::kStopTick.count()))) {
    const ssize_t written = ::write(channel.fd, reset.data(), reset.size());
    if (written > 0) channel.reset_written += static_cast<std::size_t>(written);
  }
  if (channel.reset_written == kColourReset.size()) channel.owes_reset = false;
  return false;
}

Output& standard_output() {
  static Output output(STDOUT_FILENO, STDERR_FILENO);
  return output;
}

}  // namespace quorvel
