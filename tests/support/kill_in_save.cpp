// Preloaded into the monitor: the call numbered QUORVEL_KILL_AT_NUMBER of
// link() (QUORVEL_KILL_AT=link) or of write() into a regular file
// (QUORVEL_KILL_AT=write) ends the process with SIGKILL, before the call
// when QUORVEL_KILL_AFTER is unset or empty, and after it otherwise: a
// kill at a chosen moment of a save, as a power cut or the OOM killer
// would bring one.
#include <dlfcn.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <cstdlib>
#include <cstring>

namespace {

std::atomic<long> g_calls{0};

bool armed_for(const char* call) {
  const char* at = std::getenv("QUORVEL_KILL_AT");
  return at != nullptr && std::strcmp(at, call) == 0;
}

bool after() {
  const char* after = std::getenv("QUORVEL_KILL_AFTER");
  return after != nullptr && *after != '\0';
}

// Whether this call is the one: counted only for the call armed.
bool the_one() {
  const char* number = std::getenv("QUORVEL_KILL_AT_NUMBER");
  return number != nullptr && ++g_calls == std::atol(number);
}

void die() { ::kill(::getpid(), SIGKILL); }

}  // namespace

extern "C" int link(const char* from, const char* to) {
  using Link = int (*)(const char*, const char*);
  static const auto real = reinterpret_cast<Link>(::dlsym(RTLD_NEXT, "link"));
  const bool kill_here = armed_for("link") && the_one();
  if (kill_here && !after()) die();
  const int result = real(from, to);
  if (kill_here) die();
  return result;
}

extern "C" ssize_t write(int fd, const void* data, size_t size) {
  using Write = ssize_t (*)(int, const void*, size_t);
  static const auto real = reinterpret_cast<Write>(::dlsym(RTLD_NEXT, "write"));
  struct stat status {};
  const bool kill_here = armed_for("write") && ::fstat(fd, &status) == 0 &&
                         S_ISREG(status.st_mode) && fd > STDERR_FILENO && the_one();
  if (kill_here && !after()) die();
  const ssize_t result = real(fd, data, size);
  if (kill_here) die();
  return result;
}
