// One-qubit gate kernels and their dispatchers. Gates of fixed form touch only
// the amplitudes they change and read only the matrix entries that are not
// fixed; every other one-qubit gate goes through the general 2x2 kernel, which
// first looks at its matrix: a diagonal, anti-diagonal, real (RY) or RX-like
// matrix takes a kernel that skips the products with known zeros. X, Y, H, the
// diagonal RZ and the 2x2 forms run vectorised where the processor allows.
#include <stdexcept>
#include <string>
#include <type_traits>
#include <utility>

#include "Core/QuantumMachine/CPUQVM/QStateCPU.h"
#include "Core/QuantumMachine/CPUQVM/Kernels/AvxGateKernels.h"
#include "Core/QuantumMachine/CPUQVM/Kernels/KernelChoice.h"
#include "Core/QuantumMachine/CPUQVM/Kernels/KernelLoops.h"

namespace Tavro3 {

using kernels::cmul;
using kernels::control_mask;
using kernels::for_each_pair;
using kernels::require_matrix_entries;
using kernels::unknown_gate_type;

namespace {

// Runs the uncontrolled loop for an empty control list, the skipping one
// otherwise. kMembers: bit 0 when the kernel touches the member with the
// target bit clear, bit 1 for the one with it set.
template <unsigned kMembers, typename C, typename F>
void pair_loop(C* a, std::size_t n, std::size_t t, const std::vector<std::size_t>* controls,
               F&& f) {
    // A null control pointer, as the uncontrolled overloads pass, gives mask 0. The mask then
    // picks for_each_pair's first template argument at compile time, so the loop without controls
    // is a separate instantiation from the one that tests them.
    const std::uint64_t cmask = controls ? control_mask(*controls) : 0;
    if (cmask == 0)
        for_each_pair<false, kMembers>(a, n, t, 0, f);
    else
        for_each_pair<true, kMembers>(a, n, t, cmask, f);
}

// These are member masks for pair_loop. kBoth is 0b11, both members of each pair. kUpper is 0b10,
// only the member with the target bit set; it serves gates whose top-left entry is 1 (Z, S, P), so
// the other half of the state is neither read nor written.
constexpr unsigned kBoth = 3u, kUpper = 2u;

using kernels::PairForm;

// Runs the vectorised kernel of `form` when it is enabled and applies; false
// when the scalar kernel must run.
template <typename T>
bool vector_pair(std::complex<T>* a, std::size_t n, std::size_t t,
                 const std::vector<std::size_t>* controls, PairForm form,
                 const std::complex<T>* m) {
    // The vector path exists only for double amplitudes. For any other T the if constexpr returns
    // false at compile time, so avx_pair_gate is never instantiated with another type and the
    // scalar kernel always runs.
    if constexpr (std::is_same_v<T, double>) {
        // This is a runtime switch; when it is off, the caller falls back to its scalar loop.
        if (!kernels::use_vector_kernels()) return false;
        // Controls become a bit mask the same way pair_loop builds it. A false result from
        // avx_pair_gate also sends the caller to the scalar kernel.
        return kernels::avx_pair_gate(a, n, t, controls ? control_mask(*controls) : 0, form, m);
    } else {
        return false;
    }
}

}  // namespace

// ---- dispatch --------------------------------------------------------------

template <typename T>
void QStateCPU<T>::apply_single_gate(std::size_t target, Matrix& matrix, bool dagger,
                                     GateType type) {
    // T, P and U1 share the phase kernel, which reads only matrix[3]. Z1 and RZ read both diagonal
    // entries. The remaining listed types go to the general 2x2 kernel, which inspects the matrix
    // itself to pick a cheaper form.
    switch (type) {
        case GateType::X: return _X(target);
        case GateType::Y: return _Y(target);
        case GateType::Z: return _Z(target);
        case GateType::H: return _H(target);
        case GateType::S: return _S(target, dagger);
        case GateType::T: case GateType::P: case GateType::U1: return _P(target, matrix, dagger);
        case GateType::Z1: case GateType::RZ: return _RZ(target, matrix, dagger);
        case GateType::P0: case GateType::P1: case GateType::X1: case GateType::Y1: case GateType::RX: case GateType::RY: case GateType::RPHI: case GateType::U2: case GateType::U3:
        case GateType::U4: case GateType::ORACLE:
            return _matrix_2x2(target, matrix, dagger);
        // These return before any qubit check, so they never fail on a bad target.
        case GateType::I: case GateType::BARRIER: case GateType::ECHO: return;
        default: unknown_gate_type(type);
    }
}

template <typename T>
void QStateCPU<T>::apply_controlled_single_gate(std::size_t target, Qubits& controls,
                                                Matrix& matrix, bool dagger, GateType type) {
    // This mirrors apply_single_gate case for case and hands the control list to each kernel. A
    // type added to one switch must be added to the other, or the controlled call reaches
    // unknown_gate_type.
    switch (type) {
        case GateType::X: return _X(target, controls);
        case GateType::Y: return _Y(target, controls);
        case GateType::Z: return _Z(target, controls);
        case GateType::H: return _H(target, controls);
        case GateType::S: return _S(target, dagger, controls);
        case GateType::T: case GateType::P: case GateType::U1: return _P(target, matrix, dagger, controls);
        case GateType::Z1: case GateType::RZ: return _RZ(target, matrix, dagger, controls);
        case GateType::P0: case GateType::P1: case GateType::X1: case GateType::Y1: case GateType::RX: case GateType::RY: case GateType::RPHI: case GateType::U2: case GateType::U3:
        case GateType::U4: case GateType::ORACLE:
            return _matrix_2x2(target, matrix, dagger, controls);
        // These are no-ops with controls too, and the control list is not checked.
        case GateType::I: case GateType::BARRIER: case GateType::ECHO: return;
        default: unknown_gate_type(type);
    }
}

// ---- kernels ---------------------------------------------------------------
// Each uncontrolled overload forwards to a shared body with no control list.

namespace {

// X swaps the two members of every pair. The vector kernel needs no matrix, hence the null
// pointer.
template <typename T>
void x_body(std::complex<T>* a, std::size_t n, std::size_t t, const std::vector<std::size_t>* c) {
    if (vector_pair<T>(a, n, t, c, PairForm::X, nullptr)) return;
    pair_loop<kBoth>(a, n, t, c, [](std::complex<T>* p, std::uint64_t i0, std::uint64_t i1) {
        std::swap(p[i0], p[i1]);
    });
}

template <typename T>
void y_body(std::complex<T>* a, std::size_t n, std::size_t t, const std::vector<std::size_t>* c) {
    if (vector_pair<T>(a, n, t, c, PairForm::Y, nullptr)) return;
    pair_loop<kBoth>(a, n, t, c, [](std::complex<T>* p, std::uint64_t i0, std::uint64_t i1) {
        // Both values are read before either is written, since each new amplitude comes from the
        // other old one.
        const std::complex<T> a0 = p[i0], a1 = p[i1];
        p[i0] = {a1.imag(), -a1.real()};  // -i * a1
        p[i1] = {-a0.imag(), a0.real()};  //  i * a0
    });
}

// Z only negates the member with the target bit set, and no vector kernel is tried for it.
template <typename T>
void z_body(std::complex<T>* a, std::size_t n, std::size_t t, const std::vector<std::size_t>* c) {
    pair_loop<kUpper>(a, n, t, c,
                      [](std::complex<T>* p, std::uint64_t, std::uint64_t i1) { p[i1] = -p[i1]; });
}

template <typename T>
void h_body(std::complex<T>* a, std::size_t n, std::size_t t, const std::vector<std::size_t>* c) {
    if (vector_pair<T>(a, n, t, c, PairForm::H, nullptr)) return;
    pair_loop<kBoth>(a, n, t, c, [](std::complex<T>* p, std::uint64_t i0, std::uint64_t i1) {
        // This is 1/sqrt(2) in double precision. For example, a0 = 1, a1 = 0 gives 0.7071 in both
        // members, and a0 = a1 = 0.7071 gives 1 and 0.
        const T h = T(0.7071067811865476);
        const std::complex<T> a0 = p[i0], a1 = p[i1];
        p[i0] = {(a0.real() + a1.real()) * h, (a0.imag() + a1.imag()) * h};
        p[i1] = {(a0.real() - a1.real()) * h, (a0.imag() - a1.imag()) * h};
    });
}

template <typename T>
void s_body(std::complex<T>* a, std::size_t n, std::size_t t, bool dagger,
            const std::vector<std::size_t>* c) {
    // The dagger choice is made once, outside the loop, so neither lambda branches per pair.
    if (dagger)
        pair_loop<kUpper>(a, n, t, c, [](std::complex<T>* p, std::uint64_t, std::uint64_t i1) {
            // S dagger multiplies by -i: (x + iy)(-i) = y - ix.
            p[i1] = {p[i1].imag(), -p[i1].real()};
        });
    else
        pair_loop<kUpper>(a, n, t, c, [](std::complex<T>* p, std::uint64_t, std::uint64_t i1) {
            // S multiplies by i: (x + iy)i = -y + ix.
            p[i1] = {-p[i1].imag(), p[i1].real()};
        });
}

// Only m[3] is used; the member with the target bit clear is left as it is, so m[0] is never read.
template <typename T>
void p_body(std::complex<T>* a, std::size_t n, std::size_t t, std::vector<std::complex<T>>& m,
            bool dagger, const std::vector<std::size_t>* c) {
    // m refers to the caller's matrix, so with dagger its entry 3 stays conjugated after the call.
    if (dagger) m[3] = std::conj(m[3]);
    // The entry is copied so the lambda captures a value rather than reading the vector on each
    // pair.
    const std::complex<T> m3 = m[3];
    pair_loop<kUpper>(a, n, t, c, [m3](std::complex<T>* p, std::uint64_t, std::uint64_t i1) {
        p[i1] = cmul(m3, p[i1]);
    });
}

// This scales both members by the diagonal entries. It is used by RZ and by the 2x2 kernel when
// its matrix classifies as diagonal.
template <typename T>
void diagonal_scalar(std::complex<T>* a, std::size_t n, std::size_t t, const std::complex<T>* m,
                     const std::vector<std::size_t>* c) {
    const std::complex<T> m0 = m[0], m3 = m[3];
    pair_loop<kBoth>(a, n, t, c, [m0, m3](std::complex<T>* p, std::uint64_t i0, std::uint64_t i1) {
        p[i0] = cmul(m0, p[i0]);
        p[i1] = cmul(m3, p[i1]);
    });
}

template <typename T>
void rz_body(std::complex<T>* a, std::size_t n, std::size_t t, std::vector<std::complex<T>>& m,
             bool dagger, const std::vector<std::size_t>* c) {
    // The conjugate transpose of a diagonal matrix is its conjugate, so only the two diagonal
    // entries change, in the caller's matrix.
    if (dagger) {
        m[0] = std::conj(m[0]);
        m[3] = std::conj(m[3]);
    }
    // Both the vector kernel and the scalar fallback read the already conjugated entries through
    // m.data().
    if (vector_pair<T>(a, n, t, c, PairForm::Diagonal, m.data())) return;
    diagonal_scalar(a, n, t, m.data(), c);
}

template <typename T>
void matrix_2x2_body(std::complex<T>* a, std::size_t n, std::size_t t,
                     std::vector<std::complex<T>>& m, bool dagger,
                     const std::vector<std::size_t>* c) {
    // This is a conjugate transpose in place: swap the off-diagonal entries, then conjugate all
    // four. For example, m1 = a, m2 = b become m1 = conj(b), m2 = conj(a).
    if (dagger) {
        std::swap(m[1], m[2]);
        for (int k = 0; k < 4; ++k) m[k] = std::conj(m[k]);
    }
    using C = std::complex<T>;
    // These are taken after the dagger step, so every kernel below sees the daggered entries.
    const C m0 = m[0], m1 = m[1], m2 = m[2], m3 = m[3];
    // Without structured kernels, the classification and the vector path are skipped and the
    // general loop runs.
    if (kernels::use_structured_kernels()) {
        // classify_2x2 takes double entries, so the matrix is converted for it whatever T is.
        const std::complex<double> md[4] = {m0, m1, m2, m3};
        const PairForm form = kernels::classify_2x2(md);
        // The vector kernel gets the first try with the classified form. Only if it declines does
        // the scalar case for that form run.
        if (vector_pair<T>(a, n, t, c, form, m.data())) return;
        switch (form) {
            case PairForm::Diagonal: return diagonal_scalar(a, n, t, m.data(), c);
            case PairForm::AntiDiagonal:
                // a0 is saved first because p[i0] is overwritten before p[i1] is computed. The new
                // pair is (m1 a1, m2 a0).
                return pair_loop<kBoth>(a, n, t, c, [=](C* p, std::uint64_t i0, std::uint64_t i1) {
                    const C a0 = p[i0];
                    p[i0] = cmul(m1, p[i1]);
                    p[i1] = cmul(m2, a0);
                });
            // Only the real parts of the four entries are read, giving real-by-complex products
            // instead of complex ones.
            case PairForm::Real: {
                const T r0 = m0.real(), r1 = m1.real(), r2 = m2.real(), r3 = m3.real();
                return pair_loop<kBoth>(a, n, t, c, [=](C* p, std::uint64_t i0, std::uint64_t i1) {
                    const C a0 = p[i0], a1 = p[i1];
                    p[i0] = {r0 * a0.real() + r1 * a1.real(), r0 * a0.imag() + r1 * a1.imag()};
                    p[i1] = {r2 * a0.real() + r3 * a1.real(), r2 * a0.imag() + r3 * a1.imag()};
                });
            }
            case PairForm::RxLike: {
                // c a0 + i s a1 and i s a0 + c a1.
                const T co = m0.real(), si = m1.imag();
                // Only m0.real() and m1.imag() are read. With co = 0 and si = 1, the pair (a0, a1)
                // becomes (i a1, i a0).
                return pair_loop<kBoth>(a, n, t, c, [=](C* p, std::uint64_t i0, std::uint64_t i1) {
                    const C a0 = p[i0], a1 = p[i1];
                    p[i0] = {co * a0.real() - si * a1.imag(), co * a0.imag() + si * a1.real()};
                    p[i1] = {co * a1.real() - si * a0.imag(), co * a1.imag() + si * a0.real()};
                });
            }
            // Any other form leaves the switch and falls through to the general kernel below.
            default: break;
        }
    }
    // This is the general case: four complex products per pair, with both old values read before
    // either is written.
    pair_loop<kBoth>(a, n, t, c, [m0, m1, m2, m3](C* p, std::uint64_t i0, std::uint64_t i1) {
        const C a0 = p[i0], a1 = p[i1];
        p[i0] = cmul(m0, a0) + cmul(m1, a1);
        p[i1] = cmul(m2, a0) + cmul(m3, a1);
    });
}

}  // namespace

// Each wrapper runs check_qubits on the target and controls before any amplitude is touched. The
// uncontrolled overloads pass a null control list.
template <typename T>
void QStateCPU<T>::_X(std::size_t t) {
    check_qubits({t}, {});
    x_body(m_state.data(), m_qubit_num, t, nullptr);
}
template <typename T>
void QStateCPU<T>::_X(std::size_t t, const Qubits& controls) {
    check_qubits({t}, controls);
    x_body(m_state.data(), m_qubit_num, t, &controls);
}

template <typename T>
void QStateCPU<T>::_Y(std::size_t t) {
    check_qubits({t}, {});
    y_body(m_state.data(), m_qubit_num, t, nullptr);
}
template <typename T>
void QStateCPU<T>::_Y(std::size_t t, const Qubits& controls) {
    check_qubits({t}, controls);
    y_body(m_state.data(), m_qubit_num, t, &controls);
}

template <typename T>
void QStateCPU<T>::_Z(std::size_t t) {
    check_qubits({t}, {});
    z_body(m_state.data(), m_qubit_num, t, nullptr);
}
template <typename T>
void QStateCPU<T>::_Z(std::size_t t, const Qubits& controls) {
    check_qubits({t}, controls);
    z_body(m_state.data(), m_qubit_num, t, &controls);
}

template <typename T>
void QStateCPU<T>::_H(std::size_t t) {
    check_qubits({t}, {});
    h_body(m_state.data(), m_qubit_num, t, nullptr);
}
template <typename T>
void QStateCPU<T>::_H(std::size_t t, const Qubits& controls) {
    check_qubits({t}, controls);
    h_body(m_state.data(), m_qubit_num, t, &controls);
}

template <typename T>
void QStateCPU<T>::_S(std::size_t t, bool dagger) {
    check_qubits({t}, {});
    s_body(m_state.data(), m_qubit_num, t, dagger, nullptr);
}
template <typename T>
void QStateCPU<T>::_S(std::size_t t, bool dagger, const Qubits& controls) {
    check_qubits({t}, controls);
    s_body(m_state.data(), m_qubit_num, t, dagger, &controls);
}

template <typename T>
void QStateCPU<T>::_P(std::size_t t, Matrix& matrix, bool dagger) {
    check_qubits({t}, {});
    // The entry count is checked against 4 before p_body reads m[3].
    require_matrix_entries(matrix.size(), 4);
    p_body(m_state.data(), m_qubit_num, t, matrix, dagger, nullptr);
}
template <typename T>
void QStateCPU<T>::_P(std::size_t t, Matrix& matrix, bool dagger, const Qubits& controls) {
    check_qubits({t}, controls);
    require_matrix_entries(matrix.size(), 4);
    p_body(m_state.data(), m_qubit_num, t, matrix, dagger, &controls);
}

template <typename T>
void QStateCPU<T>::_RZ(std::size_t t, Matrix& matrix, bool dagger) {
    check_qubits({t}, {});
    require_matrix_entries(matrix.size(), 4);
    rz_body(m_state.data(), m_qubit_num, t, matrix, dagger, nullptr);
}
template <typename T>
void QStateCPU<T>::_RZ(std::size_t t, Matrix& matrix, bool dagger, const Qubits& controls) {
    check_qubits({t}, controls);
    require_matrix_entries(matrix.size(), 4);
    rz_body(m_state.data(), m_qubit_num, t, matrix, dagger, &controls);
}

// The general path also checks for 4 entries before the body reads all of them and, under dagger,
// rewrites them.
template <typename T>
void QStateCPU<T>::_matrix_2x2(std::size_t t, Matrix& matrix, bool dagger) {
    check_qubits({t}, {});
    require_matrix_entries(matrix.size(), 4);
    matrix_2x2_body(m_state.data(), m_qubit_num, t, matrix, dagger, nullptr);
}
template <typename T>
void QStateCPU<T>::_matrix_2x2(std::size_t t, Matrix& matrix, bool dagger,
                               const Qubits& controls) {
    check_qubits({t}, controls);
    require_matrix_entries(matrix.size(), 4);
    matrix_2x2_body(m_state.data(), m_qubit_num, t, matrix, dagger, &controls);
}

using Q = QStateCPU<double>;
// Only QStateCPU<double> gets these members here; another amplitude type would need its own
// instantiation lines.
template void Q::apply_single_gate(std::size_t, Matrix&, bool, GateType);
template void Q::apply_controlled_single_gate(std::size_t, Qubits&, Matrix&, bool, GateType);
template void Q::_X(std::size_t);
template void Q::_X(std::size_t, const Qubits&);
template void Q::_Y(std::size_t);
template void Q::_Y(std::size_t, const Qubits&);
template void Q::_Z(std::size_t);
template void Q::_Z(std::size_t, const Qubits&);
template void Q::_H(std::size_t);
template void Q::_H(std::size_t, const Qubits&);
template void Q::_S(std::size_t, bool);
template void Q::_S(std::size_t, bool, const Qubits&);
template void Q::_P(std::size_t, Matrix&, bool);
template void Q::_P(std::size_t, Matrix&, bool, const Qubits&);
template void Q::_RZ(std::size_t, Matrix&, bool);
template void Q::_RZ(std::size_t, Matrix&, bool, const Qubits&);
template void Q::_matrix_2x2(std::size_t, Matrix&, bool);
template void Q::_matrix_2x2(std::size_t, Matrix&, bool, const Qubits&);

}  // namespace Tavro3
