/*
 * Both ways in end in put(), which flushes once a full piece has gathered; nothing flushes on
 * destruction, so the caller must call flush() last.
 */
#include "history/sink.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>

#include "core/io.h"
#include "core/report_files.h"

namespace quorvel::history {

void Sink::put(std::string_view text) {
  if (failed()) return;
  buffer_ += text;
  if (buffer_.size() >= kPieceSize) (void)flush();
}

void Sink::format(const char* pattern, ...) {
  if (failed()) return;
  char text[512];
  va_list arguments;
  va_start(arguments, pattern);
  const int length = std::vsnprintf(text, sizeof text, pattern, arguments);
  va_end(arguments);
  if (length < 0) return;
  // The length excludes the terminator: 511 characters fit, 512 take the longer way.
  if (static_cast<std::size_t>(length) < sizeof text) {
    put(std::string_view(text, static_cast<std::size_t>(length)));
    return;
  }
  std::string long_text(static_cast<std::size_t>(length) + 1, '\0');
  // The first vsnprintf used up the arguments, so they are started afresh.
  va_start(arguments, pattern);
  std::vsnprintf(long_text.data(), long_text.size(), pattern, arguments);
  va_end(arguments);
  long_text.pop_back();
  put(long_text);
}

bool Sink::flush() {
  if (!failed() && !write_all(fd_, buffer_)) error_ = errno;
  // Cleared after a failure too: unwritten text is dropped, not retried.
  buffer_.clear();
  return !failed();
}

}  // namespace quorvel::history
