// The replacement lives in a file of its own, so that the compiler sees
// neither side of a new and delete pair as the standard library's.
#include "support/failing_new.h"

#include <cstdlib>
#include <new>

namespace quorvel::testing {
std::atomic<std::uint64_t> g_allocations{0};
std::atomic<std::uint64_t> g_failing_allocation{0};
}  // namespace quorvel::testing

void* operator new(std::size_t size) {
  using quorvel::testing::g_allocations;
  using quorvel::testing::g_failing_allocation;
  if (++g_allocations == g_failing_allocation.load()) throw std::bad_alloc();
  if (void* block = std::malloc(size == 0 ? 1 : size)) return block;
  throw std::bad_alloc();
}
void operator delete(void* block) noexcept { std::free(block); }
void operator delete(void* block, std::size_t) noexcept { std::free(block); }
