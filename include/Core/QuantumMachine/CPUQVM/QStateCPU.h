#pragma once
// The CPU amplitude store: 2^n complex amplitudes of an n-qubit pure state in
// one contiguous vector (bit k of an index is qubit k), with its preparation,
// measurement and gate kernels.
//
// Matrices arrive as flat row-major lists: entry r * d + c is row r, column c.
// Kernels that read their matrix take it by non-const reference and write their
// dagger adjustment into it; callers hand over a matrix they do not use again.
//
// Every gate operation first checks its qubits (below n, targets distinct, no
// control equal to a target), its matrix length and that the state holds 2^n
// amplitudes, and throws std::runtime_error before touching anything otherwise.
#include <complex>
#include <cstddef>
#include <utility>
#include <vector>

#include "Core/QuantumCircuit/GateType.h"
#include "Core/QuantumMachine/LargeBlocks.h"

namespace Tavro3 {

template <typename T>
class QStateCPU {
public:
    using Amplitude = std::complex<T>;
    using Matrix = std::vector<Amplitude>;
    // The amplitudes, in the storage of the large buffers (LargeBlocks.h).
    using StateVector = LargeVector<Amplitude>;
    using Qubits = std::vector<std::size_t>;

    QStateCPU() = default;

    // ---- preparation ------------------------------------------------------
    // Empty list: the zero state on n qubits (kept amplitudes stay, flag cleared).
    // Otherwise the list must hold exactly 2^n entries ("Error: init_state size."
    // and nothing changed if not); it becomes the state and is kept.
    void init_state(std::size_t n, const Matrix& amplitudes);
    // Re-preparation for a run or shot: the zero state on the stored qubit count,
    // or the kept amplitudes (the qubit count then becomes their qubit count).
    void init_state();

    // Qubit count, written directly by the simulator before init_state().
    std::size_t get_qubit_num() const { return m_qubit_num; }
    void set_qubit_num(std::size_t n) { m_qubit_num = n; }
    bool has_init_state() const { return m_init_flag; }

    // ---- measurement and Kraus probability ---------------------------------
    // Projective measurement of one qubit with collapse; true for outcome 1.
    bool qubit_measure(std::size_t qubit);
    // Squared norm M would leave, ||M psi||^2 = <psi| M^dagger M |psi>, read
    // in one pass without changing or copying the state: 1 qubit (4 entries)
    // or 2 qubits (16 entries, qubits[0] as bit 0 of M's row/column numbers).
    // The matrix is left as it was.
    double get_expectation_value(Qubits qubits, Matrix& matrix);

    // ---- access -----------------------------------------------------------
    StateVector& get_state() { return m_state; }
    const StateVector& get_state() const { return m_state; }
    // Moves the amplitudes out; the vector is empty until the next init_state.
    StateVector take_state() {
        StateVector out = std::move(m_state);
        m_state.clear();
        return out;
    }

    // ---- one- and two-qubit dispatchers (kernel chosen by gate type) -------
    void apply_single_gate(std::size_t target, Matrix& matrix, bool dagger, GateType type);
    void apply_controlled_single_gate(std::size_t target, Qubits& controls, Matrix& matrix,
                                      bool dagger, GateType type);
    // Specialised two-qubit kernels take q0 as the high bit of the row number,
    // the general 4x4 kernel takes q0 as the low bit.
    void apply_double_gate(std::size_t q0, std::size_t q1, Matrix& matrix, bool dagger,
                           GateType type);
    void apply_controlled_double_gate(std::size_t q0, std::size_t q1, Qubits& controls,
                                      Matrix& matrix, bool dagger, GateType type);

    // ---- dense multi-qubit gates (bit j of row/column = j-th smallest target)
    // `targets` is sorted in place; `matrix` holds 4^k entries and may be left
    // holding its conjugate transpose.
    void apply_multi_gate(Qubits& targets, Matrix& matrix, bool dagger);
    void apply_controlled_multi_gate(Qubits& targets, Qubits& controls, Matrix& matrix,
                                     bool dagger);
    // Scalar kernels for exactly 3, 4 and 5 targets; `controls` may be empty.
    void apply_three_qubit_gate(Qubits& targets, Matrix& matrix, bool dagger, Qubits& controls);
    void apply_four_qubit_gate(Qubits& targets, Matrix& matrix, bool dagger, Qubits& controls);
    void apply_five_qubit_gate(Qubits& targets, Matrix& matrix, bool dagger, Qubits& controls);
    // General block path for any number of targets; `controls` may be empty.
    void apply_block_gate(Qubits& targets, Qubits& controls, Matrix& matrix, bool dagger);

    // ---- one-qubit kernels -------------------------------------------------
    void _X(std::size_t t);
    void _X(std::size_t t, const Qubits& controls);
    void _Y(std::size_t t);
    void _Y(std::size_t t, const Qubits& controls);
    void _Z(std::size_t t);
    void _Z(std::size_t t, const Qubits& controls);
    void _H(std::size_t t);
    void _H(std::size_t t, const Qubits& controls);
    void _S(std::size_t t, bool dagger);
    void _S(std::size_t t, bool dagger, const Qubits& controls);
    void _P(std::size_t t, Matrix& matrix, bool dagger);
    void _P(std::size_t t, Matrix& matrix, bool dagger, const Qubits& controls);
    void _RZ(std::size_t t, Matrix& matrix, bool dagger);
    void _RZ(std::size_t t, Matrix& matrix, bool dagger, const Qubits& controls);
    void _matrix_2x2(std::size_t t, Matrix& matrix, bool dagger);
    void _matrix_2x2(std::size_t t, Matrix& matrix, bool dagger, const Qubits& controls);

    // ---- two-qubit kernels -------------------------------------------------
    void _CNOT(std::size_t q0, std::size_t q1);
    void _CNOT(std::size_t q0, std::size_t q1, const Qubits& controls);
    void _CZ(std::size_t q0, std::size_t q1);
    void _CZ(std::size_t q0, std::size_t q1, const Qubits& controls);
    void _CU(std::size_t q0, std::size_t q1, Matrix& matrix, bool dagger);
    void _CU(std::size_t q0, std::size_t q1, Matrix& matrix, bool dagger, const Qubits& controls);
    void _CP(std::size_t q0, std::size_t q1, Matrix& matrix, bool dagger);
    void _CP(std::size_t q0, std::size_t q1, Matrix& matrix, bool dagger, const Qubits& controls);
    void _ISWAP(std::size_t q0, std::size_t q1, Matrix& matrix, bool dagger);
    void _ISWAP(std::size_t q0, std::size_t q1, Matrix& matrix, bool dagger,
                const Qubits& controls);
    void _SQISWAP(std::size_t q0, std::size_t q1, Matrix& matrix, bool dagger);
    void _SQISWAP(std::size_t q0, std::size_t q1, Matrix& matrix, bool dagger,
                  const Qubits& controls);
    void _SWAP(std::size_t q0, std::size_t q1);
    void _SWAP(std::size_t q0, std::size_t q1, const Qubits& controls);
    void _matrix_4x4(std::size_t q0, std::size_t q1, Matrix& matrix, bool dagger);
    void _matrix_4x4(std::size_t q0, std::size_t q1, Matrix& matrix, bool dagger,
                     const Qubits& controls);

private:
    // Refuse qubits at or above n, repeated targets, controls equal to a target,
    // and a state that does not hold 2^n amplitudes.
    void check_qubits(const Qubits& targets, const Qubits& controls) const;
    template <std::size_t K>
    void apply_fixed_dense_gate(Qubits& targets, Matrix& matrix, bool dagger, Qubits& controls);

    std::size_t m_qubit_num = 0;  // n
    bool m_init_flag = false;     // restore m_init_state on init_state()
    StateVector m_state;          // 2^n amplitudes once prepared
    StateVector m_init_state;     // kept starting amplitudes
};

// Replaces a square flat matrix by its conjugate transpose when `dagger` is set.
// Throws "Matrix size is not a perfect square." (matrix unchanged) otherwise.
void matrix_dagger(std::vector<std::complex<double>>& matrix, bool dagger);

// M^dagger M of a square flat row-major matrix M, row-major: the Hermitian
// matrix whose expectation is the squared norm M leaves.
std::vector<std::complex<double>> gram_matrix(const std::vector<std::complex<double>>& matrix);

// Whether the processor has AVX2 and FMA and the operating system saves the
// AVX state; tested once per process.
bool cpu_has_avx2_fma();
// The uncached test behind cpu_has_avx2_fma.
bool detect_avx2_fma();

}  // namespace Tavro3
