// A job-control session as a shell keeps one: a shell of ours leads a
// session on a new pseudo-terminal set to `tostop`, and runs the program as
// a job of its own process group, first in the foreground. The shell tells
// the test the job's id, then each change of its state (stopped, ended), and
// hands the terminal around on the test's word. Every wait is bounded.
#pragma once

#include <sys/types.h>

#include <deque>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace quorvel::testing {

class JobSession {
 public:
  // `prepare` runs in the job just before its exec (limits, say). The job
  // leaves no core file; NO_COLOR is unset for it.
  JobSession(const std::string& program, const std::string& cwd,
             const std::vector<std::string>& environment,
             const std::function<void()>& prepare = {});
  ~JobSession();
  JobSession(const JobSession&) = delete;
  JobSession& operator=(const JobSession&) = delete;

  pid_t job() const { return job_; }
  const std::string& screen() const { return screen_; }
  // Types the keys at the terminal; false when they could not all go.
  bool type(std::string_view keys);
  // Reads the screen until it holds `text` `times` times, 10 s at most;
  // false at once when the job has ended without it.
  bool wait_for(std::string_view text, int times = 1);
  // The shell takes the terminal back (the job is in the background), or
  // gives it to the job again (fg).
  void to_background();
  void to_foreground();
  // The job's next change of state, as waitpid() gives it, within `limit_ms`.
  bool next_report(int& status, int limit_ms = 5000);
  // Whether the job has ended (its last report may still be unread).
  bool ended() const { return ended_; }

 private:
  void read_screen();
  // Waits until the terminal's foreground process group is as wanted.
  void wait_for_foreground(const std::function<bool(pid_t)>& wanted);
  void take_reports();  // moves the shell's reports that have come into reports_

  int master_ = -1;
  int report_ = -1;
  int command_ = -1;
  pid_t shell_ = -1;
  pid_t job_ = -1;
  bool ended_ = false;
  std::string screen_;
  std::deque<int> reports_;
};

}  // namespace quorvel::testing
