// Stop requests from outside: the interrupt key (SIGINT), termination
// (SIGTERM), hang-up (SIGHUP), the quit key (SIGQUIT), and standard output
// that failed. The handler
// only takes note, wakes the waits through a self-pipe, and starts an
// interval timer (see signals.cpp) so that no write can stay blocked once a
// stop is pending; everything else happens in the normal flow.
// Only POSIX calls are used, so this builds unchanged on macOS.
#pragma once

#include <chrono>
#include <string>

namespace quorvel::signals {

// How often a pending stop cuts a blocked system call short.
inline constexpr std::chrono::milliseconds kStopTick{100};

// Creates the self-pipe and installs the handlers, without SA_RESTART, so
// that a blocked write returns EINTR. SIGXFSZ and SIGPIPE are ignored, so an
// oversized write or one to a vanished reader fails instead of ending the
// process. A SIGINT, SIGHUP or SIGQUIT ignored at exec stays ignored; the stop
// signals and SIGALRM are unblocked, whatever mask was inherited. Returns
// an error text, empty on success. Without a self-pipe (no descriptor
// free) all the rest is still installed, and the text says what is lost.
std::string install();

bool interrupted();        // the interrupt key was pressed
int terminating_signal();  // the first SIGTERM, SIGHUP or SIGQUIT that arrived, else 0
// Standard output failed for good: a stop request like the signals.
void note_output_failed();
bool stop_requested();  // any of the above

// How many times the interrupt key has been pressed since install(); a
// wait compares it to see a press that came after its own start.
int presses();

// Once a termination has come: a job in the background of a terminal set
// to `tostop` is stopped by SIGTTOU at each write to it, and the write,
// tried again after SIGCONT (`kill %1` sends SIGTERM, then SIGCONT), stops
// it again, so the end would wait for `fg`. From then on SIGTTOU is
// ignored, and our writes go out instead. Does nothing before.
void let_writes_through();

// Forgets interrupt-key presses seen so far (a second press while saving)
// and, unless the program is terminating, stops the interval timer.
void forget_interrupt();

// Sleeps for `duration`; returns false at once if a stop is requested,
// including one that arrived just before the call.
bool pause_for(std::chrono::milliseconds duration);
// The same, but only termination or a press of the interrupt key after
// `presses_before` (see presses()) cuts it short: the save's waits, which
// run while the press that ended the run is still noted.
bool pause_unless_stopped_again(std::chrono::milliseconds duration, int presses_before);

// Sleeps for all of `duration`, whatever arrives: only for waits already
// bounded by a stop tick.
void pause_through(std::chrono::milliseconds duration);

// Readable whenever a signal has arrived since the last drain; lets other
// waits watch it beside their own descriptor.
int wake_fd();
void drain_wake_fd();

// Ends the process the way the signal itself would have, so the parent
// sees the real cause. Writes nothing: flush before.
[[noreturn]] void die_of(int signal_number);

}  // namespace quorvel::signals
