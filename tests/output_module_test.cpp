// The output module in one process: what a rating shows, in which order,
// and how writes meet a full or vanished reader.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <csignal>
#include <string>
#include <thread>

#include "console/console.h"
#include "console/signals.h"
#include "core/colours.h"
#include "core/components.h"
#include "core/records.h"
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
  show_outcome(output, cpu_outcome(90.0), false);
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

// A record is one line, whatever its message holds: control characters
// (C0, DEL, C1, the Unicode line and paragraph separators), bytes that are
// not well-formed UTF-8, and the backslash are escaped; other UTF-8 (in a
// path) is kept.
TEST(Output, ARecordStaysOneLine) {
  struct Case {
    std::string message;
    const char* line;
  };
  const Case cases[] = {
      {"/home/a\nb/Desktop: Not a directory", "ERROR:root:/home/a\\nb/Desktop: Not a directory\n"},
      {"a\rb\tc", "ERROR:root:a\\rb\\tc\n"},
      {"\x1b[31mred\x7f", "ERROR:root:\\x1b[31mred\\x7f\n"},
      {std::string("nul\0end", 7), "ERROR:root:nul\\x00end\n"},
      {"caf\xc3\xa9 \xc2\xa0 \xf0\x9f\x98\x80",
       "ERROR:root:caf\xc3\xa9 \xc2\xa0 \xf0\x9f\x98\x80\n"},
      {"a\\nb\\", "ERROR:root:a\\\\nb\\\\\n"},  // not a line end
      {"csi\xc2\x9b"
       "2J",
       "ERROR:root:csi\\xc2\\x9b2J\n"},
      {"csi\x9b"
       "2J",
       "ERROR:root:csi\\x9b2J\n"},
      {"ls\xe2\x80\xa8ps\xe2\x80\xa9", "ERROR:root:ls\\xe2\\x80\\xa8ps\\xe2\\x80\\xa9\n"},
      {"cut\xe2\x80", "ERROR:root:cut\\xe2\\x80\n"},
      {"overlong\xc0\xaf surrogate\xed\xa0\x80 past\xf4\x90\x80\x80",
       "ERROR:root:overlong\\xc0\\xaf surrogate\\xed\\xa0\\x80 past\\xf4\\x90\\x80\\x80\n"},
  };
  for (const Case& c : cases) {
    Pipe out;
    Pipe err;
    Output output(out.writer(), err.writer());
    output.record(Level::error, c.message);
    EXPECT_EQ(err.drain(), c.line);
  }
}

// Only Linux lets a pipe's size be set (F_SETPIPE_SZ); the tests that need
// a pipe of known room are built there alone.
#ifdef F_SETPIPE_SZ

// A pipe of `pages` pages, `full` of them filled, so that the test knows
// its room: a write goes on page by page, and stops where they run out.
constexpr std::size_t kPage = 4096;
void pipe_pages(const Pipe& pipe, int pages, int full) {
  ASSERT_EQ(::fcntl(pipe.writer(), F_SETPIPE_SZ, pages * static_cast<int>(kPage)),
            pages * static_cast<int>(kPage));
  const std::string filler(kPage, '#');
  for (int page = 0; page < full; ++page) {
    ASSERT_EQ(::write(pipe.writer(), filler.data(), filler.size()),
              static_cast<ssize_t>(filler.size()));
  }
}

// Ctrl+C while standard error is stalled holds its record back; the next
// flush (after the save, at the menu, at exit) writes it.
TEST(Output, ARecordHeldBackByCtrlCGoesOutAtTheNextFlush) {
  testing::in_own_process([] {
    ASSERT_EQ(signals::install(), "");
    Pipe out;
    Pipe err;
    pipe_pages(err, 1, 1);
    Output output(out.writer(), err.writer());
    ASSERT_EQ(::raise(SIGINT), 0);
    output.record(Level::warning, "held back");
    signals::forget_interrupt();
    EXPECT_EQ(err.drain(), std::string(kPage, '#'));
    output.line("menu");
    EXPECT_TRUE(output.flush());
    EXPECT_EQ(err.drain(), "WARNING:root:held back\n");
    EXPECT_EQ(out.drain(), "menu\n");
  });
}

// Termination gives up a verdict whose colour went out but not its reset:
// the reset is still owed, and goes out as soon as there is room at a
// flush, so the terminal is not left coloured.
TEST(Output, AVerdictCutShortByTerminationStillResetsTheColour) {
  testing::in_own_process([] {
    ASSERT_EQ(signals::install(), "");
    Pipe out;
    Pipe err;
    pipe_pages(out, 2, 1);
    // The one free page takes the text up to the colour's end.
    const std::string colour = colour_code(Severity::yellow);
    const std::string before(kPage - colour.size(), '.');
    Output output(out.writer(), err.writer());
    ASSERT_EQ(::raise(SIGTERM), 0);
    output.text(before + colour + "Memory usage alert: Yellow" + std::string(kColourReset) + "\n");
    EXPECT_FALSE(output.flush());
    EXPECT_EQ(out.drain(), std::string(kPage, '#') + before + colour);
    (void)output.flush();
    EXPECT_EQ(out.drain(), kColourReset);
    output.line("given up");
    (void)output.flush();
    EXPECT_EQ(out.drain(), "");
  });
}

#endif  // F_SETPIPE_SZ

}  // namespace
}  // namespace quorvel
