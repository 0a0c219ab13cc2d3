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
#include <memory>
#include <optional>
#include <string>

#include "support/file_text.h"
#include "support/launch.h"
#include "support/pty_session.h"
#include "support/screen_words.h"
#include "support/temp_dir.h"

namespace quorvel {
namespace {

namespace fs = std::filesystem;
using testing::file_text;
using testing::kChoicePrompt;
using testing::kPrompt;
using testing::kSavedStart;
using testing::occurrences;
using testing::TempDir;

const std::string kVerdict = "Memory usage alert: Yellow";
const std::string kEntry = " - Memory usage alert: YELLOW";

// The scripted front end with its standard input and output on pipes (or
// output on a file), its standard error on a file, in a fresh home.
class PipedProgram {
 public:
  explicit PipedProgram(const std::optional<rlim_t>& file_size_limit = std::nullopt,
                        bool output_to_file = false) {
    std::ofstream(scratch_.path() / "script") << "memory 72.4\n";
    testing::LaunchOptions launch;
    launch.program = QUORVEL_SCRIPTED;
    launch.in = testing::Stream::pipe();
    launch.out =
        output_to_file ? testing::Stream::file(output_path().string()) : testing::Stream::pipe();
    launch.err = testing::Stream::file(error_path().string());
    launch.cwd = scratch_.path().string();
    launch.environment = {"HOME=" + (scratch_.path() / "home").string(),
                          "QUORVEL_SCRIPT=" + (scratch_.path() / "script").string()};
    launch.file_size_limit = file_size_limit;
    child_ = std::make_unique<testing::Child>(launch);
  }

  void type(const std::string& keys) {
    ASSERT_EQ(::write(child_->input(), keys.data(), keys.size()),
              static_cast<ssize_t>(keys.size()));
  }

  // Reads the output pipe until it holds `text` `times` times.
  bool read_until(const std::string& text, int times) {
    while (occurrences(seen_, text) < times) {
      pollfd ready{child_->output(), POLLIN, 0};
      if (::poll(&ready, 1, 30000) <= 0) return false;
      char bytes[4096];
      const ssize_t got = ::read(child_->output(), bytes, sizeof bytes);
      if (got <= 0) return false;
      seen_.append(bytes, static_cast<std::size_t>(got));
    }
    return true;
  }

  // The reader goes away, as when tee is stopped or head has its lines.
  void close_reader() { child_->close_output(); }

  // The wait status; a program that does not end in time is killed and
  // reported as hung.
  int wait_exit() {
    const int status = child_->wait();
    if (status == -1) ADD_FAILURE() << "the program hung after its output went away";
    return status;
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

  TempDir scratch_;
  std::unique_ptr<testing::Child> child_;
  std::string seen_;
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
  ASSERT_TRUE(program.read_until(kChoicePrompt, 1)) << program.seen();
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
  EXPECT_EQ(output.find(kSavedStart), std::string::npos);
  const int shown = occurrences(output, kVerdict);
  EXPECT_GE(shown, 3);
  const int saved = program.entries_saved();
  EXPECT_GE(saved, shown);
  EXPECT_LE(saved, shown + 1);
}

}  // namespace
}  // namespace quorvel
