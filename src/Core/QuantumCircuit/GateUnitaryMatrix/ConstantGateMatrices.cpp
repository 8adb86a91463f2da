#include "Core/QuantumCircuit/GateUnitaryMatrix/ConstantGateMatrices.h"

#include <cmath>
#include <complex>

namespace Tavro3 {
namespace {

using cd = std::complex<double>;

// 1/sqrt(2) as the literal double, bit pattern 3FE6A09E667F3BCD.
constexpr double r = 0.7071067811865476;
const cd i1(0.0, 1.0);

Eigen::Matrix2cd rows2(cd a, cd b, cd c, cd d) {
    Eigen::Matrix2cd m;
    m << a, b, c, d;
    return m;
}

constant_gate_matrices build_constant_gate_matrices() {
    constant_gate_matrices m;
    m.P0 = rows2(1, 0, 0, 0);
    m.P1 = rows2(0, 0, 0, 1);
    m.P00 = Eigen::Vector4cd(1, 1, 1, 0).asDiagonal();
    m.P11 = Eigen::Vector4cd(0, 0, 0, 1).asDiagonal();
    m.I = rows2(1, 0, 0, 1);
    m.X = rows2(0, 1, 1, 0);
    m.Y = rows2(0, -i1, i1, 0);
    m.Z = rows2(1, 0, 0, -1);
    m.X1 = rows2(r, -i1 * r, -i1 * r, r);
    m.Y1 = rows2(r, -r, r, r);
    m.Z1 = rows2(cd(r, -r), 0, 0, cd(r, r));
    m.H = rows2(r, r, r, -r);
    const double quarter_pi = 0.7853981633974483;
    m.T = rows2(1, 0, 0, cd(std::cos(quarter_pi), std::sin(quarter_pi)));
    m.S = rows2(1, 0, 0, i1);

    m.CZ = Eigen::Vector4cd(1, 1, 1, -1).asDiagonal();
    m.CNOT << 1, 0, 0, 0,
              0, 1, 0, 0,
              0, 0, 0, 1,
              0, 0, 1, 0;
    m.MS << r, 0, 0, -i1 * r,
            0, r, -i1 * r, 0,
            0, -i1 * r, r, 0,
            -i1 * r, 0, 0, r;
    m.SWAP << 1, 0, 0, 0,
              0, 0, 1, 0,
              0, 1, 0, 0,
              0, 0, 0, 1;
    m.ISWAP << 1, 0, 0, 0,
               0, 0, i1, 0,
               0, i1, 0, 0,
               0, 0, 0, 1;
    m.SQISWAP << 1, 0, 0, 0,
                 0, r, i1 * r, 0,
                 0, i1 * r, r, 0,
                 0, 0, 0, 1;

    // Identity with rows 6 and 7 exchanged: flips index bit 0 when bits 1 and 2 are set.
    m.TOFFOLI = Eigen::MatrixXcd::Identity(8, 8);
    m.TOFFOLI.row(6).swap(m.TOFFOLI.row(7));
    return m;
}

}  // namespace

const constant_gate_matrices& get_constant_gate_matrices() {
    static const constant_gate_matrices matrices = build_constant_gate_matrices();
    return matrices;
}

const Eigen::Matrix2cd& get_identity_gate_matrix() { return get_constant_gate_matrices().I; }

const qubit_order_permutations& get_qubit_order_permutations() {
    static const qubit_order_permutations permutations{{0, 2, 1, 3}};
    return permutations;
}

namespace {

// Built as the library loads (ProcessLocks.h): a child forked while another
// thread built them on first use would wait for ever for the building to end.
// Eigen's cache sizes, which its matrix products read, are such a table too.
[[maybe_unused]] const bool g_tables_built =
    (get_constant_gate_matrices(), get_qubit_order_permutations(), Eigen::l1CacheSize(), true);

}  // namespace

}  // namespace Tavro3
