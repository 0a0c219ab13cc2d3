// The tree's lock, <root>/.quorvel-tidy.lock: the tidy that joins past days
// into day files takes it exclusively around each change it makes, and a
// reader holds it shared from before its listing to its last read, so that
// no reading ever sees half a join.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "history/problem.h"

namespace quorvel::history {

inline constexpr std::string_view kTreeLockName = ".quorvel-tidy.lock";

class TreeLock {
 public:
  TreeLock() = default;
  ~TreeLock();
  TreeLock(const TreeLock&) = delete;
  TreeLock& operator=(const TreeLock&) = delete;

  // Takes the shared lock of the tree at `root`, waiting as for a report
  // file's, within the run's one lock budget. A lock file that is missing, or not a regular file (a
  // link is not followed), means no tidy has run there: the run goes on
  // without it, as it does on a file system without locks. Returns the
  // problem when the lock was there but could not be had: the run then
  // goes on without it.
  std::optional<Problem> take(const std::string& root);

 private:
  int fd_ = -1;
};

}  // namespace quorvel::history
