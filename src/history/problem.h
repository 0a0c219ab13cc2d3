// A problem met while reading the tree or writing what was asked, kept by
// its kind, and made text only where the problems are written out: whoever
// must tell one kind from another (a malformed file still counts the
// entries before its fault) asks the kind, never the words.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>

namespace quorvel::history {

struct Problem {
  enum class Kind {
    system,         // the system's failure: `error` is its errno
    malformed,      // an entry out of form: `byte` is where it starts
    not_regular,    // a report name that is not a regular file
    locked,         // held by another process past the wait, or the wait cut short
    no_time,        // a report name whose time cannot be (a 13th month, say)
    changed,        // a report file found changed since the first reading
    not_replaced,   // a file to be replaced, left as it was: `error` is why
    read_unlocked,  // the tree lock not held: `error` is why, 0 when held elsewhere
    sort_refused,   // the sort's temporary folder lies inside the report tree
  };
  Kind kind = Kind::system;
  std::string path;
  int error = 0;           // for Kind::system
  std::uint64_t byte = 0;  // for Kind::malformed
  // The entries left out by a sort that this problem ended.
  std::optional<std::uint64_t> left_out;

  static Problem system(std::string path, int error) {
    return {Kind::system, std::move(path), error, 0, std::nullopt};
  }
  static Problem malformed(std::string path, std::uint64_t byte) {
    return {Kind::malformed, std::move(path), 0, byte, std::nullopt};
  }
  static Problem of(Kind kind, std::string path, int error = 0) {
    return {kind, std::move(path), error, 0, std::nullopt};
  }

  // "path: reason", as the records and the exports give it.
  std::string text() const;
  bool operator==(const Problem&) const = default;
};

}  // namespace quorvel::history
