// Demultiplexing of block lists: the eigen-split of a pair of blocks and the
// cosine-sine demultiplexing down to uniformly controlled one-qubit gates.
#include <algorithm>
#include <cmath>
#include <complex>
#include <iostream>
#include <stdexcept>

#include "Core/QuantumCircuit/ErrorReport.h"
#include "DecompositionReport.h"
#include "Transpiler/Decomposition/CosineSineDecomposition.h"
#include "Utils/UniformlyControlledGates.h"

namespace Tavro3 {

namespace {

using Eigen::Index;
using Eigen::MatrixXcd;
using Eigen::VectorXcd;

bool square_unitary(const MatrixXcd& m) { return m.rows() == m.cols() && m.isUnitary(1e-6); }

// Largest off-diagonal modulus of a square matrix.
double largest_off_diagonal(const MatrixXcd& t) {
    double largest = 0.0;
    for (Index j = 0; j < t.cols(); ++j)
        for (Index i = 0; i < t.rows(); ++i)
            if (i != j) largest = std::max(largest, std::abs(t(i, j)));
    return largest;
}

// One sweep of two-sided rotations over the pairs (i, j) whose off-diagonal
// entries of T = V^H X V exceed `threshold`: each diagonalises its 2x2 block by
// that block's Schur vectors G, T <- G^H T G and V <- V G on columns i and j.
// Returns whether any pair was rotated.
bool rotate_pairs(MatrixXcd& t, MatrixXcd& v, double threshold) {
    using cd = std::complex<double>;
    const Index b = t.rows();
    bool rotated = false;
    for (Index j = 1; j < b; ++j)
        for (Index i = 0; i < j; ++i) {
            if (std::norm(t(i, j)) + std::norm(t(j, i)) <= threshold * threshold) continue;
            Eigen::Matrix2cd block;
            block << t(i, i), t(i, j), t(j, i), t(j, j);
            const Eigen::Matrix2cd g = Eigen::ComplexSchur<Eigen::Matrix2cd>(block).matrixU();
            for (Index r = 0; r < b; ++r) {
                const cd a = t(r, i), c = t(r, j);
                t(r, i) = a * g(0, 0) + c * g(1, 0);
                t(r, j) = a * g(0, 1) + c * g(1, 1);
                const cd p = v(r, i), q = v(r, j);
                v(r, i) = p * g(0, 0) + q * g(1, 0);
                v(r, j) = p * g(0, 1) + q * g(1, 1);
            }
            for (Index c = 0; c < b; ++c) {
                const cd a = t(i, c), d = t(j, c);
                t(i, c) = std::conj(g(0, 0)) * a + std::conj(g(1, 0)) * d;
                t(j, c) = std::conj(g(0, 1)) * a + std::conj(g(1, 1)) * d;
            }
            rotated = true;
        }
    return rotated;
}

// Eigenvectors and eigenvalues of a unitary X from one Hermitian eigen-
// decomposition, several times cheaper than a Schur form. X is normal, so its
// Hermitian part (X + X^H)/2 and its skew part (X - X^H)/2i share its
// eigenvectors, and so does every real combination of the two. Two eigenvalues
// of the combination come close when two eigenphases of X lie nearly symmetric
// about atan(weight), and their eigenvectors then mix; pairwise rotations
// separate them again, since the eigenvalues of X themselves are apart. Returns
// false when V^H X V is still not diagonal to a hundred rounding units; the
// caller then takes the Schur form.
bool diagonalise_normal(const MatrixXcd& x, VectorXcd& eigenvalues, MatrixXcd& v) {
    constexpr double kWeight = 0.6180339887498949;
    constexpr double kRotate = 1e-14, kAccept = 1e-13;
    const std::complex<double> skew(0.0, -0.5 * kWeight);
    const MatrixXcd h = 0.5 * (x + x.adjoint()) + skew * (x - x.adjoint());
    const Eigen::SelfAdjointEigenSolver<MatrixXcd> solver(h, Eigen::ComputeEigenvectors);
    if (solver.info() != Eigen::Success) return false;
    v = solver.eigenvectors();
    MatrixXcd t = v.adjoint() * x * v;
    for (int sweep = 0; sweep < 3 && rotate_pairs(t, v, kRotate); ++sweep) {
    }
    t = v.adjoint() * x * v;
    if (!(largest_off_diagonal(t) <= kAccept)) return false;
    eigenvalues = t.diagonal();
    return true;
}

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
    } else if (!diagonalise_normal(x, eigenvalues, out.v)) {
        // A product of unitaries is normal, so its Schur form is diagonal.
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
