// Runs a program under a pseudo-terminal, as a user at a terminal would:
// typed lines, Ctrl+C and Ctrl+D go through the terminal's line discipline.
#pragma once

#include <sys/resource.h>
#include <sys/types.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/launch.h"

namespace quorvel::testing {

struct PtyOptions {
  std::string program;
  std::string cwd;
  std::vector<std::string> environment;   // "NAME=value", added to ours
  std::vector<std::string> unset;         // names removed from ours
  std::string stderr_path;                // empty: standard error shares the terminal
  std::vector<std::string> args;          // arguments after the program's name
  std::optional<uid_t> run_as;            // user and group to switch to before the start
  std::optional<rlim_t> file_size_limit;  // RLIMIT_FSIZE, in bytes
  bool raw_input = false;  // no line editing: typed bytes reach the program as they are
};

class PtySession {
 public:
  explicit PtySession(const PtyOptions& options);
  ~PtySession();
  PtySession(const PtySession&) = delete;
  PtySession& operator=(const PtySession&) = delete;

  // Types the keys, reading the screen meanwhile, so that a long text cannot
  // stall on a full echo buffer.
  void type(std::string_view keys);
  // Reads until the screen holds `text` `times` times (a generous deadline
  // only keeps a broken build from hanging). Returns whether it did.
  bool wait_for(std::string_view text, int times = 1);
  // The same within `limit`, for a bound that the program promises (a
  // stop's end): false when the text has not come by then.
  bool wait_for_within(std::string_view text, int times, std::chrono::milliseconds limit);
  // Reads until the screen holds more than `size` characters.
  bool wait_beyond(std::size_t size);
  // Reads to the end and returns the wait status.
  int wait_exit();

  // Everything the terminal showed so far, carriage returns removed.
  const std::string& screen() const { return screen_; }
  pid_t pid() const { return pid_; }
  // The moment just before the program was exec'd, on the monotonic clock.
  std::chrono::steady_clock::time_point exec_time() const { return exec_time_; }

 private:
  bool read_some(int timeout_ms);
  // Reads until `done` holds, the program leaves, or the deadline passes.
  bool read_until(const std::function<bool()>& done,
                  std::chrono::milliseconds limit = std::chrono::seconds(30));

  int master_ = -1;
  std::unique_ptr<Child> child_;
  pid_t pid_ = -1;
  std::string screen_;
  std::chrono::steady_clock::time_point exec_time_;
};

// A new pseudo-terminal: returns its master and sets `terminal_name` to
// the name of its other end.
int open_master(std::string& terminal_name);

// Counts the places `text` stands in `haystack`.
int occurrences(std::string_view haystack, std::string_view text);

// Counts the places `text` stands in the files of `folder`; 0 when the
// folder does not exist.
int occurrences_in_folder(const std::string& folder, std::string_view text);

}  // namespace quorvel::testing
