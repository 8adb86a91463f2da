// The address space of the threads a request starts (see ThreadStartMemory.h).
#include "Variational/ThreadStartMemory.h"

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstdlib>

#include <pthread.h>
#include <sys/resource.h>
#include <unistd.h>

#include "Core/QuantumMachine/ForkedChild.h"
#include "Core/QuantumMachine/TeamThreads.h"
#include "Core/QuantumMachine/ThreadPolicy.h"

namespace Tavro3 {

namespace {

// A library team thread's stack (TeamDispatch.cpp gives it at least this).
constexpr double kTeamThreadStack = 8.0 * 1024 * 1024;

// The arena the C library's allocator reserves for a thread on its first
// allocation: twice its largest mmap threshold, 64 MiB on 64-bit systems.
constexpr double kArenaBytes = 2.0 * 4 * 1024 * 1024 * double(sizeof(long));

// The stack size an OpenMP stack-size variable sets: a count with an optional
// unit B, K, M or G (K without one); 0 when unset or not understood, as the
// runtime then keeps the default.
double stack_variable(const char* name) {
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
double default_stack() {
    pthread_attr_t attr;
    std::size_t size = 0;
    if (pthread_getattr_default_np(&attr) != 0) return 0.0;
    if (pthread_attr_getstacksize(&attr, &size) != 0) size = 0;
    pthread_attr_destroy(&attr);
    return double(size);
}

// Whether the process runs under an address-space limit, the one figure the
// threads' address space is weighed against.
bool address_space_limited() {
    rlimit limit{};
    return getrlimit(RLIMIT_AS, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY;
}

}  // namespace

double new_thread_bytes() {
    static const double bytes = [] {
        const double openmp = std::max(stack_variable("OMP_STACKSIZE"),
                                       stack_variable("GOMP_STACKSIZE"));
        const double stack = std::max({openmp, default_stack(), kTeamThreadStack});
        const long page = sysconf(_SC_PAGE_SIZE);
        return stack + double(page > 0 ? page : 4096) + kArenaBytes;
    }();
    return bytes;
}

ThreadStarts thread_starts_for(int qubits) {
    // Without a limit there is nothing to weigh, and requests too small to be
    // checked stay unchecked.
    if (!address_space_limited() || threading::detail::in_forked_child()) return {};
    const int team = threading::largest_team();
    if (team < 2) return {};
    if (qubits >= 0 && qubits < 63 &&
        (std::uint64_t(1) << qubits) <=
            threading::g_idle_serial_iterations.load(std::memory_order_relaxed))
        return {};
    const int running = threading::detail::team_threads().members();
    if (running >= team) return {};
    ThreadStarts starts;
    starts.threads = team - running;
    starts.bytes = double(starts.threads) * new_thread_bytes();
    return starts;
}

}  // namespace Tavro3
