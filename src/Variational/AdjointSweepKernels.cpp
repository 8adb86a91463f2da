// The state-vector passes of the adjoint differentiator's backward sweep.
//
// At a few MiB per state a pass costs little more than its parallel region,
// so the sweep keeps passes few: a rotation about a Pauli axis (RX, RY, RZ,
// daggered or not) has its derivative overlap read and is undone on both
// states in one pass, and fixed one-qubit gates and CNOTs are undone on both
// states in one pass each. Other gates go through the simulators as before.
//
// Each pass has a scalar form here and a vectorised one in AdjointSweepAvx,
// taken where the processor has AVX2/FMA and the gate kernels run their
// vectorised forms (kernels::use_vector_kernels); the scalar forms are the
// fallback and the yardstick of the tests.
#include "Variational/AdjointSweepKernels.h"

#include <algorithm>
#include <cmath>
#include <complex>
#include <cstdint>
#include <utility>

#include <Eigen/Dense>

#include "Core/QuantumCircuit/Cancellation.h"
#include "Core/QuantumMachine/CPUQVM/Kernels/KernelChoice.h"
#include "Core/QuantumMachine/ThreadPolicy.h"
#include "Variational/AdjointSweepAvx.h"
#include "Variational/PauliApply.h"

namespace Tavro3 {
namespace adjoint_kernels {

// The sweep's loops take their thread counts from the library's policy, the
// one the gate kernels use: the same team size for every region.
using threading::loop_threads;

// Re <a|b>.
double real_inner(const Amplitudes& a, const Amplitudes& b) {
    const std::int64_t n = static_cast<std::int64_t>(b.size());
    const int threads = loop_threads(b.size());
    double sum = 0.0;
#pragma omp parallel for num_threads(threads) schedule(static) reduction(+ : sum)
    for (std::int64_t j = 0; j < n; ++j)
        sum += a[j].real() * b[j].real() + a[j].imag() * b[j].imag();
    return sum;
}

namespace {

// <lambda| P |phi> for a Pauli product P given by its masks and Y count:
// sum_j conj(lambda_j) s(j) phi_(j XOR x_mask), s(j) the parity sign of j AND
// z_mask, times (-i)^(Y count). Two interleaved sums keep the additions of
// neighbouring indices independent.
std::complex<double> pauli_inner(const Amplitudes& lambda, const Amplitudes& phi,
                                 std::uint64_t x_mask, std::uint64_t z_mask, unsigned y_count) {
    const std::int64_t half = static_cast<std::int64_t>(phi.size() / 2);
    const int threads = loop_threads(phi.size() / 2);
    const double* l = reinterpret_cast<const double*>(lambda.data());
    const double* p = reinterpret_cast<const double*>(phi.data());
    double re0 = 0.0, im0 = 0.0, re1 = 0.0, im1 = 0.0;
#pragma omp parallel for num_threads(threads) schedule(static) reduction(+ : re0, im0, re1, im1)
    for (std::int64_t k = 0; k < half; ++k) {
        const std::uint64_t j0 = static_cast<std::uint64_t>(k) << 1, j1 = j0 | 1;
        const std::uint64_t d0 = 2 * (j0 ^ x_mask), d1 = 2 * (j1 ^ x_mask);
        const double s0 = 1.0 - 2.0 * static_cast<double>(__builtin_parityll(j0 & z_mask));
        const double s1 = 1.0 - 2.0 * static_cast<double>(__builtin_parityll(j1 & z_mask));
        re0 += s0 * (l[2 * j0] * p[d0] + l[2 * j0 + 1] * p[d0 + 1]);
        im0 += s0 * (l[2 * j0] * p[d0 + 1] - l[2 * j0 + 1] * p[d0]);
        re1 += s1 * (l[2 * j1] * p[d1] + l[2 * j1 + 1] * p[d1 + 1]);
        im1 += s1 * (l[2 * j1] * p[d1 + 1] - l[2 * j1 + 1] * p[d1]);
    }
    if (phi.size() % 2) {  // a single amplitude
        const std::uint64_t j = phi.size() - 1, d = 2 * (j ^ x_mask);
        const double s = 1.0 - 2.0 * static_cast<double>(__builtin_parityll(j & z_mask));
        re0 += s * (l[2 * j] * p[d] + l[2 * j + 1] * p[d + 1]);
        im0 += s * (l[2 * j] * p[d + 1] - l[2 * j + 1] * p[d]);
    }
    std::complex<double> result(re0 + re1, im0 + im1);
    apply_y_phase(y_count, result);
    return result;
}

}  // namespace

// sum_k Re(c_k <lambda|P_k phi>) over the significant terms.
double derivative_overlap(const std::vector<PauliDerivativeTerm>& terms,
                          const Amplitudes& lambda, const Amplitudes& phi) {
    double sum = 0.0;
    for (const auto& term : terms) {
        check_cancelled();  // each term is one pass over both states
        const std::complex<double> c = term.coefficient;
        // Coefficients below 1e-10 in both parts are skipped; NaN counts.
        if (std::abs(c.real()) < 1e-10 && std::abs(c.imag()) < 1e-10) continue;
        std::uint64_t x_mask = 0, z_mask = 0;
        unsigned y_count = 0;
        for (const auto& [qubit, letter] : term.paulis) {
            const std::uint64_t bit = std::uint64_t(1) << qubit;
            if (letter == GateType::X || letter == GateType::Y) x_mask |= bit;
            if (letter != GateType::X) z_mask |= bit;
            if (letter == GateType::Y) ++y_count;
        }
        const std::complex<double> overlap = pauli_inner(lambda, phi, x_mask, z_mask, y_count);
        sum += c.real() * overlap.real() - c.imag() * overlap.imag();
    }
    return sum;
}

namespace {

// a * b for complex numbers held as (re, im), without the library's
// NaN-recovery path, so that the pass below stays a plain loop.
inline void complex_mul_add(double ar, double ai, double br, double bi, double& re, double& im) {
    re += ar * br - ai * bi;
    im += ar * bi + ai * br;
}

}  // namespace

Matrix2 Matrix2::from(const Eigen::MatrixXcd& matrix) {
    Matrix2 out{};
    for (int r = 0; r < 2; ++r)
        for (int c = 0; c < 2; ++c) {
            out.m[2 * (2 * r + c)] = matrix(r, c).real();
            out.m[2 * (2 * r + c) + 1] = matrix(r, c).imag();
        }
    return out;
}

// (y0, y1) = M (x0, x1) for amplitudes held as (re, im) pairs.
void Matrix2::apply(const double* x0, const double* x1, double* y0, double* y1) const {
    double r0 = 0, i0 = 0, r1 = 0, i1 = 0;
    complex_mul_add(m[0], m[1], x0[0], x0[1], r0, i0);
    complex_mul_add(m[2], m[3], x1[0], x1[1], r0, i0);
    complex_mul_add(m[4], m[5], x0[0], x0[1], r1, i1);
    complex_mul_add(m[6], m[7], x1[0], x1[1], r1, i1);
    y0[0] = r0, y0[1] = i0, y1[0] = r1, y1[1] = i1;
}

namespace {

// The shape of a 2x2 undo matrix, so that the pass below does no work on
// entries known to be zero: diagonal (RZ), real (RY), or general.
enum class UndoForm { kDiagonal, kReal, kGeneral };

UndoForm form_of(const Matrix2& u) {
    const double* m = u.m;
    if (m[2] == 0.0 && m[3] == 0.0 && m[4] == 0.0 && m[5] == 0.0) return UndoForm::kDiagonal;
    if (m[1] == 0.0 && m[3] == 0.0 && m[5] == 0.0 && m[7] == 0.0) return UndoForm::kReal;
    return UndoForm::kGeneral;
}

template <UndoForm Form>
inline void apply_in_place(const Matrix2& u, double* x0, double* x1) {
    const double* m = u.m;
    if (Form == UndoForm::kDiagonal) {
        const double r0 = m[0] * x0[0] - m[1] * x0[1], i0 = m[0] * x0[1] + m[1] * x0[0];
        const double r1 = m[6] * x1[0] - m[7] * x1[1], i1 = m[6] * x1[1] + m[7] * x1[0];
        x0[0] = r0, x0[1] = i0, x1[0] = r1, x1[1] = i1;
    } else if (Form == UndoForm::kReal) {
        const double r0 = m[0] * x0[0] + m[2] * x1[0], i0 = m[0] * x0[1] + m[2] * x1[1];
        const double r1 = m[4] * x0[0] + m[6] * x1[0], i1 = m[4] * x0[1] + m[6] * x1[1];
        x0[0] = r0, x0[1] = i0, x1[0] = r1, x1[1] = i1;
    } else {
        u.apply(x0, x1, x0, x1);
    }
}

// One pass over both states for a one-qubit rotation V on `qubit` about the
// Pauli axis `Letter` (0 X, 1 Y, 2 Z), with A and lambda standing right after
// V: returns <lambda| P A> for that Pauli matrix P, and undoes V (applies
// `undo` = V^dagger) on A and, when Carry, on lambda. The overlap is read from
// each amplitude pair before the pair is undone, so the derivative and the
// undo share one pass over both states instead of taking three.
template <int Letter, UndoForm Form, bool Carry>
std::complex<double> rotation_pass(Amplitudes& state, Amplitudes& lambda, unsigned qubit,
                                   const Matrix2& undo) {
    const std::uint64_t bit = std::uint64_t(1) << qubit, low = bit - 1;
    const std::int64_t half = static_cast<std::int64_t>(state.size() / 2);
    const int threads = loop_threads(state.size() / 2);
    double* a = reinterpret_cast<double*>(state.data());
    double* l = reinterpret_cast<double*>(lambda.data());
    double re = 0.0, im = 0.0;
#pragma omp parallel for num_threads(threads) schedule(static) reduction(+ : re, im)
    for (std::int64_t k = 0; k < half; ++k) {
        const std::uint64_t u = static_cast<std::uint64_t>(k);
        const std::uint64_t j0 = ((u & ~low) << 1) | (u & low), j1 = j0 | bit;
        double* a0 = a + 2 * j0;
        double* a1 = a + 2 * j1;
        double* l0 = l + 2 * j0;
        double* l1 = l + 2 * j1;
        // conj(x) y = (xr yr + xi yi) + i (xr yi - xi yr)
        if (Letter == 2) {  // conj(l0) a0 - conj(l1) a1
            re += (l0[0] * a0[0] + l0[1] * a0[1]) - (l1[0] * a1[0] + l1[1] * a1[1]);
            im += (l0[0] * a0[1] - l0[1] * a0[0]) - (l1[0] * a1[1] - l1[1] * a1[0]);
        } else if (Letter == 0) {  // conj(l0) a1 + conj(l1) a0
            re += (l0[0] * a1[0] + l0[1] * a1[1]) + (l1[0] * a0[0] + l1[1] * a0[1]);
            im += (l0[0] * a1[1] - l0[1] * a1[0]) + (l1[0] * a0[1] - l1[1] * a0[0]);
        } else {  // conj(l1) a0 - conj(l0) a1; times i below
            re += (l1[0] * a0[0] + l1[1] * a0[1]) - (l0[0] * a1[0] + l0[1] * a1[1]);
            im += (l1[0] * a0[1] - l1[1] * a0[0]) - (l0[0] * a1[1] - l0[1] * a1[0]);
        }
        apply_in_place<Form>(undo, a0, a1);
        if (Carry) apply_in_place<Form>(undo, l0, l1);
    }
    // Y = [[0, -i], [i, 0]]: <lambda|Y A> = i sum (conj(l1) a0 - conj(l0) a1).
    if (Letter == 1) return {-im, re};
    return {re, im};
}

template <int Letter, bool Carry>
std::complex<double> rotation_pass_form(Amplitudes& state, Amplitudes& lambda, unsigned qubit,
                                        const Matrix2& undo) {
    switch (form_of(undo)) {
        case UndoForm::kDiagonal:
            return rotation_pass<Letter, UndoForm::kDiagonal, Carry>(state, lambda, qubit, undo);
        case UndoForm::kReal:
            return rotation_pass<Letter, UndoForm::kReal, Carry>(state, lambda, qubit, undo);
        default:
            return rotation_pass<Letter, UndoForm::kGeneral, Carry>(state, lambda, qubit, undo);
    }
}

}  // namespace

// <lambda| P A> for the Pauli letter, undoing V on A and, when `carry`, on lambda.
std::complex<double> undo_rotation_with_overlap(Amplitudes& state, Amplitudes& lambda,
                                                unsigned qubit, GateType letter,
                                                const Matrix2& undo, bool carry) {
    if (kernels::use_vector_kernels() && state.size() >= 8 && lambda.size() == state.size())
        return undo_rotation_with_overlap_avx(state, lambda, qubit, letter, undo, carry);
    if (letter == GateType::X)
        return carry ? rotation_pass_form<0, true>(state, lambda, qubit, undo)
                     : rotation_pass_form<0, false>(state, lambda, qubit, undo);
    if (letter == GateType::Y)
        return carry ? rotation_pass_form<1, true>(state, lambda, qubit, undo)
                     : rotation_pass_form<1, false>(state, lambda, qubit, undo);
    return carry ? rotation_pass_form<2, true>(state, lambda, qubit, undo)
                 : rotation_pass_form<2, false>(state, lambda, qubit, undo);
}

// The pass for `gate` (already daggered, i.e. the undo itself), if it has one.
bool both_undo_of(const QGate& gate, std::size_t length, BothUndo& out) {
    if (!gate.control_qubits().empty()) return false;
    const QubitVector targets = gate.target_qubits();
    for (Qubit q : targets)
        if (q >= 63 || (std::size_t(2) << q) > length) return false;
    const int type = gate.gate_type();
    // The unitary one-qubit kinds with a matrix of their own (I to S, P to U4);
    // projectors, identities of timing and the rest go through the simulator.
    const bool one_qubit_unitary = (type >= GateType::I && type <= GateType::S) ||
                                   (type >= GateType::P && type <= GateType::U4);
    if (targets.size() == 1 && one_qubit_unitary) {
        const Eigen::MatrixXcd m = gate.matrix(true);
        if (m.rows() != 2 || m.cols() != 2) return false;
        out.kind = BothUndo::kOneQubit;
        out.first = static_cast<unsigned>(targets[0]);
        out.undo = Matrix2::from(m);
        return true;
    }
    if (targets.size() == 2 && targets[0] != targets[1] && type == GateType::CNOT) {
        out.kind = BothUndo::kCnot;
        out.first = static_cast<unsigned>(targets[0]);
        out.second = static_cast<unsigned>(targets[1]);
        return true;
    }
    return false;
}

// Applies the pass to A and lambda in one parallel region.
void apply_both(const BothUndo& g, Amplitudes& state, Amplitudes& lambda) {
    if (kernels::use_vector_kernels() && apply_both_avx(g, state, lambda)) return;
    double* a = reinterpret_cast<double*>(state.data());
    double* l = reinterpret_cast<double*>(lambda.data());
    if (g.kind == BothUndo::kOneQubit) {
        const std::uint64_t bit = std::uint64_t(1) << g.first, low = bit - 1;
        const std::int64_t half = static_cast<std::int64_t>(state.size() / 2);
        const Matrix2& m = g.undo;
#pragma omp parallel for num_threads(loop_threads(state.size() / 2)) schedule(static)
        for (std::int64_t k = 0; k < half; ++k) {
            const std::uint64_t u = static_cast<std::uint64_t>(k);
            const std::uint64_t j0 = ((u & ~low) << 1) | (u & low), j1 = j0 | bit;
            m.apply(a + 2 * j0, a + 2 * j1, a + 2 * j0, a + 2 * j1);
            m.apply(l + 2 * j0, l + 2 * j1, l + 2 * j0, l + 2 * j1);
        }
        return;
    }
    // CNOT: swap the pairs whose control bit is set.
    const std::uint64_t cbit = std::uint64_t(1) << g.first, tbit = std::uint64_t(1) << g.second;
    const unsigned lo = std::min(g.first, g.second), hi = std::max(g.first, g.second);
    const std::int64_t quarter = static_cast<std::int64_t>(state.size() / 4);
#pragma omp parallel for num_threads(loop_threads(state.size() / 4)) schedule(static)
    for (std::int64_t k = 0; k < quarter; ++k) {
        const std::uint64_t j0 = insert_two_zeros(static_cast<std::uint64_t>(k), lo, hi) | cbit;
        const std::uint64_t j1 = j0 | tbit;
        std::swap(state[j0], state[j1]);
        std::swap(lambda[j0], lambda[j1]);
    }
}

}  // namespace adjoint_kernels
}  // namespace Tavro3
