#pragma once
// Independent dense reference for tests: full 2^n x 2^n operators built from
// Kronecker products and basis permutations, never from the code under test.
//
// Convention: bit k of a state index is qubit k. A k-qubit operator U given
// "on qubits q[0..k-1]" has bit j of its row/column index standing for q[j].
#include <complex>
#include <cstdint>
#include <random>
#include <vector>

#include <Eigen/Dense>

namespace ref {

using cd = std::complex<double>;
using Mat = Eigen::MatrixXcd;
using Vec = Eigen::VectorXcd;
using Qubits = std::vector<std::uint64_t>;

inline Mat kron(const Mat& a, const Mat& b) {
    Mat r(a.rows() * b.rows(), a.cols() * b.cols());
    for (Eigen::Index i = 0; i < a.rows(); ++i)
        for (Eigen::Index j = 0; j < a.cols(); ++j)
            r.block(i * b.rows(), j * b.cols(), b.rows(), b.cols()) = a(i, j) * b;
    return r;
}

inline Mat identity(std::size_t dim) { return Mat::Identity(dim, dim); }

// Permutation matrix P with P|x> = |y>, where bit order[j] of y is bit j of x.
inline Mat bit_permutation(std::size_t n, const Qubits& order) {
    const std::size_t dim = std::size_t(1) << n;
    Mat p = Mat::Zero(dim, dim);
    for (std::size_t x = 0; x < dim; ++x) {
        std::size_t y = 0;
        for (std::size_t j = 0; j < n; ++j)
            if ((x >> j) & 1) y |= std::size_t(1) << order[j];
        p(y, x) = 1.0;
    }
    return p;
}

// Full operator on n qubits of U acting on `qubits` (bit j of U = qubits[j]).
inline Mat embed(std::size_t n, const Qubits& qubits, const Mat& u) {
    const std::size_t k = qubits.size();
    // Order: listed qubits take the low virtual bits, the rest follow ascending.
    Qubits order(qubits);
    for (std::uint64_t q = 0; q < n; ++q) {
        bool used = false;
        for (auto t : qubits) used |= (t == q);
        if (!used) order.push_back(q);
    }
    Mat local = kron(identity(std::size_t(1) << (n - k)), u);
    Mat p = bit_permutation(n, order);
    return p * local * p.adjoint();
}

// U controlled by `nctrl` extra high bits: acts as U when all of them are 1.
inline Mat controlled(const Mat& u, std::size_t nctrl) {
    const std::size_t dim = std::size_t(u.rows()) << nctrl;
    Mat r = identity(dim);
    r.bottomRightCorner(u.rows(), u.cols()) = u;
    return r;
}

// Full operator of U on `targets` controlled by `controls` (all must be 1).
inline Mat embed_controlled(std::size_t n, const Qubits& targets, const Qubits& controls,
                            const Mat& u) {
    Qubits all(targets);
    all.insert(all.end(), controls.begin(), controls.end());
    return embed(n, all, controlled(u, controls.size()));
}

inline Vec random_state(std::size_t n, std::uint64_t seed) {
    std::mt19937_64 rng(seed);
    std::normal_distribution<double> g;
    Vec v(std::size_t(1) << n);
    for (Eigen::Index i = 0; i < v.size(); ++i) v[i] = cd(g(rng), g(rng));
    return v / v.norm();
}

// Haar-like random unitary from the QR decomposition of a Gaussian matrix.
inline Mat random_unitary(std::size_t dim, std::uint64_t seed) {
    std::mt19937_64 rng(seed);
    std::normal_distribution<double> g;
    Mat a(dim, dim);
    for (Eigen::Index i = 0; i < a.rows(); ++i)
        for (Eigen::Index j = 0; j < a.cols(); ++j) a(i, j) = cd(g(rng), g(rng));
    Eigen::HouseholderQR<Mat> qr(a);
    Mat q = qr.householderQ();
    Mat r = qr.matrixQR().triangularView<Eigen::Upper>();
    for (Eigen::Index j = 0; j < q.cols(); ++j) {
        cd d = r(j, j);
        q.col(j) *= (std::abs(d) > 0 ? d / std::abs(d) : cd(1.0));
    }
    return q;
}

// Common one-qubit matrices, written out directly (row = output, col = input).
inline Mat m2(cd a, cd b, cd c, cd d) {
    Mat m(2, 2);
    m << a, b, c, d;
    return m;
}
inline Mat pauli_x() { return m2(0, 1, 1, 0); }
inline Mat pauli_y() { return m2(0, cd(0, -1), cd(0, 1), 0); }
inline Mat pauli_z() { return m2(1, 0, 0, -1); }
inline Mat hadamard() {
    const double r = 1.0 / std::sqrt(2.0);
    return m2(r, r, r, -r);
}
// exp(-i theta/2 P) for a Pauli matrix P.
inline Mat pauli_rotation(const Mat& pauli, double theta) {
    return std::cos(theta / 2) * identity(pauli.rows()) - cd(0, 1) * std::sin(theta / 2) * pauli;
}

inline double max_abs_diff(const Mat& a, const Mat& b) { return (a - b).cwiseAbs().maxCoeff(); }

}  // namespace ref

// ---- appended: operators applied without building the full 2^n matrix -----
namespace ref {

// U on `qubits` (bit j of U = qubits[j]) applied to psi, for states too large
// for embed(): every basis amplitude is spread over the rows of U directly.
inline Vec apply_on_qubits(std::size_t n, const Qubits& qubits, const Mat& u, const Vec& psi) {
    const std::size_t k = qubits.size();
    const std::size_t dim = std::size_t(1) << n;
    Vec out = Vec::Zero(Eigen::Index(dim));
    for (std::size_t x = 0; x < dim; ++x) {
        if (psi[Eigen::Index(x)] == cd(0)) continue;
        std::size_t col = 0, rest = x;
        for (std::size_t j = 0; j < k; ++j)
            if ((x >> qubits[j]) & 1) {
                col |= std::size_t(1) << j;
                rest &= ~(std::size_t(1) << qubits[j]);
            }
        for (std::size_t r = 0; r < (std::size_t(1) << k); ++r) {
            std::size_t y = rest;
            for (std::size_t j = 0; j < k; ++j)
                if ((r >> j) & 1) y |= std::size_t(1) << qubits[j];
            out[Eigen::Index(y)] += u(Eigen::Index(r), Eigen::Index(col)) * psi[Eigen::Index(x)];
        }
    }
    return out;
}

// U on `targets`, controlled by `controls` (all must be 1), applied to psi.
inline Vec apply_controlled_on_qubits(std::size_t n, const Qubits& targets, const Qubits& controls,
                                      const Mat& u, const Vec& psi) {
    Qubits all(targets);
    all.insert(all.end(), controls.begin(), controls.end());
    return apply_on_qubits(n, all, controlled(u, controls.size()), psi);
}

}  // namespace ref

namespace ref {

// A complete random set of `count` Kraus operators of dimension `dim`: the
// blocks of rows of a random isometry, so that sum K^dagger K = 1.
inline std::vector<Mat> random_kraus_set(std::size_t dim, std::size_t count, std::uint64_t seed) {
    const Mat v = random_unitary(dim * count, seed).leftCols(Eigen::Index(dim));
    std::vector<Mat> set;
    for (std::size_t i = 0; i < count; ++i)
        set.push_back(v.middleRows(Eigen::Index(i * dim), Eigen::Index(dim)));
    return set;
}

}  // namespace ref
