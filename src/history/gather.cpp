// Reads the report tree once: every file of the chosen folders, every whole
// entry in it, through the time filter, into the tally, the histogram and,
// for the exports, each file's ordered stretches, or past their share its
// entries to sort. The exports' merge (merge.cpp) reads the stretches again.
#include "history/gather.h"

#include <utility>

#include "history/locked_read.h"
#include "history/report_tree.h"

namespace quorvel::history {

bool within(const Options& options, CivilSeconds when) {
  return (!options.since || when >= *options.since) && (!options.until || when < *options.until);
}

namespace {

// Reads one file's entries into `gathered`; a malformed entry ends the file.
void gather_file(const Options& options, const std::string& root, const ReportFile& file,
                 Gathered& gathered, std::vector<Problem>& problems) {
  const bool exporting = options.format != Format::summary;
  const bool keep_histogram = options.format == Format::summary || !options.svg_path.empty();
  const auto index = static_cast<std::uint32_t>(gathered.files.size());
  // A stretch ends where the clock steps back; one without an entry in the
  // filter's range is not kept. Past the file's or the tree's share of
  // stretches, the rest of the file is sorted instead.
  Stretch stretch{index, 0, 0, 0, 0};
  bool stretch_used = false;
  CivilSeconds previous = 0;
  std::size_t kept = 0;  // of this file's stretches
  bool sorting = exporting && gathered.stretches.size() >= kStretches;
  bool sorted_any = false;
  const auto end_stretch = [&] {
    if (exporting && stretch_used && stretch.end > stretch.first) {
      gathered.stretches.push_back(stretch);
      ++kept;
    }
    stretch = {index, stretch.end, stretch.end, 0, 0};
    stretch_used = false;
  };
  const auto visit = [&](CivilSeconds when) {
    if (!sorting) {
      if (stretch.end > 0 && when < previous) {
        end_stretch();
        sorting = exporting && (kept >= kFileStretches || gathered.stretches.size() >= kStretches);
      }
      if (stretch.end == stretch.first) stretch.first_when = when;
      stretch.last_when = when;
      previous = when;
      ++stretch.end;
    }
    if (!within(options, when)) return;
    gathered.tally.add(when, file.component, file.severity);
    if (keep_histogram) gathered.histogram.add(when, file.component, file.severity);
    if (sorting) {
      gathered.spilled.add(when, index);
      sorted_any = true;
    } else {
      stretch_used = true;
    }
  };
  // A name that disagrees with its folder makes every entry suspect.
  FileStamp stamp;
  if (auto problem = read_report(root + "/" + file.relative, file.component, file.severity,
                                 file.name_agrees, visit, &stamp)) {
    problems.push_back(std::move(*problem));
  }
  if (!sorting) end_stretch();
  // Only a file with entries to export is kept.
  if (sorted_any || (!gathered.stretches.empty() && gathered.stretches.back().file == index)) {
    gathered.files.push_back({file.relative, file.component, file.severity, stamp});
  }
}

}  // namespace

Gathered gather(const Options& options, const std::string& root,
                std::optional<std::string> sort_folder) {
  Gathered gathered;
  gathered.spilled.set_folder(std::move(sort_folder));
  std::vector<Problem> read_problems;
  gathered.problems = list_reports(
      root, options.components, options.severities,
      [&](const ReportFile& file) { gather_file(options, root, file, gathered, read_problems); },
      &gathered.skipped);
  // The listing's problems first, then each file's, in file order.
  gathered.problems.insert(gathered.problems.end(), read_problems.begin(), read_problems.end());
  return gathered;
}

}  // namespace quorvel::history
