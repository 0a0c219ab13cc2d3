#include <unistd.h>

#include "console/console.h"

// The store's bound, which a build may set smaller (the tests' scripted
// front end does, to reach a full store within a few cycles).
#ifndef QUORVEL_UNSAVED_ENTRIES
#define QUORVEL_UNSAVED_ENTRIES quorvel::kDefaultUnsavedEntries
#endif

// The program answers every failure itself, memory short included; this is
// the last resort for one it did not foresee: a record, written without
// allocating, and status 1 rather than an abort.
int main() {
  try {
    // About 16 MB of unsaved entries at most, however long the tree is gone;
    // a save waits for its files' locks as long in all as one file may.
    const quorvel::ConsoleSettings settings{
        QUORVEL_UNSAVED_ENTRIES,
        {quorvel::kLockPatience, quorvel::kLockRetry, quorvel::kLockPatience}};
    return quorvel::run_console(settings);
  } catch (...) {
    static constexpr char kRecord[] = "ERROR:root:unexpected failure (out of memory?); ending\n";
    (void)!::write(STDERR_FILENO, kRecord, sizeof kRecord - 1);
    return 1;
  }
}
