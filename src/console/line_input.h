// Line input that a signal can interrupt without losing a wake-up: it waits
// on standard input beside the signals' self-pipe. A pending stop wins over
// a line already read. A line longer than kMaxLine keeps only its first
// kMaxLine bytes, so endless input cannot exhaust the memory.
#pragma once

#include <string>

namespace quorvel {

struct InputLine {
  // failed: the input could not be read (a folder: EISDIR; a terminal
  // taken away: EIO; a terminal hung up: its tcgetattr() error, EIO on
  // Linux). That is no end of input, and is said as such.
  enum class Kind { line, end_of_input, stopped, failed };
  Kind kind;
  std::string text;  // the line without its line end
  int error = 0;     // failed: the read's errno
};

class LineInput {
 public:
  static constexpr std::size_t kMaxLine = 4096;

  explicit LineInput(int fd);
  InputLine next();

 private:
  bool fill();  // false at end of input or on a read error (error_ set)
  InputLine take_line(std::size_t length, std::size_t skip);

  int fd_;
  bool terminal_;  // fd_ was a terminal when the input began
  std::string buffer_;
  std::size_t scanned_ = 0;  // how much of buffer_ is known to hold no line end
  bool ended_ = false;
  int error_ = 0;          // the read error that ended the input, or 0
  bool overlong_ = false;  // the pending line passed kMaxLine: more is dropped
  std::string kept_;       // the first kMaxLine bytes of an overlong line
};

}  // namespace quorvel
