// Quantum Shannon and cosine-sine decomposition of whole unitaries: the entry
// checks, the top-level recursion and the demultiplexing by mode.
#include "Transpiler/Decomposition/QSDecomposition.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>

#include "Core/QuantumCircuit/ErrorReport.h"
#include "DecompositionReport.h"
#include "Transpiler/Decomposition/CosineSineDecomposition.h"
#include "Utils/UniformlyControlledGates.h"

namespace Tavro3 {

namespace {

using Eigen::Index;
using Eigen::MatrixXcd;

// Takes the vector by value, so sorting leaves the caller's order alone; after sorting, any
// duplicate sits next to its twin. An empty or one-element vector has no repeats.
bool has_repeated_qubit(QubitVector qubits) {
    std::sort(qubits.begin(), qubits.end());
    return std::adjacent_find(qubits.begin(), qubits.end()) != qubits.end();
}

// Every entry of the block within 1e-8 of zero.
bool block_vanishes(const MatrixXcd& block) {
    for (Index j = 0; j < block.cols(); ++j)
        for (Index i = 0; i < block.rows(); ++i)
            if (std::abs(block(i, j)) > 1e-8) return false;
    return true;
}

}  // namespace

// shared_basis_decomposer returns a function-local static, so this pointer stays valid for the
// whole program and is not owned or freed here.
QSDecomposition::QSDecomposition() : decomposer(&shared_basis_decomposer()) {}

QCircuit QSDecomposition::decompose(const MatrixXcd& matrix, const QubitVector& qubits, int mode,
                                    bool qubit_order_flag) {
    QubitVector q(qubits);
    if (mode != QSD && mode != CSD) throw std::runtime_error("supports qsd or csd");
    if (has_repeated_qubit(q)) throw std::runtime_error("input repeated qubits, need check");
    const double rows = double(matrix.rows());
    // An empty matrix has no qubit count at all.
    if (matrix.rows() == 0) throw std::runtime_error("matrix dim need 2**qnum");
    // The truncated log is checked two ways: against the qubit count first, then by rebuilding the
    // power. For example, 6 rows with 2 qubits gives log2 of about 2.58, so k is 2 and the size
    // check passes; then 2^2 = 4 differs from 6, and the call throws at the power-of-two check.
    const int k = int(std::log2(rows));
    if (k < 0 || std::size_t(k) != q.size())
        throw std::runtime_error("matrix dim not matching qubits size");
    if (std::pow(2.0, k) != rows) throw std::runtime_error("matrix dim need 2**qnum");
    // A non-square matrix whose row count is a power of two gets this far and is rejected here.
    if (matrix.rows() != matrix.cols() || !matrix.isUnitary(1e-6))
        throw std::runtime_error("is not a unitary matrix");

    // With the flag off the qubit list is reversed, so the first given qubit becomes q.back().
    // q.back() is the qubit that selects the halves in every split below.
    if (!qubit_order_flag) std::reverse(q.begin(), q.end());
    // mode is kept on the object because _demultiplex reads it at every level of the recursion; it
    // must be set before _decompose runs.
    this->mode = mode;
    this->qubit_order_flag = qubit_order_flag;
    return _decompose(matrix, q);
}

QCircuit QSDecomposition::_decompose(const MatrixXcd& u, const QubitVector& q) {
    const Index n = u.rows();
    // max(n, 1) keeps log2 away from zero rows; an 8x8 matrix gives a 3-qubit circuit.
    QCircuit result(std::uint64_t(std::log2(double(std::max<Index>(n, 1)))));
    // A 1x1 matrix is a bare global phase.
    if (n <= 1 || matrix_approx_equal(u, MatrixXcd::Identity(n, n), 1e-7)) return result;
    if (n == 2) {
        result.append(U4(q[0], Eigen::Matrix2cd(u)));
        return result;
    }
    // Two-qubit blocks stop the recursion and go to the synthesis over CZ.
    if (n == 4) {
        result.append(decomposer->decompose(u, q));
        return result;
    }

    const Index m = n / 2;
    // A block-diagonal matrix needs no rotation layer. For n = 8, both off-diagonal 4x4 blocks
    // being zero leaves only the two diagonal blocks to demultiplex.
    if (block_vanishes(u.bottomLeftCorner(m, m)) && block_vanishes(u.topRightCorner(m, m)))
        return _demultiplex({u.topLeftCorner(m, m), u.bottomRightCorner(m, m)}, q);

    MatrixXcd l0, l1, r0, r1;
    std::vector<double> theta;
    _cosine_sine_decomposition(u, l0, l1, theta, r0, r1);
    // The right factors act first.
    QCircuit right = _demultiplex({r0, r1}, q);
    std::vector<double> angles(theta.size());
    // The angles are doubled because a y rotation by 2t has cos t and sin t entries.
    std::transform(theta.begin(), theta.end(), angles.begin(), [](double t) { return 2 * t; });
    // All qubits but the last are controls; the last is the rotation target, matching the halves
    // chosen by q.back().
    QCircuit rotation = ucry_decomposition(QubitVector(q.begin(), q.end() - 1), q.back(), angles);
    QCircuit left = _demultiplex({l0, l1}, q);
    result.append(std::move(right));
    result.append(std::move(rotation));
    result.append(std::move(left));
    return result;
}

QCircuit QSDecomposition::_demultiplex(const std::vector<MatrixXcd>& blocks, const QubitVector& q) {
    if (mode == QSD) return _qs_demultiplex(blocks, q);
    if (mode == CSD) return csd_demultiplex(blocks, q);
    report_error(decomposition_report::kSource, 459, "Tavro3::QSDecomposition::_demultiplex",
                 "QSDecomposition DecompositionMode error.");
}

QCircuit QSDecomposition::_qs_demultiplex(const std::vector<MatrixXcd>& blocks, const QubitVector& q) {
    const PairDemultiplexing split = demultiplex_pair(blocks);
    if (q.empty()) throw std::runtime_error("matrix dim not matching qubits size");
    // The halves are selected by q.back(); the two unitaries act on the rest.
    const QubitVector rest(q.begin(), q.end() - 1);
    QCircuit result;
    result.append(_decompose(split.w, rest));
    std::vector<double> phi(std::size_t(split.d.size()));
    // Each phase of d becomes a z-rotation angle: d_i = e^{i pi/4} gives phi_i = -pi/2.
    for (Index i = 0; i < split.d.size(); ++i) phi[std::size_t(i)] = -2 * std::arg(split.d(i));
    result.append(ucrz_decomposition(rest, q.back(), phi));
    // split.w is appended first and split.v last, so w acts first in time.
    result.append(_decompose(split.v, rest));
    return result;
}

QCircuit QSDecomposition::_cs_demultiplex(const std::vector<MatrixXcd>& blocks, const QubitVector& q) {
    return cs_demultiplex(blocks, q);
}

void QSDecomposition::_cosine_sine_decomposition(const MatrixXcd& u, MatrixXcd& l0, MatrixXcd& l1,
                                                 std::vector<double>& theta, MatrixXcd& r0,
                                                 MatrixXcd& r1) {
    cosine_sine_decomposition(u, l0, l1, theta, r0, r1);
}

}  // namespace Tavro3
