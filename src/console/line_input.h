// Line input that a signal can interrupt without losing a wake-up: it waits
// on standard input beside the signals' self-pipe.
#pragma once

#include <string>

namespace quorvel {

struct InputLine {
  enum class Kind { line, end_of_input, stopped };
  Kind kind;
  std::string text;  // the line without its line end
};

class LineInput {
 public:
  explicit LineInput(int fd) : fd_(fd) {}
  InputLine next();

 private:
  bool fill();  // false at end of input or on a read error

  int fd_;
  std::string buffer_;
  std::size_t scanned_ = 0;  // how much of buffer_ is known to hold no line end
  bool ended_ = false;
};

}  // namespace quorvel
