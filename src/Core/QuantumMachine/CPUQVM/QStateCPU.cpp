// CPU state vector: preparation, measurement with collapse, and the input
// checks shared by every gate kernel.
#include "Core/QuantumMachine/CPUQVM/QStateCPU.h"

#include <omp.h>
#if defined(__linux__)
#include <sys/mman.h>
#endif

#include <cmath>
#include <cstdint>
#include <stdexcept>
#include <string>

#include "Core/QuantumCircuit/ErrorReport.h"
#include "Core/QuantumMachine/RandomEngine.h"
#include "Core/QuantumMachine/CPUQVM/Kernels/KernelLoops.h"

namespace Tavro3 {

using kernels::loop_threads;

namespace {

// 2^n amplitudes need n below 64; refuse before anything is allocated.
std::uint64_t amplitude_count(std::size_t n) {
    if (n >= 64) throw std::runtime_error("Error: init_state qubit count must be below 64.");
    return std::uint64_t(1) << n;
}

constexpr std::uint64_t kPageBytes = 4096;
constexpr std::uint64_t kHugePageBytes = std::uint64_t(2) << 20;

template <typename T, class From, class To>
void parallel_copy(const std::vector<std::complex<T>, From>& from,
                   std::vector<std::complex<T>, To>& to) {
    const std::uint64_t count = from.size();
    const std::complex<T>* src = from.data();
    std::complex<T>* dst = to.data();
#pragma omp parallel for num_threads(loop_threads(count)) schedule(static)
    for (std::uint64_t i = 0; i < count; ++i) dst[i] = src[i];
}

// Asks the operating system to back a large fresh buffer with huge pages:
// setting up a page is the larger part of a fresh state's cost, and a huge
// page replaces 512 of them. A hint only; nothing changes if it is refused.
void advise_huge_pages(void* data, std::uint64_t bytes) {
#if defined(__linux__) && defined(MADV_HUGEPAGE)
    if (bytes < kHugePageBytes) return;
    const std::uintptr_t start = reinterpret_cast<std::uintptr_t>(data);
    const std::uintptr_t begin = (start + kPageBytes - 1) & ~(kPageBytes - 1);
    const std::uintptr_t end = (start + bytes) & ~(kPageBytes - 1);
    if (end > begin) madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
#else
    (void)data;
    (void)bytes;
#endif
}

// The zero state in one pass over the amplitudes. Storage of the right size
// is refilled in parallel. Fresh storage is value-initialised by the vector
// (zeros) and not filled again; its pages are first touched beforehand by the
// threads of the static schedule, so that the operating system's page set-up
// runs in parallel and each page lies near the thread whose kernel slices
// will use it.
template <typename T>
void prepare_zero_state(LargeVector<std::complex<T>>& state, std::uint64_t count) {
    using C = std::complex<T>;
    if (state.size() == count) {
        C* dst = state.data();
#pragma omp parallel for num_threads(loop_threads(count)) schedule(static)
        for (std::uint64_t i = 0; i < count; ++i) dst[i] = C(0, 0);
    } else {
        state.clear();
        state.reserve(count);
        advise_huge_pages(state.data(), count * sizeof(C));
        unsigned char* raw = reinterpret_cast<unsigned char*>(state.data());
        const std::uint64_t per_page = kPageBytes / sizeof(C);
        const std::uint64_t pages = count / per_page;
#pragma omp parallel for num_threads(loop_threads(count)) schedule(static)
        for (std::uint64_t p = 0; p < pages; ++p) raw[p * kPageBytes] = 0;
        state.resize(count);
    }
    state[0] = C(1, 0);
}

}  // namespace

template <typename T>
void QStateCPU<T>::init_state(std::size_t n, const Matrix& amplitudes) {
    const std::uint64_t count = amplitude_count(n);
    // Checked first so that a refused list leaves the object as it was.
    if (!amplitudes.empty() && amplitudes.size() != count)
        throw std::runtime_error("Error: init_state size.");

    if (amplitudes.empty()) {
        prepare_zero_state(m_state, count);
        m_qubit_num = n;
        m_init_flag = false;
        return;
    }
    m_init_state.resize(count);
    parallel_copy(amplitudes, m_init_state);
    m_state.resize(count);
    parallel_copy(m_init_state, m_state);
    m_qubit_num = n;
    m_init_flag = true;
}

template <typename T>
void QStateCPU<T>::init_state() {
    if (!m_init_flag) {
        prepare_zero_state(m_state, amplitude_count(m_qubit_num));
        return;
    }
    const auto kept_qubits =
        static_cast<std::size_t>(std::log2(static_cast<double>(m_init_state.size())));
    if (m_qubit_num > kept_qubits)
        TAVRO3_REPORT(231, "Tavro3::QStateCPU<double>::init_state", "init_state qubits num error.");
    m_state.resize(m_init_state.size());
    m_qubit_num = kept_qubits;
    parallel_copy(m_init_state, m_state);
}

template <typename T>
bool QStateCPU<T>::qubit_measure(std::size_t qubit) {
    check_qubits({qubit}, {});
    const std::uint64_t pairs = std::uint64_t(1) << (m_qubit_num - 1);
    const std::uint64_t low = (std::uint64_t(1) << qubit) - 1;
    const std::uint64_t bit = std::uint64_t(1) << qubit;
    Amplitude* a = m_state.data();

    // Both branch weights: the state need not be normalised (after P0, P1 or an
    // unnormalised start), and a branch of weight zero must never be chosen.
    double p0 = 0.0;
    double p1 = 0.0;
    const int threads = loop_threads(pairs);
    if (threads == 1) {
        for (std::uint64_t i = 0; i < pairs; ++i) {
            const std::uint64_t i0 = ((i & ~low) << 1) | (i & low);
            p0 += std::norm(a[i0]);
            p1 += std::norm(a[i0 | bit]);
        }
    } else {
#pragma omp parallel for num_threads(threads) reduction(+ : p0, p1) schedule(static)
        for (std::uint64_t i = 0; i < pairs; ++i) {
            const std::uint64_t i0 = ((i & ~low) << 1) | (i & low);
            p0 += std::norm(a[i0]);
            p1 += std::norm(a[i0 | bit]);
        }
    }
    const double total = p0 + p1;
    if (!(total > 0.0))
        throw std::runtime_error("QStateCPU::qubit_measure: the state has zero norm.");

    const double r = random_uniform(0.0, 1.0);
    bool outcome;
    if (p1 == 0.0) {
        outcome = false;
    } else if (p0 == 0.0) {
        outcome = true;
    } else {
        outcome = r * total > p0;  // r > p0 for a normalised state
    }

    const T f = static_cast<T>(1.0 / std::sqrt(outcome ? p1 : p0));
#pragma omp parallel for num_threads(threads) schedule(static)
    for (std::uint64_t i = 0; i < pairs; ++i) {
        const std::uint64_t i0 = ((i & ~low) << 1) | (i & low);
        const std::uint64_t keep = outcome ? (i0 | bit) : i0;
        const std::uint64_t drop = outcome ? i0 : (i0 | bit);
        a[drop] = Amplitude(0, 0);
        a[keep] = Amplitude(a[keep].real() * f, a[keep].imag() * f);
    }
    return outcome;
}

template <typename T>
void QStateCPU<T>::check_qubits(const Qubits& targets, const Qubits& controls) const {
    const std::size_t n = m_qubit_num;
    if (n >= 64 || m_state.size() != (std::uint64_t(1) << n))
        throw std::runtime_error("QStateCPU: the state is not prepared for its qubit count.");
    for (std::size_t i = 0; i < targets.size(); ++i) {
        if (targets[i] >= n)
            throw std::runtime_error("QStateCPU: qubit " + std::to_string(targets[i]) +
                                     " is not below the qubit count " + std::to_string(n) + ".");
        for (std::size_t j = 0; j < i; ++j)
            if (targets[j] == targets[i])
                throw std::runtime_error("QStateCPU: target qubit " + std::to_string(targets[i]) +
                                         " is repeated.");
    }
    for (std::size_t c : controls) {
        if (c >= n)
            throw std::runtime_error("QStateCPU: qubit " + std::to_string(c) +
                                     " is not below the qubit count " + std::to_string(n) + ".");
        for (std::size_t t : targets)
            if (t == c)
                throw std::runtime_error("QStateCPU: control qubit " + std::to_string(c) +
                                         " is also a target.");
    }
}

void matrix_dagger(std::vector<std::complex<double>>& matrix, bool dagger) {
    if (!dagger || matrix.empty()) return;
    const auto d = static_cast<std::size_t>(std::sqrt(static_cast<double>(matrix.size())));
    if (d * d != matrix.size()) throw std::runtime_error("Matrix size is not a perfect square.");
    for (auto& x : matrix) x = std::conj(x);
    for (std::size_t r = 0; r < d; ++r)
        for (std::size_t c = r + 1; c < d; ++c) std::swap(matrix[r * d + c], matrix[c * d + r]);
}

template void QStateCPU<double>::init_state(std::size_t, const Matrix&);
template void QStateCPU<double>::init_state();
template bool QStateCPU<double>::qubit_measure(std::size_t);
template void QStateCPU<double>::check_qubits(const Qubits&, const Qubits&) const;

}  // namespace Tavro3
