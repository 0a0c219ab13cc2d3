// The monitor under hostile starts, stalls and input: standard streams that
// are closed at start, an output that nobody reads when a stop signal comes,
// and a menu line without end.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "support/eventually.h"
#include "support/file_text.h"
#include "support/launch.h"
#include "support/pty_session.h"
#include "support/screen_words.h"
#include "support/stalled_output.h"
#include "support/temp_dir.h"
#include "support/verdicts.h"

namespace quorvel {
namespace {

namespace fs = std::filesystem;
using testing::eventually;
using testing::file_text;
using testing::occurrences;
using testing::TempDir;

using testing::kFarewell;
const std::string kWarning = "WARNING:root:Memory usage alert: Yellow\n";
const std::string kEntry = " - Memory usage alert: YELLOW";
const std::string kNoStdout = "ERROR:root:stdout: Bad file descriptor\n";

// One program in a fresh working folder and home, memory readings of 72.4
// (yellow) scripted, standard error on a file.
class Hostile : public ::testing::Test {
 protected:
  Hostile() {
    std::ofstream(scratch_.path() / "script") << "memory 72.4\n";
    fs::create_directories(scratch_.path() / "home/Desktop/Quorvel/logs");
  }

  // The program in the fixture's folder and home, standard error on a file
  // unless the options say otherwise.
  testing::LaunchOptions options(const std::string& program) const {
    testing::LaunchOptions launch;
    launch.program = program;
    launch.err = testing::Stream::file((scratch_.path() / "stderr").string());
    launch.cwd = cwd_.path().string();
    launch.environment = {"HOME=" + (scratch_.path() / "home").string(),
                          "QUORVEL_SCRIPT=" + (scratch_.path() / "script").string()};
    return launch;
  }

  std::string errors() const { return file_text(scratch_.path() / "stderr"); }

  // Entries in all memory/yellow report files.
  int entries_saved() const {
    return testing::occurrences_in_folder(
        (scratch_.path() / "home/Desktop/Quorvel/logs/memory/yellow").string(), kEntry);
  }

  TempDir scratch_;
  TempDir cwd_;
};

// ---- Closed standard streams at start ----

struct ClosedStreams {
  const char* name;
  bool report_program;  // quorvel-report rather than the monitor
  std::vector<int> closed;
  int exit_status;
  const char* output;  // standard output, on a file
  const char* errors;  // standard error, on a file unless closed
};

void PrintTo(const ClosedStreams& c, std::ostream* out) { *out << c.name; }

class ClosedAtStart : public Hostile, public ::testing::WithParamInterface<ClosedStreams> {};

TEST_P(ClosedAtStart, EndsAsTheMissingStreamSays) {
  const ClosedStreams& c = GetParam();
  const std::string out = (scratch_.path() / "stdout").string();
  testing::LaunchOptions launch = options(c.report_program ? QUORVEL_REPORT : QUORVEL_SCRIPTED);
  launch.out = testing::Stream::file(out);
  // Standard input stays open on the test's own input otherwise: the
  // terminal or pipe that ctest gives, which is never typed into.
  for (int fd : c.closed) {
    testing::Stream& stream = fd == 0 ? launch.in : fd == 1 ? launch.out : launch.err;
    stream = testing::Stream::closed();
  }
  const int status = testing::Child(launch).wait();
  ASSERT_TRUE(WIFEXITED(status)) << "status " << status << "\n" << file_text(out);
  EXPECT_EQ(WEXITSTATUS(status), c.exit_status);
  const std::string shown = file_text(out);
  EXPECT_TRUE(shown.ends_with(c.output)) << shown;
  EXPECT_EQ(errors(), c.errors);
  if (c.exit_status != 0) {
    EXPECT_FALSE(fs::exists(cwd_.path() / "Quorvel")) << "start-up folders made";
  }
}

INSTANTIATE_TEST_SUITE_P(
    Hostile, ClosedAtStart,
    ::testing::Values(
        // End of input at once: the farewell, as after Ctrl+D.
        ClosedStreams{"MonitorWithoutInput", false, {0}, 0, kFarewell.c_str(), ""},
        // The records of the yellow verdicts would be read back as typed
        // lines if the program's own pipe took descriptors 0 and 2.
        ClosedStreams{"MonitorWithoutInputOrErrors", false, {0, 2}, 0, kFarewell.c_str(), ""},
        ClosedStreams{"MonitorWithoutOutput", false, {1}, 1, "", kNoStdout.c_str()},
        ClosedStreams{"MonitorWithoutAnyStream", false, {0, 1, 2}, 1, "", ""},
        ClosedStreams{"ReportWithoutInputOrErrors", true, {0, 2}, 0, "no alert entries\n", ""},
        ClosedStreams{"ReportWithoutOutput", true, {1}, 1, "", kNoStdout.c_str()}),
    [](const auto& test) { return std::string(test.param.name); });

// ---- Stop signals while an output is stalled ----

// Where the output stalls: a pipe that the test stops reading and fills
// (standard output, standard error, or both on one pipe), or a terminal
// stopped with Ctrl+S (XOFF) from its master.
enum class Stall { stdout_pipe, stderr_pipe, shared_pipe, terminal };
// What the program is doing when the signal comes: the pause at the end of
// a cycle, the CPU window, or a write that the stall blocked.
enum class Moment { pause, cpu_window, blocked_write };

struct StallCase {
  const char* name;
  Stall stall;
  Moment moment;
  int signal_number;
};

void PrintTo(const StallCase& c, std::ostream* out) { *out << c.name; }

class Stalled : public Hostile, public ::testing::WithParamInterface<StallCase> {
 protected:
  void SetUp() override {
    const StallCase& c = GetParam();
    std::ofstream(scratch_.path() / "script") << "cpu 72\nmemory 72.4\n";
    testing::LaunchOptions launch = options(QUORVEL_SCRIPTED);
    launch.environment.push_back("NO_COLOR=1");
    launch.in = testing::Stream::pipe();
    launch.out = testing::Stream::file(out_path());
    if (c.stall == Stall::terminal) {
      // Standard output on the terminal, standard error on its file.
      output_ = std::make_unique<testing::StalledOutput>(testing::StalledOutput::Kind::terminal);
      launch.terminal = output_->terminal_name();
      launch.out = {};
    } else {
      output_ = std::make_unique<testing::StalledOutput>(testing::StalledOutput::Kind::pipe);
      if (c.stall == Stall::stderr_pipe) {
        launch.err = output_->stream();
      } else {
        launch.out = output_->stream();
        if (c.stall == Stall::shared_pipe) launch.err_to_out = true;
      }
    }
    child_ = std::make_unique<testing::Child>(launch);
    if (c.stall != Stall::terminal) watcher_ = std::thread([this] { watch_flags(); });
  }

  void TearDown() override {
    watching_ = false;
    if (watcher_.joinable()) watcher_.join();
    child_.reset();
    output_.reset();
  }

  std::string out_path() const { return (scratch_.path() / "stdout").string(); }

  // A parent that shares the pipe must never find it made non-blocking.
  // Looked at every millisecond, not in a spin: the timed tests beside this
  // one need the processor.
  void watch_flags() {
    while (watching_) {
      if ((::fcntl(output_->child_end(), F_GETFL) & O_NONBLOCK) != 0) saw_nonblocking_ = true;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }

  // What the stalled stream (or, when standard error stalls, the file of
  // standard output) has shown so far.
  std::string shown() {
    if (GetParam().stall != Stall::stderr_pipe) return output_->text();
    return file_text(out_path());
  }

  std::string wchan() const {
    return file_text("/proc/" + std::to_string(child_->pid()) + "/wchan");
  }

  std::unique_ptr<testing::StalledOutput> output_;
  std::unique_ptr<testing::Child> child_;
  std::thread watcher_;
  std::atomic<bool> watching_{true};
  std::atomic<bool> saw_nonblocking_{false};
};

TEST_P(Stalled, StopSignalSavesEveryRatedEntryAndEndsByTheSignal) {
  const StallCase& c = GetParam();
  const bool cpu = c.moment == Moment::cpu_window;
  const std::string verdict = cpu ? "CPU usage alert: Yellow\n" : "Memory usage alert: Yellow\n";
  const std::string record =
      cpu ? "WARNING:root:CPU USAGE ALERT: YELLOW\n" : "WARNING:root:Memory usage alert: Yellow\n";
  ASSERT_EQ(::write(child_->input(), cpu ? "1\n" : "2\n", 2), 2);
  // Two cycles rated; then, for the CPU window, the prompt that begins the
  // third, and for the pause the verdict that ends the rating of the second
  // (after a line end: the record holds the same words).
  const std::string trigger = cpu ? testing::kCpuPrompt : "\n" + verdict;
  ASSERT_TRUE(eventually([&] { return occurrences(shown(), trigger) >= 2; })) << shown();
  ASSERT_TRUE(output_->stall());
  if (c.moment == Moment::blocked_write) {
    // pipe_write or anon_pipe_write for a pipe, n_tty_write for a terminal
    ASSERT_TRUE(eventually([&] {
      const std::string at = wchan();
      return at.ends_with("pipe_write") || at.ends_with("tty_write") || at == "wait_woken";
    })) << "the program never blocked on its output: "
        << wchan();
  } else {
    // The wait of the pause or of the CPU window, once the program has
    // gone from its last write into it.
    ASSERT_TRUE(eventually([&] { return wchan().find("poll") != std::string::npos; })) << wchan();
  }
  ASSERT_EQ(::kill(child_->pid(), c.signal_number), 0);

  const int status = child_->wait();
  ASSERT_TRUE(WIFSIGNALED(status)) << "status " << status << "\n" << errors();
  EXPECT_EQ(WTERMSIG(status), c.signal_number);
  watching_ = false;
  if (watcher_.joinable()) watcher_.join();
  // Each rated entry wrote one record, but for one whose record was given
  // up: the stalled one. The pipe ends once no writer is left.
  std::string records = errors();
  if (c.stall == Stall::stderr_pipe || c.stall == Stall::shared_pipe) {
    output_->finish();
    records = output_->text();
  }
  const int written = occurrences(records, record);
  const int saved = testing::occurrences_in_folder(
      (scratch_.path() /
       (cpu ? "home/Desktop/Quorvel/logs/cpu/yellow" : "home/Desktop/Quorvel/logs/memory/yellow"))
          .string(),
      cpu ? " - CPU usage between 60% and 90%" : kEntry);
  EXPECT_GE(written, 2) << records;
  EXPECT_GE(saved, written);
  EXPECT_LE(saved, written + 1);
  EXPECT_EQ(records.find("ERROR:root:"), std::string::npos) << records;
  EXPECT_FALSE(saw_nonblocking_) << "the shared pipe was made non-blocking";
}

INSTANTIATE_TEST_SUITE_P(
    Hostile, Stalled,
    ::testing::Values(
        StallCase{"StdoutInThePause", Stall::stdout_pipe, Moment::pause, SIGTERM},
        StallCase{"StdoutInTheCpuWindow", Stall::stdout_pipe, Moment::cpu_window, SIGHUP},
        StallCase{"StdoutInAWrite", Stall::stdout_pipe, Moment::blocked_write, SIGTERM},
        StallCase{"StderrInThePause", Stall::stderr_pipe, Moment::pause, SIGHUP},
        StallCase{"StderrInTheCpuWindow", Stall::stderr_pipe, Moment::cpu_window, SIGTERM},
        StallCase{"StderrInAWrite", Stall::stderr_pipe, Moment::blocked_write, SIGHUP},
        StallCase{"SharedInThePause", Stall::shared_pipe, Moment::pause, SIGTERM},
        StallCase{"SharedInTheCpuWindow", Stall::shared_pipe, Moment::cpu_window, SIGHUP},
        StallCase{"SharedInAWrite", Stall::shared_pipe, Moment::blocked_write, SIGHUP},
        StallCase{"TerminalInThePause", Stall::terminal, Moment::pause, SIGHUP},
        StallCase{"TerminalInTheCpuWindow", Stall::terminal, Moment::cpu_window, SIGTERM},
        StallCase{"TerminalInAWrite", Stall::terminal, Moment::blocked_write, SIGTERM}),
    [](const auto& test) { return std::string(test.param.name); });

// Ctrl+C while standard output is blocked: the run saves at once, and the
// menu then waits for the output to move, as any program's would.
TEST_F(Hostile, CtrlCInABlockedWriteSavesThenTheMenuWaitsForTheOutput) {
  testing::StalledOutput out(testing::StalledOutput::Kind::pipe);
  testing::LaunchOptions launch = options(QUORVEL_SCRIPTED);
  launch.in = testing::Stream::pipe();
  launch.out = out.stream();
  testing::Child child(launch);
  ASSERT_EQ(::write(child.input(), "2\n", 2), 2);
  ASSERT_TRUE(eventually([&] { return occurrences(errors(), kWarning) >= 2; })) << errors();
  ASSERT_TRUE(out.stall());
  ASSERT_TRUE(eventually([&] {
    return file_text("/proc/" + std::to_string(child.pid()) + "/wchan").ends_with("pipe_write");
  })) << "the program never blocked on its output";
  ASSERT_EQ(::kill(child.pid(), SIGINT), 0);

  // Saved while the output is still blocked.
  ASSERT_TRUE(eventually([&] {
    const int saved = entries_saved();
    return saved > 0 && saved == occurrences(errors(), kWarning);
  })) << errors();
  int status = 0;
  EXPECT_EQ(::waitpid(child.pid(), &status, WNOHANG), 0) << "the program ended on Ctrl+C";
  // Once the output moves, the run's closing line and the menu follow.
  out.flow();
  ASSERT_TRUE(eventually([&] {
    return out.text().find(testing::kSaved + testing::kMenu) != std::string::npos;
  })) << out.text();
  ASSERT_EQ(::write(child.input(), "6\n", 2), 2);
  ASSERT_TRUE(eventually([&] { return out.text().find(kFarewell) != std::string::npos; }))
      << out.text();
  status = child.wait();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_EQ(errors().find("ERROR:root:"), std::string::npos) << errors();
}

// ---- Inherited state ----

// What the parent leaves to the program across exec: ignored signals, a
// blocked mask, a thousand descriptors, an input that cannot be read.
struct Inherited {
  const char* name;
  std::function<void()> prepare;  // in the child, just before the exec
  int first_signal;               // sent once a memory run has rated twice
  bool keeps_running;             // the run goes on after it
};

void PrintTo(const Inherited& c, std::ostream* out) { *out << c.name; }

class InheritedState : public Hostile, public ::testing::WithParamInterface<Inherited> {};

// A signal ignored at exec stays ignored, so the run goes on after it; a
// blocked stop signal is unblocked, so SIGTERM still saves and ends it. In
// every case SIGTERM at the end saves every rated entry.
TEST_P(InheritedState, StopSignalsDoWhatTheParentLeft) {
  const Inherited& c = GetParam();
  const std::string out = (scratch_.path() / "stdout").string();
  testing::LaunchOptions launch = options(QUORVEL_SCRIPTED);
  launch.in = testing::Stream::pipe();
  launch.out = testing::Stream::file(out);
  launch.prepare = c.prepare;
  testing::Child child(launch);
  const std::string& prompt = testing::kPrompt;
  ASSERT_EQ(::write(child.input(), "2\n", 2), 2);
  ASSERT_TRUE(eventually([&] { return occurrences(file_text(out), prompt) >= 2; })) << errors();
  ASSERT_EQ(::kill(child.pid(), c.first_signal), 0);
  if (c.keeps_running) {
    const int before = occurrences(file_text(out), prompt);
    ASSERT_TRUE(eventually([&] { return occurrences(file_text(out), prompt) >= before + 2; }))
        << file_text(out);
    EXPECT_EQ(file_text(out).find(testing::kReturning), std::string::npos);
    ASSERT_EQ(::kill(child.pid(), SIGTERM), 0);
  }
  const int status = child.wait();
  ASSERT_TRUE(WIFSIGNALED(status)) << "status " << status << "\n" << errors();
  EXPECT_EQ(WTERMSIG(status), c.keeps_running ? SIGTERM : c.first_signal);
  EXPECT_EQ(entries_saved(), occurrences(errors(), kWarning));
  EXPECT_GE(entries_saved(), 2);
}

void ignore(int signal_number) { std::signal(signal_number, SIG_IGN); }

void block_stop_signals() {
  sigset_t stops;
  sigemptyset(&stops);
  for (int signal_number : {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGALRM}) {
    sigaddset(&stops, signal_number);
  }
  sigprocmask(SIG_BLOCK, &stops, nullptr);
}

INSTANTIATE_TEST_SUITE_P(
    Hostile, InheritedState,
    ::testing::Values(
        Inherited{"HangUpIgnored", [] { ignore(SIGHUP); }, SIGHUP, true},
        Inherited{"InterruptIgnored", [] { ignore(SIGINT); }, SIGINT, true},
        Inherited{"TerminationIgnoredIsStillTaken", [] { ignore(SIGTERM); }, SIGTERM, false},
        Inherited{"StopSignalsBlocked", block_stop_signals, SIGTERM, false},
        Inherited{"HangUpBlocked", block_stop_signals, SIGHUP, false},
        Inherited{"QuitIgnored", [] { ignore(SIGQUIT); }, SIGQUIT, true},
        Inherited{"QuitBlockedStillSavesThenQuits", block_stop_signals, SIGQUIT, false}),
    [](const auto& test) { return std::string(test.param.name); });

// Every descriptor from 3 to 1,100 taken at exec: the program's own land
// above select()'s FD_SETSIZE, and the menu, the run and Ctrl+C still work.
TEST_F(Hostile, ThousandInheritedDescriptorsChangeNothing) {
  constexpr int kLast = 1100;
  const std::string out = (scratch_.path() / "stdout").string();
  testing::LaunchOptions launch = options(QUORVEL_SCRIPTED);
  launch.in = testing::Stream::pipe();
  launch.out = testing::Stream::file(out);
  launch.prepare = [] {
    rlimit files{};
    ::getrlimit(RLIMIT_NOFILE, &files);
    if (files.rlim_cur < kLast + 64 && files.rlim_max >= kLast + 64) {
      files.rlim_cur = kLast + 64;
      ::setrlimit(RLIMIT_NOFILE, &files);
    }
    const int null_fd = ::open("/dev/null", O_RDONLY);
    for (int fd = 3; fd <= kLast; ++fd) {
      if (fd != null_fd) ::dup2(null_fd, fd);
    }
  };
  testing::Child child(launch);
  ASSERT_EQ(::write(child.input(), "2\n", 2), 2);
  ASSERT_TRUE(eventually([&] { return occurrences(errors(), kWarning) >= 2; }))
      << file_text(out) << errors();
  ASSERT_EQ(::kill(child.pid(), SIGINT), 0);
  ASSERT_TRUE(eventually([&] { return file_text(out).find(testing::kSaved) != std::string::npos; }))
      << file_text(out);
  ASSERT_EQ(::write(child.input(), "6\n", 2), 2);
  const int status = child.wait();
  ASSERT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_TRUE(file_text(out).ends_with(kFarewell)) << file_text(out);
  EXPECT_EQ(entries_saved(), occurrences(errors(), kWarning));
}

// Built with the sanitizers (the program under test is too), whose runtime
// makes a pipe of its own to check that memory can be read.
#if defined(__SANITIZE_ADDRESS__)
constexpr bool kSanitized = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif
#else
constexpr bool kSanitized = false;
#endif

// One descriptor free at exec: no room for the signal pipe (it takes two).
// The program says so, and Ctrl+C still ends the run, not the program:
// every verdict shown is saved or counted lost, and choice 6 still ends it.
TEST_F(Hostile, NoRoomForTheSignalPipeStillTakesCtrlC) {
  if (kSanitized) GTEST_SKIP() << "the sanitizers' runtime needs a pipe of its own to check types";
  constexpr int kLast = 1100;
  const std::string out = (scratch_.path() / "stdout").string();
  testing::LaunchOptions launch = options(QUORVEL_SCRIPTED);
  launch.in = testing::Stream::pipe();
  launch.out = testing::Stream::file(out);
  launch.prepare = [] {
    const int null_fd = ::open("/dev/null", O_RDONLY);
    for (int fd = 3; fd <= kLast; ++fd) {
      if (fd != null_fd) ::dup2(null_fd, fd);
    }
    rlimit files{};
    ::getrlimit(RLIMIT_NOFILE, &files);
    files.rlim_cur = kLast + 2;
    ::setrlimit(RLIMIT_NOFILE, &files);
  };
  testing::Child child(launch);
  ASSERT_EQ(::write(child.input(), "2\n", 2), 2);
  ASSERT_TRUE(eventually([&] { return occurrences(errors(), kWarning) >= 2; }))
      << file_text(out) << errors();
  ASSERT_EQ(::kill(child.pid(), SIGINT), 0);
  ASSERT_TRUE(eventually([&] {
    return file_text(out).find(testing::kBackToMenu) != std::string::npos;
  })) << file_text(out)
      << errors();
  ASSERT_EQ(::write(child.input(), "6\n", 2), 2);
  const int status = child.wait();
  ASSERT_TRUE(WIFEXITED(status)) << status;
  EXPECT_NE(errors().find("ERROR:root:signal pipe: Too many open files; a stop may be seen up to "
                          "0.1 s late\n"),
            std::string::npos)
      << errors();
  const int lost = testing::entries_lost(errors());
  EXPECT_EQ(WEXITSTATUS(status), lost > 0 ? 1 : 0);
  EXPECT_EQ(entries_saved() + lost, occurrences(errors(), kWarning)) << errors();
}

// The terminal given to another process group while the program, in the
// background with SIGTTIN ignored, reads it: the read fails with EIO, as
// on a terminal taken away from a job.
void lose_the_terminal() {
  const pid_t holder = ::fork();
  if (holder == 0) {
    ::setpgid(0, 0);
    ::pause();  // ended by the hang-up when the session ends
    std::_Exit(0);
  }
  ::setpgid(holder, holder);
  std::signal(SIGTTOU, SIG_IGN);
  std::signal(SIGTTIN, SIG_IGN);
  ::tcsetpgrp(STDIN_FILENO, holder);
}

struct UnreadableInput {
  const char* name;
  // A terminal taken away from the job, or hung up at the menu with the
  // hang-up ignored (nohup), or else standard input is a folder.
  enum class Way { folder, taken_away, hung_up } way;
  const char* record;
};

void PrintTo(const UnreadableInput& c, std::ostream* out) { *out << c.name; }

class Unreadable : public Hostile, public ::testing::WithParamInterface<UnreadableInput> {};

// An input that cannot be read is no end of input: its error is said, what
// was rated is saved, and the status is 1.
TEST_P(Unreadable, InputIsAnErrorNotAnEnd) {
  const UnreadableInput& c = GetParam();
  const std::string out = (scratch_.path() / "stdout").string();
  testing::LaunchOptions launch = options(QUORVEL_SCRIPTED);
  int master = -1;
  if (c.way != UnreadableInput::Way::folder) {
    std::string name;
    master = testing::open_master(name);
    ASSERT_GE(master, 0);
    launch.terminal = name;
    launch.prepare = c.way == UnreadableInput::Way::taken_away ? lose_the_terminal : [] {
      std::signal(SIGHUP, SIG_IGN);
    };
  } else {
    launch.in = testing::Stream::file(scratch_.path().string());
  }
  launch.out = testing::Stream::file(out);
  testing::Child child(launch);
  if (master >= 0) {
    // A typed line makes the input ready; only reading it fails.
    ASSERT_TRUE(eventually([&] { return file_text(out).ends_with(testing::kChoicePrompt); }));
    if (c.way == UnreadableInput::Way::hung_up) {
      ::close(master);  // the terminal's window closed
      master = -1;
    } else {
      ASSERT_EQ(::write(master, "6\n", 2), 2);
    }
  }
  const int status = child.wait();
  if (master >= 0) ::close(master);
  ASSERT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(WEXITSTATUS(status), 1);
  EXPECT_EQ(errors(), c.record);
  EXPECT_EQ(file_text(out).find(kFarewell), std::string::npos) << file_text(out);
}

INSTANTIATE_TEST_SUITE_P(
    Hostile, Unreadable,
    ::testing::Values(UnreadableInput{"Folder", UnreadableInput::Way::folder,
                                      "ERROR:root:stdin: Is a directory\n"},
                      UnreadableInput{"TerminalTakenAway", UnreadableInput::Way::taken_away,
                                      "ERROR:root:stdin: Input/output error\n"},
                      UnreadableInput{"TerminalHungUp", UnreadableInput::Way::hung_up,
                                      "ERROR:root:stdin: Input/output error\n"}),
    [](const auto& test) { return std::string(test.param.name); });

// ---- A menu line without end ----

TEST_F(Hostile, EndlessLineIsOneWrongChoiceInBoundedMemory) {
  testing::LaunchOptions launch = options(QUORVEL_SCRIPTED);
  launch.in = testing::Stream::pipe();
  launch.out = testing::Stream::pipe();
  testing::Child child(launch);
  constexpr std::size_t kLine = std::size_t{100} << 20;
  std::thread typist([&] {
    const std::string block(1 << 20, 'x');
    for (std::size_t done = 0; done < kLine;) {
      const ssize_t written = ::write(child.input(), block.data(), block.size());
      if (written <= 0) break;
      done += static_cast<std::size_t>(written);
    }
    (void)!::write(child.input(), "\n6\n", 3);
    child.close_input();
  });
  const std::string shown = testing::read_all(child.output(), std::chrono::seconds(60));
  typist.join();
  rusage usage{};
  const int status = child.wait(std::chrono::seconds(30), &usage);

  ASSERT_TRUE(WIFEXITED(status)) << "status " << status;
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(occurrences(shown, testing::kError), 1) << shown;
  EXPECT_TRUE(shown.ends_with(kFarewell)) << shown;
  // Far below the line's 100 MB (ru_maxrss counts KiB).
  EXPECT_LT(usage.ru_maxrss, 48 * 1024);
}

}  // namespace
}  // namespace quorvel
