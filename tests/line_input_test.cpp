// The menu's line input hands over lines as typed, end of input, and
// stops, a stop winning over a line already read; an endless line is one
// line cut to its first bytes, in bounded memory.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <thread>

#include "console/line_input.h"
#include "console/signals.h"
#include "support/own_process.h"

namespace quorvel {
namespace {

// Each test in a process of its own, with the monitor's handlers: a stop
// it notes ends with it.
using testing::with_handlers;

TEST(LineInput, GivesLinesAsTypedThenEndOfInput) {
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

TEST(LineInput, StopsOnInterruptWhileWaiting) {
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

TEST(LineInput, StopWinsOverALineAlreadyRead) {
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

TEST(LineInput, OverlongLineIsOneLineCutToItsFirstBytes) {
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

}  // namespace
}  // namespace quorvel
