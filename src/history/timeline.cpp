#include <algorithm>

#include "history/history.h"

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

void Tally::add(CivilSeconds when, Component component, Severity severity) {
  std::uint32_t& count = entries[index(component)][index(severity)];
  CivilSeconds& earliest = first[index(component)][index(severity)];
  CivilSeconds& latest = last[index(component)][index(severity)];
  if (count == 0 || when < earliest) earliest = when;
  if (count == 0 || when > latest) latest = when;
  ++count;
}

std::uint64_t Tally::total() const {
  std::uint64_t sum = 0;
  for (const auto& row : entries) {
    for (std::uint32_t count : row) sum += count;
  }
  return sum;
}

std::optional<Severity> worst(const Counts& counts, Component component) {
  for (Severity severity : kSeverities) {
    if (counts[index(component)][index(severity)] != 0) return severity;
  }
  return std::nullopt;
}

void Histogram::add(CivilSeconds when, Component component, Severity severity) {
  if (bins_.empty()) {
    bins_.resize(static_cast<std::size_t>(kBins));
    origin_ = when;
    first_ = last_ = when;
  }
  first_ = std::min(first_, when);
  last_ = std::max(last_, when);
  widen_to(when);
  ++bins_[static_cast<std::size_t>((when - origin_) / width_)][index(component)][index(severity)];
}

// Doubles the width until `when` and every bin in use fit. The origin stays
// a multiple of the width, so each old bin lies wholly inside one new bin.
void Histogram::widen_to(CivilSeconds when) {
  if (when >= origin_ && when < origin_ + kBins * width_) return;
  std::int64_t width = width_;
  CivilSeconds origin = origin_;
  const CivilSeconds low = std::min(first_, when);
  const CivilSeconds high = std::max(last_, when);
  while (low < origin || high >= origin + kBins * width) {
    width *= 2;
    origin = floor_to(low, width);
  }
  std::vector<Counts> merged(static_cast<std::size_t>(kBins));
  for (std::int64_t bin = 0; bin < kBins; ++bin) {
    const CivilSeconds start = origin_ + bin * width_;
    add_counts(merged[static_cast<std::size_t>((start - origin) / width)],
               bins_[static_cast<std::size_t>(bin)]);
  }
  bins_.swap(merged);
  origin_ = origin;
  width_ = width;
}

std::vector<Slice> Histogram::slices(std::size_t cells) const {
  std::vector<Slice> result;
  if (bins_.empty() || cells == 0) return result;
  const std::int64_t first_bin = (first_ - origin_) / width_;
  const std::int64_t used = (last_ - origin_) / width_ - first_bin + 1;
  const std::int64_t cell_count = static_cast<std::int64_t>(cells);
  const std::int64_t per_slice = (used + cell_count - 1) / cell_count;
  for (std::int64_t bin = first_bin; bin < first_bin + used; bin += per_slice) {
    Slice slice;
    slice.start = std::max(first_, origin_ + bin * width_);
    slice.end = std::min(last_ + 1, origin_ + (bin + per_slice) * width_);
    const std::int64_t end_bin = std::min(bin + per_slice, first_bin + used);
    for (std::int64_t in = bin; in < end_bin; ++in) {
      add_counts(slice.counts, bins_[static_cast<std::size_t>(in)]);
    }
    result.push_back(slice);
  }
  return result;
}

}  // namespace quorvel::history
