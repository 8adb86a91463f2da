// Two-qubit gate kernels and their dispatchers. The members of a quadruple are
// named by (bit of q0, bit of q1): a00, a10, a01, a11. The specialised kernels
// take q0 as the high bit of the row number (q0 is the control of CNOT, CU and
// CP); the general 4x4 kernel takes q0 as the low bit.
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
using kernels::for_each_quad;
using kernels::require_matrix_entries;
using kernels::unknown_gate_type;

namespace {

// kMembers: bit 0 when the kernel touches a00 (b), bit 1 a10 (b + m0), bit 2
// a01 (b + m1), bit 3 a11 (b + m0 + m1).
template <unsigned kMembers, typename C, typename F>
void quad_loop(C* a, std::size_t n, std::size_t q0, std::size_t q1,
               const std::vector<std::size_t>* controls, F&& f) {
    // As in the one-qubit kernels, a null list gives mask 0 and selects the uncontrolled
    // for_each_quad instantiation.
    const std::uint64_t cmask = controls ? control_mask(*controls) : 0;
    if (cmask == 0)
        for_each_quad<false, kMembers>(a, n, q0, q1, 0, f);
    else
        for_each_quad<true, kMembers>(a, n, q0, q1, cmask, f);
}

// Bit k of each mask names a member as in the comment above. 0b1010 sets bits 1 and 3, which are
// a10 and a11, the q0-set half that a gate controlled by q0 changes. 0b0110 is a10 and a01, 0b1000
// is a11 alone, and 0b1111 is all four.
constexpr unsigned kA10A11 = 0b1010u, kA10A01 = 0b0110u, kA11 = 0b1000u, kAll = 0b1111u;

using Ctrl = const std::vector<std::size_t>*;

// Whether the vectorised kernels may run for amplitudes of type C.
template <typename C>
bool vector_kernels_for() {
    // This is true only for double amplitudes with the runtime switch on. cu_body and
    // matrix_4x4_body also guard with if constexpr, so no vector call is instantiated for other
    // types.
    return std::is_same_v<C, std::complex<double>> && kernels::use_vector_kernels();
}

// CNOT uses q0 as control: only in quadruples where q0 is set are a10 and a11 exchanged, which
// flips q1.
template <typename C>
void cnot_body(C* a, std::size_t n, std::size_t q0, std::size_t q1, Ctrl c) {
    quad_loop<kA10A11>(a, n, q0, q1, c,
                    [](C* p, std::uint64_t b, std::uint64_t m0, std::uint64_t m1) {
        std::swap(p[b + m0], p[b + m0 + m1]);
    });
}

// CZ negates only a11, the one member with both qubits set.
template <typename C>
void cz_body(C* a, std::size_t n, std::size_t q0, std::size_t q1, Ctrl c) {
    quad_loop<kA11>(a, n, q0, q1, c,
                    [](C* p, std::uint64_t b, std::uint64_t m0, std::uint64_t m1) {
        p[b + m0 + m1] = -p[b + m0 + m1];
    });
}

// SWAP exchanges a10 and a01. a00 and a11 are unchanged, so the mask touches only the two
// exchanged members.
template <typename C>
void swap_body(C* a, std::size_t n, std::size_t q0, std::size_t q1, Ctrl c) {
    quad_loop<kA10A01>(a, n, q0, q1, c,
                    [](C* p, std::uint64_t b, std::uint64_t m0, std::uint64_t m1) {
        std::swap(p[b + m0], p[b + m1]);
    });
}

// Only the lower-right 2x2 block of the row-major 4x4 is read. Entries 10, 11, 14 and 15 sit in
// rows and columns 2 and 3, the rows where q0, the high bit, is 1.
template <typename C>
void cu_body(C* a, std::size_t n, std::size_t q0, std::size_t q1, std::vector<C>& m, bool dagger,
             Ctrl c) {
    // Dagger conjugate-transposes that block in the caller's matrix. The diagonal entries are
    // conjugated, and the off-diagonal ones are swapped and then conjugated.
    if (dagger) {
        m[10] = std::conj(m[10]);
        m[15] = std::conj(m[15]);
        std::swap(m[11], m[14]);
        m[11] = std::conj(m[11]);
        m[14] = std::conj(m[14]);
    }
    const C u00 = m[10], u01 = m[11], u10 = m[14], u11 = m[15];
    if constexpr (std::is_same_v<C, std::complex<double>>) {
        // A one-qubit gate on q1 with q0 as one more control.
        if (vector_kernels_for<C>()) {
            const C u[4] = {u00, u01, u10, u11};
            // The q0 bit joins the control mask so the pair kernel on q1 touches only pairs with
            // q0 set. For example, q0 = 2 with no other controls gives 0b100.
            const std::uint64_t cmask = (c ? control_mask(*c) : 0) | (std::uint64_t(1) << q0);
            // A false result falls through to the scalar quadruple loop below.
            if (kernels::avx_pair_gate(a, n, q1, cmask, kernels::classify_2x2(u), u)) return;
        }
    }
    quad_loop<kA10A11>(a, n, q0, q1, c,
                    [=](C* p, std::uint64_t b, std::uint64_t m0, std::uint64_t m1) {
        // Both old values are read before writing, and the block acts on (a10, a11) as a one-qubit
        // gate acts on a pair.
        const C a10 = p[b + m0], a11 = p[b + m0 + m1];
        p[b + m0] = cmul(u00, a10) + cmul(u01, a11);
        p[b + m0 + m1] = cmul(u10, a10) + cmul(u11, a11);
    });
}

// CP reads only m[15] and scales a11. Dagger conjugates that entry in the caller's matrix.
template <typename C>
void cp_body(C* a, std::size_t n, std::size_t q0, std::size_t q1, std::vector<C>& m, bool dagger,
             Ctrl c) {
    if (dagger) m[15] = std::conj(m[15]);
    const C phase = m[15];
    quad_loop<kA11>(a, n, q0, q1, c,
                    [=](C* p, std::uint64_t b, std::uint64_t m0, std::uint64_t m1) {
        p[b + m0 + m1] = cmul(phase, p[b + m0 + m1]);
    });
}

template <typename C>
void iswap_body(C* a, std::size_t n, std::size_t q0, std::size_t q1, std::vector<C>& m,
                bool dagger, Ctrl c) {
    // With dagger, entries 6 and 9 are replaced by -i whatever they held; they are not conjugated.
    if (dagger) {
        m[6] = C(0, -1);
        m[9] = C(0, -1);
    }
    // Entry 6 is row 1, column 2 and entry 9 is row 2, column 1. With q0 as the high row bit, row
    // 1 is a01 and row 2 is a10, so the new a01 is m6 a10 and the new a10 is m9 a01.
    const C m6 = m[6], m9 = m[9];
    quad_loop<kA10A01>(a, n, q0, q1, c,
                    [=](C* p, std::uint64_t b, std::uint64_t m0, std::uint64_t m1) {
        const C a10 = p[b + m0], a01 = p[b + m1];
        p[b + m1] = cmul(m6, a10);
        p[b + m0] = cmul(m9, a01);
    });
}

template <typename C>
void sqiswap_body(C* a, std::size_t n, std::size_t q0, std::size_t q1, std::vector<C>& m,
                  bool dagger, Ctrl c) {
    // Dagger conjugates only the off-diagonal entries 6 and 9; the diagonal entries 5 and 10 are
    // used as given.
    if (dagger) {
        m[6] = std::conj(m[6]);
        m[9] = std::conj(m[9]);
    }
    const C m5 = m[5], m6 = m[6], m9 = m[9], m10 = m[10];
    quad_loop<kA10A01>(a, n, q0, q1, c,
                    [=](C* p, std::uint64_t b, std::uint64_t m0, std::uint64_t m1) {
        // Both old amplitudes are read first because each new value mixes both.
        const C a10 = p[b + m0], a01 = p[b + m1];
        p[b + m1] = cmul(m5, a01) + cmul(m6, a10);
        p[b + m0] = cmul(m9, a01) + cmul(m10, a10);
    });
}

template <typename C>
void matrix_4x4_body(C* a, std::size_t n, std::size_t q0, std::size_t q1, std::vector<C>& m,
                     bool dagger, Ctrl c) {
    // This is a conjugate transpose in place: each of the six pairs above the diagonal is swapped
    // with its mirror, then all 16 entries are conjugated.
    if (dagger) {
        for (int r = 0; r < 4; ++r)
            for (int k = r + 1; k < 4; ++k) std::swap(m[4 * r + k], m[4 * k + r]);
        for (int k = 0; k < 16; ++k) m[k] = std::conj(m[k]);
    }
    // The entries are copied into a fixed block that the vector kernel reads and the lambda
    // captures by value, so neither reads through the vector.
    struct Rows {
        C e[16];
    } rows;
    for (int k = 0; k < 16; ++k) rows.e[k] = m[k];
    // avx_quad_gate may decline by returning false, and the scalar loop then runs with the same
    // rows.
    if constexpr (std::is_same_v<C, std::complex<double>>) {
        if (vector_kernels_for<C>() &&
            kernels::avx_quad_gate(a, n, q0, q1, c ? control_mask(*c) : 0, rows.e))
            return;
    }
    quad_loop<kAll>(a, n, q0, q1, c,
                    [rows](C* p, std::uint64_t b, std::uint64_t m0, std::uint64_t m1) {
        const C* e = rows.e;
        // p0 to p3 are b, b + m0, b + m1 and b + m0 + m1, so the column index is bit q0 plus twice
        // bit q1. Here q0 is the low bit; for example, e[1] carries the old a10 into the new a00.
        C* p0 = p + b;
        C* p1 = p + (b + m0);
        C* p2 = p + (b + m1);
        C* p3 = p + (b + m0 + m1);
        const C v0 = *p0, v1 = *p1, v2 = *p2, v3 = *p3;
        *p0 = cmul(e[0], v0) + cmul(e[1], v1) + cmul(e[2], v2) + cmul(e[3], v3);
        *p1 = cmul(e[4], v0) + cmul(e[5], v1) + cmul(e[6], v2) + cmul(e[7], v3);
        *p2 = cmul(e[8], v0) + cmul(e[9], v1) + cmul(e[10], v2) + cmul(e[11], v3);
        *p3 = cmul(e[12], v0) + cmul(e[13], v1) + cmul(e[14], v2) + cmul(e[15], v3);
    });
}

}  // namespace

// ---- dispatch --------------------------------------------------------------

template <typename T>
void QStateCPU<T>::apply_double_gate(std::size_t q0, std::size_t q1, Matrix& matrix, bool dagger,
                                     GateType type) {
    // CU, CP, ISWAP and SQISWAP read fixed entries of the 16-entry matrix with q0 as the high row
    // bit. The types on the long case line go to the general kernel, which takes q0 as the low
    // bit.
    switch (type) {
        case GateType::CNOT: return _CNOT(q0, q1);
        case GateType::CZ: return _CZ(q0, q1);
        case GateType::CU: return _CU(q0, q1, matrix, dagger);
        case GateType::CP: return _CP(q0, q1, matrix, dagger);
        case GateType::ISWAP: return _ISWAP(q0, q1, matrix, dagger);
        case GateType::SQISWAP: return _SQISWAP(q0, q1, matrix, dagger);
        case GateType::SWAP: return _SWAP(q0, q1);
        case GateType::P00: case GateType::P11: case GateType::MS: case GateType::RYY: case GateType::RXX: case GateType::RZZ: case GateType::RZX: case GateType::ORACLE:
            return _matrix_4x4(q0, q1, matrix, dagger);
        default: unknown_gate_type(type);
    }
}

template <typename T>
void QStateCPU<T>::apply_controlled_double_gate(std::size_t q0, std::size_t q1, Qubits& controls,
                                                Matrix& matrix, bool dagger, GateType type) {
    // This mirrors apply_double_gate case for case with the extra control list, so both switches
    // must be kept in step.
    switch (type) {
        case GateType::CNOT: return _CNOT(q0, q1, controls);
        case GateType::CZ: return _CZ(q0, q1, controls);
        case GateType::CU: return _CU(q0, q1, matrix, dagger, controls);
        case GateType::CP: return _CP(q0, q1, matrix, dagger, controls);
        case GateType::ISWAP: return _ISWAP(q0, q1, matrix, dagger, controls);
        case GateType::SQISWAP: return _SQISWAP(q0, q1, matrix, dagger, controls);
        case GateType::SWAP: return _SWAP(q0, q1, controls);
        case GateType::P00: case GateType::P11: case GateType::MS: case GateType::RYY: case GateType::RXX: case GateType::RZZ: case GateType::RZX: case GateType::ORACLE:
            return _matrix_4x4(q0, q1, matrix, dagger, controls);
        default: unknown_gate_type(type);
    }
}

// ---- kernels ---------------------------------------------------------------

template <typename T>
void QStateCPU<T>::_CNOT(std::size_t q0, std::size_t q1) {
    // Each wrapper checks both qubits and any controls before the body runs. The uncontrolled ones
    // pass a null control list.
    check_qubits({q0, q1}, {});
    cnot_body(m_state.data(), m_qubit_num, q0, q1, nullptr);
}
template <typename T>
void QStateCPU<T>::_CNOT(std::size_t q0, std::size_t q1, const Qubits& controls) {
    check_qubits({q0, q1}, controls);
    cnot_body(m_state.data(), m_qubit_num, q0, q1, &controls);
}

template <typename T>
void QStateCPU<T>::_CZ(std::size_t q0, std::size_t q1) {
    check_qubits({q0, q1}, {});
    cz_body(m_state.data(), m_qubit_num, q0, q1, nullptr);
}
template <typename T>
void QStateCPU<T>::_CZ(std::size_t q0, std::size_t q1, const Qubits& controls) {
    check_qubits({q0, q1}, controls);
    cz_body(m_state.data(), m_qubit_num, q0, q1, &controls);
}

template <typename T>
void QStateCPU<T>::_SWAP(std::size_t q0, std::size_t q1) {
    check_qubits({q0, q1}, {});
    swap_body(m_state.data(), m_qubit_num, q0, q1, nullptr);
}
template <typename T>
void QStateCPU<T>::_SWAP(std::size_t q0, std::size_t q1, const Qubits& controls) {
    check_qubits({q0, q1}, controls);
    swap_body(m_state.data(), m_qubit_num, q0, q1, &controls);
}

template <typename T>
void QStateCPU<T>::_CU(std::size_t q0, std::size_t q1, Matrix& matrix, bool dagger) {
    check_qubits({q0, q1}, {});
    // 16 entries are required before cu_body reads entries 10 to 15.
    require_matrix_entries(matrix.size(), 16);
    cu_body(m_state.data(), m_qubit_num, q0, q1, matrix, dagger, nullptr);
}
template <typename T>
void QStateCPU<T>::_CU(std::size_t q0, std::size_t q1, Matrix& matrix, bool dagger,
                       const Qubits& controls) {
    check_qubits({q0, q1}, controls);
    require_matrix_entries(matrix.size(), 16);
    cu_body(m_state.data(), m_qubit_num, q0, q1, matrix, dagger, &controls);
}

template <typename T>
void QStateCPU<T>::_CP(std::size_t q0, std::size_t q1, Matrix& matrix, bool dagger) {
    // CP checks the size itself, before the qubit check, and accepts any matrix of 16 or more
    // entries; only entry 15 is read.
    if (matrix.size() < 16) throw std::runtime_error("_CP requires a 4x4 matrix (16 elements)");
    check_qubits({q0, q1}, {});
    cp_body(m_state.data(), m_qubit_num, q0, q1, matrix, dagger, nullptr);
}
template <typename T>
void QStateCPU<T>::_CP(std::size_t q0, std::size_t q1, Matrix& matrix, bool dagger,
                       const Qubits& controls) {
    if (matrix.size() < 16) throw std::runtime_error("_CP requires a 4x4 matrix (16 elements)");
    check_qubits({q0, q1}, controls);
    cp_body(m_state.data(), m_qubit_num, q0, q1, matrix, dagger, &controls);
}

template <typename T>
void QStateCPU<T>::_ISWAP(std::size_t q0, std::size_t q1, Matrix& matrix, bool dagger) {
    check_qubits({q0, q1}, {});
    require_matrix_entries(matrix.size(), 16);
    iswap_body(m_state.data(), m_qubit_num, q0, q1, matrix, dagger, nullptr);
}
template <typename T>
void QStateCPU<T>::_ISWAP(std::size_t q0, std::size_t q1, Matrix& matrix, bool dagger,
                          const Qubits& controls) {
    check_qubits({q0, q1}, controls);
    require_matrix_entries(matrix.size(), 16);
    iswap_body(m_state.data(), m_qubit_num, q0, q1, matrix, dagger, &controls);
}

template <typename T>
void QStateCPU<T>::_SQISWAP(std::size_t q0, std::size_t q1, Matrix& matrix, bool dagger) {
    check_qubits({q0, q1}, {});
    require_matrix_entries(matrix.size(), 16);
    sqiswap_body(m_state.data(), m_qubit_num, q0, q1, matrix, dagger, nullptr);
}
template <typename T>
void QStateCPU<T>::_SQISWAP(std::size_t q0, std::size_t q1, Matrix& matrix, bool dagger,
                            const Qubits& controls) {
    check_qubits({q0, q1}, controls);
    require_matrix_entries(matrix.size(), 16);
    sqiswap_body(m_state.data(), m_qubit_num, q0, q1, matrix, dagger, &controls);
}

template <typename T>
void QStateCPU<T>::_matrix_4x4(std::size_t q0, std::size_t q1, Matrix& matrix, bool dagger) {
    check_qubits({q0, q1}, {});
    // The general kernel reads all 16 entries of the caller's matrix and, under dagger, rewrites
    // them.
    require_matrix_entries(matrix.size(), 16);
    matrix_4x4_body(m_state.data(), m_qubit_num, q0, q1, matrix, dagger, nullptr);
}
template <typename T>
void QStateCPU<T>::_matrix_4x4(std::size_t q0, std::size_t q1, Matrix& matrix, bool dagger,
                               const Qubits& controls) {
    check_qubits({q0, q1}, controls);
    require_matrix_entries(matrix.size(), 16);
    matrix_4x4_body(m_state.data(), m_qubit_num, q0, q1, matrix, dagger, &controls);
}

using Q = QStateCPU<double>;
// Only the double instantiation of these members is emitted here.
template void Q::apply_double_gate(std::size_t, std::size_t, Matrix&, bool, GateType);
template void Q::apply_controlled_double_gate(std::size_t, std::size_t, Qubits&, Matrix&, bool,
                                              GateType);
template void Q::_CNOT(std::size_t, std::size_t);
template void Q::_CNOT(std::size_t, std::size_t, const Qubits&);
template void Q::_CZ(std::size_t, std::size_t);
template void Q::_CZ(std::size_t, std::size_t, const Qubits&);
template void Q::_SWAP(std::size_t, std::size_t);
template void Q::_SWAP(std::size_t, std::size_t, const Qubits&);
template void Q::_CU(std::size_t, std::size_t, Matrix&, bool);
template void Q::_CU(std::size_t, std::size_t, Matrix&, bool, const Qubits&);
template void Q::_CP(std::size_t, std::size_t, Matrix&, bool);
template void Q::_CP(std::size_t, std::size_t, Matrix&, bool, const Qubits&);
template void Q::_ISWAP(std::size_t, std::size_t, Matrix&, bool);
template void Q::_ISWAP(std::size_t, std::size_t, Matrix&, bool, const Qubits&);
template void Q::_SQISWAP(std::size_t, std::size_t, Matrix&, bool);
template void Q::_SQISWAP(std::size_t, std::size_t, Matrix&, bool, const Qubits&);
template void Q::_matrix_4x4(std::size_t, std::size_t, Matrix&, bool);
template void Q::_matrix_4x4(std::size_t, std::size_t, Matrix&, bool, const Qubits&);

}  // namespace Tavro3
