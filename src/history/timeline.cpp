#include <algorithm>

#include "history/timeline.h"

namespace quorvel::history {

namespace {

std::size_t index(Component component) { return static_cast<std::size_t>(component); }
std::size_t index(Severity severity) { return static_cast<std::size_t>(severity); }

// Rounds down to a multiple of `step`, also below zero.
std::int64_t floor_to(std::int64_t value, std::int64_t step) {
  const std::int64_t quotient = value / step - (value % step < 0 ? 1 : 0);
  return quotient * step;
}

void add_counts(Counts& into, const Counts& from) {
  for (std::size_t c = 0; c < into.size(); ++c) {
    for (std::size_t s = 0; s < into[c].size(); ++s) into[c][s] += from[c][s];
  }
}

}  // namespace

void Tally::add(CivilSeconds when, Component component, Severity severity, std::uint64_t count) {
  std::uint64_t& entries_so_far = entries[index(component)][index(severity)];
  CivilSeconds& earliest = first[index(component)][index(severity)];
  CivilSeconds& latest = last[index(component)][index(severity)];
  if (entries_so_far == 0 || when < earliest) earliest = when;
  if (entries_so_far == 0 || when > latest) latest = when;
  entries_so_far += count;
}

std::uint64_t Tally::total() const {
  std::uint64_t sum = 0;
  for (const auto& row : entries) {
    for (std::uint64_t count : row) sum += count;
  }
  return sum;
}

std::optional<Severity> worst(const Counts& counts, Component component) {
  for (Severity severity : kSeverities) {
    if (counts[index(component)][index(severity)] != 0) return severity;
  }
  return std::nullopt;
}

std::vector<std::optional<Severity>> drawn_cells(const std::vector<Slice>& slices,
                                                 Component component) {
  std::vector<std::optional<Severity>> cells;
  cells.reserve(slices.size());
  std::optional<std::size_t> last_filled;  // the last cell with entries so far
  for (std::size_t i = 0; i < slices.size(); ++i) {
    cells.push_back(worst(slices[i].counts, component));
    if (!cells.back()) continue;
    if (last_filled && i > *last_filled + 1 &&
        slices[i].start - slices[*last_filled].end < kRunGap) {
      std::fill(cells.begin() + static_cast<std::ptrdiff_t>(*last_filled + 1),
                cells.begin() + static_cast<std::ptrdiff_t>(i), cells[*last_filled]);
    }
    last_filled = i;
  }
  return cells;
}

void Histogram::add(CivilSeconds when, Component component, Severity severity,
                    std::uint64_t count) {
  if (bins_.empty()) {
    bins_.resize(static_cast<std::size_t>(kBins));
    origin_ = first_ = last_ = when;
  }
  widen_to(when);
  first_ = std::min(first_, when);
  last_ = std::max(last_, when);
  bins_[static_cast<std::size_t>((when - origin_) / width_)][index(component)][index(severity)] +=
      count;
}

// Makes room for `when` beside the entries so far: the width doubles only
// until their span fits, and the origin moves by whole bins so that the
// spare bins lie half before and half after them; a run of ever later (or
// earlier) times then needs few moves. The origin stays a multiple of the
// width, so each old bin lies wholly inside one new bin, and only the bins
// from the first entry's to the last's can hold any.
void Histogram::widen_to(CivilSeconds when) {
  if (when >= origin_ && when < origin_ + kBins * width_) return;
  const CivilSeconds low = std::min(first_, when);
  const CivilSeconds high = std::max(last_, when);
  std::int64_t width = width_;
  while (high - floor_to(low, width) >= kBins * width) width *= 2;
  const std::int64_t spare = kBins - (high - floor_to(low, width)) / width - 1;
  const CivilSeconds origin = floor_to(low, width) - spare / 2 * width;
  std::vector<Counts> merged(static_cast<std::size_t>(kBins));
  const std::int64_t last_bin = (last_ - origin_) / width_;
  for (std::int64_t bin = (first_ - origin_) / width_; bin <= last_bin; ++bin) {
    const CivilSeconds start = origin_ + bin * width_;
    add_counts(merged[static_cast<std::size_t>((start - origin) / width)],
               bins_[static_cast<std::size_t>(bin)]);
  }
  bins_.swap(merged);
  origin_ = origin;
  width_ = width;
}

// The bins in use are shared out among the cells as evenly as whole bins
// allow: cell k takes bins [k * used / cells, (k + 1) * used / cells).
std::vector<Slice> Histogram::slices(std::size_t cells) const {
  std::vector<Slice> result;
  if (bins_.empty() || cells == 0) return result;
  const std::int64_t first_bin = (first_ - origin_) / width_;
  const std::int64_t used = (last_ - origin_) / width_ - first_bin + 1;
  const std::int64_t count = std::min(static_cast<std::int64_t>(cells), used);
  for (std::int64_t cell = 0; cell < count; ++cell) {
    const std::int64_t begin = first_bin + cell * used / count;
    const std::int64_t end = first_bin + (cell + 1) * used / count;
    Slice slice;
    slice.start = std::max(first_, origin_ + begin * width_);
    slice.end = std::min(last_ + 1, origin_ + end * width_);
    for (std::int64_t bin = begin; bin < end; ++bin) {
      add_counts(slice.counts, bins_[static_cast<std::size_t>(bin)]);
    }
    result.push_back(slice);
  }
  return result;
}

}  // namespace quorvel::history
