// One stored entry as it stands in a report file, "<time> - <words>", made
// apart from the writer's own pieces so that the tests can compare with it.
#pragma once

#include <string>

#include "alertlog/alertlog.h"
#include "core/components.h"
#include "core/entry_time.h"

namespace quorvel::testing {

inline std::string entry_line(const StoredEntry& entry, Severity severity) {
  std::string line;
  append_entry_line(line, entry_time(entry.rated_at()), entry_text(entry.component(), severity));
  return line;
}

}  // namespace quorvel::testing
