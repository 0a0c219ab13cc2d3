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

}  // namespace quorvel
