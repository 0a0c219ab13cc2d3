#include <unistd.h>

#include "console/console.h"

// The program answers every failure itself, memory short included; this is
// the last resort for one it did not foresee: a record, written without
// allocating, and status 1 rather than an abort.
int main() {
  try {
    // A save waits for its files' locks as long in all as one file may.
    return quorvel::run_console(
        {quorvel::kLockPatience, quorvel::kLockRetry, quorvel::kLockPatience});
  } catch (...) {
    static constexpr char kRecord[] = "ERROR:root:unexpected failure (out of memory?); ending\n";
    (void)!::write(STDERR_FILENO, kRecord, sizeof kRecord - 1);
    return 1;
  }
}
