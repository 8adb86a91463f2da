// Synthesis of a two-qubit unitary over CZ: choose the CZ count by expected
// fidelity, build the one-qubit layers from the target's Weyl record and the
// decomposer's fixed factors, and emit U4 and CZ gates.
#include <cmath>
#include <complex>
#include <stdexcept>

#include "Transpiler/Decomposition/CZGate.h"
#include "Transpiler/Decomposition/TwoQubitBasisDecomposer.h"
#include "Transpiler/MatrixHelpers.h"
#include "Transpiler/Angles.h"

namespace Tavro3 {

using namespace angle;

namespace {

using cd = std::complex<double>;
using Eigen::Matrix2cd;

Matrix2cd m2(const Eigen::MatrixXcd& m) { return Matrix2cd(m); }

bool is_identity_up_to_phase(const Matrix2cd& m) {
    return equal_up_to_phase(Eigen::MatrixXcd(Matrix2cd::Identity()), Eigen::MatrixXcd(m), 1e-12);
}

// The Weyl decomposition needs a unitary to about 1e-14; callers hand over
// targets that are unitary only to the library's usual precision (1e-6), such
// as blocks of larger decompositions or oracle matrices. Such a target is
// replaced by its closest unitary W V^H (from U = W S V^H), which differs from
// it by no more than its own distance from unitarity. Exact unitaries pass
// unchanged; targets further off are left alone and fail in the decomposition.
Eigen::Matrix4cd nearest_unitary_if_close(const Eigen::MatrixXcd& target) {
    const Eigen::Matrix4cd u = target;
    const double defect = (u.adjoint() * u - Eigen::Matrix4cd::Identity()).cwiseAbs().maxCoeff();
    if (!(defect > 1e-14 && defect <= 1e-6)) return u;
    const Eigen::JacobiSVD<Eigen::Matrix4cd> svd(u, Eigen::ComputeFullU | Eigen::ComputeFullV);
    return svd.matrixU() * svd.matrixV().adjoint();
}

}  // namespace

std::array<cd, 4> TwoQubitBasisDecomposer::basis_traces(const TwoQubitWeylDecomposition& t) const {
    const double x = t.a, y = t.b, z = t.c, bb = cz_weyl.b;
    return {
        4.0 * cd(std::cos(x) * std::cos(y) * std::cos(z), std::sin(x) * std::sin(y) * std::sin(z)),
        4.0 * cd(std::cos(kPi4 - x) * std::cos(bb - y) * std::cos(z),
                 std::sin(kPi4 - x) * std::sin(bb - y) * std::sin(z)),
        cd(4.0 * std::cos(z), 0.0),
        cd(4.0, 0.0),
    };
}

TwoQubitBasisDecomposer::Layers TwoQubitBasisDecomposer::cz_layers_0(
    const TwoQubitWeylDecomposition& t) const {
    return {m2(t.k1_right) * m2(t.k2_right), m2(t.k1_left) * m2(t.k2_left)};
}

TwoQubitBasisDecomposer::Layers TwoQubitBasisDecomposer::cz_layers_1(
    const TwoQubitWeylDecomposition& t) const {
    return {
        m2(cz_weyl.k2_right).adjoint() * m2(t.k2_right),
        m2(cz_weyl.k2_left).adjoint() * m2(t.k2_left),
        m2(t.k1_right) * m2(cz_weyl.k1_right).adjoint(),
        m2(t.k1_left) * m2(cz_weyl.k1_left).adjoint(),
    };
}

TwoQubitBasisDecomposer::Layers TwoQubitBasisDecomposer::cz_layers_2(
    const TwoQubitWeylDecomposition& t) const {
    return {
        cz2_layer1_right * m2(t.k2_right),
        cz2_layer1_left * m2(t.k2_left),
        cz2_layer2_right_a * rz_factor(2.0 * t.b) * cz2_layer2_right_b,
        cz2_layer2_left_a * rz_factor(-2.0 * t.a) * cz2_layer2_left_b,
        m2(t.k1_right) * cz2_layer3_right,
        m2(t.k1_left) * cz2_layer3_left,
    };
}

TwoQubitBasisDecomposer::Layers TwoQubitBasisDecomposer::cz_layers_3(
    const TwoQubitWeylDecomposition& t) const {
    return {
        cz3_layer1_right * m2(t.k2_right),
        cz3_layer1_left * m2(t.k2_left),
        cz3_layer2_right_a * rz_factor(2.0 * t.b) * cz3_layer2_right_b,
        cz3_layer2_left_a * rz_factor(-2.0 * t.a) * cz3_layer2_left_b,
        cz3_layer3_right_a * rz_factor(-2.0 * t.c) * cz3_layer3_right_b,
        cz3_layer3_left,
        m2(t.k1_right) * cz3_layer4_right,
        m2(t.k1_left) * cz3_layer4_left,
    };
}

QCircuit TwoQubitBasisDecomposer::decompose(const Eigen::MatrixXcd& target,
                                            const QubitVector& qubits) const {
    if (target.rows() != 4 || target.cols() != 4)
        throw std::invalid_argument("Expected a 4x4 matrix for target.");
    if (qubits.size() < 2 || qubits[0] == qubits[1])
        throw std::invalid_argument("Expected two distinct qubits for the target.");

    const TwoQubitWeylDecomposition t(nearest_unitary_if_close(target));
    const std::array<cd, 4> traces = basis_traces(t);
    // Ties go to fewer CZ gates: a later count must be strictly better.
    int n = 0;
    double best = -1.0;
    for (int k = 0; k < 4; ++k) {
        const double magnitude = std::hypot(traces[k].real(), traces[k].imag());
        const double fidelity = (magnitude * magnitude + 4.0) / 20.0;
        if (fidelity > best) {
            best = fidelity;
            n = k;
        }
    }
    Layers layers;
    switch (n) {
        case 0: layers = cz_layers_0(t); break;
        case 1: layers = cz_layers_1(t); break;
        case 2: layers = cz_layers_2(t); break;
        default: layers = cz_layers_3(t); break;
    }
    double phase = t.global_phase - n * cz_weyl.global_phase;
    if (n == 2) phase += kPi;

    QCircuit circuit;
    for (int k = 0; k < n; ++k) {
        if (!is_identity_up_to_phase(layers[2 * k])) circuit.append(U4(qubits[0], layers[2 * k]));
        if (!is_identity_up_to_phase(layers[2 * k + 1]))
            circuit.append(U4(qubits[1], layers[2 * k + 1]));
        circuit.append(CZ(qubits[0], qubits[1]));
    }
    // The global phase travels in the last factor of the second qubit.
    if (!is_identity_up_to_phase(layers[2 * n])) circuit.append(U4(qubits[0], layers[2 * n]));
    const Matrix2cd last = std::polar(1.0, phase) * layers[2 * n + 1];
    if (!is_identity_up_to_phase(last)) circuit.append(U4(qubits[1], last));
    return circuit;
}

}  // namespace Tavro3
