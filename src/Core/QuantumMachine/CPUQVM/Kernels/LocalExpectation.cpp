// The squared norm an operator M on one or two qubits would leave, read from
// the state without changing it: ||M psi||^2 = <psi| H |psi> with the
// Hermitian H = M^dagger M, over the groups of 2 or 4 amplitudes that share
// every bit but the operator's qubits. One read-only pass sums the products
// of each group's amplitudes (the reduced density matrix of the qubits), and
// H weighs them once at the end. No copy of the state: a Kraus step chooses
// its operator this way before it applies only the chosen one.
#include <algorithm>
#include <array>
#include <cmath>
#include <complex>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include "Core/QuantumCircuit/ErrorReport.h"
#include "Core/QuantumMachine/CPUQVM/QStateCPU.h"
#include "Core/QuantumMachine/CPUQVM/Kernels/KernelLoops.h"

namespace Tavro3 {

using kernels::loop_threads;

namespace {

using C = std::complex<double>;

// M^dagger M of a D x D matrix; a matrix of another size is refused.
template <std::size_t D>
std::array<C, D * D> fixed_gram_matrix(const std::vector<C>& m) {
    if (m.size() != D * D)
        throw std::runtime_error("QStateCPU: a Kraus operator on " + std::to_string(D / 2) +
                                 " qubit" + (D == 2 ? "" : "s") + " needs " +
                                 std::to_string(D * D) + " matrix entries.");
    const std::vector<C> h = gram_matrix(m);
    std::array<C, D * D> out{};
    std::copy(h.begin(), h.end(), out.begin());
    return out;
}

// The sums over the groups that <psi| H |psi> needs, as D x D reals: entry
// (r, r) the sum of |v_r|^2, entries (r, c) and (c, r) for r < c the real and
// imaginary parts of the sum of conj(v_r) v_c. Kept apart, they are
// independent running sums, which the processor adds side by side.
template <std::size_t D>
using GroupSums = std::array<double, D * D>;

template <std::size_t D>
inline void add_group(const C* v, double* acc) {
#pragma GCC unroll 4
    for (std::size_t r = 0; r < D; ++r) {
        acc[r * D + r] += v[r].real() * v[r].real() + v[r].imag() * v[r].imag();
#pragma GCC unroll 4
        for (std::size_t c = r + 1; c < D; ++c) {
            acc[r * D + c] += v[r].real() * v[c].real() + v[r].imag() * v[c].imag();
            acc[c * D + r] += v[r].real() * v[c].imag() - v[r].imag() * v[c].real();
        }
    }
}

// <psi| H |psi> from the sums: the real diagonal terms and twice the real part
// of each term above the diagonal (H is Hermitian, so the one below mirrors it).
template <std::size_t D>
double expectation_of(const std::array<C, D * D>& h, const GroupSums<D>& acc) {
    double s = 0.0;
    for (std::size_t r = 0; r < D; ++r) {
        s += h[r * D + r].real() * acc[r * D + r];
        for (std::size_t c = r + 1; c < D; ++c) {
            const C& x = h[r * D + c];
            s += 2.0 * (x.real() * acc[r * D + c] - x.imag() * acc[c * D + r]);
        }
    }
    return s;
}

// The group sums over the 2^n / D groups; `member` gives the index offsets of
// the group members from the group's base (bit j of the member number = qubit
// j of the operator), `base` the base of group i. A static schedule with the
// policy's thread count, as the measurement's sums.
template <std::size_t D, typename Base>
GroupSums<D> sum_groups(const C* a, std::uint64_t groups,
                        const std::array<std::uint64_t, D>& member, Base base) {
    double acc[D * D] = {};
    const auto add = [&](std::uint64_t i, double* into) {
        const std::uint64_t b = base(i);
        C v[D];
        for (std::size_t j = 0; j < D; ++j) v[j] = a[b + member[j]];
        add_group<D>(v, into);
    };
    const int threads = loop_threads(groups);
    if (threads == 1) {
        for (std::uint64_t i = 0; i < groups; ++i) add(i, acc);
    } else {
#pragma omp parallel for num_threads(threads) reduction(+ : acc[:D * D]) schedule(static)
        for (std::uint64_t i = 0; i < groups; ++i) add(i, acc);
    }
    GroupSums<D> out;
    std::copy(acc, acc + D * D, out.begin());
    return out;
}

}  // namespace

std::vector<C> gram_matrix(const std::vector<C>& m) {
    const auto d = static_cast<std::size_t>(std::sqrt(static_cast<double>(m.size())));
    if (d * d != m.size()) throw std::runtime_error("Matrix size is not a perfect square.");
    std::vector<C> h(m.size());
    for (std::size_t r = 0; r < d; ++r)
        for (std::size_t c = 0; c < d; ++c) {
            C s(0.0, 0.0);
            for (std::size_t k = 0; k < d; ++k) s += std::conj(m[k * d + r]) * m[k * d + c];
            h[r * d + c] = s;
        }
    return h;
}

template <typename T>
double QStateCPU<T>::get_expectation_value(Qubits qubits, Matrix& matrix) {
    if (qubits.size() != 1 && qubits.size() != 2)
        TAVRO3_REPORT(1848, "Tavro3::QStateCPU<double>::get_expectation_value",
                      "get_expectation_value error");
    check_qubits(qubits, {});
    const std::size_t n = m_qubit_num;
    const C* a = m_state.data();
    if (qubits.size() == 1) {
        const auto h = fixed_gram_matrix<2>(matrix);
        const std::uint64_t bit = std::uint64_t(1) << qubits[0];
        const std::uint64_t low = bit - 1;
        const auto sums =
            sum_groups<2>(a, std::uint64_t(1) << (n - 1), {0, bit},
                          [low](std::uint64_t i) { return ((i & ~low) << 1) | (i & low); });
        return expectation_of<2>(h, sums);
    }
    const auto h = fixed_gram_matrix<4>(matrix);
    const std::uint64_t m0 = std::uint64_t(1) << qubits[0];
    const std::uint64_t m1 = std::uint64_t(1) << qubits[1];
    const std::uint64_t low_mask = (m0 < m1 ? m0 : m1) - 1;
    const std::uint64_t mid_mask = (m0 < m1 ? m1 : m0) / 2 - 1;
    const auto sums = sum_groups<4>(a, std::uint64_t(1) << (n - 2), {0, m0, m1, m0 | m1},
                                    [=](std::uint64_t i) {
                                        return (i & low_mask) | ((i & mid_mask & ~low_mask) << 1) |
                                               ((i & ~mid_mask) << 2);
                                    });
    return expectation_of<4>(h, sums);
}

template double QStateCPU<double>::get_expectation_value(Qubits, Matrix&);

}  // namespace Tavro3
