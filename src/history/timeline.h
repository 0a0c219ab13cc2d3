// Entry counts by component and severity, in total and over time, and how
// the timeline's cells are drawn from them.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "core/components.h"
#include "history/civil_time.h"

namespace quorvel::history {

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

}  // namespace quorvel::history
