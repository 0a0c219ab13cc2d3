// The kernel-text parsers against saved kernel files: every <case>.expected
// in tests/fixtures/<file>/ is checked against what the parser makes of the
// case's text.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "checks/linux/kernel_text.h"
#include "support/file_text.h"

namespace quorvel {
namespace {

namespace fs = std::filesystem;
using testing::file_text;

std::string percent_text(double percent) {
  char text[32];
  std::snprintf(text, sizeof text, "percent %.1f\n", percent);
  return text;
}

std::string counters_text(const NetworkCounters& c) {
  std::ostringstream text;
  text << "bytes_sent " << c.bytes_sent << "\nbytes_recv " << c.bytes_recv << "\npackets_sent "
       << c.packets_sent << "\npackets_recv " << c.packets_recv << "\nerrin " << c.errin
       << "\nerrout " << c.errout << "\ndropin " << c.dropin << "\ndropout " << c.dropout << "\n";
  return text.str();
}

template <class T>
std::string error_text(const Result<T>& result) {
  return "error: " + result.error() + "\n";
}

// Runs `describe` on every case of one fixture folder; returns the count.
template <class Describe>
int check_cases(const std::string& folder, Describe describe) {
  int cases = 0;
  for (const fs::directory_entry& entry :
       fs::directory_iterator(fs::path(QUORVEL_FIXTURES) / folder)) {
    if (entry.path().extension() != ".expected") continue;
    fs::path stem = entry.path();
    stem.replace_extension();
    SCOPED_TRACE(stem.filename().string());
    EXPECT_EQ(describe(stem), file_text(entry.path()));
    ++cases;
  }
  return cases;
}

std::string describe_cpu(const fs::path& stem) {
  const Result<CpuTimes> before = parse_proc_stat(file_text(stem.string() + ".before"));
  if (!before) return error_text(before);
  const Result<CpuTimes> after = parse_proc_stat(file_text(stem.string() + ".after"));
  if (!after) return error_text(after);
  return percent_text(cpu_usage_figure(*before, *after));
}

std::string describe_memory(const fs::path& stem) {
  const Result<MemInfo> memory = parse_meminfo(file_text(stem.string() + ".txt"));
  return memory ? percent_text(memory_percent(*memory)) : error_text(memory);
}

std::string describe_network(const fs::path& stem) {
  const Result<NetworkCounters> counters = parse_net_dev(file_text(stem.string() + ".txt"));
  return counters ? counters_text(*counters) : error_text(counters);
}

TEST(KernelText, ProcStatPairsGiveTheBusyShare) {
  EXPECT_GE(check_cases("proc_stat", describe_cpu), 8);
}

TEST(KernelText, MeminfoGivesTheShareInUse) {
  EXPECT_GE(check_cases("meminfo", describe_memory), 5);
}

TEST(KernelText, NetDevSumsEveryInterface) {
  EXPECT_GE(check_cases("net_dev", describe_network), 5);
}

TEST(Figures, DiskLeavesRootReservedBlocksOut) {
  // 1000 blocks, 300 free of which 250 are open to users: used 700 of 950.
  EXPECT_DOUBLE_EQ(disk_percent({1000, 300, 250}), 73.7);
  EXPECT_DOUBLE_EQ(disk_percent({0, 0, 0}), 0.0);
  // A file system reporting more free than total must not wrap round.
  EXPECT_DOUBLE_EQ(disk_percent({100, 200, 200}), 0.0);
}

}  // namespace
}  // namespace quorvel
