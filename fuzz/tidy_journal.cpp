// Any bytes as a tidy's journal. Whatever they hold, a journal the reader
// takes for one names a day file and only saves of that day file's own
// folder and day, each once, all plain paths inside the tree: a forged
// journal must never make the reader pass over a file of another day.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string_view>

#include "history/report_name.h"
#include "history/tidy_journal.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace quorvel::history;  // NOLINT(google-build-using-namespace): one short target
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const std::optional<TidyJournal> journal = parse_tidy_journal(text);
  if (!journal) return 0;
  const auto name_of = [](std::string_view path) { return path.substr(path.rfind('/') + 1); };
  const auto folder_of = [](std::string_view path) { return path.substr(0, path.rfind('/')); };
  const std::optional<ReportName> day = parse_report_name(name_of(journal->day));
  if (!day || !day->joined_day || journal->sources.empty()) std::abort();
  for (std::size_t i = 0; i < journal->sources.size(); ++i) {
    const std::string& source = journal->sources[i];
    const std::optional<ReportName> save = parse_report_name(name_of(source));
    if (!save || save->joined_day || save->day != day->day || save->component != day->component ||
        save->severity != day->severity || folder_of(source) != folder_of(journal->day) ||
        source.find("..") != std::string::npos || source.starts_with('/')) {
      std::abort();
    }
    if (i > 0 && !(journal->sources[i - 1] < source)) std::abort();
  }
  return 0;
}
