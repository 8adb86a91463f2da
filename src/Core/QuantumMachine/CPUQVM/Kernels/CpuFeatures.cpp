// Processor test for the vectorised kernels: AVX2 and FMA in CPUID, and the
// operating system saving the AVX register state (OSXSAVE set and XCR0 holding
// the SSE and AVX state bits); without the latter AVX instructions fault.
#include "Core/QuantumMachine/CPUQVM/QStateCPU.h"

#if defined(__x86_64__) || defined(__i386__)
#include <cpuid.h>
#include <cstdint>
#endif

namespace Tavro3 {

bool detect_avx2_fma() {
#if defined(__x86_64__) || defined(__i386__)
    unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
    if (!__get_cpuid(0, &eax, &ebx, &ecx, &edx) || eax < 7) return false;

    __get_cpuid(1, &eax, &ebx, &ecx, &edx);
    const bool fma = (ecx >> 12) & 1;
    const bool osxsave = (ecx >> 27) & 1;
    const bool avx = (ecx >> 28) & 1;

    __cpuid_count(7, 0, eax, ebx, ecx, edx);
    const bool avx2 = (ebx >> 5) & 1;
    if (!(fma && avx2 && avx && osxsave)) return false;

    // XGETBV with ECX = 0 reads XCR0; bits 1 (SSE) and 2 (AVX) must both be set.
    std::uint32_t xcr0_lo = 0, xcr0_hi = 0;
    __asm__ volatile("xgetbv" : "=a"(xcr0_lo), "=d"(xcr0_hi) : "c"(0));
    return (xcr0_lo & 0x6u) == 0x6u;
#else
    return false;
#endif
}

bool cpu_has_avx2_fma() {
    static const bool has = detect_avx2_fma();
    return has;
}

namespace {

// Asked as the library loads (ProcessLocks.h): a child forked while another
// thread asked first would wait for ever for the answer.
[[maybe_unused]] const bool g_asked_at_load = cpu_has_avx2_fma();

}  // namespace

}  // namespace Tavro3
