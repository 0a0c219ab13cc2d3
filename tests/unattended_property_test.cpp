// The unattended watch's save requests against generated timing: requests
// (SIGUSR1, as the timer sends it) at random moments, close together so
// that one lands during a save, while another process holds the report
// files' locks for a while or for good, then the stop as systemctl sends
// it. Whatever the timing: no entry is lost or written twice. Each entry
// rated is in the tree once, or counted lost when its lock never came, and
// the screen shows no closing line.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <rapidcheck.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <ctime>
#include <thread>
#include <vector>

#include "core/components.h"
#include "core/entry_time.h"
#include "core/report_names.h"
#include "support/eventually.h"
#include "support/pause.h"
#include "support/property.h"
#include "support/screen_words.h"
#include "support/unattended.h"

namespace quorvel {
namespace {

namespace fs = std::filesystem;
using namespace testing;  // NOLINT(google-build-using-namespace): the test vocabulary

enum class Hold { none, for_a_while, for_good };

// Locks of another process on every report name that a save may take in
// the next minute, as a reader or a second instance holds them.
class HeldNames {
 public:
  explicit HeldNames(const fs::path& logs) {
    const std::time_t now = std::time(nullptr);
    for (const auto& row : kUnattendedRows) {
      const fs::path folder = logs / component_name(row.component) / severity_name(row.severity);
      fs::create_directories(folder);
      owned_by_the_watch(folder);
      for (std::time_t second = now - 1; second < now + 60; ++second) {
        const fs::path file = folder / report_name(row.component, row.severity, file_time(second));
        const int fd = ::open(file.c_str(), O_RDONLY | O_CREAT | O_CLOEXEC, 0644);
        if (fd < 0) continue;
        owned_by_the_watch(file);
        if (::flock(fd, LOCK_EX | LOCK_NB) == 0) {
          fds_.push_back(fd);
        } else {
          ::close(fd);
        }
      }
    }
    for (fs::path up = logs; up != logs.parent_path().parent_path().parent_path();
         up = up.parent_path()) {
      owned_by_the_watch(up);
    }
  }
  ~HeldNames() { release(); }
  HeldNames(const HeldNames&) = delete;
  HeldNames& operator=(const HeldNames&) = delete;

  void release() {
    for (int fd : fds_) ::close(fd);
    fds_.clear();
  }

 private:
  // The watch runs as nobody when the test is root: what the test makes
  // in its tree must be the watch's to write.
  static void owned_by_the_watch(const fs::path& path) {
    if (::geteuid() == 0) (void)!::chown(path.c_str(), 65534, 65534);
  }
  std::vector<int> fds_;
};

TEST(UnattendedProperties, NoEntryIsLostOrWrittenTwiceWhateverTheRequestsTiming) {
  const UnitFile service = read_unit("quorvel.service");
  const int request = save_request().signal_number;
  const int stop = unit_signal(setting(service, "Service.KillSignal"));
  const long timeout = unit_seconds(setting(service, "Service.TimeoutStopSec"));
  ASSERT_NE(request, 0);
  ASSERT_NE(stop, 0);
  check_property(4, [&] {
    const auto gaps = *rc::gen::container<std::vector<int>>(
        *rc::gen::inRange<std::size_t>(1, 4),
        rc::gen::oneOf(rc::gen::just(0), rc::gen::inRange(0, 2000)));
    const Hold hold = *rc::gen::element(Hold::none, Hold::for_a_while, Hold::for_good);
    const int release_after_ms = *rc::gen::inRange(0, 6000);
    const int stop_after_ms = *rc::gen::inRange(0, 2000);
    const bool request_at_the_stop = *rc::gen::arbitrary<bool>();

    Unattended::Options options;
    options.keep_screen = true;
    Unattended watch(options);
    RC_ASSERT(eventually([&] { return watch.records() >= 4; }));
    std::unique_ptr<HeldNames> held;
    if (hold != Hold::none)
      held = std::make_unique<HeldNames>(watch.state() / "Desktop/Quorvel/logs");
    std::thread releaser;
    if (hold == Hold::for_a_while) {
      releaser = std::thread([&held, release_after_ms] {
        pause_ms(release_after_ms);
        held->release();
      });
    }
    for (int gap : gaps) {
      pause_ms(gap);
      RC_ASSERT(::kill(watch.pid(), request) == 0);
    }
    pause_ms(stop_after_ms);
    RC_ASSERT(::kill(watch.pid(), stop) == 0);
    if (request_at_the_stop) (void)::kill(watch.pid(), request);
    (void)::kill(watch.pid(), SIGCONT);
    const int status = watch.wait(std::chrono::seconds(timeout));
    if (releaser.joinable()) releaser.join();
    held.reset();

    RC_ASSERT(status != -1);  // ended before SIGKILL would have come
    RC_ASSERT(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM);
    for (const auto& row : kUnattendedRows) {
      RC_ASSERT(watch.saved(row.component, row.severity) <=
                watch.records(row.component, row.severity));
    }
    // A requested save prints nothing: no closing line ever.
    RC_ASSERT(watch.screen().find(kReturning) == std::string::npos);
    if (watch.saved() + watch.lost() != watch.records()) {
      RC_FAIL("saved " + std::to_string(watch.saved()) + ", lost " + std::to_string(watch.lost()) +
              ", rated " + std::to_string(watch.records()) + "\n" + watch.journal());
    }
  });
}

}  // namespace
}  // namespace quorvel
