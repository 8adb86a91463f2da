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

#include "Core/QuantumMachine/LargeBlocks.h"

namespace Tavro3 {

namespace {

#ifndef _WIN32
// MemAvailable of /proc/meminfo in bytes.
std::optional<std::uint64_t> linux_available() {
    // If the file cannot be opened, the loop below reads nothing and the result is empty.
    std::ifstream meminfo("/proc/meminfo");
    std::string key;
    std::uint64_t kib = 0;
    std::string unit;
    // Each line is read as a key, a count in KiB and a unit. The first MemAvailable key ends the
    // search, so 2048 kB gives 2,097,152 bytes. Reading stops at the end or at the first read that
    // fails, and the result is then empty.
    while (meminfo >> key >> kib >> unit)
        if (key == "MemAvailable:") return kib * 1024;
    return std::nullopt;
}

#endif

// Formats a known byte count, or gives the caller's own word for an unknown one, such as "unknown"
// or "unlimited".
std::string describe(const std::optional<std::uint64_t>& bytes, const char* none) {
    return bytes ? format_bytes(static_cast<double>(*bytes)) : std::string(none);
}

}  // namespace

// When both limits are known, the smaller one is used. When only one is known, that one is used.
// When neither is known, there is no value.
std::optional<std::uint64_t> MemoryRoom::usable() const {
    if (available && address_space) return std::min(*available, *address_space);
    return available ? available : address_space;
}

// Passing false leaves the available figure empty, so only the address-space room can limit a
// request. On Windows, if the status call fails, both figures stay empty.
MemoryRoom memory_room(bool with_available) {
    MemoryRoom room;
#ifdef _WIN32
    MEMORYSTATUSEX status{};
    status.dwLength = sizeof(status);
    if (GlobalMemoryStatusEx(&status)) {
        if (with_available) room.available = status.ullAvailPhys;
        room.address_space = status.ullAvailVirtual;
    }
#else
    if (with_available) room.available = linux_available();
    room.address_space = threading::address_space_room();
#endif
    return room;
}

std::string format_bytes(double bytes, bool round_up) {
    char text[64];
    const double kib = 1024.0, mib = kib * 1024.0, gib = mib * 1024.0;
    // The figure at the precision shown: GiB to 1/100, MiB and KiB to 1/10.
    const auto shown = [round_up](double value, double steps) {
        // Rounding up never shows less than the need: 1.234 MiB gives ceil(12.34 - 1e-9) / 10 =
        // 1.3 MiB. The small epsilon keeps a value that sits on a step, but lands a hair above it,
        // from going up one step. Without round_up, printf rounds to the nearest value, so the
        // same figure shows as 1.2 MiB.
        return round_up ? std::ceil(value * steps - 1e-9) / steps : value;
    };
    // The unit is the largest one the value reaches: 1536 bytes shows as "1.5 KiB", while 1023
    // shows as "1023 bytes".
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

// The request must fit under each limit that is known. An unknown limit never refuses it.
void check_memory_against_room(const char* request, double bytes, const std::string& held) {
    MemoryRoom room = memory_room();
    const auto fits = [&] {
        return (!room.available || bytes <= static_cast<double>(*room.available)) &&
               (!room.address_space || bytes <= static_cast<double>(*room.address_space));
    };
    // The spare blocks of the large buffers are room too (LargeBlocks.h).
    if (!fits() && hand_back_spare_blocks()) room = memory_room();
    // No threads are started here, so the refusal counts only the request's own bytes.
    if (!fits()) refuse_request(request, bytes, held, {}, room);
}

void refuse_request(const char* request, double bytes, const std::string& held,
                    const ThreadStarts& starts, const MemoryRoom& room) {
    // Thread stacks and arenas take address space, so they are added only when that room is known
    // and new threads would start.
    const bool limited = room.address_space.has_value() && starts.threads > 0;
    const double need = limited ? bytes + starts.bytes : bytes;
    const std::optional<std::uint64_t> usable = room.usable();
    const std::string threads =
        !limited ? std::string()
                 : ", with " + format_bytes(starts.bytes) +
                       " of address space for the stacks and allocator arenas of " +
                       std::to_string(starts.threads) +
                       (starts.threads == 1 ? " new thread" : " new threads");
    // The needed figure is rounded up and the usable figure is not, so a refusal never shows a
    // need that looks smaller than the room.
    throw std::runtime_error(std::string(request) + " : needs " + format_bytes(need, true) + " (" + held +
                             threads + "), but the process can get only " +
                             (usable ? format_bytes(static_cast<double>(*usable))
                                     : std::string("an unknown amount")) +
                             " (available memory " + describe(room.available, "unknown") +
                             ", address-space room " +
                             describe(room.address_space, "unlimited") + ").");
}

}  // namespace Tavro3
