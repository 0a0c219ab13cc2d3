// Allocation failure on demand, for out-of-memory tests that fail the Nth
// allocation for every N a path reaches. One source serves two ways:
//
// - Preloaded (LD_PRELOAD) into a program under test, it is set up by its
//   environment:
//     QUORVEL_FAIL_ALLOC=N          the Nth allocation after the trigger fails
//     QUORVEL_FAIL_ALLOC_PERSIST=1  and every one after it too
//     QUORVEL_FAIL_ALLOC_SIGNAL=S   the trigger: the first delivery of signal S
//                                   to the handler the program installs for it
//                                   (without it, counting starts at once)
//     QUORVEL_FAIL_ALLOC_MARK=path  made when an allocation is failed, so the
//                                   test knows that N was reached
//   Our programs link the C++ library statically, but its operator new calls
//   the C library's malloc, which the preloaded one replaces.
// - Linked into a test program, the same replacement is steered by the calls
//   below, around the code under test.
//
// malloc, calloc, realloc and aligned_alloc/posix_memalign/memalign count;
// free never fails and never counts.
#pragma once

#include <cstdint>

extern "C" {
// Fails the `nth` allocation from now (1 is the next one), and every later
// one too when `persist`. Counting starts afresh.
void quorvel_fail_alloc_arm(std::int64_t nth, int persist);
// Allocations succeed again; returns how many were counted since the arm.
std::int64_t quorvel_fail_alloc_disarm();
// How many allocations were failed since the last arm.
std::int64_t quorvel_fail_alloc_failures();
}
