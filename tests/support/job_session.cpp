/*
 * The constructor forks a shell process, which forks the job, and the calling process keeps the
 * terminal's master side and one end of each of two pipes. One pipe brings ints back, first the
 * job's id and then wait statuses; the other carries single command bytes. The waiting methods
 * poll in 10 ms steps, moving terminal output into screen_ and statuses into reports_. The
 * destructor kills a job not known to have ended, then closes the command pipe and reaps the
 * shell.
 */
#include "support/job_session.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <stdexcept>

#include "support/launch.h"
#include "support/pty_session.h"

namespace quorvel::testing {

namespace {

[[noreturn]] void run_job(int tty, const std::string& program, const std::string& cwd,
                          const std::vector<std::string>& environment,
                          const std::function<void()>& prepare) {
  ::setpgid(0, 0);
  ::tcsetpgrp(tty, ::getpid());
  // The shell ignores SIGTTOU, and an ignored signal stays ignored across fork and exec, so
  // without this reset the job would not stop on background output. It comes after tcsetpgrp(),
  // which can itself raise SIGTTOU in a background group.
  std::signal(SIGTTOU, SIG_DFL);
  const rlimit no_core{0, 0};
  ::setrlimit(RLIMIT_CORE, &no_core);
  for (int fd : {STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO}) ::dup2(tty, fd);
  ::close(tty);
  if (::chdir(cwd.c_str()) != 0) std::_Exit(126);
  // putenv() keeps the pointer itself, so these strings must live until the exec.
  for (const std::string& entry : environment) ::putenv(const_cast<char*>(entry.c_str()));
  ::unsetenv("NO_COLOR");
  if (prepare) prepare();
  // In a cross build, through the emulator, as every test program starts.
  std::vector<std::string> words = emulator_command();
  words.push_back(program);
  // These pointers lead into `words`, which must not change from here on.
  std::vector<char*> argv;
  argv.reserve(words.size() + 1);
  for (std::string& word : words) argv.push_back(word.data());
  argv.push_back(nullptr);
  ::execvp(argv[0], argv.data());
  std::_Exit(127);
}

// The shell: leads the session, starts the job in the foreground, says its
// id, then hands the terminal around on each command byte ('b', 'f') and
// reports each change of the job's state.
[[noreturn]] void run_shell(const std::string& terminal, const std::string& program,
                            const std::string& cwd, const std::vector<std::string>& environment,
                            const std::function<void()>& prepare, int report, int command) {
  if (::setsid() < 0) std::_Exit(126);
  const int tty = ::open(terminal.c_str(), O_RDWR);
  if (tty < 0 || ::ioctl(tty, TIOCSCTTY, 0) != 0) std::_Exit(126);
  termios settings{};
  ::tcgetattr(tty, &settings);
  // With TOSTOP a write from a background group raises SIGTTOU; NOFLSH keeps the terminal's queues
  // when a key such as Ctrl-Z sends a signal.
  settings.c_lflag |= TOSTOP | NOFLSH;
  ::tcsetattr(tty, TCSANOW, &settings);
  std::signal(SIGTTOU, SIG_IGN);  // a shell hands the terminal around
  // Both sides set the job's group and the foreground, so the order in which they run after the
  // fork does not matter.
  const pid_t job = ::fork();
  if (job == 0) {
    ::close(report);
    ::close(command);
    run_job(tty, program, cwd, environment, prepare);
  }
  ::setpgid(job, job);
  ::tcsetpgrp(tty, job);
  int id = job;
  (void)!::write(report, &id, sizeof id);
  for (;;) {
    pollfd ready{command, POLLIN, 0};
    // The 10 ms timeout also paces the waitpid() below; a read of 0 bytes means the test has
    // closed its end.
    if (::poll(&ready, 1, 10) > 0) {
      char byte = 0;
      if (::read(command, &byte, 1) != 1) std::_Exit(0);
      ::tcsetpgrp(tty, byte == 'b' ? ::getpgrp() : job);
    }
    int status = 0;
    // Without WCONTINUED, a job resumed by SIGCONT brings no report.
    const pid_t changed = ::waitpid(job, &status, WUNTRACED | WNOHANG);
    if (changed < 0) std::_Exit(0);
    if (changed == 0) continue;
    (void)!::write(report, &status, sizeof status);
    if (!WIFSTOPPED(status)) std::_Exit(0);
  }
}

}  // namespace

JobSession::JobSession(const std::string& program, const std::string& cwd,
                       const std::vector<std::string>& environment,
                       const std::function<void()>& prepare) {
  std::string terminal;
  master_ = open_master(terminal);
  int report[2];
  int command[2];
  if (::pipe(report) != 0 || ::pipe(command) != 0) throw std::runtime_error("pipe");
  shell_ = ::fork();
  if (shell_ == 0) {
    ::close(report[0]);
    ::close(command[1]);
    run_shell(terminal, program, cwd, environment, prepare, report[1], command[0]);
  }
  ::close(report[1]);
  ::close(command[0]);
  report_ = report[0];
  command_ = command[1];
  ::fcntl(master_, F_SETFL, ::fcntl(master_, F_GETFL) | O_NONBLOCK);
  // job_ is still -1 here, which keeps take_reports() from reading the id as a status.
  int job = -1;
  if (!next_report(job)) throw std::runtime_error("the shell did not start the job");
  job_ = job;
}

JobSession::~JobSession() {
  if (job_ > 0 && !ended_) ::kill(job_, SIGKILL);
  if (shell_ > 0) {
    ::close(command_);
    // Keeps the last loop from closing the descriptor twice.
    command_ = -1;
    int status = 0;
    // The shell ends once the job has; a shell that does not is killed.
    for (int tries = 0; tries < 200 && ::waitpid(shell_, &status, WNOHANG) == 0; ++tries) {
      ::usleep(10 * 1000);
      if (tries == 100) ::kill(shell_, SIGKILL);
    }
  }
  for (int fd : {master_, report_, command_}) {
    if (fd >= 0) ::close(fd);
  }
}

bool JobSession::type(std::string_view keys) {
  return ::write(master_, keys.data(), keys.size()) == static_cast<ssize_t>(keys.size());
}

bool JobSession::wait_for(std::string_view text, int times) {
  for (int tries = 0; tries < 1000; ++tries) {
    read_screen();
    // screen_ is never cleared, so the count runs from the session's start: a second prompt needs
    // `times` 2.
    if (occurrences(screen_, text) >= times) return true;
    take_reports();
    if (ended_) {
      // The job may have written between the read above and its end.
      read_screen();
      return occurrences(screen_, text) >= times;
    }
    ::usleep(10 * 1000);
  }
  return false;
}

// Each waits (2 s at most) until the shell has handed the terminal over, so
// that a SIGCONT sent next finds the job where the test put it.
void JobSession::to_background() {
  (void)!::write(command_, "b", 1);
  wait_for_foreground([this](pid_t group) { return group != job_; });
}

void JobSession::to_foreground() {
  (void)!::write(command_, "f", 1);
  wait_for_foreground([this](pid_t group) { return group == job_; });
}

void JobSession::wait_for_foreground(const std::function<bool(pid_t)>& wanted) {
  for (int tries = 0; tries < 200 && !wanted(::tcgetpgrp(master_)); ++tries) {
    ::usleep(10 * 1000);
  }
}

void JobSession::take_reports() {
  pollfd ready{report_, POLLIN, 0};
  while (::poll(&ready, 1, 0) > 0) {
    int status = 0;
    if (::read(report_, &status, sizeof status) != sizeof status) return;
    reports_.push_back(status);
    // An id of 1000 (0x3E8), taken as a status, would not look stopped and would set ended_.
    if (job_ > 0 && !WIFSTOPPED(status)) ended_ = true;
  }
}

bool JobSession::next_report(int& status, int limit_ms) {
  // A limit of 0 still gives one try.
  for (int waited = 0; waited <= limit_ms; waited += 10) {
    read_screen();
    take_reports();
    if (!reports_.empty()) {
      status = reports_.front();
      reports_.pop_front();
      read_screen();
      return true;
    }
    ::usleep(10 * 1000);
  }
  return false;
}

void JobSession::read_screen() {
  char bytes[4096];
  for (ssize_t got; (got = ::read(master_, bytes, sizeof bytes)) > 0;) {
    for (ssize_t i = 0; i < got; ++i) {
      // Terminals usually turn "\n" into "\r\n"; dropping "\r" lets tests match plain lines.
      if (bytes[i] != '\r') screen_ += bytes[i];
    }
  }
}

}  // namespace quorvel::testing
