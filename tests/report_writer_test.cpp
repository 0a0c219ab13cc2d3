// The report writer against a temporary home directory.
#include <gtest/gtest.h>

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>

#include "alertlog/alertlog.h"
#include "support/file_text.h"
#include "support/temp_dir.h"

namespace quorvel {
namespace {

namespace fs = std::filesystem;
using testing::file_text;
using testing::TempDir;

const std::string kStamp = "2026-12-15_09:30:05";

TEST(ReportWriter, OneFilePerNonEmptySeverityUnderItsOwnComponent) {
  TempDir home;
  const std::string root = report_root(home.path().string());
  AlertStore alerts;
  alerts.append(Severity::red, Component::cpu, "2026-12-15 09:30:01 - cpu usage exceeds 90%");
  alerts.append(Severity::green, Component::cpu, "2026-12-15 09:30:03 - CPU USAGE NORMAL");
  alerts.append(Severity::red, Component::cpu, "2026-12-15 09:30:05 - cpu usage exceeds 90%");
  alerts.append(Severity::red, Component::memory, "2026-12-15 09:30:02 - Memory usage alert: RED");

  EXPECT_TRUE(write_reports(alerts, Component::cpu, root, kStamp).empty());

  const fs::path logs = home.path() / "Desktop/Quorvel/logs";
  EXPECT_EQ(file_text(logs / "cpu/red/cpu_red_2026-12-15_09:30:05.txt"),
            "2026-12-15 09:30:01 - cpu usage exceeds 90%"
            "2026-12-15 09:30:05 - cpu usage exceeds 90%");
  EXPECT_EQ(file_text(logs / "cpu/green/cpu_green_2026-12-15_09:30:05.txt"),
            "2026-12-15 09:30:03 - CPU USAGE NORMAL");
  EXPECT_FALSE(fs::exists(logs / "cpu/yellow"));
  EXPECT_FALSE(fs::exists(logs / "memory"));
  // Only the written component's entries leave the store.
  EXPECT_EQ(alerts.size(), 1u);
  EXPECT_EQ(alerts.count(Component::memory), 1u);
}

TEST(ReportWriter, EmptyStoreCreatesNothing) {
  TempDir home;
  ASSERT_EQ(::setenv("HOME", home.path().c_str(), 1), 0);
  AlertStore alerts;
  alerts.append(Severity::red, Component::disk, "x");
  filealerts(alerts, Component::cpu, stderr);
  EXPECT_FALSE(fs::exists(home.path() / "Desktop"));
}

TEST(ReportWriter, SecondSaveInTheSameSecondAppends) {
  TempDir home;
  const std::string root = report_root(home.path().string());
  AlertStore alerts;
  alerts.append(Severity::yellow, Component::disk, "first");
  ASSERT_TRUE(write_reports(alerts, Component::disk, root, kStamp).empty());
  alerts.append(Severity::yellow, Component::disk, "second");
  ASSERT_TRUE(write_reports(alerts, Component::disk, root, kStamp).empty());
  EXPECT_EQ(file_text(home.path() / "Desktop/Quorvel/logs/disk/yellow" /
                      "disk_yellow_2026-12-15_09:30:05.txt"),
            "firstsecond");
}

TEST(ReportWriter, FailureKeepsEntriesForTheNextSave) {
  TempDir scratch;
  // A plain file where the desktop folder should be: nothing can go below it.
  const fs::path blocked = scratch.path() / "blocked";
  std::ofstream(blocked) << "not a folder";
  AlertStore alerts;
  alerts.append(Severity::green, Component::network, "kept");

  const std::vector<std::string> failures =
      write_reports(alerts, Component::network, report_root(blocked.string()), kStamp);
  ASSERT_EQ(failures.size(), 1u);
  EXPECT_EQ(failures[0], blocked.string() + "/Desktop/Quorvel/logs/network/green: Not a directory");
  EXPECT_EQ(alerts.size(), 1u);

  const std::string root = report_root(scratch.path().string());
  EXPECT_TRUE(write_reports(alerts, Component::network, root, kStamp).empty());
  EXPECT_EQ(alerts.size(), 0u);
  EXPECT_EQ(file_text(scratch.path() / "Desktop/Quorvel/logs/network/green" /
                      "network_green_2026-12-15_09:30:05.txt"),
            "kept");
}

TEST(ReportWriter, FullDiskIsReportedAndKeepsTheEntries) {
  TempDir home;
  const std::string root = report_root(home.path().string());
  const fs::path folder = home.path() / "Desktop/Quorvel/logs/cpu/red";
  fs::create_directories(folder);
  // Every write to /dev/full fails with ENOSPC, as on a full disk.
  const fs::path file = folder / "cpu_red_2026-12-15_09:30:05.txt";
  fs::create_symlink("/dev/full", file);
  AlertStore alerts;
  alerts.append(Severity::red, Component::cpu, "kept");

  const std::vector<std::string> failures = write_reports(alerts, Component::cpu, root, kStamp);
  ASSERT_EQ(failures.size(), 1u);
  EXPECT_EQ(failures[0], file.string() + ": No space left on device");
  EXPECT_EQ(alerts.size(), 1u);
}

TEST(ReportWriter, FilealertsWritesBelowHomeWithTheFileTime) {
  TempDir home;
  ASSERT_EQ(::setenv("HOME", home.path().c_str(), 1), 0);
  AlertStore alerts;
  alerts.append(Severity::red, Component::memory, "m");
  filealerts(alerts, Component::memory, stderr);
  EXPECT_EQ(alerts.size(), 0u);
  const fs::path folder = home.path() / "Desktop/Quorvel/logs/memory/red";
  ASSERT_TRUE(fs::is_directory(folder));
  const fs::directory_entry file = *fs::directory_iterator(folder);
  const std::regex name(R"(memory_red_\d{4}-\d\d-\d\d_\d\d:\d\d:\d\d\.txt)");
  EXPECT_TRUE(std::regex_match(file.path().filename().string(), name)) << file.path();
  EXPECT_EQ(file_text(file.path()), "m");
}

TEST(ReportWriter, EmptyHomeFallsBackToTheAccountDatabase) {
  ASSERT_EQ(::setenv("HOME", "", 1), 0);
  const std::optional<std::string> home = home_directory();
  ASSERT_TRUE(home);
  EXPECT_FALSE(home->empty());
  EXPECT_EQ(*home, ::getpwuid(::getuid())->pw_dir);
}

}  // namespace
}  // namespace quorvel
