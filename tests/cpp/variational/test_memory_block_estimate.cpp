// The size the memory checks count for one heap block, against the block the
// C library's allocator hands out for the same request: its usable size plus
// the 8-byte size field in front of it.
#include <gtest/gtest.h>

#include <malloc.h>

#include <algorithm>
#include <cstddef>
#include <new>
#include <string>
#include <vector>

#include "Variational/MemoryFootprint.h"

using namespace Tavro3;

namespace {

#if defined(__SANITIZE_ADDRESS__)
#define TAVRO3_ALLOCATOR_BLOCKS 0  // the sanitizer's allocator lays blocks out its own way
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define TAVRO3_ALLOCATOR_BLOCKS 0
#endif
#endif
#if !defined(TAVRO3_ALLOCATOR_BLOCKS) && defined(__GLIBC__)
#define TAVRO3_ALLOCATOR_BLOCKS 1
#endif

#if TAVRO3_ALLOCATOR_BLOCKS
// The smallest block that `request` bytes from operator new (as containers
// allocate) take. A block re-used from a free list may be larger than the
// request needs; a handful of them always includes one cut to size.
double block_of(std::size_t request) {
    std::vector<void*> blocks;
    std::size_t smallest = static_cast<std::size_t>(-1);
    for (int i = 0; i < 8; ++i) {
        void* p = ::operator new(request);
        blocks.push_back(p);
        smallest = std::min(smallest, malloc_usable_size(p));
    }
    for (void* p : blocks) ::operator delete(p);
    return double(smallest + sizeof(std::size_t));
}
#endif

}  // namespace

TEST(MemoryBlockEstimate, EachBlockCountsWhatTheAllocatorHandsOut) {
#if !TAVRO3_ALLOCATOR_BLOCKS
    GTEST_SKIP() << "reads the sizes of the C library allocator's blocks";
#else
    // Every size up to 1 KiB, and some larger ones below the size from which
    // blocks are mapped pages of their own.
    std::vector<std::size_t> sizes;
    for (std::size_t n = 1; n <= 1024; ++n) sizes.push_back(n);
    for (std::size_t n : {4095u, 4096u, 4097u, 10000u, 65535u, 65536u}) sizes.push_back(n);
    for (std::size_t n : sizes) {
        EXPECT_EQ(heap_block_bytes(double(n)), block_of(n)) << n << " bytes";
        if (HasFailure()) break;  // one size shows the fault; the rest would repeat it
    }
    // A vector's block holds its capacity.
    for (std::size_t count : {1u, 3u, 100u, 1000u})
        EXPECT_EQ(vector_bytes(count, 24), block_of(count * 24)) << count << " elements";
    EXPECT_EQ(heap_block_bytes(0.0), 0.0);
    EXPECT_EQ(vector_bytes(0, 24), 0.0);
#endif
}
