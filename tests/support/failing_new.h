// A test program's operator new that counts its allocations and makes one
// of them fail, as an allocation fails when memory runs out: for trying a
// path's allocation failure at every allocation it reaches.
#pragma once

#include <atomic>
#include <cstdint>

namespace quorvel::testing {

// Allocations since the count was last set to 0.
extern std::atomic<std::uint64_t> g_allocations;
// The allocation, counted so, that throws std::bad_alloc; 0 for none.
extern std::atomic<std::uint64_t> g_failing_allocation;

}  // namespace quorvel::testing
