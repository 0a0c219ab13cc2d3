// Reads the report tree once: every file of the chosen folders, every whole
// entry in it, through the time filter, into the tally, the histogram and,
// for the exports, one 64-bit key per entry.
#include <algorithm>

#include "history/history.h"

namespace quorvel::history {

namespace {

// An entry's key sorts as the output must: by time, component, severity,
// then file (the files are listed by component, severity and name, so
// their index follows the names). Entries of one file and second are
// indistinguishable, so their order among themselves needs no bits.
constexpr int kFileBits = 21;
constexpr int kSeverityShift = kFileBits;
constexpr int kComponentShift = kFileBits + 2;
constexpr int kTimeShift = kFileBits + 4;
constexpr std::uint64_t kMaxFiles = std::uint64_t{1} << kFileBits;

// Seconds from 0000-01-01 to 1970-01-01: counted from the year 0, every
// time that the reader accepts (years 0 to 9999) fits in 39 bits.
constexpr CivilSeconds kYearZero = -62167219200;

std::uint64_t entry_key(CivilSeconds when, Component component, Severity severity,
                        std::size_t file) {
  return static_cast<std::uint64_t>(when - kYearZero) << kTimeShift |
         static_cast<std::uint64_t>(component) << kComponentShift |
         static_cast<std::uint64_t>(severity) << kSeverityShift | file;
}

}  // namespace

KeyedEntry decode_key(std::uint64_t key) {
  return {static_cast<CivilSeconds>(key >> kTimeShift) + kYearZero,
          static_cast<Component>(key >> kComponentShift & 3),
          static_cast<Severity>(key >> kSeverityShift & 3),
          static_cast<std::size_t>(key & (kMaxFiles - 1))};
}

namespace {

bool within(const Options& options, CivilSeconds when) {
  return (!options.since || when >= *options.since) && (!options.until || when < *options.until);
}

// Reads one file's entries into `gathered`; a malformed entry ends the file.
void gather_file(const Options& options, const std::string& root, const ReportFile& file,
                 Gathered& gathered) {
  const std::size_t file_index = gathered.files.size();
  const bool keep_keys = options.format != Format::summary;
  const bool keep_histogram = options.format == Format::summary || !options.svg_path.empty();
  const auto visit = [&](CivilSeconds when) {
    if (!within(options, when)) return;
    gathered.tally.add(when, file.component, file.severity);
    if (keep_histogram) gathered.histogram.add(when, file.component, file.severity);
    if (keep_keys)
      gathered.keys.push_back(entry_key(when, file.component, file.severity, file_index));
  };
  gathered.files.push_back(file.relative);
  // A name that disagrees with its folder makes every entry suspect.
  if (auto problem = read_report(root + "/" + file.relative, file.component, file.severity,
                                 file.name_agrees, visit)) {
    gathered.problems.push_back(*problem);
  }
}

}  // namespace

Gathered gather(const Options& options, const std::string& root) {
  Gathered gathered;
  ReportListing listing = list_reports(root, options.components, options.severities);
  gathered.problems = std::move(listing.failures);
  if (listing.files.size() > kMaxFiles) {
    gathered.problems.push_back(root + ": more than " + std::to_string(kMaxFiles) +
                                " report files; narrow the choice with --component or --severity");
    return gathered;
  }
  for (const ReportFile& file : listing.files) gather_file(options, root, file, gathered);
  // One file, or files that follow one another in time, are in order already.
  if (!std::is_sorted(gathered.keys.begin(), gathered.keys.end())) {
    std::sort(gathered.keys.begin(), gathered.keys.end());
  }
  return gathered;
}

}  // namespace quorvel::history
