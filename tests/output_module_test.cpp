// The output module in one process: what a rating shows, in which order,
// and how writes meet a full or vanished reader.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <csignal>
#include <string>
#include <thread>

#include "console/console.h"
#include "support/own_process.h"

namespace quorvel {
namespace {

// A pipe that the test reads back; standard output and error share it, as
// they share one terminal, so the order of verdict and record shows.
class Pipe {
 public:
  Pipe() {
    if (::pipe(ends_) != 0) ADD_FAILURE() << "pipe";
  }
  ~Pipe() {
    close_reader();
    if (ends_[1] >= 0) ::close(ends_[1]);
  }
  int writer() const { return ends_[1]; }
  void close_reader() {
    if (ends_[0] >= 0) ::close(ends_[0]);
    ends_[0] = -1;
  }
  // Everything written so far, without waiting for more.
  std::string drain() {
    const int flags = ::fcntl(ends_[0], F_GETFL);
    ::fcntl(ends_[0], F_SETFL, flags | O_NONBLOCK);
    std::string text;
    char bytes[65536];
    for (ssize_t got; (got = ::read(ends_[0], bytes, sizeof bytes)) > 0;) {
      text.append(bytes, static_cast<std::size_t>(got));
    }
    ::fcntl(ends_[0], F_SETFL, flags);
    return text;
  }
  int reader() const { return ends_[0]; }

 private:
  int ends_[2] = {-1, -1};
};

TEST(ShowOutcome, EveryRowPrintsItsVerdictAndRecordInOrder) {
  struct Case {
    Component component;
    Severity severity;
    const char* screen;
  };
  // clang-format off
  const Case cases[] = {
    {Component::cpu, Severity::red,
     "\x1b[31mCPU usage alert: Red\x1b[0m\nERROR:root:CPU USAGE ALERT: RED\n"},
    {Component::cpu, Severity::yellow,
     "WARNING:root:CPU USAGE ALERT: YELLOW\n\x1b[33mCPU usage alert: Yellow\x1b[0m\n"},
    {Component::cpu, Severity::green, "\x1b[32mCPU USAGE NORMAL\x1b[0m\n"},
    {Component::memory, Severity::red,
     "ERROR:root:Memory usage alert: Red\n\x1b[31mMemory usage alert: Red\x1b[0m\n"},
    {Component::memory, Severity::yellow,
     "WARNING:root:Memory usage alert: Yellow\n\x1b[33mMemory usage alert: Yellow\x1b[0m\n"},
    {Component::memory, Severity::green, "\x1b[32mMemory usage normal\x1b[0m\n"},
    {Component::disk, Severity::red,
     "ERROR:root:Disk usage alert: Red\n\x1b[31mDisk usage alert: Red\x1b[0m\n"},
    {Component::disk, Severity::yellow,
     "WARNING:root:Disk usage alert: Yellow\n\x1b[33mDisk usage alert: Yellow\x1b[0m\n"},
    {Component::disk, Severity::green, "\x1b[32mDisk usage normal\x1b[0m\n"},
    {Component::network, Severity::red,
     "ERROR:root:NETWORK USAGE ALERT: PACKET ERRORS DETECTED\n"
     "\x1b[31mNETWORK USAGE ALERT: PACKET ERRORS DETECTED\x1b[0m\n"},
    {Component::network, Severity::yellow,
     "WARNING:root:Network USAGE ALERT: DROPPED PACKAGES DETECTED\n"
     "\x1b[33mNetwork USAGE ALERT: DROPPED PACKAGES DETECTED\x1b[0m\n"},
    {Component::network, Severity::green, "\x1b[32mNetwork USAGE NORMAL\x1b[0m\n"},
  };
  // clang-format on
  for (const Case& c : cases) {
    SCOPED_TRACE(c.screen);
    Pipe terminal;
    Output output(terminal.writer(), terminal.writer());
    show_outcome(output, outcome_for(c.component, c.severity), true);
    ASSERT_TRUE(output.flush());
    EXPECT_EQ(terminal.drain(), c.screen);
  }
}

TEST(ShowOutcome, WithoutColourTheVerdictIsPlainText) {
  Pipe terminal;
  Output output(terminal.writer(), terminal.writer());
  show_outcome(output, cpu_alerts(90.0), false);
  ASSERT_TRUE(output.flush());
  EXPECT_EQ(terminal.drain(), "CPU usage alert: Red\nERROR:root:CPU USAGE ALERT: RED\n");
}

// A descriptor that arrives non-blocking (a parent left O_NONBLOCK set) is
// waited on for room, not failed with EAGAIN; its flags stay as they were.
TEST(Output, ANonBlockingDescriptorIsWaitedOnNotFailed) {
  Pipe terminal;
  const int flags = ::fcntl(terminal.writer(), F_GETFL);
  ASSERT_EQ(::fcntl(terminal.writer(), F_SETFL, flags | O_NONBLOCK), 0);
  const std::string text(1 << 20, 'x');  // far more than a pipe holds
  std::string read_back;
  std::thread reader([&] {
    char bytes[65536];
    for (ssize_t got; read_back.size() < text.size() &&
                      (got = ::read(terminal.reader(), bytes, sizeof bytes)) > 0;) {
      read_back.append(bytes, static_cast<std::size_t>(got));
    }
  });
  Output output(terminal.writer(), terminal.writer());
  output.text(text);
  EXPECT_TRUE(output.flush());
  reader.join();
  EXPECT_EQ(read_back.size(), text.size());
  EXPECT_EQ(output.failure(), 0);
  EXPECT_EQ(::fcntl(terminal.writer(), F_GETFL), flags | O_NONBLOCK);
}

// A reader that went away is a failure with its own reason, and nothing
// more is written; records still reach standard error. The failure is a
// stop request of the whole process, so the test has a process of its own.
TEST(Output, AVanishedReaderIsAFailureWithItsReason) {
  testing::in_own_process([] {
    std::signal(SIGPIPE, SIG_IGN);
    Pipe out;
    Pipe err;
    out.close_reader();
    Output output(out.writer(), err.writer());
    output.line("lost");
    EXPECT_FALSE(output.flush());
    EXPECT_EQ(output.failure(), EPIPE);
    output.record(Level::error, "still said");
    output.record(Level::info, "below the threshold");
    EXPECT_EQ(err.drain(), "ERROR:root:still said\n");
  });
}

}  // namespace
}  // namespace quorvel
