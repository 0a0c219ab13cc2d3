// Reading report files back: times, names and entries, and a round trip
// through the monitor's own writer.
#include "history/civil_time.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "alertlog/alertlog.h"
#include "history/entries.h"
#include "history/gather.h"
#include "history/locked_read.h"
#include "history/options.h"
#include "history/outputs.h"
#include "history/report_name.h"
#include "history/report_tree.h"
#include "history/sink.h"
#include "history/timeline.h"
#include "support/entry_line.h"
#include "support/sleep_wait.h"
#include "support/temp_dir.h"

namespace quorvel::history {
namespace {

using testing::entry_line;

// The summary of `gathered` as written, without colour, 80 columns wide.
void summary_of(const history::Gathered& gathered, std::string& summary) {
  testing::TempDir folder;
  const std::string path = (folder.path() / "summary").string();
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);
  history::Sink out(fd);
  history::write_summary(out, gathered, false, 80);
  ASSERT_TRUE(out.flush());
  ::close(fd);
  std::ifstream in(path);
  summary.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

TEST(ReportReader, CivilTimesReadOnlyWhatCanBeWritten) {
  struct Case {
    const char* text;
    bool valid;
  };
  const Case cases[] = {
      {"2026-12-15 08:12:53", true},
      {"2024-02-29 23:59:59", true},
      {"2000-02-29 00:00:00", true},
      {"1900-02-29 00:00:00", false},
      {"2026-02-29 00:00:00", false},
      {"2026-13-01 00:00:00", false},
      {"2026-00-10 00:00:00", false},
      {"2026-04-31 00:00:00", false},
      {"2026-12-15 99:99:99", false},
      {"2026-12-15 24:00:00", false},
      {"2026-12-15 08:60:00", false},
      {"2026-12-15 08:12:5", false},
      {"2026-12-15T08:12:53", false},
      {"2026-12-15 08:12:53 ", false},
      {"2026-1a-15 08:12:53", false},
      {"+026-12-15 08:12:53", false},
      // A leap second, as the writer puts it down in a right/ time zone.
      {"2016-12-31 23:59:60", true},
      {"2026-12-15 08:12:61", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(parse_civil_time(c.text, kEntryTimeFormat).has_value(), c.valid) << c.text;
  }
}

// A format must name the date whole; the clock's fields may be left out.
// Month 0 once indexed before the table of month lengths.
TEST(ReportReader, CivilTimeFormatsWithoutAWholeDateReadNothing) {
  struct Case {
    const char* text;
    const char* format;
    std::optional<CivilSeconds> expected;
  };
  const Case cases[] = {
      {"2026-15", "%Y-%d", std::nullopt},
      {"12-15", "%m-%d", std::nullopt},
      {"2026-12", "%Y-%m", std::nullopt},
      {"08:12", "%H:%M", std::nullopt},
      {"", "", std::nullopt},
      {"1970-01-02", "%Y-%m-%d", 86400},
      {"1970-01-01 01:02", "%Y-%m-%d %H:%M", 3720},
      {"02/01/1970", "%d/%m/%Y", 86400},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(parse_civil_time(c.text, c.format), c.expected) << c.format;
  }
}

TEST(ReportReader, CivilTimesCountSecondsAndWriteBackTheSameText) {
  const auto earlier = parse_civil_time("2024-02-28 23:59:59", kEntryTimeFormat);
  const auto later = parse_civil_time("2024-03-01 00:00:00", kEntryTimeFormat);
  ASSERT_TRUE(earlier && later);
  EXPECT_EQ(*later - *earlier, 86400 + 1);  // 29 February lies between
  EXPECT_EQ(*parse_civil_time("1970-01-01 00:00:00", kEntryTimeFormat), 0);
  for (const char* text : {"0001-01-01 00:00:00", "1969-12-31 23:59:59", "2026-12-15 08:12:53",
                           "9999-12-31 23:59:59"}) {
    std::string written;
    append_entry_time(written, *parse_civil_time(text, kEntryTimeFormat));
    EXPECT_EQ(written, text);
  }
}

TEST(ReportReader, ReportNamesHaveOneForm) {
  const auto name = parse_report_name("memory_yellow_2026-12-15_09:30:05.txt");
  ASSERT_TRUE(name);
  EXPECT_EQ(name->component, Component::memory);
  EXPECT_EQ(name->severity, Severity::yellow);
  for (const char* foreign :
       {".DS_Store", "notes.txt", "memory_yellow_2026-12-15_09:30:05.txt~",
        "memory_yellow_2026-12-15 09:30:05.txt", "memory_blue_2026-12-15_09:30:05.txt",
        "Memory_yellow_2026-12-15_09:30:05.txt", "memory_yellow_.txt",
        "memory_yellow_2026-13-15_09:30:05.txt"}) {
    EXPECT_FALSE(parse_report_name(foreign)) << foreign;
  }
}

std::vector<CivilSeconds> times_in(std::string_view text, Component component, Severity severity,
                                   std::optional<std::size_t>& bad) {
  std::vector<CivilSeconds> times;
  bad = read_entries(text, component, severity, [&](CivilSeconds when) { times.push_back(when); });
  return times;
}

TEST(ReportReader, EntriesUpToTheFirstFault) {
  const std::string one = "2026-12-15 08:12:53 - cpu usage exceeds 90%";  // 43 bytes
  struct Case {
    const char* name;
    std::string text;
    std::size_t whole;
    std::optional<std::size_t> bad;
  };
  const Case cases[] = {
      {"empty", "", 0, std::nullopt},
      {"two whole", one + one, 2, std::nullopt},
      {"cut off", one + one.substr(0, 30), 1, 43},
      {"cut off in the words", one + one.substr(0, 40), 1, 43},
      {"another severity's words", one + "2026-12-15 08:12:54 - CPU USAGE NORMAL" + one, 1, 43},
      {"impossible month", one + "2026-13-15 08:12:54 - cpu usage exceeds 90%", 1, 43},
      {"line end between", one + "\n" + one, 1, 43},
      {"junk first", "x" + one, 0, 0},
  };
  for (const Case& c : cases) {
    std::optional<std::size_t> bad;
    EXPECT_EQ(times_in(c.text, Component::cpu, Severity::red, bad).size(), c.whole) << c.name;
    EXPECT_EQ(bad, c.bad) << c.name;
  }
}

TEST(ReportReader, WhatTheWriterWritesReadsBackExactly) {
  ::setenv("TZ", "UTC", 1);
  ::tzset();
  testing::TempDir root;
  AlertStore alerts;
  const std::time_t start = 1765786373;  // 2025-12-15 08:12:53 UTC
  for (int i = 0; i < 5000; ++i) {
    const Severity severity = kSeverities[static_cast<std::size_t>(i % 3)];
    alerts.append(severity, Component::disk, start + i / 7);
  }
  ASSERT_TRUE(write_reports(alerts, Component::disk, root.path().string(), "2025-12-15_09:00:00",
                            testing::sleep_wait)
                  .empty());

  std::vector<ReportFile> files;
  ASSERT_TRUE(list_reports(root.path().string(), {Component::disk},
                           {kSeverities.begin(), kSeverities.end()},
                           [&](const ReportFile& file) { files.push_back(file); })
                  .empty());
  ASSERT_EQ(files.size(), 3u);
  std::size_t read = 0;
  for (const ReportFile& file : files) {
    EXPECT_TRUE(file.name_agrees);
    std::vector<std::string> lines;
    // Each file is larger than one read piece, so entries are cut and carried.
    const auto bad = read_report(
        root.path().string() + "/" + file.relative, file.component, file.severity, true,
        [&](CivilSeconds when) {
          std::string line;
          append_entry_time(line, when);
          lines.push_back(line + " - " + std::string(entry_text(file.component, file.severity)));
        });
    EXPECT_FALSE(bad) << bad->text();
    std::size_t at = 0;
    for (int i = 0; i < 5000; ++i) {
      if (kSeverities[static_cast<std::size_t>(i % 3)] != file.severity) continue;
      ASSERT_LT(at, lines.size());
      EXPECT_EQ(lines[at++],
                entry_line(StoredEntry(start + i / 7, Component::disk), file.severity));
    }
    EXPECT_EQ(at, lines.size());
    read += lines.size();
  }
  EXPECT_EQ(read, 5000u);
}

// A fault anywhere in a file larger than one read piece is found at its
// exact byte, whether it lies before, across or after a piece's end; a FIFO
// in a report's place is refused without blocking.
TEST(ReportReader, StreamedFilesReportFaultsAtTheirExactByte) {
  testing::TempDir root;
  const std::string path = root.path().string() + "/cpu_red_2026-12-15_09:00:00.txt";
  const std::string entry = "2026-12-15 09:00:00 - cpu usage exceeds 90%";
  const std::size_t piece = std::size_t{64} * 1024;
  const std::size_t whole_entries = piece * 3 / entry.size();
  for (std::size_t damaged :
       {piece / entry.size() - 1, piece / entry.size(), piece / entry.size() + 1, whole_entries}) {
    std::string text;
    for (std::size_t i = 0; i < whole_entries; ++i) text += entry;
    std::size_t expected = damaged * entry.size();
    if (damaged == whole_entries) {
      text += entry.substr(0, 20);  // the last entry cut off at the end
    } else {
      text[expected + 5] = '/';  // "2026/12-..."
    }
    std::FILE* file = std::fopen(path.c_str(), "w");
    ASSERT_NE(file, nullptr);
    std::fwrite(text.data(), 1, text.size(), file);
    std::fclose(file);
    std::size_t read = 0;
    const auto problem =
        read_report(path, Component::cpu, Severity::red, true, [&](CivilSeconds) { ++read; });
    ASSERT_TRUE(problem) << damaged;
    EXPECT_EQ(problem->text(), path + ": malformed entry at byte " + std::to_string(expected));
    EXPECT_EQ(read, damaged);
  }

  const std::string fifo = root.path().string() + "/cpu_red_2026-12-15_09:00:01.txt";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const auto refused = read_report(fifo, Component::cpu, Severity::red, true, [](CivilSeconds) {});
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->text(), fifo + ": not a regular file");
}

// The histogram keeps exact counts while its bins widen: every slice holds
// exactly the entries whose times fall inside its span.
TEST(Histogram, SlicesCountExactlyWhatFallsInsideThem) {
  history::Histogram histogram;
  std::vector<CivilSeconds> times;
  CivilSeconds when = 1'000'000;
  for (int i = 0; i < 20000; ++i) {
    when += (i * 7919) % 613;  // uneven gaps, some entries in the same second
    times.push_back(i % 2 == 0 ? when : 2'000'000 - when / 3);
  }
  for (CivilSeconds t : times) histogram.add(t, Component::cpu, Severity::green);
  for (std::size_t cells : {1u, 7u, 71u, 200u}) {
    const std::vector<history::Slice> slices = histogram.slices(cells);
    ASSERT_EQ(slices.size(), cells);  // the bins in use outnumber the cells
    EXPECT_EQ(slices.front().start, histogram.first());
    EXPECT_EQ(slices.back().end, histogram.last() + 1);
    std::size_t total = 0;
    for (const history::Slice& slice : slices) {
      std::size_t inside = 0;
      for (CivilSeconds t : times) inside += t >= slice.start && t < slice.end ? 1 : 0;
      EXPECT_EQ(slice.counts[0][2], inside) << cells;
      total += inside;
    }
    EXPECT_EQ(total, times.size());
  }
}

// Counts past 2^32 (links to one big file make such a tree) are whole in
// the table, the timeline and the picture's tooltips; 32-bit counts wrapped
// 2^32 to 0, an empty cell and a missing row.
TEST(Histogram, CountsPast32BitsAreWholeInEveryOutput) {
  constexpr std::uint64_t kMany = (std::uint64_t{1} << 32) + 7;
  history::Gathered gathered;
  for (const auto& [when, count] : {std::pair<CivilSeconds, std::uint64_t>{100, kMany - 7},
                                    std::pair<CivilSeconds, std::uint64_t>{110, 7}}) {
    gathered.tally.add(when, Component::disk, Severity::red, count);
    gathered.histogram.add(when, Component::disk, Severity::red, count);
  }
  EXPECT_EQ(gathered.tally.total(), kMany);
  std::string summary;
  ASSERT_NO_FATAL_FAILURE(summary_of(gathered, summary));
  EXPECT_NE(
      summary.find("disk       red        4294967303  1970-01-01 00:01:40  1970-01-01 00:01:50\n"),
      std::string::npos)
      << summary;
  EXPECT_NE(summary.find("disk     R.........R\n"), std::string::npos) << summary;
  const std::string svg = history::svg_picture(gathered);
  EXPECT_NE(svg.find("red: 4294967296&#10;"), std::string::npos) << svg;
}

// A count of eight digits or more (100,000,001 entries) widens the counts'
// column for every row and the heading, so the times stay in columns.
TEST(Histogram, TheTableWidensItsCountsColumnToTheWidestCount) {
  history::Gathered gathered;
  gathered.tally.add(100, Component::cpu, Severity::green, 5);
  gathered.tally.add(100, Component::disk, Severity::red, 100'000'001);
  gathered.histogram.add(100, Component::disk, Severity::red, 100'000'001);
  std::string summary;
  ASSERT_NO_FATAL_FAILURE(summary_of(gathered, summary));
  EXPECT_TRUE(summary.starts_with(
      "component  severity     entries  first                last\n"
      "cpu        green              5  1970-01-01 00:01:40  1970-01-01 00:01:40\n"
      "disk       red        100000001  1970-01-01 00:01:40  1970-01-01 00:01:40\n"))
      << summary;
}

}  // namespace
}  // namespace quorvel::history
