// The floor for the overhead script: the least a program can do to show the
// all-components cycle. Same kernel reads, same figures, same output lines,
// written once per cycle and once for the prompt; no menu, no store, no
// rules, no error handling. It runs until it is killed.
#include <fcntl.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

namespace {

// Prints CPU, memory, disk and network figures in an endless cycle of about two seconds, using
// fixed buffers. slurp() loads each /proc file into this one buffer over the previous one, so
// figures must be taken out before the next load. cpu_ticks() loads its own file, while
// meminfo_field() searches whatever was loaded last. The CPU figure needs two samples with a sleep
// between them; the others are single looks taken afterwards.
char text[65536];

// The whole file into `text`, read to its end.
void slurp(const char* path) {
  const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  std::size_t size = 0;
  // One byte is kept back for the terminator. Once the buffer is full the count is 0, so read()
  // returns 0 and the rest is cut off. An error ends the loop too: a file that did not open leaves
  // `text` empty.
  for (ssize_t got; (got = ::read(fd, text + size, sizeof text - 1 - size)) > 0;) {
    size += static_cast<std::size_t>(got);
  }
  ::close(fd);
  text[size] = '\0';
}

// busy and total ticks of the aggregate cpu line
void cpu_ticks(std::uint64_t& busy, std::uint64_t& total) {
  slurp("/proc/stat");
  std::uint64_t c[8] = {};
  std::sscanf(text,
              "cpu %" SCNu64 " %" SCNu64 " %" SCNu64 " %" SCNu64 " %" SCNu64 " %" SCNu64 " %" SCNu64
              " %" SCNu64,
              &c[0], &c[1], &c[2], &c[3], &c[4], &c[5], &c[6], &c[7]);
  // c[3] and c[4] are idle and iowait, which count only towards the total. The guest columns after
  // these eight are already included in user and nice.
  busy = c[0] + c[1] + c[2] + c[5] + c[6] + c[7];
  total = busy + c[3] + c[4];
}

std::uint64_t meminfo_field(const char* key) {
  const char* at = std::strstr(text, key);
  return at != nullptr ? std::strtoull(at + std::strlen(key), nullptr, 10) : 0;
}

void sleep_one_second() {
  const timespec second{1, 0};
  ::nanosleep(&second, nullptr);
}

}  // namespace

int main() {
  static char out[8192];
  for (;;) {
    std::uint64_t busy0, total0, busy1, total1;
    cpu_ticks(busy0, total0);
    sleep_one_second();
    cpu_ticks(busy1, total1);
    // 30 more busy ticks out of 200 more in total give 15.0; with no tick in between the result is
    // 0 rather than a division by zero.
    const double cpu =
        total1 > total0 ? 100.0 * double(busy1 - busy0) / double(total1 - total0) : 0;
    slurp("/proc/meminfo");
    const std::uint64_t mem_total = meminfo_field("MemTotal:");
    const double memory =
        100.0 * double(mem_total - meminfo_field("MemAvailable:")) / double(mem_total);
    struct statvfs root {};
    ::statvfs("/", &root);
    const std::uint64_t used = root.f_blocks - root.f_bfree;
    // Blocks reserved for root are left out of the whole: 100 blocks with 40 free, 35 of them
    // available to users, give 60 / 95, or 63.2%.
    const double disk = 100.0 * double(used) / double(used + root.f_bavail);
    slurp("/proc/net/dev");
    std::uint64_t n[8] = {};
    // The header lines hold no colon, so each colon found ends an interface name and its counters
    // follow.
    for (const char* line = std::strchr(text, '\n');
         line != nullptr && (line = std::strchr(line + 1, ':')) != nullptr;) {
      std::uint64_t v[16];
      std::sscanf(line + 1,
                  "%" SCNu64 "%" SCNu64 "%" SCNu64 "%" SCNu64 "%" SCNu64 "%" SCNu64 "%" SCNu64
                  "%" SCNu64 "%" SCNu64 "%" SCNu64 "%" SCNu64 "%" SCNu64,
                  &v[0], &v[1], &v[2], &v[3], &v[4], &v[5], &v[6], &v[7], &v[8], &v[9], &v[10],
                  &v[11]);
      // Receive columns start at 0 and transmit columns at 8; this order matches the output lines,
      // sent bytes first.
      const int from[8] = {8, 0, 9, 1, 2, 10, 3, 11};
      for (int i = 0; i < 8; ++i) n[i] += v[from[i]];
    }
    const int length = std::snprintf(
        out, sizeof out,
        "CPU USAGE:  %.1f%%\n\x1b[32mCPU USAGE NORMAL\x1b[0m\n"
        "Memory USAGE:  %.1f%%\n\x1b[32mMemory usage normal\x1b[0m\n"
        "Disk USAGE:  %.1f%%\n\x1b[32mDisk usage normal\x1b[0m\n"
        "BYTES SENT FROM DEVICE:  %" PRIu64 "\nBYTES RECEIVED ON DEVICE:  %" PRIu64
        "\nPACKETS SENT FROM DEVICE:  %" PRIu64 "\nPACKETS RECEIVED ON DEVICE:  %" PRIu64
        "\nNUMBER OF INCOMING PACKETS WITH ERRORS:  %" PRIu64
        "\nNUMBER OF OUTGOING PACKETS WITH ERRORS:  %" PRIu64
        "\nINCOMING PACKAGES DROPPED:  %" PRIu64 "\nOUTGOING PACKAGES DROPPED:  %" PRIu64
        "\n\x1b[32mNetwork USAGE NORMAL\x1b[0m\n",
        cpu, memory, disk, n[0], n[1], n[2], n[3], n[4], n[5], n[6], n[7]);
    (void)!::write(STDOUT_FILENO, out, static_cast<std::size_t>(length));
    // This second pause is outside the CPU samples, so that figure covers only half the cycle.
    sleep_one_second();
    static const char prompt[] = "Press Ctrl + C to exit to main menu\n";
    (void)!::write(STDOUT_FILENO, prompt, sizeof prompt - 1);
  }
}
