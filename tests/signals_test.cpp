// Stop requests: no wake-up is lost, a forgotten interrupt stays forgotten,
// and the menu's line input hands over lines, end of input and stops.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>

#include "console/line_input.h"
#include "console/signals.h"
#include "support/own_process.h"

namespace quorvel {
namespace {

// Each test in a process of its own, with the monitor's handlers.
void with_handlers(const std::function<void()>& body) {
  testing::in_own_process([&] {
    ASSERT_EQ(signals::install(), "");
    body();
  });
}

// A lost wake-up would let this wait run to its end.
constexpr std::chrono::seconds kLongWait{20};

TEST(Signals, InterruptBeforeTheWaitStillCutsItShort) {
  with_handlers([] {
    ASSERT_EQ(::raise(SIGINT), 0);
    EXPECT_TRUE(signals::interrupted());
    EXPECT_FALSE(signals::pause_for(kLongWait));  // not waited out
  });
}

TEST(Signals, InterruptDuringTheWaitCutsItShort) {
  with_handlers([] {
    std::thread presser([] {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      ::kill(::getpid(), SIGINT);
    });
    EXPECT_FALSE(signals::pause_for(kLongWait));
    presser.join();
  });
}

TEST(Signals, ForgottenInterruptNoLongerStops) {
  with_handlers([] {
    ASSERT_EQ(::raise(SIGINT), 0);
    signals::forget_interrupt();
    EXPECT_FALSE(signals::stop_requested());
    EXPECT_TRUE(signals::pause_for(std::chrono::milliseconds(1)));
  });
}

TEST(Signals, LineInputGivesLinesAsTypedThenEndOfInput) {
  with_handlers([] {
    int ends[2];
    ASSERT_EQ(::pipe(ends), 0);
    const std::string typed = "1\n\n 6\nlast";
    ASSERT_EQ(::write(ends[1], typed.data(), typed.size()), static_cast<ssize_t>(typed.size()));
    ::close(ends[1]);
    LineInput input(ends[0]);
    for (const char* expected : {"1", "", " 6", "last"}) {
      const InputLine line = input.next();
      EXPECT_EQ(line.kind, InputLine::Kind::line);
      EXPECT_EQ(line.text, expected);
    }
    EXPECT_EQ(input.next().kind, InputLine::Kind::end_of_input);
    ::close(ends[0]);
  });
}

TEST(Signals, LineInputStopsOnInterruptWhileWaiting) {
  with_handlers([] {
    int ends[2];
    ASSERT_EQ(::pipe(ends), 0);
    LineInput input(ends[0]);
    ASSERT_EQ(::raise(SIGINT), 0);
    EXPECT_EQ(input.next().kind, InputLine::Kind::stopped);
    ::close(ends[0]);
    ::close(ends[1]);
  });
}

TEST(Signals, StopWinsOverALineAlreadyRead) {
  with_handlers([] {
    int ends[2];
    ASSERT_EQ(::pipe(ends), 0);
    ASSERT_EQ(::write(ends[1], "1\n2\n", 4), 4);
    LineInput input(ends[0]);
    EXPECT_EQ(input.next().text, "1");  // "2" is read along with it
    ASSERT_EQ(::raise(SIGINT), 0);
    EXPECT_EQ(input.next().kind, InputLine::Kind::stopped);
    ::close(ends[0]);
    ::close(ends[1]);
  });
}

TEST(Signals, OverlongLineIsOneLineCutToItsFirstBytes) {
  with_handlers([] {
    int ends[2];
    ASSERT_EQ(::pipe(ends), 0);
    std::thread typist([&] {
      const std::string block(1 << 20, 'x');
      for (int i = 0; i < 16; ++i) {
        for (std::size_t done = 0; done < block.size();) {
          const ssize_t written = ::write(ends[1], block.data() + done, block.size() - done);
          if (written <= 0) return;
          done += static_cast<std::size_t>(written);
        }
      }
      (void)!::write(ends[1], "\n6\nlast", 7);
      ::close(ends[1]);
    });
    LineInput input(ends[0]);
    const InputLine overlong = input.next();
    EXPECT_EQ(overlong.kind, InputLine::Kind::line);
    EXPECT_EQ(overlong.text, std::string(LineInput::kMaxLine, 'x'));
    EXPECT_EQ(input.next().text, "6");
    EXPECT_EQ(input.next().text, "last");
    EXPECT_EQ(input.next().kind, InputLine::Kind::end_of_input);
    typist.join();
    ::close(ends[0]);
  });
}

// A termination cannot be taken back.
TEST(Signals, TerminationIsNeverForgotten) {
  with_handlers([] {
    ASSERT_EQ(::raise(SIGTERM), 0);
    ASSERT_EQ(::raise(SIGHUP), 0);  // the first stop signal stands
    signals::forget_interrupt();
    EXPECT_EQ(signals::terminating_signal(), SIGTERM);
    EXPECT_FALSE(signals::pause_for(kLongWait));
  });
}

}  // namespace
}  // namespace quorvel
