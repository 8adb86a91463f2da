// The memory the process can still get (see MemoryBudget.h).
#include "Variational/MemoryBudget.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <stdexcept>

#ifdef _WIN32
#ifndef NOMINMAX
#define NOMINMAX  // keep std::min and std::max usable
#endif
#include <windows.h>
#else
#include "Core/QuantumMachine/AddressSpace.h"
#endif

#if defined(__GLIBC__) && !defined(__SANITIZE_ADDRESS__)
#include <malloc.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#define TAVRO3_GLIBC_ALLOCATOR 1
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

#endif

#ifdef TAVRO3_GLIBC_ALLOCATOR
// glibc's allocator maps each block of at least its mmap threshold on its own
// and unmaps it when freed, but raises that threshold to the size of each
// such block freed (up to 32 MiB), and its trim threshold to twice that: the
// next state of that size then comes from the heap and stays there once
// freed. Under an address-space limit that freed memory still counts against
// the limit, so a check made after it found a second 20-qubit state's 16 MiB
// taken, and a later group of a batched call, whose earlier group had freed
// its blocks into the heap, found the heap too fragmented for its own and
// failed halfway. So, once the process runs under such a limit, both
// thresholds are held at glibc's starting value (128 KiB), for the whole
// process: every large block is mapped on its own and handed back when freed,
// a free heap end past 128 KiB is handed back too, and the address space in
// use is what is held. A threshold the user set is left as it is (a fixed one
// is never raised). What the heap held free before is handed back at once.
constexpr int kLargeBlockBytes = 128 * 1024;

bool user_set(const char* variable, const char* tunable) {
    if (std::getenv(variable)) return true;
    const char* tunables = std::getenv("GLIBC_TUNABLES");
    return tunables && std::strstr(tunables, tunable);
}

void hand_back_freed_memory() {
    static std::atomic<bool> held{false};
    if (held.load(std::memory_order_relaxed) || held.exchange(true)) return;
    if (!user_set("MALLOC_MMAP_THRESHOLD_", "glibc.malloc.mmap_threshold"))
        mallopt(M_MMAP_THRESHOLD, kLargeBlockBytes);
    if (!user_set("MALLOC_TRIM_THRESHOLD_", "glibc.malloc.trim_threshold"))
        mallopt(M_TRIM_THRESHOLD, kLargeBlockBytes);
    malloc_trim(0);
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
#ifdef TAVRO3_GLIBC_ALLOCATOR
    if (threading::address_space_limited()) hand_back_freed_memory();
#endif
    room.address_space = threading::address_space_room();
#endif
    return room;
}

std::string format_bytes(double bytes, bool round_up) {
    char text[64];
    const double kib = 1024.0, mib = kib * 1024.0, gib = mib * 1024.0;
    // The figure at the precision shown: GiB to 1/100, MiB and KiB to 1/10.
    const auto shown = [round_up](double value, double steps) {
        return round_up ? std::ceil(value * steps - 1e-9) / steps : value;
    };
    if (bytes >= gib)
        std::snprintf(text, sizeof(text), "%.2f GiB", shown(bytes / gib, 100.0));
    else if (bytes >= mib)
        std::snprintf(text, sizeof(text), "%.1f MiB", shown(bytes / mib, 10.0));
    else if (bytes >= kib)
        std::snprintf(text, sizeof(text), "%.1f KiB", shown(bytes / kib, 10.0));
    else
        std::snprintf(text, sizeof(text), "%.0f bytes", shown(bytes, 1.0));
    return text;
}

void check_memory_against_room(const char* request, double bytes, const std::string& held) {
    const MemoryRoom room = memory_room();
    const bool fits_memory = !room.available || bytes <= static_cast<double>(*room.available);
    const bool fits_space =
        !room.address_space || bytes <= static_cast<double>(*room.address_space);
    if (fits_memory && fits_space) return;
    refuse_request(request, bytes, held, {}, room);
}

void refuse_request(const char* request, double bytes, const std::string& held,
                    const ThreadStarts& starts, const MemoryRoom& room) {
    const bool limited = room.address_space.has_value() && starts.threads > 0;
    const double need = limited ? bytes + starts.bytes : bytes;
    const std::optional<std::uint64_t> usable = room.usable();
    const std::string threads =
        !limited ? std::string()
                 : ", with " + format_bytes(starts.bytes) +
                       " of address space for the stacks and allocator arenas of " +
                       std::to_string(starts.threads) +
                       (starts.threads == 1 ? " new thread" : " new threads");
    throw std::runtime_error(std::string(request) + " : needs " + format_bytes(need, true) + " (" + held +
                             threads + "), but the process can get only " +
                             (usable ? format_bytes(static_cast<double>(*usable))
                                     : std::string("an unknown amount")) +
                             " (available memory " + describe(room.available, "unknown") +
                             ", address-space room " +
                             describe(room.address_space, "unlimited") + ").");
}

}  // namespace Tavro3
