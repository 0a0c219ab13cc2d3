// Stop requests from outside: the interrupt key (SIGINT), termination
// (SIGTERM), hang-up (SIGHUP), and standard output that failed. The handler
// only takes note and wakes the waits through a self-pipe; everything else
// happens in the normal flow.
// Only POSIX calls are used, so this builds unchanged on macOS.
#pragma once

#include <chrono>
#include <string>

namespace quorvel::signals {

// Creates the self-pipe and installs the handlers. SIGXFSZ and SIGPIPE are
// ignored, so an oversized write or one to a vanished reader fails instead
// of ending the process. Returns an error text, empty on success.
std::string install();

bool interrupted();        // the interrupt key was pressed
int terminating_signal();  // SIGTERM or SIGHUP if one arrived, else 0
bool stop_requested();     // either of the above, or a failed standard output

// Forgets interrupt-key presses seen so far (a second press while saving),
// and lets standard output be written again if a press had cut it short.
void forget_interrupt();

// Sleeps for `duration`; returns false at once if a stop is requested,
// including one that arrived just before the call.
bool pause_for(std::chrono::milliseconds duration);

// Readable whenever a signal has arrived since the last drain; lets other
// waits poll it beside their own descriptor.
int wake_fd();
void drain_wake_fd();

// Ends the process the way the signal itself would have, so the parent
// sees the real cause.
[[noreturn]] void die_of(int signal_number);

}  // namespace quorvel::signals
