#pragma once
// The address space the process can still take under an address-space limit
// (RLIMIT_AS, as batch schedulers set one per job), and what one new thread
// of the library's takes of it.
//
// Under such a limit, a new thread takes its stack and, when it first
// allocates, the C library allocator's arena for it: 64 MiB of address space
// on 64-bit systems, of which it touches little. A thread that cannot get its
// stack is not started; one that gets its stack but not the memory of its
// thread-local data ends the process, and an OpenMP team whose thread cannot
// start ends it too. So the thread policy starts a thread only where its
// address space fits (CallClaims.h), and the memory checks size a call's team
// to the room its own allocations leave.
//
// Header-only, like the policy that uses it.
#include <fcntl.h>
#include <pthread.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <optional>

#include "Core/QuantumMachine/FirstReading.h"

namespace Tavro3::threading {

namespace detail {

// A library team thread's stack (TeamDispatch.cpp gives it at least this).
constexpr double kTeamThreadStack = 8.0 * 1024 * 1024;

// The arena the C library's allocator reserves for a thread on its first
// allocation: twice its largest mmap threshold, 64 MiB on 64-bit systems.
constexpr double kArenaBytes = 2.0 * 4 * 1024 * 1024 * double(sizeof(long));

// The stack size an OpenMP stack-size variable sets: a count with an optional
// unit B, K, M or G (K without one); 0 when unset or not understood, as the
// runtime then keeps the default.
inline double stack_variable(const char* name) {
    const char* text = std::getenv(name);
    if (!text) return 0.0;
    char* end = nullptr;
    const double count = std::strtod(text, &end);
    if (end == text || !(count > 0.0)) return 0.0;
    while (std::isspace(static_cast<unsigned char>(*end))) ++end;
    double unit = 1024.0;
    switch (std::toupper(static_cast<unsigned char>(*end))) {
        case '\0': break;
        case 'B': unit = 1.0; break;
        case 'K': unit = 1024.0; break;
        case 'M': unit = 1024.0 * 1024; break;
        case 'G': unit = 1024.0 * 1024 * 1024; break;
        default: return 0.0;
    }
    return count * unit;
}

// The stack a thread started without a size of its own gets (the system
// derives it from RLIMIT_STACK).
inline double default_stack() {
    pthread_attr_t attr;
    std::size_t size = 0;
    if (pthread_getattr_default_np(&attr) != 0) return 0.0;
    if (pthread_attr_getstacksize(&attr, &size) != 0) size = 0;
    pthread_attr_destroy(&attr);
    return double(size);
}

inline double page_bytes() {
    const long page = sysconf(_SC_PAGE_SIZE);
    return double(page > 0 ? page : 4096);
}

}  // namespace detail

// The address space one new thread of the library's takes: the largest stack
// a library thread gets (its OpenMP threads' stack, OMP_STACKSIZE or
// GOMP_STACKSIZE when set, the system's default otherwise; at least the 8 MiB
// of a team thread), its guard page and one allocator arena.
inline double new_thread_bytes() {
    static detail::FirstReading<double> bytes;
    return bytes.get([] {
        const double openmp = std::max(detail::stack_variable("OMP_STACKSIZE"),
                                       detail::stack_variable("GOMP_STACKSIZE"));
        const double stack =
            std::max({openmp, detail::default_stack(), detail::kTeamThreadStack});
        return stack + detail::page_bytes() + detail::kArenaBytes;
    });
}

// Whether the calling thread may still reserve an allocator arena (the
// address space of new_thread_bytes' arena) on a later allocation. The C
// library's allocator reserves a thread's arena on its first allocation;
// where the room lacks it then, the thread's allocations are mapped one by
// one, and each tries the reservation again, so that it takes the room
// whenever some is free again, however much of that room a call in progress
// has claimed. Told by the flag the allocator keeps in a block's header
// (IS_MMAPPED, 0x2) of a small allocation of the thread's. Never with another
// allocator, nor under AddressSanitizer, whose allocator keeps no such arenas.
inline bool thread_may_reserve_arena() {
#if defined(__GLIBC__) && !defined(__SANITIZE_ADDRESS__)
    void* block = std::malloc(64);
    if (!block) return true;
    // The header word lies just before the block the allocator returned.
    const std::size_t header = *reinterpret_cast<const std::size_t*>(
        reinterpret_cast<std::uintptr_t>(block) - sizeof(std::size_t));
    std::free(block);
    return (header & 0x2) != 0;
#else
    return false;
#endif
}

// Whether the process runs under an address-space limit.
inline bool address_space_limited() {
    rlimit limit{};
    return getrlimit(RLIMIT_AS, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY;
}

// The address-space limit minus the address space in use now (the first
// field of /proc/self/statm); empty without a limit. Read with system calls
// alone, which allocate nothing: it is asked where memory may have run out.
inline std::optional<std::uint64_t> address_space_room() {
    rlimit limit{};
    if (getrlimit(RLIMIT_AS, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return std::nullopt;
    const std::uint64_t cap = static_cast<std::uint64_t>(limit.rlim_cur);
    const int fd = ::open("/proc/self/statm", O_RDONLY | O_CLOEXEC);
    if (fd < 0) return cap;
    char text[64];
    ssize_t got;
    do {
        got = ::read(fd, text, sizeof text - 1);
    } while (got < 0 && errno == EINTR);
    ::close(fd);
    if (got <= 0) return cap;
    std::uint64_t pages = 0;
    bool digits = false;
    for (ssize_t i = 0; i < got && text[i] >= '0' && text[i] <= '9'; ++i, digits = true)
        pages = pages * 10 + std::uint64_t(text[i] - '0');
    if (!digits) return cap;
    const std::uint64_t used = pages * static_cast<std::uint64_t>(detail::page_bytes());
    return cap > used ? cap - used : 0;
}

}  // namespace Tavro3::threading
