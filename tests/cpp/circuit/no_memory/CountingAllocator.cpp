// The counting, refusing global operator new and delete of this test
// executable; see CountingAllocator.h.
#include "circuit/no_memory/CountingAllocator.h"

#include <cstddef>
#include <cstdlib>
#include <new>

namespace no_memory {

std::atomic<bool> g_refusing{false};
std::atomic<std::int64_t> g_granted_before_refusal{-1};
std::atomic<std::int64_t> g_live_blocks{0};
std::atomic<std::int64_t> g_live_bytes{0};
std::atomic<std::int64_t> g_refused{0};

}  // namespace no_memory

using namespace no_memory;

namespace {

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
    void* base = nullptr;
    if (posix_memalign(&base, header, header + (size ? size : 1)) != 0) return nullptr;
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
    std::free(user - header);
}

void* counted_new(std::size_t size, std::size_t align) {
    void* p = counted_alloc(size, align);
    if (p == nullptr) throw std::bad_alloc();
    return p;
}

}  // namespace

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

