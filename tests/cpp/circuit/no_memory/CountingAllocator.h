#pragma once
// The global operator new and delete of this test executable (defined in
// CountingAllocator.cpp): they count the blocks and bytes alive and, while
// memory is refused, throw std::bad_alloc (or return null for the nothrow
// forms). Memory is refused inside a NoMemory scope, and inside a
// FailFromAllocation scope from its n-th allocation on. The malloc family
// (malloc, calloc, realloc and the aligned forms, which Eigen's matrices and
// the C library use) takes its turn in the same count and returns null when
// refused; it is not counted among the blocks alive. Under AddressSanitizer,
// which brings its own malloc, only operator new refuses. The tests that use
// them run on one thread.
#include <atomic>
#include <cstdint>

namespace no_memory {

extern std::atomic<bool> g_refusing;
// Allocations still granted before every later one is refused; negative
// while no FailFromAllocation scope is open.
extern std::atomic<std::int64_t> g_granted_before_refusal;
extern std::atomic<std::int64_t> g_live_blocks;
extern std::atomic<std::int64_t> g_live_bytes;
extern std::atomic<std::int64_t> g_refused;
// Whether the malloc family is refused too (not under AddressSanitizer).
extern const bool g_malloc_refused;

// Every allocation fails while one of these lives.
struct NoMemory {
    NoMemory() { g_refusing = true; }
    ~NoMemory() { g_refusing = false; }
    NoMemory(const NoMemory&) = delete;
    NoMemory& operator=(const NoMemory&) = delete;
};

// The first `granted` allocations in the scope succeed, every later one
// fails; refused() tells whether any was refused.
struct FailFromAllocation {
    explicit FailFromAllocation(std::int64_t granted) : refused_before(g_refused) {
        g_granted_before_refusal = granted;
    }
    ~FailFromAllocation() { g_granted_before_refusal = -1; }
    FailFromAllocation(const FailFromAllocation&) = delete;
    FailFromAllocation& operator=(const FailFromAllocation&) = delete;
    bool refused() const { return g_refused != refused_before; }

    std::int64_t refused_before;
};

}  // namespace no_memory
