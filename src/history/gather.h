// One pass over the report tree: the counts and timeline of what the
// filters let through, and what the exports need to read it again in order.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/components.h"
#include "history/civil_time.h"
#include "history/locked_read.h"
#include "history/options.h"
#include "history/problem.h"
#include "history/spill.h"
#include "history/timeline.h"

namespace quorvel::history {

// Whether `when` passes the time filter of `options`.
bool within(const Options& options, CivilSeconds when);

// A report file that the exports read again.
struct ExportFile {
  std::string relative;  // "<component>/<severity>/<name>"
  Component component;
  Severity severity;
  FileStamp stamp;  // as the first reading found it
};

// Entries of one file in time order: the whole file, or the part between
// two places where the clock stepped back. Entries are counted from the
// file's start; the n-th starts at n times entry_length().
struct Stretch {
  std::uint32_t file;       // index into Gathered::files
  std::uint64_t first;      // the first entry
  std::uint64_t end;        // one past the last
  CivilSeconds first_when;  // the first entry's time
  CivilSeconds last_when;   // the last entry's time
};

// A file's first kFileStretches stretches are read again from the file;
// past that (a file whose times run backwards, are shuffled, or saw-tooth),
// or once the tree has kStretches of them, the rest of its entries are
// sorted by SpillSort. Merging stretches costs a cursor and a buffer each,
// the sort sixteen bytes an entry in memory up to its run size.
inline constexpr std::size_t kFileStretches = 16;
inline constexpr std::size_t kStretches = 1024;

// What the tree held, after the filters.
struct Gathered {
  Tally tally;
  Histogram histogram;  // filled for the summary and the picture
  // For the exports only: the files, their ordered stretches, and the
  // sorted entries of the files with too many, so that the entries can be
  // merged in order without being kept. Memory grows with the number of
  // files, not with the number of entries nor with their order.
  std::vector<ExportFile> files;
  std::vector<Stretch> stretches;
  SpillSort spilled;
  std::vector<Problem> problems;     // in the order met, for standard error
  std::vector<std::string> skipped;  // report names not read, for warnings
};

// `sort_folder` is where the sort's runs go; nullopt when no folder may
// take them (see SpillSort::set_folder).
Gathered gather(const Options& options, const std::string& root,
                std::optional<std::string> sort_folder);

}  // namespace quorvel::history
