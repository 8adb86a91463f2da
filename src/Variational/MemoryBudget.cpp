// The memory the process can still get (see MemoryBudget.h).
#include "Variational/MemoryBudget.h"

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <stdexcept>

#ifdef _WIN32
#ifndef NOMINMAX
#define NOMINMAX  // keep std::min and std::max usable
#endif
#include <windows.h>
#else
#include <sys/resource.h>
#include <unistd.h>
#endif

namespace Tavro3 {

namespace {

#ifndef _WIN32
// MemAvailable of /proc/meminfo in bytes.
std::optional<std::uint64_t> linux_available() {
    std::ifstream meminfo("/proc/meminfo");
    std::string key;
    std::uint64_t kib = 0;
    std::string unit;
    while (meminfo >> key >> kib >> unit)
        if (key == "MemAvailable:") return kib * 1024;
    return std::nullopt;
}

// The process's present address-space size (the first field of
// /proc/self/statm, in pages).
std::optional<std::uint64_t> linux_address_space_in_use() {
    std::ifstream statm("/proc/self/statm");
    std::uint64_t pages = 0;
    if (!(statm >> pages)) return std::nullopt;
    const long page = sysconf(_SC_PAGE_SIZE);
    if (page <= 0) return std::nullopt;
    return pages * static_cast<std::uint64_t>(page);
}

std::optional<std::uint64_t> linux_address_space_room() {
    struct rlimit limit {};
    if (getrlimit(RLIMIT_AS, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return std::nullopt;
    const std::uint64_t cap = static_cast<std::uint64_t>(limit.rlim_cur);
    const std::optional<std::uint64_t> used = linux_address_space_in_use();
    if (!used) return cap;
    return cap > *used ? cap - *used : 0;
}
#endif

std::string describe(const std::optional<std::uint64_t>& bytes, const char* none) {
    return bytes ? format_bytes(static_cast<double>(*bytes)) : std::string(none);
}

}  // namespace

std::optional<std::uint64_t> MemoryRoom::usable() const {
    if (available && address_space) return std::min(*available, *address_space);
    return available ? available : address_space;
}

MemoryRoom memory_room() {
    MemoryRoom room;
#ifdef _WIN32
    MEMORYSTATUSEX status{};
    status.dwLength = sizeof(status);
    if (GlobalMemoryStatusEx(&status)) {
        room.available = status.ullAvailPhys;
        room.address_space = status.ullAvailVirtual;
    }
#else
    room.available = linux_available();
    room.address_space = linux_address_space_room();
#endif
    return room;
}

std::string format_bytes(double bytes) {
    char text[64];
    const double kib = 1024.0, mib = kib * 1024.0, gib = mib * 1024.0;
    if (bytes >= gib)
        std::snprintf(text, sizeof(text), "%.2f GiB", bytes / gib);
    else if (bytes >= mib)
        std::snprintf(text, sizeof(text), "%.1f MiB", bytes / mib);
    else if (bytes >= kib)
        std::snprintf(text, sizeof(text), "%.1f KiB", bytes / kib);
    else
        std::snprintf(text, sizeof(text), "%.0f bytes", bytes);
    return text;
}

void check_memory_against_room(const char* request, double bytes, const std::string& held,
                               const ThreadStarts& starts) {
    const MemoryRoom room = memory_room();
    // The new threads' stacks and arenas are address space, hardly memory:
    // they count against an address-space limit alone.
    const bool limited = room.address_space.has_value() && starts.threads > 0;
    const double need = limited ? bytes + starts.bytes : bytes;
    const bool fits_memory = !room.available || bytes <= static_cast<double>(*room.available);
    const bool fits_space =
        !room.address_space || need <= static_cast<double>(*room.address_space);
    if (fits_memory && fits_space) return;
    const std::uint64_t usable = *room.usable();  // a figure is known: one refused
    const std::string threads =
        !limited ? std::string()
                 : ", with " + format_bytes(starts.bytes) +
                       " of address space for the stacks and allocator arenas of " +
                       std::to_string(starts.threads) +
                       (starts.threads == 1 ? " new thread" : " new threads");
    throw std::runtime_error(std::string(request) + " : needs " + format_bytes(need) + " (" + held +
                             threads + "), but the process can get only " +
                             format_bytes(static_cast<double>(usable)) + " (available memory " +
                             describe(room.available, "unknown") + ", address-space room " +
                             describe(room.address_space, "unlimited") + ").");
}

}  // namespace Tavro3
