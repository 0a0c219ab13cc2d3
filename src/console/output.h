// The one way out of the monitor: every byte that it writes to standard
// output and standard error goes through an Output. Lines for standard
// output are kept until flush(); a record first flushes them, so it never
// overtakes the lines printed before it on a shared terminal.
//
// Writes never change the flags of the descriptors, which the shell and
// every other program on the terminal share. A descriptor that is already
// non-blocking is waited on (core/ready.h) until it has room. A stop
// never waits for output: the interrupt key leaves a blocked line pending,
// on either stream, to be written at the next flush (after the save, at the
// menu, at exit); after SIGTERM, SIGHUP or SIGQUIT a write that cannot go
// on within signals::kStopTick is given up, with everything else for that
// descriptor, but for the colour reset of a verdict cut short, which is
// still tried.
#pragma once

#include <string>
#include <string_view>

#include "core/records.h"

namespace quorvel {

//
// Nothing here throws. Room for the kept text is made with the Output, so
// that a program short of memory can still say so: text that finds no room
// is dropped, and noted (dropped_text()); a record that finds none is cut
// to the room left, its control characters and other bytes past ASCII
// shown as '?'.
class Output {
 public:
  Output(int out_fd, int err_fd);

  // Standard output's text, kept until flush().
  void text(std::string_view text) noexcept;
  void line(std::string_view text) noexcept;
  // Writes what is kept, standard error's held-back records first. False
  // when standard output failed (see failure()) or a stop cut its write
  // short.
  bool flush();
  // One "LEVEL:root:message" line on standard error, after the kept text;
  // info records are dropped.
  void record(Level level, std::string_view message) noexcept;
  // The errno of standard output's failure, or 0. After a failure nothing
  // more is written to it.
  int failure() const { return out_.failure; }
  // Whether text was dropped for want of memory.
  bool dropped_text() const { return dropped_text_; }

 private:
  struct Channel {
    explicit Channel(int descriptor) : fd(descriptor) {}
    int fd;
    std::string pending;
    bool given_up = false;  // failed, or blocked past a termination
    int failure = 0;
    bool colour_on = false;   // what went out last left a colour switched on
    bool owes_reset = false;  // given up with colour_on: the reset is owed
    std::size_t reset_written = 0;
  };
  bool drain(Channel& channel);
  bool write_reset(Channel& channel);

  Channel out_;
  Channel err_;
  bool dropped_text_ = false;
};

// The process's own, over descriptors 1 and 2.
Output& standard_output();

}  // namespace quorvel
