#pragma once
// How much memory the process can still get, and the check that refuses a
// request holding more than that with an error instead of letting the
// allocation fail halfway or the kernel end the process.
#include <cstdint>
#include <optional>
#include <string>

namespace Tavro3 {

// What the process can still allocate. Either figure is empty when it is
// unknown (no /proc, a failing query) or, for the address space, unlimited.
struct MemoryRoom {
    // The machine's available memory (Linux: MemAvailable of /proc/meminfo;
    // Windows: the available physical memory).
    std::optional<std::uint64_t> available;
    // The address-space limit minus the address space already in use (Linux:
    // RLIMIT_AS and /proc/self/statm; Windows: the available virtual memory).
    // Blocks the library freed are in use no longer: its large buffers are
    // handed back to the system (Core/QuantumMachine/LargeBlocks.h), and
    // nothing changes how the C library's allocator serves the process.
    std::optional<std::uint64_t> address_space;

    // The smaller of the known figures; empty when neither is known.
    std::optional<std::uint64_t> usable() const;
};

// Without `with_available`, the machine's available memory is left unknown
// (not read).
MemoryRoom memory_room(bool with_available = true);

// A byte count for messages: "512.0 MiB", "32.00 GiB"; rounded up to the
// precision shown with `round_up` (a need: a room of the figure shown holds it).
std::string format_bytes(double bytes, bool round_up = false);

// Requests of at most this many bytes are not checked: asking the system
// costs several microseconds, more than a small request takes, and a failing
// small allocation is reported as such.
constexpr double kUncheckedBytes = 64.0 * 1024 * 1024;

// A part of a request of at least this many bytes is named in the message of
// a refusal; smaller parts are counted without being named.
constexpr double kNamedShareBytes = 1024.0 * 1024;

// Threads a request starts and the address space they take (their stacks
// and allocator arenas, see ThreadStartMemory.h): weighed against the
// address-space room alone, as little of it is ever touched.
struct ThreadStarts {
    int threads = 0;
    double bytes = 0.0;
};

// Throws std::runtime_error (refuse_request) when `bytes` exceed what the
// process can get, with the spare blocks of the large buffers handed back.
// Does nothing when neither figure is known.
void check_memory_against_room(const char* request, double bytes, const std::string& held);

// Throws the error of a request found not to fit `room`: "<request> : needs
// <bytes> (<held>), but the process can get only <usable> (available memory
// <...>, address-space room <...>)." Under an address-space limit, when the
// request starts threads, the need includes the address space of `starts`
// and <held> ends with ", with <bytes> of address space for the stacks and
// allocator arenas of <n> new threads".
[[noreturn]] void refuse_request(const char* request, double bytes, const std::string& held,
                                 const ThreadStarts& starts, const MemoryRoom& room);

// check_memory_against_room for requests of more than kUncheckedBytes;
// `describe()` gives the <held> text and is called only then.
template <class Describe>
void check_memory_for(const char* request, double bytes, Describe&& describe) {
    if (bytes > kUncheckedBytes) check_memory_against_room(request, bytes, describe());
}

}  // namespace Tavro3
