#pragma once
// Address-space limits for tests: what the process holds now, and a limit
// that leaves a given room above it.
#include <sys/resource.h>
#include <unistd.h>

#include <cstdint>
#include <fstream>

namespace support {

// The address space the process holds now (the first field of
// /proc/self/statm).
inline std::uint64_t address_space_in_use() {
    std::ifstream statm("/proc/self/statm");
    std::uint64_t pages = 0;
    statm >> pages;
    return pages * std::uint64_t(sysconf(_SC_PAGE_SIZE));
}

// Caps the address space at what the process holds now plus `room` bytes:
// the soft limit only, never above the hard limit the process started with
// (which a shell's `ulimit -v` sets). False when the limit cannot be set.
inline bool limit_room(std::uint64_t room) {
    rlimit limit{};
    if (getrlimit(RLIMIT_AS, &limit) != 0) return false;
    limit.rlim_cur = rlim_t(address_space_in_use() + room);
    if (limit.rlim_max != RLIM_INFINITY && limit.rlim_cur > limit.rlim_max)
        limit.rlim_cur = limit.rlim_max;
    return setrlimit(RLIMIT_AS, &limit) == 0;
}

}  // namespace support
