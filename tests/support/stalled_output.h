// A program's output stream that the test can stop: a pipe that the test
// stops reading and fills to the last byte, or a terminal stopped with
// Ctrl+S (XOFF) from its master. A thread of the test's own reads it while
// it flows, so that the program never blocks on an output that the test
// did not mean to stop.
#pragma once

#include <atomic>
#include <mutex>
#include <string>
#include <thread>

#include "support/launch.h"

namespace quorvel::testing {

class StalledOutput {
 public:
  enum class Kind { pipe, terminal };

  explicit StalledOutput(Kind kind);
  ~StalledOutput();
  StalledOutput(const StalledOutput&) = delete;
  StalledOutput& operator=(const StalledOutput&) = delete;

  // For a pipe: the program's end, to pass as its standard output or error.
  Stream stream() const { return Stream::descriptor(write_fd_); }
  int child_end() const { return write_fd_; }
  // For a terminal: its name, to pass as the program's controlling terminal.
  const std::string& terminal_name() const { return terminal_name_; }

  // Stops the stream: the reading stops and the pipe is filled, or Ctrl+S
  // is typed at the terminal. False when Ctrl+S could not be typed.
  bool stall();
  // Lets it move again (Ctrl+Q at the terminal) and reads on.
  void flow();

  // What the program wrote so far, without the filler's bytes and without
  // a terminal's carriage returns.
  std::string text();

  // Once the program has ended: lets the stream flow, closes the test's
  // writing ends and reads what is left, to the end of the pipe or 5 s
  // after a terminal's last byte.
  void finish();

 private:
  void read_on();

  bool terminal_;
  std::string terminal_name_;
  int read_fd_ = -1;
  int write_fd_ = -1;
  int filler_ = -1;
  std::thread reader_;
  std::atomic<bool> flowing_{true};
  std::atomic<bool> ended_{false};
  bool finished_ = false;
  // Held by the reader for each read, so that a stall waits out a read
  // that began before it and the filled pipe stays full.
  std::mutex mutex_;
  std::string text_;
};

}  // namespace quorvel::testing
