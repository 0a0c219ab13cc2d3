// The readings' figures and the rules, for any input: every percentage
// stays within 0 to 100 and is rounded to a tenth, the verdict follows the
// bands on the printed value, and the kernel's text, however mangled, gives
// a figure or a reason, never a crash or a figure out of range.
#include <gtest/gtest.h>
#include <rapidcheck.h>

#include <cmath>
#include <filesystem>
#include <string>
#include <vector>

#include "checks/checks.h"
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
    RC_ASSERT(is_percentage(cpu_busy_percent(gen_cpu_times(), gen_cpu_times())));
    RC_ASSERT(is_percentage(disk_percent({*gen_counter(), *gen_counter(), *gen_counter()})));
    MemInfo memory{*gen_counter(), *gen_counter(), *gen_counter(), std::nullopt};
    if (*rc::gen::arbitrary<bool>()) memory.available = *gen_counter();
    RC_ASSERT(is_percentage(memory_percent(memory)));
  });
}

TEST(ChecksProperties, VerdictsFollowTheBandsAndErrorsOutrankDrops) {
  check_property(500, [] {
    // Any value, out of range ones too: they are rated by the same tests.
    const double percent = *rc::gen::inRange(-2000, 12000) / 10.0;
    const Severity expected = percent >= 90   ? Severity::red
                              : percent >= 60 ? Severity::yellow
                                              : Severity::green;
    RC_ASSERT(cpu_alerts(percent).severity == expected);
    RC_ASSERT(memory_alerts({percent}).severity == expected);
    RC_ASSERT(disk_alerts({percent}).severity == expected);

    NetworkCounters counters{*gen_counter(), *gen_counter(), *gen_counter(), *gen_counter()};
    const auto maybe_zero = [] { return *rc::gen::arbitrary<bool>() ? 0 : *gen_counter(); };
    counters.errin = maybe_zero();
    counters.errout = maybe_zero();
    counters.dropin = maybe_zero();
    counters.dropout = maybe_zero();
    const Severity network = counters.errin > 0 || counters.errout > 0     ? Severity::red
                             : counters.dropin > 0 || counters.dropout > 0 ? Severity::yellow
                                                                           : Severity::green;
    RC_ASSERT(network_alerts(counters).severity == network);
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
