// history/: quorvel-report, its report-file reader included; uses core/
// only. It reads the monitor's report tree back as a summary with a
// timeline, as JSON Lines or CSV, and as an SVG picture.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/words.h"
#include "history/civil_time.h"
#include "history/entries.h"
#include "history/locked_read.h"
#include "history/report_name.h"
#include "history/report_tree.h"
#include "history/sink.h"
#include "history/spill.h"

namespace quorvel::history {

enum class Format { summary, jsonl, csv, openmetrics };

struct Options {
  std::string root;                   // empty: the monitor's own report root
  std::optional<CivilSeconds> since;  // inclusive
  std::optional<CivilSeconds> until;  // exclusive
  std::vector<Component> components;  // in walking order; all when none was asked for
  std::vector<Severity> severities;
  Format format = Format::summary;
  std::string svg_path;     // empty: no picture
  std::string output_path;  // empty: standard output
  std::string state_path;   // empty: no state kept (openmetrics only)
  // --label NAME=VALUE, in the order given: put on every sample of the
  // exposition, so that two trees' files on one machine never clash.
  std::vector<std::pair<std::string, std::string>> labels;
};

struct Command {
  enum class Kind { run, help, version, usage_error } kind = Kind::run;
  Options options;
  std::string error;  // for usage_error: the one-line reason
};

extern const char* const kUsage;

Command parse_command(int argc, char** argv);

// Entry counts by component and severity; 64-bit, since links to one big
// file can make a tree of more than 2^32 entries.
using Counts = std::array<std::array<std::uint64_t, kSeverities.size()>, kComponents.size()>;

// Counts and first and last time per component and severity.
struct Tally {
  Counts entries{};
  std::array<std::array<CivilSeconds, kSeverities.size()>, kComponents.size()> first{};
  std::array<std::array<CivilSeconds, kSeverities.size()>, kComponents.size()> last{};
  // Counts `count` entries at `when`.
  void add(CivilSeconds when, Component component, Severity severity, std::uint64_t count = 1);
  std::uint64_t total() const;
};

// A stretch of time with the entries counted in it.
struct Slice {
  CivilSeconds start;  // inclusive
  CivilSeconds end;    // exclusive
  Counts counts{};
};

// Entry counts over time in a fixed number of bins of equal width. When a
// time falls outside, the width doubles and neighbouring bins merge, so the
// memory stays the same whatever the number of entries. Counts stay exact;
// only the bins coarsen.
class Histogram {
 public:
  void add(CivilSeconds when, Component component, Severity severity, std::uint64_t count = 1);
  bool empty() const { return bins_.empty(); }
  CivilSeconds first() const { return first_; }
  CivilSeconds last() const { return last_; }
  // At most `cells` slices of whole bins, from the first entry's to the
  // last's: as many as there are cells, unless fewer bins are in use.
  std::vector<Slice> slices(std::size_t cells) const;

 private:
  static constexpr std::int64_t kBins = 4096;
  void widen_to(CivilSeconds when);

  CivilSeconds origin_ = 0;  // start of bin 0, a multiple of the width
  std::int64_t width_ = 1;   // seconds per bin
  std::vector<Counts> bins_;
  CivilSeconds first_ = 0;
  CivilSeconds last_ = 0;
};

// The worst severity with entries of the component, or nullopt.
std::optional<Severity> worst(const Counts& counts, Component component);

// The monitor rates every one or two seconds, so cells narrower than that
// leave holes in a run. A stretch of empty cells between two cells with
// entries that spans less than kRunGap is drawn as part of the run, in the
// severity of the cell before it; longer gaps (time at the menu, between
// runs) stay empty. Counts are untouched: a filled cell holds no entries.
inline constexpr CivilSeconds kRunGap = 3;
std::vector<std::optional<Severity>> drawn_cells(const std::vector<Slice>& slices,
                                                 Component component);

// A report file that the exports read again.
struct ExportFile {
  std::string relative;  // "<component>/<severity>/<name>"
  Component component;
  Severity severity;
  FileIdentity identity;  // as the first reading found it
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
  std::vector<std::string> problems;  // "path: reason", for standard error
  std::vector<std::string> skipped;   // report names not read, for warnings
};

// `sort_folder` is where the sort's runs go; nullopt when no folder may
// take them (see SpillSort::set_folder).
Gathered gather(const Options& options, const std::string& root,
                std::optional<std::string> sort_folder);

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

// The outputs; the exports stop at the first failed write.
void write_summary(Sink& out, const Gathered& gathered, bool colour, std::size_t width);
void write_jsonl(Sink& out, Gathered& gathered, const Options& options, const std::string& root);
void write_csv(Sink& out, Gathered& gathered, const Options& options, const std::string& root);
std::string svg_picture(const Gathered& gathered);

// The whole command; returns the exit status.
int run(int argc, char** argv);

}  // namespace quorvel::history
