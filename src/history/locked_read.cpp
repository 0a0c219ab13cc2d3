#include "history/locked_read.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <vector>

#include "core/paths.h"
#include "core/report_files.h"
#include "history/entries.h"

namespace quorvel::history {

namespace {

// Reads the open file in pieces; each piece is parsed up to its last whole
// entry, and the rest is carried to the front of the next.
std::optional<Problem> read_pieces(int fd, const std::string& path, Component component,
                                   Severity severity,
                                   const std::function<void(CivilSeconds)>& visit) {
  const std::size_t length = entry_length(component, severity);
  std::vector<char> buffer(kPieceSize + length);
  std::size_t carried = 0;
  std::uint64_t offset = 0;  // of the buffer's start in the file; past 4 GiB on 32-bit ARM too
  for (;;) {
    const ssize_t got = ::read(fd, buffer.data() + carried, kPieceSize);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return Problem::system(path, errno);
    const std::size_t held = carried + static_cast<std::size_t>(got);
    // At the end, whatever is left must be whole entries too.
    const std::size_t whole = got == 0 ? held : held / length * length;
    const std::optional<std::size_t> bad =
        read_entries(std::string_view(buffer.data(), whole), component, severity, visit);
    if (bad) return Problem::malformed(path, offset + *bad);
    if (got == 0) return std::nullopt;
    carried = held - whole;
    std::memmove(buffer.data(), buffer.data() + whole, carried);
    offset += whole;
  }
}

using Clock = std::chrono::steady_clock;

// The run's lock budget, set once by start_lock_budget().
LockPolicy lock_policy;
std::optional<Clock::time_point> lock_deadline;

// A lock wait's pause, cut short once a stop is noted, and none once the
// run's budget is spent: a clock deadline, so that time spent reading
// between two waits counts too.
bool wait_within_budget(std::chrono::milliseconds duration) {
  if (reading_stopped()) return false;
  if (lock_deadline) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(*lock_deadline - Clock::now());
    if (left.count() <= 0) return false;
    duration = std::min(duration, left);
  }
  ::usleep(static_cast<useconds_t>(duration.count() * 1000));
  return !reading_stopped();
}

}  // namespace

void start_lock_budget(const LockPolicy& policy) {
  lock_policy = policy;
  lock_deadline = Clock::now() + policy.per_run;
}

Locked lock_within_budget(int fd, LockKind kind) {
  return lock_report_file(fd, kind, wait_within_budget, lock_policy);
}

std::variant<OpenReport, Problem> open_report(const std::string& path) {
  if (reading_stopped()) return Problem::system(path, EINTR);
  // Without blocking: a FIFO put in a report's place must not stall the
  // reader; it is found out by fstat below.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return Problem::system(path, errno);
  auto opened = [&]() -> std::variant<OpenReport, Problem> {
    struct stat status {};
    if (::fstat(fd, &status) != 0) return Problem::system(path, errno);
    if (!S_ISREG(status.st_mode)) return Problem::of(Problem::Kind::not_regular, path);
    // A file system without locks was written without them, and is read so.
    switch (lock_within_budget(fd, LockKind::shared)) {
      case Locked::held:
      case Locked::no_locks:
        break;
      case Locked::busy:
        return Problem::of(Problem::Kind::locked, path);
      case Locked::failed:
        return Problem::system(path, errno);
    }
    // As it stands now that no save is writing it.
    if (::fstat(fd, &status) != 0) return Problem::system(path, errno);
    return OpenReport{fd, file_stamp(status)};
  }();
  if (std::holds_alternative<Problem>(opened)) ::close(fd);
  return opened;
}

std::optional<Problem> read_report(const std::string& path, Component component, Severity severity,
                                   bool words_trusted,
                                   const std::function<void(CivilSeconds)>& visit,
                                   FileStamp* stamp) {
  auto opened = open_report(path);
  if (const Problem* problem = std::get_if<Problem>(&opened)) return *problem;
  const OpenReport& report = std::get<OpenReport>(opened);
  if (stamp != nullptr) *stamp = report.stamp;
  std::optional<Problem> problem;
  if (!words_trusted) {
    problem = Problem::malformed(path, 0);
  } else {
    problem = read_pieces(report.fd, path, component, severity, visit);
  }
  ::close(report.fd);
  return problem;
}

}  // namespace quorvel::history
