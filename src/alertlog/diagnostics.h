// The diagnostic channel: one "LEVEL:root:message" line per record on
// standard error. Info records fall below the threshold and are dropped.
// Standard output is flushed before each record, so the two keep their order.
#pragma once

#include <cstdio>
#include <string_view>

namespace quorvel {

enum class Level { error, warning, info };

void write_record(std::FILE* err, Level level, std::string_view message);

}  // namespace quorvel
