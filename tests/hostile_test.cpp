// The monitor under hostile starts, stalls and input: standard streams that
// are closed at start, an output that nobody reads when a stop signal comes,
// and a menu line without end.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "support/eventually.h"
#include "support/file_text.h"
#include "support/launch.h"
#include "support/pty_session.h"
#include "support/temp_dir.h"

namespace quorvel {
namespace {

namespace fs = std::filesystem;
using testing::eventually;
using testing::file_text;
using testing::occurrences;
using testing::TempDir;

const std::string kFarewell =
    "Thank you for using Quorvel! - refer to /logs in /Quorvel for system issues\n";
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

  // Starts the program with standard error on a file; `plumb` then sets up
  // the other descriptors in the child, last, so that it may close any.
  pid_t start(const std::string& program, const std::function<void()>& plumb) {
    const std::string err = (scratch_.path() / "stderr").string();
    return testing::start_program(program, {}, [&] {
      const int err_fd = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      if (err_fd < 0 || ::dup2(err_fd, STDERR_FILENO) < 0) std::_Exit(126);
      ::close(err_fd);
      if (::chdir(cwd_.path().c_str()) != 0) std::_Exit(126);
      ::setenv("HOME", (scratch_.path() / "home").c_str(), 1);
      ::setenv("QUORVEL_SCRIPT", (scratch_.path() / "script").c_str(), 1);
      plumb();
    });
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
  const pid_t pid = start(c.report_program ? QUORVEL_REPORT : QUORVEL_SCRIPTED, [&] {
    const int out_fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (out_fd < 0 || ::dup2(out_fd, STDOUT_FILENO) < 0) std::_Exit(126);
    ::close(out_fd);
    // Standard input stays open on the test's own input otherwise: the
    // terminal or pipe that ctest gives, which is never typed into.
    for (int fd : c.closed) ::close(fd);
  });
  const int status = testing::wait_for_exit(pid);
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

// ---- Stop signals while standard output is blocked ----

// The monitor with its input on a pipe from the test and its output on a
// pipe that the test fills and does not read, as a stalled terminal or ssh
// link would hold it.
class BlockedOutput : public Hostile {
 protected:
  void SetUp() override {
    int input[2];
    int output[2];
    ASSERT_EQ(::pipe(input), 0);
    ASSERT_EQ(::pipe(output), 0);
    pid_ = start(QUORVEL_SCRIPTED, [&] {
      ::close(input[1]);
      ::close(output[0]);
      if (::dup2(input[0], STDIN_FILENO) < 0 || ::dup2(output[1], STDOUT_FILENO) < 0) {
        std::_Exit(126);
      }
    });
    ::close(input[0]);
    input_ = input[1];
    output_ = output[0];
    // A second opening of the pipe can be made non-blocking without the
    // program's descriptor becoming so.
    filler_ = ::open(("/proc/self/fd/" + std::to_string(output[1])).c_str(),
                     O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    ::close(output[1]);
    ASSERT_GE(filler_, 0);
  }

  void TearDown() override {
    if (pid_ > 0 && !ended_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    for (int fd : {input_, output_, filler_}) ::close(fd);
  }

  void type(const std::string& keys) {
    ASSERT_EQ(::write(input_, keys.data(), keys.size()), static_cast<ssize_t>(keys.size()));
  }

  // Fills the pipe to the last byte, then waits until the program is
  // blocked writing to it.
  void block_the_output() {
    const std::string bytes(4096, '#');
    for (std::size_t piece = bytes.size(); piece > 0; piece /= 2) {
      while (::write(filler_, bytes.data(), piece) > 0) {
      }
    }
    ASSERT_TRUE(eventually([&] {
      // pipe_write, or anon_pipe_write in newer kernels
      return file_text("/proc/" + std::to_string(pid_) + "/wchan").ends_with("pipe_write");
    })) << "the program never blocked on its output";
  }

  int wait_exit() {
    const int status = testing::wait_for_exit(pid_);
    ended_ = true;
    return status;
  }

  // Reads the output pipe, filling and all, until `text` has come.
  bool read_until(const std::string& text) {
    return eventually([&] {
      char bytes[65536];
      const ssize_t got = ::read(output_, bytes, sizeof bytes);
      if (got > 0) seen_.append(bytes, static_cast<std::size_t>(got));
      return seen_.find(text) != std::string::npos;
    });
  }

  pid_t pid_ = -1;
  int input_ = -1;
  int output_ = -1;
  int filler_ = -1;
  bool ended_ = false;
  std::string seen_;
};

TEST_F(BlockedOutput, TerminationSavesEveryRatedEntryAndEndsByTheSignal) {
  type("2\n");
  ASSERT_TRUE(eventually([&] { return occurrences(errors(), kWarning) >= 2; })) << errors();
  block_the_output();
  ASSERT_EQ(::kill(pid_, SIGTERM), 0);

  const int status = wait_exit();
  ASSERT_TRUE(WIFSIGNALED(status)) << "status " << status;
  EXPECT_EQ(WTERMSIG(status), SIGTERM);
  // Each rated entry wrote one record, the one blocked included.
  const std::string records = errors();
  EXPECT_EQ(entries_saved(), occurrences(records, kWarning)) << records;
  EXPECT_EQ(records.find("ERROR:root:"), std::string::npos) << records;
}

TEST_F(BlockedOutput, CtrlCSavesThenTheMenuWaitsForTheOutputToMove) {
  type("2\n");
  ASSERT_TRUE(eventually([&] { return occurrences(errors(), kWarning) >= 2; })) << errors();
  block_the_output();
  ASSERT_EQ(::kill(pid_, SIGINT), 0);

  // Saved while the output is still blocked.
  ASSERT_TRUE(eventually([&] {
    const int saved = entries_saved();
    return saved > 0 && saved == occurrences(errors(), kWarning);
  })) << errors();
  int status = 0;
  EXPECT_EQ(::waitpid(pid_, &status, WNOHANG), 0) << "the program ended on Ctrl+C";
  // Once the output moves, the run's closing line and the menu follow.
  ASSERT_TRUE(read_until("Saved Log Report --> Returning to main menu\n1. Monitor CPU Only"))
      << seen_.substr(seen_.find_first_not_of('#'));
  type("6\n");
  ASSERT_TRUE(read_until(kFarewell));
  EXPECT_EQ(wait_exit(), 0);
  EXPECT_EQ(errors().find("ERROR:root:"), std::string::npos) << errors();
}

// ---- A menu line without end ----

TEST_F(Hostile, EndlessLineIsOneWrongChoiceInBoundedMemory) {
  int input[2];
  int output[2];
  ASSERT_EQ(::pipe(input), 0);
  ASSERT_EQ(::pipe(output), 0);
  const pid_t pid = start(QUORVEL_SCRIPTED, [&] {
    ::close(input[1]);
    ::close(output[0]);
    if (::dup2(input[0], STDIN_FILENO) < 0 || ::dup2(output[1], STDOUT_FILENO) < 0) {
      std::_Exit(126);
    }
  });
  ::close(input[0]);
  ::close(output[1]);
  constexpr std::size_t kLine = std::size_t{100} << 20;
  std::thread typist([&] {
    const std::string block(1 << 20, 'x');
    for (std::size_t done = 0; done < kLine;) {
      const ssize_t written = ::write(input[1], block.data(), block.size());
      if (written <= 0) break;
      done += static_cast<std::size_t>(written);
    }
    (void)!::write(input[1], "\n6\n", 3);
    ::close(input[1]);
  });
  std::string shown;
  char bytes[4096];
  for (ssize_t got; (got = ::read(output[0], bytes, sizeof bytes)) > 0;) {
    shown.append(bytes, static_cast<std::size_t>(got));
  }
  typist.join();
  ::close(output[0]);
  rusage usage{};
  const int status = testing::wait_for_exit(pid, &usage);

  ASSERT_TRUE(WIFEXITED(status)) << "status " << status;
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(occurrences(shown, "Error - Please try again\n"), 1) << shown;
  EXPECT_TRUE(shown.ends_with(kFarewell)) << shown;
  // Far below the line's 100 MB (ru_maxrss counts KiB).
  EXPECT_LT(usage.ru_maxrss, 48 * 1024);
}

}  // namespace
}  // namespace quorvel
