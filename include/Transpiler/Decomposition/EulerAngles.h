#pragma once
// Euler angles of a one-qubit unitary, with the rotation matrices of the gate
// kinds (Core/QuantumCircuit/GateUnitaryMatrix/ParametricGateMatrices.h):
//   Rz(t) = diag(e^{-it/2}, e^{it/2}),
//   Ry(t) = [[cos t/2, -sin t/2], [sin t/2, cos t/2]],
//   Rx(t) = [[cos t/2, -i sin t/2], [-i sin t/2, cos t/2]].
#include <Eigen/Dense>

namespace Tavro3 {

struct EulerAngles {
    double theta = 0.0;
    double phi = 0.0;
    double lam = 0.0;
    double phase = 0.0;
};

// U = e^{i phase} Rz(phi) Ry(theta) Rz(lam) for every 2x2 unitary U; the
// angles are not wrapped.
EulerAngles zyz_angles(const Eigen::Matrix2cd& u);

// U = e^{i phase} Rx(phi) Ry(theta) Rx(lam), phi and lam in [-pi, pi).
EulerAngles xyx_angles(const Eigen::Matrix2cd& u);

}  // namespace Tavro3
