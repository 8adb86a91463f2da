#pragma once
// Splitting unitaries into multiplexed blocks: the cosine-sine decomposition
// of one unitary, the eigen-split of a pair of blocks, the cosine-sine
// demultiplexing of a list of blocks down to uniformly controlled one-qubit
// gates, and the approximate comparison that guards them.
//
// A qubit list q is read little-endian: bit k of a row or column index belongs
// to q[k], and the last qubit splits the matrix into its halves. A multiplexed
// list B(0..m-1) stands for diag(B(0), ..., B(m-1)).
#include <vector>

#include <Eigen/Dense>

#include "Core/QuantumCircuit/QCircuit.h"

namespace Tavro3 {

// False for a non-finite entry or different shapes; otherwise whether every
// entry differs by at most `tolerance` in modulus.
bool matrix_approx_equal(const Eigen::MatrixXcd& a, const Eigen::MatrixXcd& b, double tolerance);

// U (2b x 2b) = diag(L0, L1) [[C, -S], [S, C]] diag(R0, R1) with
// C = diag(cos theta), S = diag(sin theta), theta in [0, pi/2] with the
// cosines ascending.
// The angles are appended to `theta`. Reports an error for a matrix that is
// not square, of odd or zero dimension, or not finite, and "csd fail!" when the
// factors do not multiply back within 0.01.
void cosine_sine_decomposition(const Eigen::MatrixXcd& u, Eigen::MatrixXcd& l0,
                               Eigen::MatrixXcd& l1, std::vector<double>& theta,
                               Eigen::MatrixXcd& r0, Eigen::MatrixXcd& r1);

// The pair [U1, U2] as U1 = V diag(d) W, U2 = V diag(d)^H W with V, W unitary.
struct PairDemultiplexing {
    Eigen::MatrixXcd v;
    Eigen::VectorXcd d;
    Eigen::MatrixXcd w;
};
// Throws "um_vec size != 2 " unless exactly two blocks are given; reports
// "Demultiplexing of unitary not correct!" when the factors fail their checks.
PairDemultiplexing demultiplex_pair(const std::vector<Eigen::MatrixXcd>& blocks);

// Cosine-sine demultiplexing of a multiplexed list on the qubits q: each step
// splits every block, the right and left halves recursing and one uniformly
// controlled RY in between, until the 2x2 blocks become one uniformly
// controlled gate on q[0]. A list of one block is the whole unitary; an empty
// list gives an empty circuit.
QCircuit cs_demultiplex(const std::vector<Eigen::MatrixXcd>& blocks, const QubitVector& qubits);

// The cosine-sine mode's demultiplexing of a list: 2x2 blocks go to the
// uniformly controlled gate on q[0] (controls q[1..]), larger ones to
// cs_demultiplex.
QCircuit csd_demultiplex(const std::vector<Eigen::MatrixXcd>& blocks, const QubitVector& qubits);

}  // namespace Tavro3
