// The journal that the day-joining tidy leaves at <root>/.quorvel-tidy.journal
// while it puts a day file in place of that day's saves:
//   quorvel-tidy journal 1
//   day <relative path of the day file> <inode of the new day file>
//   source <relative path>
//   ...
// Each line ends in '\n'. While the day file at that path has that inode,
// it holds every entry of every listed source, so a reader that still
// finds a source must skip it, or count its entries twice.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quorvel::history {

inline constexpr std::string_view kTidyJournalName = ".quorvel-tidy.journal";

struct TidyJournal {
  std::string day;  // "<component>/<severity>/<name>"
  std::uint64_t inode = 0;
  std::vector<std::string> sources;  // sorted, each once
};

// The journal in `text`, or nullopt unless it is whole and in form: the
// header, one day line, one or more source lines, every path a plain
// "<component>/<severity>/<name>" of three non-empty parts (no "." or "..",
// nothing absolute), the day a day file's name, every source a save of
// that folder and day named once, and the inode a decimal number without
// sign. Pure.
std::optional<TidyJournal> parse_tidy_journal(std::string_view text);

// The sources to skip in the tree at `root`: those of a journal there that
// is in form and whose day file (not followed if a link) has its inode;
// none otherwise, whatever stands at the journal's name.
std::vector<std::string> joined_sources(const std::string& root);

}  // namespace quorvel::history
