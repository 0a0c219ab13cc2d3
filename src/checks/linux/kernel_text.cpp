/*
 * Turns the text of /proc/stat, /proc/meminfo and /proc/net/dev into figures. Each parser cuts its
 * text into lines, picks the ones it wants by their key or colon, and hands the remainder to
 * numbers_in(), which accepts a stretch of numbers whole or not at all. The lines are views into
 * the caller's text, so that text must outlive the call, while successful results hold plain
 * numbers. memory_percent() then works on what parse_meminfo() returned. No state is kept between
 * calls.
 */
#include "checks/linux/kernel_text.h"

#include <array>
#include <charconv>
#include <string>
#include <vector>

namespace quorvel {

namespace {

// Splits text into lines without their line ends.
std::vector<std::string_view> lines_of(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    lines.push_back(text.substr(0, end));
    // A last line without a line end is kept, and a final line end adds no empty line: "a\nb" and
    // "a\nb\n" both give two lines.
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return lines;
}

bool is_blank(char c) { return c == ' ' || c == '\t'; }

std::string_view skip_blanks(std::string_view text) {
  while (!text.empty() && is_blank(text.front())) text.remove_prefix(1);
  return text;
}

// Reads whitespace-separated unsigned decimals until the text ends or a
// non-number starts. Returns nothing if a number overflows 64 bits or runs
// into other characters.
std::optional<std::vector<std::uint64_t>> numbers_in(std::string_view text) {
  std::vector<std::uint64_t> numbers;
  for (text = skip_blanks(text); !text.empty(); text = skip_blanks(text)) {
    std::uint64_t value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    // A word or a minus sign where a number should start discards the numbers read so far too: "12
    // kB" gives nothing, not 12.
    if (error != std::errc{}) return std::nullopt;
    text.remove_prefix(static_cast<std::size_t>(end - text.data()));
    if (!text.empty() && !is_blank(text.front())) return std::nullopt;
    numbers.push_back(value);
  }
  return numbers;
}

}  // namespace

Result<CpuTimes> parse_proc_stat(std::string_view text) {
  for (std::string_view line : lines_of(text)) {
    // The blank after "cpu" tells the aggregate line from the per-processor ones such as "cpu0".
    // The size test comes first because line[3] must exist.
    if (line.size() < 4 || line.substr(0, 3) != "cpu" || !is_blank(line[3])) continue;
    const auto numbers = numbers_in(line.substr(3));
    if (!numbers || numbers->size() < 4) return Failure{"malformed aggregate cpu line"};
    // Zero-filled, so a line with only four numbers leaves iowait to steal at 0. Numbers past the
    // eighth are ignored; guest time, which follows there, is already part of user and nice.
    std::array<std::uint64_t, 8> columns{};
    for (std::size_t i = 0; i < columns.size() && i < numbers->size(); ++i) {
      columns[i] = (*numbers)[i];
    }
    const auto [user, nice, system, idle, iowait, irq, softirq, steal] = columns;
    return CpuTimes{user, nice, system, idle, iowait, irq, softirq, steal};
  }
  return Failure{"no aggregate cpu line"};
}

namespace {

// "Key:   12345 kB" -> 12345, if the line is that key's.
std::optional<std::uint64_t> meminfo_field(std::string_view line, std::string_view key) {
  // The key must start the line and end at the colon, so "SwapCached:" is not taken for "Cached".
  // The size test keeps line[key.size()] in range.
  if (line.size() <= key.size() || line.substr(0, key.size()) != key || line[key.size()] != ':') {
    return std::nullopt;
  }
  std::string_view rest = skip_blanks(line.substr(key.size() + 1));
  // The unit has to go first, since numbers_in() refuses letters.
  if (rest.ends_with(" kB")) rest.remove_suffix(3);
  const auto numbers = numbers_in(rest);
  // A bad value looks the same to parse_meminfo() as a line of another key, so the field counts as
  // absent.
  if (!numbers || numbers->size() != 1) return std::nullopt;
  return numbers->front();
}

}  // namespace

Result<MemInfo> parse_meminfo(std::string_view text) {
  std::optional<std::uint64_t> total, free, cached, available;
  for (std::string_view line : lines_of(text)) {
    if (auto value = meminfo_field(line, "MemTotal")) total = value;
    if (auto value = meminfo_field(line, "MemFree")) free = value;
    if (auto value = meminfo_field(line, "Cached")) cached = value;
    if (auto value = meminfo_field(line, "MemAvailable")) available = value;
  }
  if (!total) return Failure{"no MemTotal line"};
  if (*total == 0) return Failure{"MemTotal is 0"};
  if (!free) return Failure{"no MemFree line"};
  // A missing Cached counts as 0, but available stays optional so that memory_percent() can tell
  // an absent line from a 0.
  return MemInfo{*total, *free, cached.value_or(0), available};
}

double memory_percent(const MemInfo& memory) {
  // A MemAvailable of 0 means nothing is available (heavy memory pressure);
  // only kernels before 3.14, which lack the line, fall back to free + cached.
  std::uint64_t available =
      memory.available ? *memory.available : saturating_add(memory.free, memory.cached);
  // With total 1000, free 200, cached 900 and no MemAvailable, the sum 1100 exceeds the total, so
  // 200 is used and the result is 80 %.
  if (available > memory.total) available = memory.free;
  return percent_of(saturating_sub(memory.total, available), memory.total);
}

namespace {

// The kernel prints sixteen counters after each interface name.
constexpr std::size_t kNetDevColumns = 16;

// Columns 0 to 7 are the receive side and 8 to 15 the transmit side, each starting with bytes,
// packets, errors and drops. The indexes are not checked here: the caller must have made sure of
// all sixteen columns.
void add_interface(NetworkCounters& sum, const std::vector<std::uint64_t>& column) {
  sum.bytes_recv = saturating_add(sum.bytes_recv, column[0]);
  sum.packets_recv = saturating_add(sum.packets_recv, column[1]);
  sum.errin = saturating_add(sum.errin, column[2]);
  sum.dropin = saturating_add(sum.dropin, column[3]);
  sum.bytes_sent = saturating_add(sum.bytes_sent, column[8]);
  sum.packets_sent = saturating_add(sum.packets_sent, column[9]);
  sum.errout = saturating_add(sum.errout, column[10]);
  sum.dropout = saturating_add(sum.dropout, column[11]);
}

}  // namespace

Result<NetworkCounters> parse_net_dev(std::string_view text) {
  NetworkCounters sum;
  std::size_t interfaces = 0;
  for (std::string_view line : lines_of(text)) {
    // A long name runs straight into the colon, as in "verylongname0:1234".
    const std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;  // the two heading lines
    const auto columns = numbers_in(line.substr(colon + 1));
    // One bad line fails the whole reading, because a sum that silently lacked an interface would
    // look like a valid total.
    if (!columns || columns->size() != kNetDevColumns) {
      return Failure{"malformed line for " + std::string(skip_blanks(line.substr(0, colon)))};
    }
    add_interface(sum, *columns);
    ++interfaces;
  }
  if (interfaces == 0) return Failure{"no interfaces listed"};
  return sum;
}

}  // namespace quorvel
