// Output that goes away under the program: a pipe whose reader closes, and
// standard output on a full file system. The run must end at once, save
// what it rated, and end the program as the failed write would have.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "support/file_text.h"
#include "support/launch.h"
#include "support/pty_session.h"
#include "support/temp_dir.h"

namespace quorvel {
namespace {

namespace fs = std::filesystem;
using testing::file_text;
using testing::occurrences;
using testing::TempDir;

const std::string kVerdict = "Memory usage alert: Yellow";
const std::string kEntry = " - Memory usage alert: YELLOW";
const std::string kPrompt = "Press Ctrl + C to exit to main menu\n";

// The scripted front end with its standard input and output on pipes (or
// output on a file), its standard error on a file, in a fresh home.
class PipedProgram {
 public:
  explicit PipedProgram(const std::optional<rlim_t>& file_size_limit = std::nullopt,
                        bool output_to_file = false) {
    std::ofstream(scratch_.path() / "script") << "memory 72.4\n";
    int input[2];
    int output[2];
    if (::pipe(input) != 0 || ::pipe(output) != 0) throw std::runtime_error("pipe failed");
    pid_ = ::fork();
    if (pid_ < 0) throw std::runtime_error("fork failed");
    if (pid_ == 0) {
      // The program must hold no end of its own output's reader.
      ::close(input[1]);
      ::close(output[0]);
      ::dup2(input[0], STDIN_FILENO);
      const int out =
          output_to_file ? ::open(output_path().c_str(), O_WRONLY | O_CREAT, 0644) : output[1];
      const int err = ::open(error_path().c_str(), O_WRONLY | O_CREAT, 0644);
      if (out < 0 || err < 0 || ::dup2(out, STDOUT_FILENO) < 0 || ::dup2(err, STDERR_FILENO) < 0) {
        std::_Exit(126);
      }
      start(file_size_limit);
    }
    ::close(input[0]);
    ::close(output[1]);
    input_ = input[1];
    output_ = output[0];
  }

  ~PipedProgram() {
    if (pid_ > 0 && !ended_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    ::close(input_);
    if (output_ >= 0) ::close(output_);
  }

  void type(const std::string& keys) {
    ASSERT_EQ(::write(input_, keys.data(), keys.size()), static_cast<ssize_t>(keys.size()));
  }

  // Reads the output pipe until it holds `text` `times` times.
  bool read_until(const std::string& text, int times) {
    while (occurrences(seen_, text) < times) {
      pollfd ready{output_, POLLIN, 0};
      if (::poll(&ready, 1, 30000) <= 0) return false;
      char bytes[4096];
      const ssize_t got = ::read(output_, bytes, sizeof bytes);
      if (got <= 0) return false;
      seen_.append(bytes, static_cast<std::size_t>(got));
    }
    return true;
  }

  // The reader goes away, as when tee is stopped or head has its lines.
  void close_reader() {
    ::close(output_);
    output_ = -1;
  }

  // The wait status; a program that does not end within 30 s is killed
  // and reported as hung.
  int wait_exit() {
    for (int tries = 0; tries < 300; ++tries) {
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        ended_ = true;
        return status;
      }
      ::usleep(100 * 1000);
    }
    ADD_FAILURE() << "the program hung after its output went away";
    return -1;
  }

  const std::string& seen() const { return seen_; }
  std::string errors() const { return file_text(error_path()); }
  std::string output_file() const { return file_text(output_path()); }

  // Entries in all memory/yellow report files.
  int entries_saved() const {
    return testing::occurrences_in_folder(
        (scratch_.path() / "home/Desktop/Quorvel/logs/memory/yellow").string(), kEntry);
  }

 private:
  fs::path output_path() const { return scratch_.path() / "stdout"; }
  fs::path error_path() const { return scratch_.path() / "stderr"; }

  [[noreturn]] void start(const std::optional<rlim_t>& file_size_limit) {
    if (::chdir(scratch_.path().c_str()) != 0) std::_Exit(126);
    ::setenv("HOME", (scratch_.path() / "home").c_str(), 1);
    ::setenv("QUORVEL_SCRIPT", (scratch_.path() / "script").c_str(), 1);
    if (file_size_limit) {
      const rlimit limit{*file_size_limit, *file_size_limit};
      if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) std::_Exit(126);
    }
    testing::exec_program(QUORVEL_SCRIPTED, {});
  }

  TempDir scratch_;
  pid_t pid_ = -1;
  int input_ = -1;
  int output_ = -1;
  std::string seen_;
  bool ended_ = false;
};

TEST(OutputGoesAway, ClosedPipeEndsTheRunBySigpipeAfterSavingEveryEntry) {
  PipedProgram program;
  program.type("2\n");
  ASSERT_TRUE(program.read_until(kPrompt, 3)) << program.seen();
  const int shown = occurrences(program.seen(), kVerdict);
  program.close_reader();

  const int status = program.wait_exit();
  ASSERT_TRUE(WIFSIGNALED(status)) << status;
  EXPECT_EQ(WTERMSIG(status), SIGPIPE);
  // Every entry rated before the reader left is saved, and the run ended at
  // the next write: at most the one cycle that found the pipe closed.
  const int saved = program.entries_saved();
  EXPECT_GE(saved, shown);
  EXPECT_LE(saved, shown + 1);
  EXPECT_EQ(program.errors().find("ERROR:root:"), std::string::npos) << program.errors();
}

TEST(OutputGoesAway, ClosedPipeAtTheMenuEndsTheProgramBySigpipe) {
  PipedProgram program;
  ASSERT_TRUE(program.read_until("Enter your choice (1-6): ", 1)) << program.seen();
  program.close_reader();
  program.type("7\n");  // the error line and the menu then meet the closed pipe

  const int status = program.wait_exit();
  ASSERT_TRUE(WIFSIGNALED(status)) << status;
  EXPECT_EQ(WTERMSIG(status), SIGPIPE);
  EXPECT_EQ(program.entries_saved(), 0);
}

TEST(OutputGoesAway, FullFileSystemEndsWithStatusOneAndARecordAfterSaving) {
  // The start, the menu and three cycles fill about 550 bytes, so the output
  // is cut off in the fourth cycle; the report file stays far below the limit.
  constexpr rlim_t kLimit = 600;
  PipedProgram program(kLimit, true);
  program.type("2\n");

  const int status = program.wait_exit();
  ASSERT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(WEXITSTATUS(status), 1);
  // The yellow verdicts' warnings, then the one record of the failure.
  const std::string errors = program.errors();
  EXPECT_TRUE(errors.ends_with("\nERROR:root:stdout: File too large\n")) << errors;
  EXPECT_EQ(occurrences(errors, "ERROR:root:"), 1) << errors;
  const std::string output = program.output_file();
  EXPECT_EQ(output.size(), kLimit);
  EXPECT_EQ(output.find("Saved Log Report"), std::string::npos);
  const int shown = occurrences(output, kVerdict);
  EXPECT_GE(shown, 3);
  const int saved = program.entries_saved();
  EXPECT_GE(saved, shown);
  EXPECT_LE(saved, shown + 1);
}

}  // namespace
}  // namespace quorvel
