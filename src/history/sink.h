// quorvel-report's way out: text kept in a buffer and written in pieces to
// a descriptor. The first write that fails stops everything after it, and
// its own errno is kept for the message. A descriptor that arrives
// non-blocking is waited on; its flags are never changed.
#pragma once

#include <string>
#include <string_view>

namespace quorvel::history {

class Sink {
 public:
  explicit Sink(int fd) : fd_(fd) {}

  void put(std::string_view text);
  // printf-style, for the table's columns.
  void format(const char* pattern, ...) __attribute__((format(printf, 2, 3)));
  // Writes what is kept; false once a write has failed.
  bool flush();
  bool failed() const { return error_ != 0; }
  int error() const { return error_; }

 private:
  int fd_;
  std::string buffer_;
  int error_ = 0;
};

}  // namespace quorvel::history
