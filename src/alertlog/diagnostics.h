// The diagnostic channel: one "LEVEL:root:message" line per record on
// standard error. Info records fall below the threshold and are dropped.
// `out` is flushed before each record is written, so the two keep their
// order on a shared terminal.
#pragma once

#include <cstdio>
#include <string_view>

namespace quorvel {

enum class Level { error, warning, info };

void write_record(std::FILE* err, Level level, std::string_view message, std::FILE* out = stdout);

// Flushes `out`; false when its output has failed, now or before. The
// reason of the first failure is kept: output that went away (a reader
// that closed its pipe, a full disk) is a request to stop.
bool flush_output(std::FILE* out);
// The errno of the first failed flush_output(), or 0.
int output_failure();

// For a stop signal's handler (async-signal-safe): cuts a write of
// flush_output() short if it is blocked (a stalled terminal, a pipe that
// nobody reads). The descriptor is made non-blocking for the moment, so the
// restarted write returns at once, and is made blocking again right after;
// a write that can go on is not disturbed.
void interrupt_output_flush();

// A stop signal cut a blocked write to standard output short. That is no
// failure of the output, but nothing more is written to it until
// resume_output(), so that the stop is not held up by the same block.
bool output_interrupted();
void resume_output();

// Makes descriptors 0 to 2 safe before anything else is opened: a closed
// standard input or error is replaced by /dev/null, so that no pipe or file
// of the program's own can take its number. When standard output was
// closed, writes "ERROR:root:stdout: Bad file descriptor" and returns false:
// the program then ends with status 1.
bool open_standard_streams();

}  // namespace quorvel
