// quorvel-report when memory runs out: the N-th allocation fails, for
// every N that the summary, each export and the picture reach. Whichever
// it is, the run either gives its whole output, or ends with status 1 and
// a record that memory ran out; no exception escapes, nothing aborts, and
// the picture's temporary file never stays. Each run is a child process,
// so that one allocation failing leaves the next run untouched.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "core/components.h"
#include "core/entry_time.h"
#include "core/report_names.h"
#include "history/civil_time.h"
#include "history/run.h"
#include "history/spill.h"
#include "support/failing_new.h"
#include "support/file_text.h"
#include "support/temp_dir.h"

namespace quorvel::history {
namespace {

namespace fs = std::filesystem;
using testing::file_text;

struct Outcome {
  int status = -1;  // the exit status, or -1
  int signal = 0;   // the signal that ended it, or 0
  std::string out;
  std::string err;
  std::uint64_t allocations = 0;  // made by the run, when none failed
};

class ReaderMemory : public ::testing::Test {
 protected:
  void SetUp() override {
    const fs::path root = home_.path() / "Desktop/Quorvel/logs";
    // Forward entries, and a file whose times run backwards, past the
    // stretches that are read again, so that the sort is reached too.
    put(root, Component::cpu, Severity::red, {0, 1, 2, 5});
    std::vector<int> backwards;
    for (int second = 59; second >= 0; --second) backwards.push_back(second);
    put(root, Component::disk, Severity::green, backwards);
  }

  static void put(const fs::path& root, Component component, Severity severity,
                  const std::vector<int>& seconds) {
    const fs::path folder =
        root / std::string(component_name(component)) / std::string(severity_name(severity));
    fs::create_directories(folder);
    std::string text;
    for (int second : seconds) {
      append_entry_line(
          text, "2026-12-15 08:00:" + std::string(second < 10 ? "0" : "") + std::to_string(second),
          entry_text(component, severity));
    }
    std::ofstream(folder / report_name(component, severity, "2026-12-15_08:01:00"),
                  std::ios::binary)
        << text;
  }

  // Runs the command in a child with the `fail_at`-th allocation failing.
  Outcome run(const std::vector<std::string>& args, std::uint64_t fail_at) {
    const fs::path out = scratch_.path() / "out";
    const fs::path err = scratch_.path() / "err";
    Outcome outcome = in_child(fail_at, [&] {
      const int out_fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      const int err_fd = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      if (out_fd < 0 || err_fd < 0 || ::dup2(out_fd, 1) < 0 || ::dup2(err_fd, 2) < 0) ::_exit(99);
      ::setenv("HOME", home_.path().c_str(), 1);
      ::setenv("TMPDIR", scratch_.path().c_str(), 1);
      // Made before the count starts, and kept for the child's life.
      auto* words = new std::vector<std::string>{"quorvel-report"};
      words->insert(words->end(), args.begin(), args.end());
      auto* argv = new std::vector<char*>;
      for (std::string& word : *words) argv->push_back(word.data());
      argv->push_back(nullptr);
      optind = 1;
      return [words, argv] { return history::run(static_cast<int>(words->size()), argv->data()); };
    });
    outcome.out = file_text(out);
    outcome.err = file_text(err);
    return outcome;
  }

  // Calls `prepare` in a child, then, counting allocations from there with
  // the `fail_at`-th failing, the callable it returns, whose result is the
  // child's exit status.
  template <class Prepare>
  static Outcome in_child(std::uint64_t fail_at, Prepare prepare) {
    int count_pipe[2];
    if (::pipe(count_pipe) != 0) return {};
    const pid_t child = ::fork();
    if (child == 0) {
      ::close(count_pipe[0]);
      auto body = prepare();
      testing::g_allocations = 0;
      testing::g_failing_allocation = fail_at;
      const int status = body();
      const std::uint64_t made = testing::g_allocations.load();
      (void)!::write(count_pipe[1], &made, sizeof made);
      ::_exit(status);
    }
    ::close(count_pipe[1]);
    Outcome outcome;
    int status = 0;
    // Bounded: a run that hangs is killed and fails the test.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (::waitpid(child, &status, WNOHANG) == 0) {
      if (std::chrono::steady_clock::now() > deadline) {
        ::kill(child, SIGKILL);
        ::waitpid(child, &status, 0);
        break;
      }
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    if (::read(count_pipe[0], &outcome.allocations, sizeof outcome.allocations) !=
        static_cast<ssize_t>(sizeof outcome.allocations)) {
      outcome.allocations = 0;
    }
    ::close(count_pipe[0]);
    outcome.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    outcome.signal = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
    return outcome;
  }

  std::vector<std::string> temporaries() const {
    std::vector<std::string> found;
    for (const auto& item : fs::directory_iterator(scratch_.path())) {
      const std::string name = item.path().filename().string();
      if (name.starts_with(".quorvel-report-") || name.starts_with("quorvel-report-")) {
        found.push_back(name);
      }
    }
    return found;
  }

  testing::TempDir home_;
  testing::TempDir scratch_;
};

TEST_F(ReaderMemory, EveryAllocationThatFailsGivesTheWholeOutputOrARecordAndStatus1) {
  const fs::path picture = scratch_.path() / "picture.svg";
  const std::vector<std::vector<std::string>> commands{
      {},
      {"--format", "jsonl"},
      {"--format", "csv", "--since", "2026-12-15 08:00:03"},
      {"--svg", picture.string()},
  };
  const std::string record = "ERROR:root:out of memory: Cannot allocate memory\n";
  for (const std::vector<std::string>& args : commands) {
    SCOPED_TRACE(args.empty() ? "summary" : args.front() + " " + args[1]);
    fs::remove(picture);
    const Outcome whole = run(args, 0);
    ASSERT_EQ(whole.status, 0) << whole.err;
    ASSERT_GT(whole.allocations, 0u);
    const std::string whole_picture = file_text(picture);
    for (std::uint64_t n = 1; n <= whole.allocations; ++n) {
      fs::remove(picture);
      const Outcome failed = run(args, n);
      ASSERT_EQ(failed.signal, 0) << "allocation " << n << ": " << failed.err;
      if (failed.status == 0) {
        // The standard library made do without that allocation.
        ASSERT_EQ(failed.out, whole.out) << "allocation " << n;
        ASSERT_EQ(failed.err, whole.err) << "allocation " << n;
      } else {
        ASSERT_EQ(failed.status, 1) << "allocation " << n << ": " << failed.err;
        ASSERT_TRUE(failed.err.ends_with(record)) << "allocation " << n << ": " << failed.err;
      }
      ASSERT_EQ(temporaries(), std::vector<std::string>{}) << "allocation " << n;
      // The picture is whole or not there.
      if (fs::exists(picture)) {
        ASSERT_EQ(file_text(picture), whole_picture) << "allocation " << n;
      }
    }
  }
}

// The sort with its runs on disk and merged more than once (runs of four
// entries, two merged at a time): an allocation that fails anywhere in it
// comes out as std::bad_alloc, which the command turns into its record,
// and never ends the process; when none fails, the order is right.
TEST_F(ReaderMemory, TheSortWithRunsOnDiskLetsEveryFailedAllocationOut) {
  enum Ending { sorted = 0, out_of_memory = 1, problem = 2, disorder = 3 };
  const fs::path tmpdir = scratch_.path();
  const auto sort_in_child = [&](std::uint64_t fail_at) {
    return in_child(fail_at, [&] {
      ::setenv("TMPDIR", tmpdir.c_str(), 1);
      return [] {
        try {
          history::SpillSort sort(4, 2);
          for (int i = 0; i < 30; ++i) sort.add(100 - i, static_cast<std::uint32_t>(i % 3));
          CivilSeconds previous = 0;
          history::SpilledEntry entry{};
          int taken = 0;
          while (sort.next(entry)) {
            if (entry.when < previous) return static_cast<int>(disorder);
            previous = entry.when;
            ++taken;
          }
          if (sort.problem()) return static_cast<int>(problem);
          return static_cast<int>(taken == 30 ? sorted : disorder);
        } catch (const std::bad_alloc&) {
          return static_cast<int>(out_of_memory);
        }
      };
    });
  };
  const Outcome whole = sort_in_child(0);
  ASSERT_EQ(whole.status, sorted);
  ASSERT_GT(whole.allocations, 0u);
  for (std::uint64_t n = 1; n <= whole.allocations; ++n) {
    const Outcome failed = sort_in_child(n);
    ASSERT_EQ(failed.signal, 0) << "allocation " << n;
    ASSERT_TRUE(failed.status == sorted || failed.status == out_of_memory)
        << "allocation " << n << ": " << failed.status;
  }
  EXPECT_TRUE(fs::is_empty(tmpdir));
}

}  // namespace
}  // namespace quorvel::history
