// The counting, refusing global operator new and delete and the refusing
// malloc family of this test executable; see CountingAllocator.h.
#include "circuit/no_memory/CountingAllocator.h"

#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <new>

// Replacing malloc beside AddressSanitizer's own would split the blocks
// between two allocators: there, only operator new counts and refuses.
#if defined(__SANITIZE_ADDRESS__)
#define NO_MEMORY_REPLACES_MALLOC 0
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define NO_MEMORY_REPLACES_MALLOC 0
#endif
#endif
#ifndef NO_MEMORY_REPLACES_MALLOC
#define NO_MEMORY_REPLACES_MALLOC 1
#endif

namespace no_memory {

const bool g_malloc_refused = NO_MEMORY_REPLACES_MALLOC != 0;
std::atomic<bool> g_refusing{false};
std::atomic<std::int64_t> g_granted_before_refusal{-1};
std::atomic<std::int64_t> g_live_blocks{0};
std::atomic<std::int64_t> g_live_bytes{0};
std::atomic<std::int64_t> g_refused{0};

}  // namespace no_memory

using namespace no_memory;

// The C library's own allocator, under the names it exports beside malloc.
extern "C" {
void* __libc_malloc(std::size_t size);
void* __libc_calloc(std::size_t count, std::size_t size);
void* __libc_realloc(void* p, std::size_t size);
void* __libc_memalign(std::size_t align, std::size_t size);
void __libc_free(void* p);
}

namespace {

void* raw_aligned_alloc(std::size_t align, std::size_t size) noexcept {
    if constexpr (NO_MEMORY_REPLACES_MALLOC != 0) return __libc_memalign(align, size);
    void* p = nullptr;
    return posix_memalign(&p, align, size) == 0 ? p : nullptr;
}

void raw_free(void* p) noexcept {
    if constexpr (NO_MEMORY_REPLACES_MALLOC != 0) return __libc_free(p);
    std::free(p);
}

bool refuse_now() {
    if (g_refusing.load(std::memory_order_relaxed)) return true;
    const std::int64_t granted = g_granted_before_refusal.load(std::memory_order_relaxed);
    if (granted < 0) return false;
    if (granted == 0) return true;
    g_granted_before_refusal.store(granted - 1, std::memory_order_relaxed);
    return false;
}

// Each block starts with a header of `align` bytes (16 at least) whose last
// word holds the size asked for, so the unsized forms of delete can count
// the bytes they give back.
constexpr std::size_t kHeader = 16;

void* counted_alloc(std::size_t size, std::size_t align) noexcept {
    if (refuse_now()) {
        g_refused.fetch_add(1, std::memory_order_relaxed);
        return nullptr;
    }
    const std::size_t header = align < kHeader ? kHeader : align;
    void* base = raw_aligned_alloc(header, header + (size ? size : 1));
    if (base == nullptr) return nullptr;
    auto* user = static_cast<unsigned char*>(base) + header;
    reinterpret_cast<std::size_t*>(user)[-1] = size;
    g_live_blocks.fetch_add(1, std::memory_order_relaxed);
    g_live_bytes.fetch_add(std::int64_t(size), std::memory_order_relaxed);
    return user;
}

void counted_free(void* p, std::size_t align) noexcept {
    if (p == nullptr) return;
    const std::size_t header = align < kHeader ? kHeader : align;
    auto* user = static_cast<unsigned char*>(p);
    g_live_blocks.fetch_sub(1, std::memory_order_relaxed);
    g_live_bytes.fetch_sub(std::int64_t(reinterpret_cast<std::size_t*>(user)[-1]), std::memory_order_relaxed);
    raw_free(user - header);
}

void* counted_new(std::size_t size, std::size_t align) {
    void* p = counted_alloc(size, align);
    if (p == nullptr) throw std::bad_alloc();
    return p;
}

// True when a malloc-family allocation is to fail (and counts the refusal).
bool refuse_malloc() noexcept {
    if (!refuse_now()) return false;
    g_refused.fetch_add(1, std::memory_order_relaxed);
    errno = ENOMEM;
    return true;
}

}  // namespace

#if NO_MEMORY_REPLACES_MALLOC
// Eigen's matrices, the C library and anything else that calls the malloc
// family are refused like operator new; their blocks are the C library's, so
// free and the forms not replaced here handle them unchanged.
extern "C" {
void* malloc(std::size_t size) noexcept { return refuse_malloc() ? nullptr : __libc_malloc(size); }
void* calloc(std::size_t count, std::size_t size) noexcept {
    return refuse_malloc() ? nullptr : __libc_calloc(count, size);
}
// A refused realloc leaves the block as it was, as a failing realloc does.
void* realloc(void* p, std::size_t size) noexcept {
    if (size != 0 && refuse_malloc()) return nullptr;
    return __libc_realloc(p, size);
}
void* memalign(std::size_t align, std::size_t size) noexcept {
    return refuse_malloc() ? nullptr : __libc_memalign(align, size);
}
void* aligned_alloc(std::size_t align, std::size_t size) noexcept { return memalign(align, size); }
int posix_memalign(void** out, std::size_t align, std::size_t size) noexcept {
    if (align < sizeof(void*) || (align & (align - 1)) != 0) return EINVAL;
    if (refuse_malloc()) return ENOMEM;
    void* p = __libc_memalign(align, size);
    if (p == nullptr) return ENOMEM;
    *out = p;
    return 0;
}
void free(void* p) noexcept { __libc_free(p); }
}
#endif

void* operator new(std::size_t size) { return counted_new(size, 0); }
void* operator new[](std::size_t size) { return counted_new(size, 0); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept { return counted_alloc(size, 0); }
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept { return counted_alloc(size, 0); }
void* operator new(std::size_t size, std::align_val_t align) { return counted_new(size, std::size_t(align)); }
void* operator new[](std::size_t size, std::align_val_t align) { return counted_new(size, std::size_t(align)); }
void* operator new(std::size_t size, std::align_val_t align, const std::nothrow_t&) noexcept {
    return counted_alloc(size, std::size_t(align));
}
void* operator new[](std::size_t size, std::align_val_t align, const std::nothrow_t&) noexcept {
    return counted_alloc(size, std::size_t(align));
}
void operator delete(void* p) noexcept { counted_free(p, 0); }
void operator delete[](void* p) noexcept { counted_free(p, 0); }
void operator delete(void* p, std::size_t) noexcept { counted_free(p, 0); }
void operator delete[](void* p, std::size_t) noexcept { counted_free(p, 0); }
void operator delete(void* p, const std::nothrow_t&) noexcept { counted_free(p, 0); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { counted_free(p, 0); }
void operator delete(void* p, std::align_val_t align) noexcept { counted_free(p, std::size_t(align)); }
void operator delete[](void* p, std::align_val_t align) noexcept { counted_free(p, std::size_t(align)); }
void operator delete(void* p, std::size_t, std::align_val_t align) noexcept { counted_free(p, std::size_t(align)); }
void operator delete[](void* p, std::size_t, std::align_val_t align) noexcept {
    counted_free(p, std::size_t(align));
}
void operator delete(void* p, std::align_val_t align, const std::nothrow_t&) noexcept {
    counted_free(p, std::size_t(align));
}
void operator delete[](void* p, std::align_val_t align, const std::nothrow_t&) noexcept {
    counted_free(p, std::size_t(align));
}

