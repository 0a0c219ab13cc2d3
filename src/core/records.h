// Diagnostic records: "LEVEL:root:message" on standard error. Info records
// fall below the threshold and are never written.
#pragma once

#include <string>
#include <string_view>

namespace quorvel {

enum class Level { error, warning, info };
std::string_view level_name(Level level);
// The record's line, ending in a line end. Control characters in the
// message are escaped (see core/escaping.h), so it is always one line.
std::string record_line(Level level, std::string_view message);

}  // namespace quorvel
