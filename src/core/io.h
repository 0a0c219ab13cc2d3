// Whole writes to a descriptor, shared by the report writer and
// quorvel-report's outputs.
#pragma once

#include <string_view>

namespace quorvel {

// Writes all of `text`, going on after a signal cuts a write short and
// waiting for room when the descriptor is non-blocking (its flags are never
// changed). Returns false with errno set at the first write that fails; a
// write that takes nothing counts as ENOSPC.
bool write_all(int fd, std::string_view text);

// Waits until `fd` takes more output, or until it is in error (ready.h).
void wait_for_room(int fd);

}  // namespace quorvel
