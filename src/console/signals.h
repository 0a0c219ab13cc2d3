// Stop requests from outside: the interrupt key (SIGINT), termination
// (SIGTERM), hang-up (SIGHUP), the quit key (SIGQUIT), and standard output
// that failed; and one request that is no stop: SIGUSR1, save now and keep
// watching (its handler only takes note and wakes the waits through the
// self-pipe; the run saves at the end of its cycle). Only POSIX calls are
// used, so this builds unchanged on macOS.
//
// The stop protocol, from the signal to the menu or the exit. Each step is
// explained where it stands; this is the order they run in.
//
//  1. install() (signals.cpp) puts the handlers in without SA_RESTART, so
//     a blocked read, write or wait returns EINTR; SIGINT and SIGHUP
//     ignored at exec stay ignored; the stop signals and SIGALRM are
//     unblocked; SIGPIPE and SIGXFSZ are ignored, so such writes fail
//     instead of killing unsaved entries. A non-blocking self-pipe is made.
//  2. The handler only takes note: SIGINT counts a press (presses()); the
//     first SIGTERM, SIGHUP or SIGQUIT becomes terminating_signal(). It then arms the interval
//     timer, whose SIGALRM cuts any blocked call short every kStopTick while the stop is pending,
//     and writes a byte to the self-pipe. Standard output failing for good (note_output_failed())
//     is a stop too, without the timer.
//  3. Every wait watches the self-pipe beside its own descriptor: the
//     cycle's pause and the CPU window (pause_for), the menu's read
//     (console/line_input.cpp), and the wait for room on standard output
//     and error (console/output.cpp). A write blocked in the kernel is cut
//     short by the signal or by the next tick, and then finds the flags.
//  4. The drain policy (Output::drain, console/output.cpp): after Ctrl+C
//     the unwritten text is kept, to go out after the save; after a
//     termination each blocked write is given one more tick to move, and
//     is then dropped, apart from a colour reset that is still owed. Once
//     terminating, the writer ignores SIGTTOU, so that a background job
//     under `stty tostop` is never stopped again by its own last writes.
//  5. The run ends and saves (console.cpp, save()). save_wait() gives all
//     the report files of one save kLockPatience together for their locks,
//     which the report writer (alertlog.cpp, through core/report_files)
//     tries every kLockRetry through that wait. A second Ctrl+C during the wait ends it at once,
//     and the entries are kept for the next save. A termination, even one
//     that comes during the wait, leaves one stop tick of lock waiting in
//     all, shared by every save after it (termination_lock_deadline()).
//  6. forget_interrupt() (console.cpp, after the save) clears the press
//     count, drains the self-pipe and, unless terminating, disarms the
//     timer; the closing line follows, unless the program is terminating
//     or its output has failed, and the menu comes back.
//  7. On a termination or a failed output the menu ends, entries still
//     unsaved get one last save (the same wait), and end_after_stop()
//     (console.cpp) flushes, within ticks, and ends the process by the
//     signal itself (die_of()): SIGTERM, SIGHUP or SIGQUIT, SIGINT for Ctrl+C at
//     the menu, SIGPIPE for a closed pipe, else status 1 with a record.
//
// So from a termination to the exit, nothing waits much longer than a
// tick per step: a stalled write, the locks, the last flush.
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

int terminating_signal();  // the first SIGTERM, SIGHUP or SIGQUIT that arrived, else 0
// Standard output failed for good: a stop request like the signals.
void note_output_failed();
bool stop_requested();  // any of the above, or a press of the interrupt key (presses())

// Whether SIGUSR1 has asked for a save since the last call; forgets it.
// Such a request ends no wait: the run answers it at the end of its
// cycle, and one that comes at the menu or during a save waits for the
// next cycle's end. A SIGUSR1 ignored at exec stays ignored.
bool take_save_request();

// How many times the interrupt key has been pressed since install() or the
// last forget_interrupt(): not 0 once it has been pressed, and a wait
// compares it to see a press that came after its own start.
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
