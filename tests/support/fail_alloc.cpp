// See fail_alloc.h. The real allocator is glibc's, reached through its
// __libc_ names: dlsym() would itself allocate on the way in.
#include "support/fail_alloc.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstddef>
#include <cstdlib>

// glibc's own names for its allocator, reserved as they are.
// NOLINTBEGIN(bugprone-reserved-identifier)
extern "C" {
void* __libc_malloc(std::size_t size);
void* __libc_calloc(std::size_t count, std::size_t size);
void* __libc_realloc(void* old, std::size_t size);
void* __libc_memalign(std::size_t alignment, std::size_t size);
}
// NOLINTEND(bugprone-reserved-identifier)

namespace {

std::atomic<bool> g_armed{false};
std::atomic<std::int64_t> g_counted{0};
std::atomic<std::int64_t> g_failed{0};
std::int64_t g_nth = 0;
bool g_persist = false;
const char* g_mark = nullptr;
int g_trigger = 0;  // the signal that arms, or 0
void (*g_program_handler)(int) = nullptr;

std::int64_t number_from(const char* text) { return text == nullptr ? 0 : std::atoll(text); }

// Read once, before main(): getenv() allocates nothing.
__attribute__((constructor)) void configure() {
  g_nth = number_from(std::getenv("QUORVEL_FAIL_ALLOC"));
  if (g_nth <= 0) return;
  g_persist = number_from(std::getenv("QUORVEL_FAIL_ALLOC_PERSIST")) != 0;
  g_mark = std::getenv("QUORVEL_FAIL_ALLOC_MARK");
  g_trigger = static_cast<int>(number_from(std::getenv("QUORVEL_FAIL_ALLOC_SIGNAL")));
  if (g_trigger == 0) g_armed = true;
}

// Whether this allocation is to fail.
bool failing() {
  if (!g_armed.load(std::memory_order_relaxed)) return false;
  const std::int64_t count = ++g_counted;
  if (count < g_nth || (count > g_nth && !g_persist)) return false;
  if (g_failed++ == 0 && g_mark != nullptr) {
    const int fd = ::open(g_mark, O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    if (fd >= 0) ::close(fd);
  }
  return true;
}

extern "C" void arm_then_handle(int signal_number) {
  g_armed = true;
  if (g_program_handler != nullptr) g_program_handler(signal_number);
}

}  // namespace

extern "C" {

void* malloc(std::size_t size) {
  if (failing()) {
    errno = ENOMEM;
    return nullptr;
  }
  return __libc_malloc(size);
}

void* calloc(std::size_t count, std::size_t size) {
  if (failing()) {
    errno = ENOMEM;
    return nullptr;
  }
  return __libc_calloc(count, size);
}

void* realloc(void* old, std::size_t size) {
  if (size != 0 && failing()) {
    errno = ENOMEM;
    return nullptr;
  }
  return __libc_realloc(old, size);
}

void* aligned_alloc(std::size_t alignment, std::size_t size) {
  if (failing()) {
    errno = ENOMEM;
    return nullptr;
  }
  return __libc_memalign(alignment, size);
}

void* memalign(std::size_t alignment, std::size_t size) { return aligned_alloc(alignment, size); }

int posix_memalign(void** out, std::size_t alignment, std::size_t size) {
  if (failing()) return ENOMEM;
  void* memory = __libc_memalign(alignment, size);
  if (memory == nullptr) return ENOMEM;
  *out = memory;
  return 0;
}

// The program's handler for the trigger signal is wrapped, so that its
// first delivery arms the failures and the program then handles it as ever.
int sigaction(int signal_number, const struct sigaction* action, struct sigaction* old) {
  using Real = int (*)(int, const struct sigaction*, struct sigaction*);
  static const auto real = reinterpret_cast<Real>(::dlsym(RTLD_NEXT, "sigaction"));
  if (g_trigger == 0 || signal_number != g_trigger || action == nullptr ||
      (action->sa_flags & SA_SIGINFO) != 0 || action->sa_handler == SIG_IGN ||
      action->sa_handler == SIG_DFL) {
    return real(signal_number, action, old);
  }
  struct sigaction wrapped = *action;
  g_program_handler = action->sa_handler;
  wrapped.sa_handler = arm_then_handle;
  return real(signal_number, &wrapped, old);
}

void quorvel_fail_alloc_arm(std::int64_t nth, int persist) {
  g_armed = false;
  g_counted = 0;
  g_failed = 0;
  g_nth = nth;
  g_persist = persist != 0;
  g_armed = true;
}

std::int64_t quorvel_fail_alloc_disarm() {
  g_armed = false;
  return g_counted;
}

std::int64_t quorvel_fail_alloc_failures() { return g_failed; }

}  // extern "C"
