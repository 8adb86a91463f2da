#pragma once
// Matrices of the gate kinds that depend on angles, computed element by element
// from plain angle values (radians). Convention as in ConstantGateMatrices.h;
// CP and CU have their control on index bit 1, RZX applies Z to index bit 0 and
// X to index bit 1.
#include <Eigen/Dense>

namespace Tavro3 {

Eigen::Matrix2cd p_matrix(double theta);
Eigen::Matrix2cd rx_matrix(double theta);
Eigen::Matrix2cd ry_matrix(double theta);
Eigen::Matrix2cd rz_matrix(double theta);
Eigen::Matrix2cd rphi_matrix(double theta, double phi);
Eigen::Matrix2cd u1_matrix(double theta);
Eigen::Matrix2cd u2_matrix(double phi, double lambda);
Eigen::Matrix2cd u3_matrix(double theta, double phi, double lambda);
// e^{i alpha} RZ(beta) RY(gamma) RZ(delta), in closed form.
Eigen::Matrix2cd u4_matrix(double alpha, double beta, double gamma, double delta);
// The U4 matrix controlled by index bit 1.
Eigen::Matrix4cd cu_matrix(double alpha, double beta, double gamma, double delta);
Eigen::Matrix4cd cp_matrix(double theta);
Eigen::Matrix4cd ryy_matrix(double theta);
Eigen::Matrix4cd rxx_matrix(double theta);
Eigen::Matrix4cd rzz_matrix(double theta);
Eigen::Matrix4cd rzx_matrix(double theta);

}  // namespace Tavro3
