// Demultiplexing of block lists: the eigen-split of a pair of blocks and the
// cosine-sine demultiplexing down to uniformly controlled one-qubit gates.
#include <cmath>
#include <complex>
#include <iostream>
#include <stdexcept>

#include "Core/QuantumCircuit/ErrorReport.h"
#include "DecompositionReport.h"
#include "Transpiler/Decomposition/CosineSineDecomposition.h"
#include "Transpiler/Decomposition/UnitaryEigen.h"
#include "Utils/UniformlyControlledGates.h"

namespace Tavro3 {

namespace {

using Eigen::Index;
using Eigen::MatrixXcd;
using Eigen::VectorXcd;

bool square_unitary(const MatrixXcd& m) { return m.rows() == m.cols() && m.isUnitary(1e-6); }

}  // namespace

PairDemultiplexing demultiplex_pair(const std::vector<MatrixXcd>& blocks) {
    if (blocks.size() != 2) throw std::runtime_error("um_vec size != 2 ");
    const MatrixXcd& u1 = blocks[0];
    const MatrixXcd& u2 = blocks[1];
    // U1 U2^H = V D^2 V^H: V diagonalises it and d holds square roots of its eigenvalues.
    const MatrixXcd x = u1 * u2.adjoint();
    PairDemultiplexing out;
    VectorXcd eigenvalues;
    if (x == x.adjoint()) {
        Eigen::SelfAdjointEigenSolver<MatrixXcd> solver(x, Eigen::ComputeEigenvectors);
        eigenvalues = solver.eigenvalues().cast<std::complex<double>>();
        out.v = solver.eigenvectors();
    } else if (!diagonalize_normal(x, eigenvalues, out.v)) {
        // A product of unitaries is normal, so its Schur form is diagonal; it
        // serves where the Hermitian route gives up.
        Eigen::ComplexSchur<MatrixXcd> schur(x, true);
        eigenvalues = schur.matrixT().diagonal();
        out.v = schur.matrixU();
    }
    out.d = eigenvalues.unaryExpr([](std::complex<double> e) { return std::sqrt(e); });
    if (!square_unitary(out.v)) {
        std::cout << "need closest unitary" << std::endl;
        Eigen::BDCSVD<MatrixXcd> svd(out.v, Eigen::ComputeThinU | Eigen::ComputeThinV);
        out.v = svd.matrixU() * svd.matrixV().adjoint();
    }
    out.w = out.d.asDiagonal() * out.v.adjoint() * u2;

    const bool correct = square_unitary(out.v) && square_unitary(out.w) &&
                         matrix_approx_equal(u1, out.v * out.d.asDiagonal() * out.w, 0.01) &&
                         matrix_approx_equal(u2, out.v * out.d.conjugate().asDiagonal() * out.w, 0.01);
    if (!correct)
        report_error(decomposition_report::kSource, 560, "Tavro3::QSDecomposition::_qs_demultiplex",
                     "Demultiplexing of unitary not correct!");
    return out;
}

QCircuit csd_demultiplex(const std::vector<MatrixXcd>& blocks, const QubitVector& qubits) {
    if (blocks.empty() || blocks.front().rows() != 2) return cs_demultiplex(blocks, qubits);
    // 2x2 blocks: block i acts on q[0] when q[1..] read i (q[1] the lowest bit).
    const QubitVector controls(qubits.begin() + 1, qubits.end());
    return uc_decomposition(controls, qubits.front(), blocks, false);
}

QCircuit cs_demultiplex(const std::vector<MatrixXcd>& blocks, const QubitVector& qubits) {
    QCircuit result;
    // Nothing to split; an empty list would otherwise hand itself back forever.
    if (blocks.empty()) return result;
    std::vector<MatrixXcd> rights, lefts;
    std::vector<double> angles;
    for (const auto& block : blocks) {
        MatrixXcd l0, l1, r0, r1;
        std::vector<double> theta;
        cosine_sine_decomposition(block, l0, l1, theta, r0, r1);
        rights.push_back(r0);
        rights.push_back(r1);
        for (double t : theta) angles.push_back(2 * t);
        lefts.push_back(l0);
        lefts.push_back(l1);
    }
    result.append(csd_demultiplex(rights, qubits));

    // The new split selects the qubit just below the block's own selectors;
    // angle k b + i reads its row i from the qubits below it and its block k
    // from those above.
    const std::size_t n = qubits.size();
    const std::size_t selectors = static_cast<std::size_t>(std::log2(double(rights.size())));
    if (selectors > n) throw std::runtime_error("matrix dim not matching qubits size");
    const std::size_t t = n - selectors;
    QubitVector controls(qubits.begin(), qubits.begin() + t);
    controls.insert(controls.end(), qubits.begin() + t + 1, qubits.end());
    result.append(ucry_decomposition(controls, qubits[t], angles));

    result.append(csd_demultiplex(lefts, qubits));
    return result;
}

}  // namespace Tavro3
