#pragma once
// Decomposition of any 2^n x 2^n unitary into one- and two-qubit gates on n
// given qubits, up to a global phase.
//
// Usage:
//   QSDecomposition qsd;
//   QCircuit c = qsd.decompose(u, {q0, q1, q2}, QSD, true);
//
// With qubit_order_flag true, bit k of a row or column index of u belongs to
// qubits[k]; with false the list is read the other way round (qubits[0] is the
// most significant bit). Mode QSD splits every multiplexed pair of blocks by
// an eigen-decomposition into two half-size unitaries and one uniformly
// controlled RZ; mode CSD splits every multiplexed list by cosine-sine
// decompositions down to 2x2 blocks, which become uniformly controlled gates.
// In both modes 2x2 matrices become one U4 gate, 4x4 matrices go to the
// synthesis over CZ, and a matrix within 1e-7 of the identity gives no gates.
//
// decompose() records the mode and the flag in the object before it recurses:
// one object must not be used by two threads at once (copies are independent;
// the two-qubit decomposer behind them is shared and only read).
#include <cstdint>
#include <vector>

#include <Eigen/Dense>

#include "Core/QuantumCircuit/QCircuit.h"
#include "Transpiler/Decomposition/TwoQubitBasisDecomposer.h"

namespace Tavro3 {

enum DecompositionMode : std::int32_t { QSD = 2, CSD = 3 };

class QSDecomposition {
public:
    // Mode QSD, flag false, the shared two-qubit decomposer.
    QSDecomposition();

    // Checks, in this order, each failing with a runtime error: the mode is QSD
    // or CSD ("supports qsd or csd"); no qubit is listed twice ("input repeated
    // qubits, need check"); the row count is 2^k for k listed qubits ("matrix
    // dim not matching qubits size", "matrix dim need 2**qnum"); the matrix is
    // square and unitary within 1e-6 ("is not a unitary matrix").
    QCircuit decompose(const Eigen::MatrixXcd& matrix, const QubitVector& qubits, int mode,
                       bool qubit_order_flag);

    // The recursion on little-endian qubits q (q.back() selects the halves).
    QCircuit _decompose(const Eigen::MatrixXcd& matrix, const QubitVector& qubits);
    // A multiplexed list of blocks (diag(B0, B1, ...)) on q, by the current mode.
    QCircuit _demultiplex(const std::vector<Eigen::MatrixXcd>& blocks, const QubitVector& qubits);
    // diag(U1, U2) as (I x V) . uniformly controlled RZ on q.back() . (I x W).
    QCircuit _qs_demultiplex(const std::vector<Eigen::MatrixXcd>& blocks, const QubitVector& qubits);
    // Cosine-sine split of every block of a list at once.
    QCircuit _cs_demultiplex(const std::vector<Eigen::MatrixXcd>& blocks, const QubitVector& qubits);
    // U = diag(L0, L1) [[C, -S], [S, C]] diag(R0, R1), angles appended to theta.
    static void _cosine_sine_decomposition(const Eigen::MatrixXcd& u, Eigen::MatrixXcd& l0,
                                           Eigen::MatrixXcd& l1, std::vector<double>& theta,
                                           Eigen::MatrixXcd& r0, Eigen::MatrixXcd& r1);

    std::int32_t mode = QSD;
    bool qubit_order_flag = false;
    const TwoQubitBasisDecomposer* decomposer = nullptr;
};

}  // namespace Tavro3
