// Severity bands and the twelve outcomes: what each rule prints, records and
// keeps, and in which order the verdict line and the record appear.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <regex>
#include <string>

#include "checks/rules.h"

namespace quorvel {
namespace {

TEST(Severity, UsageBandsOnTheRoundedValue) {
  struct Case {
    std::uint64_t part, whole;  // the exact ratio, before rounding
    double shown;
    Severity severity;
  };
  const Case cases[] = {
      {0, 1000, 0.0, Severity::green},        {599, 1000, 59.9, Severity::green},
      {600, 1000, 60.0, Severity::yellow},    {899, 1000, 89.9, Severity::yellow},
      {89951, 100000, 90.0, Severity::red},    // just under 90, rounds to 90.0
      {59949, 100000, 59.9, Severity::green},  // just under 59.95, stays green
      {900, 1000, 90.0, Severity::red},       {1000, 1000, 100.0, Severity::red},
  };
  for (const Case& c : cases) {
    const double percent = percent_of(c.part, c.whole);
    SCOPED_TRACE(percent);
    EXPECT_DOUBLE_EQ(percent, c.shown);
    EXPECT_EQ(usage_severity(percent), c.severity);
  }
}

TEST(Severity, NetworkErrorsOutrankDrops) {
  struct Case {
    NetworkCounters counters;
    Severity severity;
  };
  const Case cases[] = {
      {{999, 999, 9, 9, 0, 0, 0, 0}, Severity::green}, {{0, 0, 0, 0, 0, 0, 5, 0}, Severity::yellow},
      {{0, 0, 0, 0, 0, 0, 0, 1}, Severity::yellow},    {{0, 0, 0, 0, 0, 1, 5, 0}, Severity::red},
      {{0, 0, 0, 0, 1, 0, 0, 0}, Severity::red},
  };
  for (const Case& c : cases) EXPECT_EQ(network_severity(c.counters), c.severity);
}

// Standard output and standard error share one stream here, as they share
// one terminal, so the order of verdict and record shows.
class Terminal {
 public:
  Terminal() : stream_(open_memstream(&text_, &size_)) {}
  ~Terminal() {
    std::fclose(stream_);
    std::free(text_);
  }
  std::FILE* stream() { return stream_; }
  std::string text() {
    std::fflush(stream_);
    return std::string(text_, size_);
  }

 private:
  char* text_ = nullptr;
  std::size_t size_ = 0;
  std::FILE* stream_;
};

TEST(Rules, EachOutcomePrintsRecordsAndKeepsItsEntry) {
  struct Case {
    void (*rate)(RuleSink&);
    Component component;
    Severity severity;
    const char* screen;
    const char* entry;
  };
  // clang-format off
  const Case cases[] = {
    {[](RuleSink& s) { cpu_alerts(95.0, s); }, Component::cpu, Severity::red,
     "\x1b[31mCPU usage alert: Red\x1b[0m\nERROR:root:CPU USAGE ALERT: RED\n",
     "cpu usage exceeds 90%"},
    {[](RuleSink& s) { cpu_alerts(60.0, s); }, Component::cpu, Severity::yellow,
     "WARNING:root:CPU USAGE ALERT: YELLOW\n\x1b[33mCPU usage alert: Yellow\x1b[0m\n",
     "CPU usage between 60% and 90%"},
    {[](RuleSink& s) { cpu_alerts(0.0, s); }, Component::cpu, Severity::green,
     "\x1b[32mCPU USAGE NORMAL\x1b[0m\n", "CPU USAGE NORMAL"},
    {[](RuleSink& s) { memory_alerts({90.0}, s); }, Component::memory, Severity::red,
     "ERROR:root:Memory usage alert: Red\n\x1b[31mMemory usage alert: Red\x1b[0m\n",
     "Memory usage alert: RED"},
    {[](RuleSink& s) { memory_alerts({72.4}, s); }, Component::memory, Severity::yellow,
     "WARNING:root:Memory usage alert: Yellow\n\x1b[33mMemory usage alert: Yellow\x1b[0m\n",
     "Memory usage alert: YELLOW"},
    {[](RuleSink& s) { memory_alerts({59.9}, s); }, Component::memory, Severity::green,
     "\x1b[32mMemory usage normal\x1b[0m\n", "Memory USAGE NORMAL"},
    {[](RuleSink& s) { disk_alerts({100.0}, s); }, Component::disk, Severity::red,
     "ERROR:root:Disk usage alert: Red\n\x1b[31mDisk usage alert: Red\x1b[0m\n",
     "Disk usage alert: RED"},
    {[](RuleSink& s) { disk_alerts({89.9}, s); }, Component::disk, Severity::yellow,
     "WARNING:root:Disk usage alert: Yellow\n\x1b[33mDisk usage alert: Yellow\x1b[0m\n",
     "Disk usage alert: YELLOW"},
    {[](RuleSink& s) { disk_alerts({12.0}, s); }, Component::disk, Severity::green,
     "\x1b[32mDisk usage normal\x1b[0m\n", "DISK USAGE NORMAL"},
    {[](RuleSink& s) { network_alerts({1, 1, 1, 1, 0, 1, 5, 0}, s); }, Component::network,
     Severity::red,
     "ERROR:root:NETWORK USAGE ALERT: PACKET ERRORS DETECTED\n"
     "\x1b[31mNETWORK USAGE ALERT: PACKET ERRORS DETECTED\x1b[0m\n",
     "Network usage alert: RED"},
    {[](RuleSink& s) { network_alerts({1, 1, 1, 1, 0, 0, 5, 0}, s); }, Component::network,
     Severity::yellow,
     "WARNING:root:Network USAGE ALERT: DROPPED PACKAGES DETECTED\n"
     "\x1b[33mNetwork USAGE ALERT: DROPPED PACKAGES DETECTED\x1b[0m\n",
     "Network usage alert: YELLOW"},
    {[](RuleSink& s) { network_alerts({7, 7, 7, 7, 0, 0, 0, 0}, s); }, Component::network,
     Severity::green, "\x1b[32mNetwork USAGE NORMAL\x1b[0m\n", "Network usage normal"},
  };
  // clang-format on
  const std::regex stamped(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d - (.*))");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.entry);
    AlertStore alerts;
    Terminal terminal;
    RuleSink sink{alerts, terminal.stream(), terminal.stream(), true};
    c.rate(sink);
    EXPECT_EQ(terminal.text(), c.screen);
    EXPECT_EQ(alerts.size(), 1u);
    const std::vector<StoredEntry>& kept = alerts.list(c.severity);
    ASSERT_EQ(kept.size(), 1u);
    EXPECT_EQ(kept[0].component(), c.component);
    const std::string line = entry_line(kept[0], c.severity);
    std::smatch parts;
    ASSERT_TRUE(std::regex_match(line, parts, stamped)) << line;
    EXPECT_EQ(parts[1], c.entry);
  }
}

TEST(Rules, WithoutColourTheVerdictIsPlainText) {
  AlertStore alerts;
  Terminal terminal;
  RuleSink sink{alerts, terminal.stream(), terminal.stream(), false};
  cpu_alerts(90.0, sink);
  EXPECT_EQ(terminal.text(), "CPU usage alert: Red\nERROR:root:CPU USAGE ALERT: RED\n");
}

}  // namespace
}  // namespace quorvel
