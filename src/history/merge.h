// The exports' entries in order, merged from the files read again.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "history/civil_time.h"
#include "history/gather.h"
#include "history/options.h"

namespace quorvel::history {

// One entry as the merge gives it.
struct MergedEntry {
  CivilSeconds when;
  std::uint32_t file;          // index into Gathered::files
  std::string_view time_text;  // as the file holds it
};

// Calls `emit` with every entry within the time filter, in the documented
// order: time, component, severity, file name, place in file. The files
// are read again under the shared lock, a few entries of each stretch at a
// time; one that has changed since the first pass (another file, one cut
// short, a stretch that no longer runs forward or ends elsewhere) is a
// problem, and none of its entries is written after that. What a save
// appended since is left for the next run. Stops when `emit` returns false.
void merge_entries(Gathered& gathered, const Options& options, const std::string& root,
                   const std::function<bool(const MergedEntry& entry)>& emit);

}  // namespace quorvel::history
