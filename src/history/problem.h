// A problem met while reading a report file, kept by its kind, and made
// text only where the problems are written out: whoever must tell one kind
// from another (a malformed file still counts the entries before its
// fault) asks the kind, never the words.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace quorvel::history {

struct Problem {
  enum class Kind {
    system,       // the system's failure: `error` is its errno
    malformed,    // an entry out of form: `byte` is where it starts
    not_regular,  // a report name that is not a regular file
    locked,       // held by another process past the wait, or the wait cut short
    no_time,      // a report name whose time cannot be (a 13th month, say)
  };
  Kind kind = Kind::system;
  std::string path;
  int error = 0;           // for Kind::system
  std::uint64_t byte = 0;  // for Kind::malformed

  static Problem system(std::string path, int error) {
    return {Kind::system, std::move(path), error, 0};
  }
  static Problem malformed(std::string path, std::uint64_t byte) {
    return {Kind::malformed, std::move(path), 0, byte};
  }

  // "path: reason", as the records and the exports give it.
  std::string text() const;
  bool operator==(const Problem&) const = default;
};

// The problems' texts, in their order, for the lists that are written out.
std::vector<std::string> texts(const std::vector<Problem>& problems);

}  // namespace quorvel::history
