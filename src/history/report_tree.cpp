#include "history/report_tree.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>
#include <string_view>

#include "core/components.h"
#include "core/paths.h"
#include "core/report_names.h"
#include "history/locked_read.h"
#include "history/report_name.h"
#include "history/tidy_journal.h"

namespace quorvel::history {

namespace {

// Whether a missing folder is really missing. Something else in its place
// (a plain file, a dangling link) is a problem: its reports cannot be read.
// Returns the problem, or nullopt when nothing is there or it is a folder.
std::optional<Problem> folder_problem(const std::string& folder) {
  struct stat link {};
  if (::lstat(folder.c_str(), &link) != 0) {
    return errno == ENOENT ? std::nullopt : std::optional(Problem::system(folder, errno));
  }
  struct stat target {};
  if (::stat(folder.c_str(), &target) != 0) return Problem::system(folder, errno);  // dangling
  if (!S_ISDIR(target.st_mode)) return Problem::system(folder, ENOTDIR);
  return std::nullopt;
}

// Looks at one folder entry. Foreign names are skipped; a report name that
// is not a readable regular file, or whose time cannot be, is a problem.
// Its status is asked relative to the open folder: no path to walk again.
void look_at(int directory, const std::string& folder, const std::string& relative,
             std::string_view name, Component component, Severity severity,
             const std::vector<std::string>& joined,
             const std::function<void(const ReportFile&)>& visit, std::vector<Problem>& failures,
             std::vector<std::string>& skipped) {
  const std::optional<ReportName> report = parse_report_name(name);
  if (!report) {
    if (shaped_like_report(name)) {
      failures.push_back(Problem::of(Problem::Kind::no_time, folder + "/" + std::string(name)));
    } else if (report_out_of_range(name)) {
      skipped.push_back(folder + "/" + std::string(name) +
                        ": skipped: its name holds no time of years 0000 to 9999");
    }
    return;
  }
  const std::string plain(name);
  // Joined into a day file that stands: read there, and only there.
  if (!joined.empty() && std::binary_search(joined.begin(), joined.end(), relative + "/" + plain)) {
    return;
  }
  struct stat status {};
  if (::fstatat(directory, plain.c_str(), &status, 0) != 0) {
    failures.push_back(Problem::system(folder + "/" + plain, errno));  // a dangling link, say
    return;
  }
  if (!S_ISREG(status.st_mode)) {
    failures.push_back(Problem::of(Problem::Kind::not_regular, folder + "/" + plain));
    return;
  }
  visit({component, severity, relative + "/" + plain,
         report->component == component && report->severity == severity, file_stamp(status),
         report->joined_day, report->day});
}

// The report files of one folder, sorted by name; a missing folder holds none.
// A year of saves puts about 100,000 names in a folder: they are kept one
// after another in one piece of memory, and each is looked at only when
// its turn comes, so that a folder costs little more than its names.
void list_folder(const std::string& root, Component component, Severity severity,
                 const std::vector<std::string>& joined,
                 const std::function<void(const ReportFile&)>& visit,
                 std::vector<Problem>& failures, std::vector<std::string>& skipped,
                 const std::function<bool()>& ended) {
  const std::string relative = report_subfolder(component, severity);
  const std::string folder = root + "/" + relative;
  DIR* directory = ::opendir(folder.c_str());
  if (directory == nullptr) {
    if (errno != ENOENT && errno != ENOTDIR) {
      failures.push_back(Problem::system(folder, errno));
    } else if (auto problem = folder_problem(folder)) {
      failures.push_back(*problem);
    }
    return;
  }
  std::string names;                // each followed by '\0'
  std::vector<std::size_t> starts;  // of each name in `names`
  const std::size_t failures_before = failures.size();
  const std::size_t skipped_before = skipped.size();
  for (;;) {
    errno = 0;
    if (ended()) break;  // the run is ending: the rest is not wanted
    const dirent* item = ::readdir(directory);
    if (item == nullptr) {
      // The end of the folder, or a failure that would cut the listing short.
      if (errno != 0) failures.push_back(Problem::system(folder, errno));
      break;
    }
    const std::string_view name = item->d_name;
    if (name == "." || name == "..") continue;
    // Only names that could be reports, or be told as faulty ones, are kept.
    if (!name.ends_with(kReportSuffix)) continue;
    starts.push_back(names.size());
    names += name;
    names += '\0';
  }
  const auto name_at = [&](std::size_t start) { return std::string_view(names.data() + start); };
  // By name, as the files are, whatever order the folder keeps.
  std::sort(starts.begin(), starts.end(), [&](std::size_t a, std::size_t b) {
    return std::strcmp(names.data() + a, names.data() + b) < 0;
  });
  for (std::size_t start : starts) {
    if (ended()) break;  // the run is ending: the rest is not wanted
    look_at(::dirfd(directory), folder, relative, name_at(start), component, severity, joined,
            visit, failures, skipped);
  }
  ::closedir(directory);
  // In the order of their words, as they are written.
  std::sort(failures.begin() + static_cast<std::ptrdiff_t>(failures_before), failures.end(),
            [](const Problem& a, const Problem& b) { return a.text() < b.text(); });
  std::sort(skipped.begin() + static_cast<std::ptrdiff_t>(skipped_before), skipped.end());
}

}  // namespace

std::vector<Problem> list_reports(const std::string& root, const std::vector<Component>& components,
                                  const std::vector<Severity>& severities,
                                  const std::function<void(const ReportFile&)>& visit,
                                  std::vector<std::string>* skipped,
                                  const std::function<bool()>& ended) {
  std::vector<Problem> failures;
  std::vector<std::string> ignored;
  // Read once, before any folder: the tree lock keeps it as it is until
  // the run's last read.
  const std::vector<std::string> joined = joined_sources(root);
  const std::function<bool()> stop = [&] { return reading_stopped() || (ended && ended()); };
  for (Component component : components) {
    if (stop()) break;
    // A component's place taken by a file or a dangling link is one problem,
    // not one per severity.
    if (auto problem = folder_problem(root + "/" + std::string(component_name(component)))) {
      failures.push_back(*problem);
      continue;
    }
    for (Severity severity : severities) {
      if (stop()) break;
      list_folder(root, component, severity, joined, visit, failures, skipped ? *skipped : ignored,
                  stop);
    }
  }
  return failures;
}

}  // namespace quorvel::history
