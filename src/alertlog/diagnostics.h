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

}  // namespace quorvel
