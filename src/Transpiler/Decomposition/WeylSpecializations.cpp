// The special forms of the Weyl record. Each moves the share of a local factor
// that commutes with its family's interaction through to the other side, so
// that k2_left (and for some forms k2_right) takes a canonical shape.
#include <Eigen/Dense>

#include "Core/QuantumCircuit/GateUnitaryMatrix/ParametricGateMatrices.h"
#include "Transpiler/Decomposition/EulerAngles.h"
#include "Transpiler/Decomposition/PauliConstants.h"
#include "Transpiler/Decomposition/TwoQubitWeylDecomposition.h"
#include "Transpiler/Angles.h"

namespace Tavro3 {

using namespace angle;

namespace {

using EulerForm = EulerAngles (*)(const Eigen::Matrix2cd&);
using Rotation = Eigen::Matrix2cd (*)(double);

// Moves the first rotation of k2_left's Euler form (about the axis of
// `rotation`) through an interaction that commutes with that rotation applied
// to both qubits; `mirrored` conjugates the second qubit's copy by Z (which
// flips the sign of c).
void move_shared_rotation(TwoQubitWeylDecomposition& w, EulerForm euler, Rotation rotation, bool mirrored) {
    const EulerAngles e = euler(w.k2_left);
    w.global_phase += e.phase;
    if (mirrored) {
        w.k1_right = w.k1_right * kIPauliZ * rotation(e.phi) * kIPauliZ;
    } else {
        w.k1_right = w.k1_right * rotation(e.phi);
    }
    w.k1_left = w.k1_left * rotation(e.phi);
    w.k2_left = ry_matrix(e.theta) * rotation(e.lam);
    if (mirrored) {
        w.k2_right = kIPauliZ * rotation(-e.phi) * kIPauliZ * w.k2_right;
    } else {
        w.k2_right = rotation(-e.phi) * w.k2_right;
    }
}

}  // namespace

void TwoQubitWeylDecomposition::specialize_identity() {
    a = b = c = 0.0;
    k1_left = k1_left * k2_left;
    k1_right = k1_right * k2_right;
    k2_left = Eigen::Matrix2cd::Identity();
    k2_right = Eigen::Matrix2cd::Identity();
}

void TwoQubitWeylDecomposition::specialize_swap() {
    // Ud(pi/4, pi/4, pi/4) is SWAP up to phase: the second factors cross over.
    if (c > 0) {
        k1_left = k1_left * k2_right;
        k1_right = k1_right * k2_left;
    } else {
        flipped = true;
        k1_left = k1_left * kIPauliZ * k2_right;
        k1_right = k1_right * kIPauliZ * k2_left;
        global_phase += kPi2;
    }
    a = b = c = kPi4;
    k2_left = Eigen::Matrix2cd::Identity();
    k2_right = Eigen::Matrix2cd::Identity();
}

void TwoQubitWeylDecomposition::specialize_partial_swap() {
    // Ud(p, p, p) commutes with K (x) K for every one-qubit K.
    const double p = partial_swap_coordinate(a, b, c);
    a = b = c = p;
    k1_left = k1_left * k2_left;
    k1_right = k1_right * k2_left;
    k2_right = k2_left.adjoint() * k2_right;
    k2_left = Eigen::Matrix2cd::Identity();
}

void TwoQubitWeylDecomposition::specialize_partial_swap_flipped() {
    // Ud(p, p, -p) commutes with K (x) (Z K Z).
    const double p = partial_swap_coordinate(a, b, -c);
    a = b = p;
    c = -p;
    k1_left = k1_left * k2_left;
    k1_right = k1_right * kIPauliZ * k2_left * kIPauliZ;
    k2_right = kIPauliZ * k2_left.adjoint() * kIPauliZ * k2_right;
    k2_left = Eigen::Matrix2cd::Identity();
}

void TwoQubitWeylDecomposition::specialize_controlled() {
    // Ud(a, 0, 0) commutes with X rotations on either qubit.
    const EulerAngles l = xyx_angles(k2_left);
    const EulerAngles r = xyx_angles(k2_right);
    b = c = 0.0;
    global_phase += l.phase + r.phase;
    k1_left = k1_left * rx_matrix(l.phi);
    k1_right = k1_right * rx_matrix(r.phi);
    k2_left = ry_matrix(l.theta) * rx_matrix(l.lam);
    k2_right = ry_matrix(r.theta) * rx_matrix(r.lam);
}

void TwoQubitWeylDecomposition::specialize_mirror_controlled() {
    // Ud(pi/4, pi/4, c) swaps the qubits' Z rotations.
    const EulerAngles l = zyz_angles(k2_left);
    const EulerAngles r = zyz_angles(k2_right);
    a = b = kPi4;
    global_phase += l.phase + r.phase;
    k1_right = k1_right * rz_matrix(l.phi);
    k1_left = k1_left * rz_matrix(r.phi);
    k2_left = ry_matrix(l.theta) * rz_matrix(l.lam);
    k2_right = ry_matrix(r.theta) * rz_matrix(r.lam);
}

void TwoQubitWeylDecomposition::specialize_aab() {
    // Ud(a, a, c) commutes with equal Z rotations on both qubits.
    const double ab = (a + b) * 0.5;
    a = b = ab;
    move_shared_rotation(*this, zyz_angles, rz_matrix, false);
}

void TwoQubitWeylDecomposition::specialize_abb() {
    // Ud(a, b, b) commutes with equal X rotations on both qubits.
    const double bc = (b + c) * 0.5;
    b = c = bc;
    move_shared_rotation(*this, xyx_angles, rx_matrix, false);
}

void TwoQubitWeylDecomposition::specialize_ab_minus_b() {
    // Ud(a, b, -b) commutes with RX(t) (x) Z RX(t) Z, Z conjugation flipping c.
    const double bc = (b - c) * 0.5;
    b = bc;
    c = -bc;
    move_shared_rotation(*this, xyx_angles, rx_matrix, true);
}

}  // namespace Tavro3
