// macOS: poll() there refuses terminals (POLLNVAL), so select() it is, on
// sets sized to the highest descriptor. With _DARWIN_UNLIMITED_SELECT the
// system's select() reads as many bits as the first argument asks for, so
// descriptors past FD_SETSIZE are served too.
#define _DARWIN_UNLIMITED_SELECT 1

#include <sys/select.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <vector>

#include "core/ready.h"

namespace quorvel {

namespace {

// A zeroed set with room for descriptors 0 to `highest`. The system's
// fd_set is an array of 32-bit words, which FD_SET indexes as such; the
// name of its word type (fd_mask) is hidden in strict standard mode.
using Word = std::uint32_t;
using Bits = std::vector<Word>;
Bits bits_for(int highest) {
  const auto per_word = static_cast<int>(sizeof(Word) * 8);
  const int words =
      std::max(highest / per_word + 1, static_cast<int>(sizeof(fd_set) / sizeof(Word)));
  return Bits(static_cast<std::size_t>(words), 0);
}
fd_set* as_set(Bits& bits) { return reinterpret_cast<fd_set*>(bits.data()); }

}  // namespace

Readiness wait_ready(int fd, bool for_writing, int wake, int timeout_ms) {
  const int highest = std::max(fd, wake);
  Bits watched = bits_for(highest);
  Bits woken = bits_for(highest);
  FD_SET(fd, as_set(watched));
  if (wake >= 0) FD_SET(wake, as_set(woken));
  timeval limit{timeout_ms / 1000, static_cast<suseconds_t>(timeout_ms % 1000) * 1000};
  fd_set* readable = for_writing ? as_set(woken) : as_set(watched);
  if (!for_writing && wake >= 0) FD_SET(wake, readable);
  Readiness readiness;
  const int ready = ::select(highest + 1, readable, for_writing ? as_set(watched) : nullptr,
                             nullptr, timeout_ms < 0 ? nullptr : &limit);
  if (ready < 0) {
    readiness.error = errno;
    return readiness;
  }
  readiness.ready = FD_ISSET(fd, as_set(watched)) != 0;
  readiness.woken = wake >= 0 && FD_ISSET(wake, readable) != 0;
  return readiness;
}

}  // namespace quorvel
