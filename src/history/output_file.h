// The files that quorvel-report writes besides standard output: the
// picture (--svg) and the --output file. Each is written through when it is
// a FIFO or a device, else replaced whole once everything is written, so a
// failed run leaves what stood there as it was.
#pragma once

#include <unistd.h>

#include <optional>
#include <string>

#include "history/placement.h"
#include "history/problem.h"
#include "history/replacement.h"
#include "history/sink.h"
#include "history/stops.h"

namespace quorvel::history {

// Writes the picture to `target` (standard output goes through `out`); the
// problem when it could not be put there.
std::optional<Problem> write_picture(const OutputTarget& target, Sink& out,
                                     const std::string& text);

// --output: standard output, a FIFO or device written through, or a file
// replaced whole once everything is written (and on the disk), so that a
// collector reading it never meets half a file, and a failed run leaves
// the previous one as it was. A new file is made 0644, for the collector.
class OutputFile {
 public:
  std::optional<Problem> open(const OutputTarget& target);
  int fd() const { return fd_ < 0 ? STDOUT_FILENO : fd_; }
  bool is_stdout() const { return path_.empty(); }
  // Leaves the file as it was: nothing written is put in place.
  void abandon();
  // Flushes `out` into the file and puts the file in place; the problem
  // when that failed. Standard output is left to the caller.
  std::optional<Problem> close(Sink& out);

 private:
  std::string path_;
  int fd_ = -1;
  // A stop while the temporary file has a name is only noted (see
  // StopsNoted); it outlives the replacement.
  std::optional<StopsNoted> stops_;
  std::optional<Replacement> replacement_;
};

}  // namespace quorvel::history
