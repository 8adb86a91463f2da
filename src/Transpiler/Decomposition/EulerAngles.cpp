// ZYZ and XYX Euler angles of one-qubit unitaries.
#include "Transpiler/Decomposition/EulerAngles.h"
#include "Transpiler/Angles.h"

#include <cmath>
#include <complex>

namespace Tavro3 {

using namespace angle;

namespace {

using cd = std::complex<double>;

double magnitude(const cd& z) { return std::hypot(z.real(), z.imag()); }
double arg(const cd& z) { return std::atan2(z.imag(), z.real()); }

}  // namespace

EulerAngles zyz_angles(const Eigen::Matrix2cd& u) {
    const cd u00 = u(0, 0), u01 = u(0, 1), u10 = u(1, 0), u11 = u(1, 1);
    const double g = arg(u00 * u11 - u01 * u10);
    EulerAngles out;
    out.theta = 2.0 * std::atan2(magnitude(u10), magnitude(u00));
    out.phi = arg(u11) + arg(u10) - g;
    out.lam = arg(u11) - arg(u10);
    out.phase = g * 0.5;
    return out;
}

EulerAngles xyx_angles(const Eigen::Matrix2cd& u) {
    // H U H has the Z axis where U has X; its ZYZ angles, shifted by pi with
    // the matching phase change, are the XYX angles of U.
    const cd u00 = u(0, 0), u01 = u(0, 1), u10 = u(1, 0), u11 = u(1, 1);
    Eigen::Matrix2cd v;
    v << (u00 + u01 + u10 + u11) * 0.5, (u00 - u01 + u10 - u11) * 0.5,
         (u00 + u01 - u10 - u11) * 0.5, (u00 - u01 - u10 + u11) * 0.5;
    const EulerAngles zyz = zyz_angles(v);
    EulerAngles out;
    out.theta = zyz.theta;
    out.phi = std::fmod((zyz.phi + kPi) + kPi, 2.0 * kPi) - kPi;
    out.lam = std::fmod((zyz.lam + kPi) + kPi, 2.0 * kPi) - kPi;
    out.phase = zyz.phase + (out.phi + out.lam - zyz.phi - zyz.lam) * 0.5;
    return out;
}

}  // namespace Tavro3
