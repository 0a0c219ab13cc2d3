#include "history/sink.h"

#include <sys/select.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>

namespace quorvel::history {

namespace {

constexpr std::size_t kPiece = std::size_t{64} * 1024;

}  // namespace

void Sink::put(std::string_view text) {
  if (failed()) return;
  buffer_ += text;
  if (buffer_.size() >= kPiece) (void)flush();
}

void Sink::format(const char* pattern, ...) {
  if (failed()) return;
  char text[512];
  va_list arguments;
  va_start(arguments, pattern);
  const int length = std::vsnprintf(text, sizeof text, pattern, arguments);
  va_end(arguments);
  if (length < 0) return;
  if (static_cast<std::size_t>(length) < sizeof text) {
    put(std::string_view(text, static_cast<std::size_t>(length)));
    return;
  }
  std::string long_text(static_cast<std::size_t>(length) + 1, '\0');
  va_start(arguments, pattern);
  std::vsnprintf(long_text.data(), long_text.size(), pattern, arguments);
  va_end(arguments);
  long_text.pop_back();
  put(long_text);
}

bool Sink::flush() {
  std::size_t done = 0;
  while (done < buffer_.size() && !failed()) {
    const ssize_t written = ::write(fd_, buffer_.data() + done, buffer_.size() - done);
    if (written > 0) {
      done += static_cast<std::size_t>(written);
    } else if (written < 0 && errno == EINTR) {
      continue;
    } else if (written < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) && fd_ < FD_SETSIZE) {
      // select(), not poll(): macOS's poll() refuses terminals.
      fd_set writable;
      FD_ZERO(&writable);
      FD_SET(fd_, &writable);
      (void)::select(fd_ + 1, nullptr, &writable, nullptr, nullptr);
    } else {
      error_ = written == 0 ? ENOSPC : errno;
    }
  }
  buffer_.clear();
  return !failed();
}

}  // namespace quorvel::history
