// The readings' figures and the rules, for any input: every percentage
// stays within 0 to 100 and is rounded to a tenth, the verdict follows the
// bands on the printed value, and the kernel's text, however mangled, gives
// a figure or a reason, never a crash or a figure out of range.
#include <gtest/gtest.h>
#include <rapidcheck.h>

#include <array>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "checks/figures.h"
#include "checks/linux/kernel_text.h"
#include "checks/rules.h"
#include "support/file_text.h"
#include "support/property.h"

namespace quorvel {
namespace {

namespace fs = std::filesystem;
using testing::check_property;

bool is_percentage(double value) {
  return value >= 0.0 && value <= 100.0 && std::fabs(value * 10 - std::round(value * 10)) < 1e-6;
}

// Counters anywhere in the 64-bit range, the ends included, where a careless
// sum or difference wraps.
rc::Gen<std::uint64_t> gen_counter() {
  return rc::gen::oneOf(rc::gen::arbitrary<std::uint64_t>(),
                        rc::gen::inRange<std::uint64_t>(0, 1000),
                        rc::gen::map(rc::gen::inRange<std::uint64_t>(0, 1000),
                                     [](std::uint64_t x) { return UINT64_MAX - x; }));
}

CpuTimes gen_cpu_times() {
  return {*gen_counter(), *gen_counter(), *gen_counter(), *gen_counter(),
          *gen_counter(), *gen_counter(), *gen_counter(), *gen_counter()};
}

TEST(ChecksProperties, EveryFigureIsAPercentageRoundedToATenth) {
  check_property(500, [] {
    RC_ASSERT(is_percentage(cpu_usage_figure(gen_cpu_times(), gen_cpu_times())));
    RC_ASSERT(is_percentage(disk_percent({*gen_counter(), *gen_counter(), *gen_counter()})));
    MemInfo memory{*gen_counter(), *gen_counter(), *gen_counter(), std::nullopt};
    if (*rc::gen::arbitrary<bool>()) memory.available = *gen_counter();
    RC_ASSERT(is_percentage(memory_percent(memory)));
  });
}

// The README's table, written down apart from the rules: the bands of a
// percentage, on the printed (rounded) value, and the network's rows.
struct Band {
  double from;   // included
  double below;  // not included
  Severity severity;
};
constexpr Band kBands[] = {
    {-1e9, 60.0, Severity::green}, {60.0, 90.0, Severity::yellow}, {90.0, 1e9, Severity::red}};

Severity band_of(double percent) {
  for (const Band& band : kBands) {
    if (percent >= band.from && percent < band.below) return band.severity;
  }
  return Severity::green;  // never reached: the bands cover every value
}

struct NetworkRow {
  bool errors;
  bool drops;
  Severity severity;
};
constexpr NetworkRow kNetworkRows[] = {{false, false, Severity::green},
                                       {false, true, Severity::yellow},
                                       {true, false, Severity::red},
                                       {true, true, Severity::red}};

// Percentages as the figures give them, to a tenth, with the band edges
// and their neighbours a third of the time: a moved edge is met on every
// run, not by luck.
rc::Gen<double> gen_rated_percent() {
  return rc::gen::oneOf(
      rc::gen::element(59.9, 60.0, 60.1, 89.9, 90.0, 90.1, 0.0, 100.0),
      rc::gen::map(rc::gen::inRange(0, 1001), [](int tenths) { return tenths / 10.0; }),
      // Out of range ones too: they are rated by the same bands.
      rc::gen::map(rc::gen::inRange(-2000, 12000), [](int tenths) { return tenths / 10.0; }));
}

TEST(ChecksProperties, VerdictsFollowTheBandsAndErrorsOutrankDrops) {
  check_property(500, [] {
    const double percent = *gen_rated_percent();
    const Severity expected = band_of(percent);
    RC_ASSERT(cpu_outcome(percent).severity == expected);
    RC_ASSERT(memory_outcome({percent}).severity == expected);
    RC_ASSERT(disk_outcome({percent}).severity == expected);

    // Every row of the network's table, each case, with counters on both
    // sides of the ones that must be zero.
    for (const NetworkRow& row : kNetworkRows) {
      NetworkCounters counters{*gen_counter(), *gen_counter(), *gen_counter(), *gen_counter()};
      const auto some = [] { return *rc::gen::inRange<std::uint64_t>(1, UINT64_MAX); };
      const bool errors_in = *rc::gen::arbitrary<bool>();
      const bool drops_in = *rc::gen::arbitrary<bool>();
      counters.errin = row.errors && errors_in ? some() : 0;
      counters.errout = row.errors && !errors_in ? some() : 0;
      counters.dropin = row.drops && drops_in ? some() : 0;
      counters.dropout = row.drops && !drops_in ? some() : 0;
      RC_ASSERT(network_outcome(counters).severity == row.severity);
    }
  });
}

bool same_times(const CpuTimes& a, const CpuTimes& b) {
  return a.user == b.user && a.nice == b.nice && a.system == b.system && a.idle == b.idle &&
         a.iowait == b.iowait && a.irq == b.irq && a.softirq == b.softirq && a.steal == b.steal;
}

bool same_counters(const NetworkCounters& a, const NetworkCounters& b) {
  return a.bytes_sent == b.bytes_sent && a.bytes_recv == b.bytes_recv &&
         a.packets_sent == b.packets_sent && a.packets_recv == b.packets_recv &&
         a.errin == b.errin && a.errout == b.errout && a.dropin == b.dropin &&
         a.dropout == b.dropout;
}

std::string numbers_line(const std::vector<std::uint64_t>& numbers) {
  std::string line;
  for (std::uint64_t number : numbers) {
    line += ' ';  // appended apart: GCC 12 at -O3 warns falsely on " " + ...
    line += std::to_string(number);
  }
  return line;
}

// /proc/stat written from generated counters as kernels write it: four
// columns (the oldest) to ten, the processors' own lines after the
// aggregate, other lines around. It reads back to the very counters; an
// aggregate line of three columns, or none, gives its reason.
TEST(ChecksProperties, ProcStatReadsBackTheCountersItWasWrittenFrom) {
  check_property(300, [] {
    const auto count = *rc::gen::inRange<std::size_t>(4, 11);
    std::vector<std::uint64_t> columns(count);
    for (std::uint64_t& column : columns) column = *gen_counter();
    const int flaw = *rc::gen::inRange(0, 3);  // 0 none, 1 three columns, 2 no aggregate
    std::string text = *rc::gen::element<std::string>("", "cpufreq 3\n", "cpuidle 1 2 3 4\n");
    if (flaw == 1) columns.resize(3);
    if (flaw != 2) text.append("cpu ").append(numbers_line(columns)).append("\n");
    for (int cpu = *rc::gen::inRange(0, 4); cpu > 0; --cpu) {
      text.append("cpu").append(std::to_string(cpu - 1));
      text.append(numbers_line({*gen_counter(), *gen_counter(), *gen_counter(), *gen_counter()}));
      text += '\n';
    }
    text += "intr 160939 0 9\nctxt 281536\nbtime 1765770971\n";
    const auto parsed = parse_proc_stat(text);
    if (flaw == 1) {
      RC_ASSERT(!parsed && parsed.error() == "malformed aggregate cpu line");
      return;
    }
    if (flaw == 2) {
      RC_ASSERT(!parsed && parsed.error() == "no aggregate cpu line");
      return;
    }
    columns.resize(8, 0);  // what old kernels lack counts as 0
    const CpuTimes expected{columns[0], columns[1], columns[2], columns[3],
                            columns[4], columns[5], columns[6], columns[7]};
    RC_ASSERT(parsed && same_times(*parsed, expected));
  });
}

// /proc/net/dev's columns as its header names them: the receive group's
// eight counters, then the transmit group's eight, one column each on every
// interface's line. Written down from the kernel's header, apart from the
// parser, and held to a saved kernel file's header below.
struct NetDevColumn {
  std::string_view group;
  std::string_view name;
  bool operator==(const NetDevColumn&) const = default;
};
constexpr std::array<NetDevColumn, 16> kNetDevColumns{{{"Receive", "bytes"},
                                                       {"Receive", "packets"},
                                                       {"Receive", "errs"},
                                                       {"Receive", "drop"},
                                                       {"Receive", "fifo"},
                                                       {"Receive", "frame"},
                                                       {"Receive", "compressed"},
                                                       {"Receive", "multicast"},
                                                       {"Transmit", "bytes"},
                                                       {"Transmit", "packets"},
                                                       {"Transmit", "errs"},
                                                       {"Transmit", "drop"},
                                                       {"Transmit", "fifo"},
                                                       {"Transmit", "colls"},
                                                       {"Transmit", "carrier"},
                                                       {"Transmit", "compressed"}}};

// The column each of the monitor's counters is read from, by the header's
// names: what the counters mean.
struct CounterSource {
  NetDevColumn column;
  std::uint64_t NetworkCounters::*counter;
};
constexpr CounterSource kCounterSources[] = {
    {{"Receive", "bytes"}, &NetworkCounters::bytes_recv},
    {{"Receive", "packets"}, &NetworkCounters::packets_recv},
    {{"Receive", "errs"}, &NetworkCounters::errin},
    {{"Receive", "drop"}, &NetworkCounters::dropin},
    {{"Transmit", "bytes"}, &NetworkCounters::bytes_sent},
    {{"Transmit", "packets"}, &NetworkCounters::packets_sent},
    {{"Transmit", "errs"}, &NetworkCounters::errout},
    {{"Transmit", "drop"}, &NetworkCounters::dropout}};

std::vector<std::string> split(const std::string& text, char at) {
  std::vector<std::string> parts;
  std::istringstream in(text);
  for (std::string part; std::getline(in, part, at);) parts.push_back(part);
  return parts;
}

std::vector<std::string> words(const std::string& text) {
  std::vector<std::string> found;
  std::istringstream in(text);
  for (std::string word; in >> word;) found.push_back(word);
  return found;
}

// The header's columns, group and name, read from its two lines: the
// group names on the first and each group's column names on the second,
// between the '|'s.
using ColumnNames = std::vector<std::pair<std::string, std::string>>;
ColumnNames header_columns(const std::string& first, const std::string& second) {
  const std::vector<std::string> groups = split(first, '|');
  const std::vector<std::string> lists = split(second, '|');
  ColumnNames columns;
  for (std::size_t group = 1; group < groups.size() && group < lists.size(); ++group) {
    for (const std::string& name : words(lists[group])) {
      columns.emplace_back(words(groups[group]).at(0), name);
    }
  }
  return columns;
}

// An interface's columns in the header's order: where a column is the
// source of one of `own`'s counters it holds that counter, and elsewhere
// a value the sum must leave out.
std::vector<std::uint64_t> interface_columns(const NetworkCounters& own) {
  std::vector<std::uint64_t> columns;
  for (const NetDevColumn& column : kNetDevColumns) {
    std::optional<std::uint64_t> value;
    for (const CounterSource& source : kCounterSources) {
      if (source.column == column) value = own.*source.counter;
    }
    columns.push_back(value ? *value : *gen_counter());
  }
  return columns;
}

std::uint64_t capped_sum(std::uint64_t a, std::uint64_t b) {
  return b > UINT64_MAX - a ? UINT64_MAX : a + b;
}

// /proc/net/dev written from generated interfaces, loopback among them and
// long names glued to the colon, each counter placed in its column by the
// table above: it reads back to the sum of every interface's counters
// (capped at the top of the range). An interface with a column missing, or
// none at all, gives its reason.
TEST(ChecksProperties, NetDevReadsBackTheSumOfItsInterfaces) {
  // The header of a real kernel's file, which the table must match.
  std::istringstream saved(
      testing::file_text(fs::path(QUORVEL_FIXTURES) / "net_dev" / "normal.txt"));
  std::string first;
  std::string second;
  ASSERT_TRUE(std::getline(saved, first) && std::getline(saved, second));
  ColumnNames table;
  for (const NetDevColumn& column : kNetDevColumns) table.emplace_back(column.group, column.name);
  ASSERT_EQ(header_columns(first, second), table);
  const std::string header = first + "\n" + second + "\n";

  check_property(300, [&header] {
    std::string text = header;
    const int interfaces = *rc::gen::inRange(0, 5);
    const int cut =
        interfaces > 0 && *rc::gen::arbitrary<bool>() ? *rc::gen::inRange(0, interfaces) : -1;
    NetworkCounters sum;
    std::string cut_name;
    for (int i = 0; i < interfaces; ++i) {
      const std::string name =
          *rc::gen::element<std::string>("lo", "eth0", "wlan0", "enx00e04c68012a", "veth9f3a1b2c");
      NetworkCounters own;
      for (const CounterSource& source : kCounterSources) {
        own.*source.counter = *gen_counter();
        sum.*source.counter = capped_sum(sum.*source.counter, own.*source.counter);
      }
      std::vector<std::uint64_t> numbers = interface_columns(own);
      if (i == cut) {
        numbers.erase(numbers.begin() + *rc::gen::inRange(0, 16));
        cut_name = name;
      }
      // Names shorter than six are right-aligned; longer ones run into the
      // colon, and so do the first counter's digits.
      const std::string padded = std::string(name.size() < 6 ? 6 - name.size() : 0, ' ') + name;
      std::string line = numbers_line(numbers);
      if (name.size() >= 6) line.erase(0, 1);
      text.append(padded).append(":").append(line).append("\n");
    }
    const auto parsed = parse_net_dev(text);
    if (interfaces == 0) {
      RC_ASSERT(!parsed && parsed.error() == "no interfaces listed");
    } else if (cut >= 0) {
      RC_ASSERT(!parsed && parsed.error() == "malformed line for " + cut_name);
    } else {
      RC_ASSERT(parsed && same_counters(*parsed, sum));
    }
  });
}

// A saved kernel file with random damage: bytes changed, cut short, lines
// doubled, digits stretched past 64 bits.
std::string mangled(const std::string& text) {
  std::string result = text;
  const auto edits = *rc::gen::inRange(0, 8);
  for (int i = 0; i < edits && !result.empty(); ++i) {
    const auto at = *rc::gen::inRange<std::size_t>(0, result.size());
    switch (*rc::gen::inRange(0, 4)) {
      case 0:
        result[at] = *rc::gen::arbitrary<char>();
        break;
      case 1:
        result.resize(at);
        break;
      case 2:
        result.insert(at, result.substr(at, 80));
        break;
      default:
        result.insert(at, std::string(*rc::gen::inRange<std::size_t>(1, 40), '9'));
        break;
    }
  }
  return result;
}

std::vector<std::string> fixtures(const char* folder) {
  std::vector<std::string> texts;
  for (const auto& entry : fs::directory_iterator(fs::path(QUORVEL_FIXTURES) / folder)) {
    // The kernel text of each case: "<case>.txt", or "<case>.before" where
    // a case takes two samples.
    const std::string extension = entry.path().extension().string();
    if (extension == ".txt" || extension == ".before") {
      texts.push_back(testing::file_text(entry.path()));
    }
  }
  return texts;
}

TEST(ChecksProperties, MangledKernelTextGivesAFigureOrAReason) {
  const auto stat_texts = fixtures("proc_stat");
  const auto meminfo_texts = fixtures("meminfo");
  const auto net_texts = fixtures("net_dev");
  ASSERT_FALSE(stat_texts.empty() || meminfo_texts.empty() || net_texts.empty());
  check_property(500, [&] {
    const auto stat = parse_proc_stat(mangled(*rc::gen::elementOf(stat_texts)));
    RC_ASSERT(static_cast<bool>(stat) || !stat.error().empty());
    const auto memory = parse_meminfo(mangled(*rc::gen::elementOf(meminfo_texts)));
    const bool memory_sound =
        memory ? is_percentage(memory_percent(*memory)) : !memory.error().empty();
    RC_ASSERT(memory_sound);
    const auto net = parse_net_dev(mangled(*rc::gen::elementOf(net_texts)));
    RC_ASSERT(static_cast<bool>(net) || !net.error().empty());
  });
}

}  // namespace
}  // namespace quorvel
