// quorvel-tidy's run over a report tree: each past day's files of a folder
// joined into one day file, then the retention limits. The one part of
// Quorvel that changes the tree; every system call of the tidy is here.
#pragma once

#include <functional>
#include <string>

#include "tidy/options.h"

namespace quorvel::tidy {

// The tree's own names in the root, shared with every reader of the tree.
inline constexpr const char* kTreeLock = ".quorvel-tidy.lock";
inline constexpr const char* kJournal = ".quorvel-tidy.journal";
inline constexpr std::string_view kTemporaryPrefix = ".quorvel-tidy-";
inline constexpr std::string_view kJournalHeader = "quorvel-tidy journal 1";

// Called from a signal handler: the run stops at its next safe point.
void note_stop();

// Tidies the tree at `root` as `options` ask, `today` being the local
// date ("YYYY-MM-DD") whose files are never touched. Each problem goes to
// `problem` as "path: reason". Returns 0 when all was done, 1 when
// something was left for the next run.
int tidy_tree(const std::string& root, const Options& options, const std::string& today,
              const std::function<void(const std::string&)>& problem);

}  // namespace quorvel::tidy
