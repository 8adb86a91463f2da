// Uniformly controlled gates and rotations, and diagonal unitaries, as
// circuits of one-qubit gates and CNOT.
#include "Utils/UniformlyControlledGates.h"

#include <cmath>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <utility>

#include "Core/QuantumCircuit/ErrorReport.h"
#include "Core/QuantumMachine/TeamLoop.h"
#include "Core/QuantumMachine/ThreadPolicy.h"
#include "Variational/VariationalGateFactories.h"
#include "Transpiler/Angles.h"

namespace Tavro3 {

using namespace angle;

namespace {

using cd = std::complex<double>;
// Builds circuits of one-qubit gates and CNOT for uniformly controlled RY and RZ, for uniformly
// controlled 2x2 gates, and for diagonal unitaries. The rotation forms share a Gray-code scheme:
// uc_angle_transform mixes the angles, and after each rotation comes a CNOT whose control is the
// bit that flips to the next Gray code. uc_gate_sequence reduces 2^k matrices to gates plus a
// diagonal, and uc_decomposition places them between CNOTs and, if asked, appends the diagonal
// through diagonal_decomposition, which itself emits ucrz_decomposition levels. Parallel loops
// write disjoint indices only.
constexpr cd kI(0.0, 1.0);

// Whether `count` is 2^k for the integer part k of log2(count); 0 is not.
bool is_power_of_two(std::size_t count, int& k) {
    // k is written only for a nonzero count. For 8, k = 3 and 2^3 == 8 holds; for 6, k = 2 and 4
    // != 6.
    if (count == 0) return false;
    k = static_cast<int>(std::log2(static_cast<double>(count)));
    return std::pow(2.0, k) == static_cast<double>(count);
}

// Refuses a target that is also a control, and a control listed twice: the
// gates built on them would act twice on one qubit.
void check_distinct_qubits(const QubitVector& controls, Qubit target, const char* function) {
    // This compares every pair of qubits, which takes k² steps.
    for (std::size_t i = 0; i < controls.size(); ++i) {
        if (controls[i] == target)
            TAVRO3_REPORT(__LINE__, function,
                          "the target qubit " + std::to_string(target) + " is also a control.");
        for (std::size_t j = 0; j < i; ++j)
            if (controls[j] == controls[i])
                TAVRO3_REPORT(__LINE__, function,
                              "the control qubit " + std::to_string(controls[i]) +
                                  " is listed twice.");
    }
}

// Number of trailing zero bits of a positive value.
int trailing_zeros(std::size_t value) {
    int z = 0;
    // For 12 (binary 1100), two shifts give z = 2.
    while ((value & 1) == 0) {
        value >>= 1;
        ++z;
    }
    return z;
}

// The Gray-code scheme shared by the RY and RZ forms; `rotation` builds the
// one-qubit gate of an angle.
template <class Rotation>
QCircuit uc_rotations(const QubitVector& controls, Qubit target, const std::vector<double>& angles,
                      Rotation rotation) {
    const int k = static_cast<int>(controls.size());
    // k of 63 or more is refused before 1 << k can overflow, and there must be exactly 2^k angles.
    if (k >= 63 || angles.size() != (std::size_t(1) << k))
        throw std::runtime_error("need power of 2");
    QCircuit circuit;
    if (k == 0) {
        // With no controls, a rotation of magnitude 1e-10 or less gives an empty circuit.
        if (std::abs(angles[0]) > 1e-10) circuit.append(rotation(target, angles[0]));
        return circuit;
    }
    const std::vector<double> a = uc_angle_transform(angles);
    const std::vector<std::int32_t> g = gray_code_sequence(k);
    const std::int64_t n = static_cast<std::int64_t>(g.size());
    std::vector<std::int32_t> pos(g.size());
    threading::team_loop(n, threading::loop_threads(g.size()), [&](std::int64_t i) {
        // pos[i] is the index of the one bit that differs from the next Gray code, wrapping to
        // g[0] = 0 at the end. For k = 2, g = 0,1,3,2 gives XORs 1,2,1,2, so pos = 0,1,0,1.
        pos[i] = static_cast<std::int32_t>(std::log2(static_cast<double>(g[(i + 1) % n] ^ g[i])));
    });
    for (std::int64_t i = 0; i < n; ++i) {
        // A NaN angle fails the test as well and leaves only its CNOT.
        if (std::abs(a[i]) > 1e-10) circuit.append(rotation(target, a[i]));
        circuit.append(CNOT(controls[pos[i]], target));
    }
    return circuit;
}

}  // namespace

Eigen::Matrix2cd hadamard_matrix() {
    // This literal is 1/√2.
    const double s = 0.7071067811865476;
    Eigen::Matrix2cd h;
    h << s, s, s, -s;
    return h;
}

// For x = π/2, this is diag(e^{iπ/4}, e^{-iπ/4}).
Eigen::Matrix2cd half_phase_matrix(double x) {
    Eigen::Matrix2cd d = Eigen::Matrix2cd::Zero();
    d(0, 0) = std::exp(kI * (x / 2));
    d(1, 1) = std::exp(-kI * (x / 2));
    return d;
}

// out[i] = 2^-k · Σ_j (−1)^{popcount(j & gray(i))} · angles[j]. For two angles, gray(0) = 0 and
// gray(1) = 1 give [(a0+a1)/2, (a0−a1)/2]. k is the floor of log2, so a size that is not a power
// of two must be refused by the caller.
std::vector<double> uc_angle_transform(const std::vector<double>& angles) {
    const std::int64_t n = static_cast<std::int64_t>(angles.size());
    std::vector<double> out(angles.size(), 0.0);
    if (n == 0) return out;
    const int k = static_cast<int>(std::log2(static_cast<double>(n)));
    const double scale = std::pow(2.0, -k);
    // n terms for each of n entries: the loop's work is n * n terms.
    threading::team_loop(n, threading::loop_threads(angles.size() * angles.size()), [&](std::int64_t i) {
        const std::uint64_t gray = static_cast<std::uint64_t>(i ^ (i >> 1));
        double sum = 0.0;
        for (std::int64_t j = 0; j < n; ++j) {
            const bool odd = __builtin_popcountll(static_cast<std::uint64_t>(j) & gray) & 1;
            sum += odd ? -angles[j] : angles[j];
        }
        out[i] = scale * sum;
    });
    return out;
}

std::vector<std::int32_t> gray_code_sequence(int k) {
    if (k < 0 || k > kMaxGrayCodeBits)
        TAVRO3_REPORT(__LINE__, "Tavro3::gray_code_sequence",
                      "the Gray code needs 0 to " + std::to_string(kMaxGrayCodeBits) +
                          " bits, not " + std::to_string(k) + ".");
    // g[i] = i ^ (i >> 1): for k = 2, this gives 0,1,3,2, with neighbours differing in one bit.
    const std::int64_t n = std::int64_t(1) << k;
    std::vector<std::int32_t> g(static_cast<std::size_t>(n));
    threading::team_loop(n, threading::loop_threads(g.size()),
                         [&](std::int64_t i) { g[i] = static_cast<std::int32_t>(i ^ (i >> 1)); });
    return g;
}

QCircuit ucry_decomposition(QubitVector controls, Qubit target, std::vector<double> angles) {
    return uc_rotations(controls, target, angles,
                        [](Qubit q, double t) { return RY(q, t); });
}

QCircuit ucrz_decomposition(QubitVector controls, Qubit target, std::vector<double> angles) {
    return uc_rotations(controls, target, angles,
                        [](Qubit q, double t) { return RZ(q, t); });
}

// Each step s splits every group of len gates into pairs (a, b) half a group apart and rewrites
// each pair in place. The leftover diagonal r goes into the next group of the same step, or for
// the last group into the final diagonal.
UcGateSequence uc_gate_sequence(const std::vector<Eigen::MatrixXcd>& matrices) {
    const std::size_t count = matrices.size();
    int k = 0;
    if (!is_power_of_two(count, k)) throw std::runtime_error("need power of 2");
    UcGateSequence out;
    out.gates.reserve(count);
    for (const auto& m : matrices) out.gates.emplace_back(m);
    // 2^(k+1) entries, one for each basis state of the target and k controls, all starting at 1.
    out.diagonal.assign(std::size_t(2) << k, cd(1.0));
    std::vector<Eigen::Matrix2cd>& gates = out.gates;
    std::vector<cd>& diagonal = out.diagonal;
    const Eigen::Matrix2cd d = half_phase_matrix(kPi / 2);

    for (int s = 0; s < k; ++s) {
        const std::size_t uc_count = std::size_t(1) << s;
        const std::size_t len = std::size_t(1) << (k - s);
        for (std::size_t u = 0; u < uc_count; ++u) {
            const std::size_t shift = u * len;
            for (std::size_t i = 0; i < len / 2; ++i) {
                const Eigen::Matrix2cd a = gates[shift + i];
                const Eigen::Matrix2cd b = gates[shift + len / 2 + i];
                // a = v dm w and b = v dm^H w with r x r = v dm^2 v^H, whose
                // eigenvalues are +-i once r rotates x's phases into place.
                const Eigen::Matrix2cd x = a * b.adjoint();
                // Dividing x(0,0) by √det uses the same normalisation for φ = arg(det) and x11's
                // phase.
                const cd det = x.partialPivLu().determinant();
                const cd x11 = x(0, 0) / std::sqrt(det);
                const double phi = std::arg(det);
                const cd r1 = std::exp(kI * ((kPi / 2 - phi / 2 - std::arg(x11)) / 2));
                const cd r2 = std::exp(kI * ((kPi / 2 - phi / 2 + std::arg(x11) + kPi) / 2));
                Eigen::Matrix2cd r = Eigen::Matrix2cd::Zero();
                r(0, 0) = r1;
                r(1, 1) = r2;

                Eigen::ComplexEigenSolver<Eigen::Matrix2cd> solver(r * x * r, true);
                Eigen::Vector2cd e = solver.eigenvalues();
                Eigen::Matrix2cd v = solver.eigenvectors();
                // When the first eigenvalue is −i, the pair is swapped together with the
                // eigenvector columns, so e and v stay matched.
                if (std::abs(e(0) + kI) < 1e-9) {
                    std::swap(e(0), e(1));
                    v.col(0).swap(v.col(1));
                }
                Eigen::Matrix2cd dm = Eigen::Matrix2cd::Zero();
                dm(0, 0) = std::sqrt(e(0));
                dm(1, 1) = std::sqrt(e(1));
                // The pair is overwritten in place; other values of i touch other indices, so no
                // later read sees these writes.
                gates[shift + i] = dm * v.adjoint() * r.adjoint() * b;
                gates[shift + len / 2 + i] = v;

                if (u + 1 < uc_count) {
                    // The diagonal r moves into the next gate of this step.
                    const std::size_t g1 = shift + len + i;
                    const std::size_t g2 = g1 + len / 2;
                    gates[g1] = gates[g1] * r.adjoint() * d(0, 0);
                    gates[g2] = gates[g2] * r * d(1, 1);
                } else {
                    for (std::size_t u2 = 0; u2 < uc_count; ++u2) {
                        // p steps through pairs of diagonal entries: for the target bit, len
                        // entries apart; within a pair, the next entry.
                        const std::size_t p = 2 * (i + u2 * len);
                        diagonal[p] *= std::conj(r1) * d(0, 0);
                        diagonal[p + 1] *= std::conj(r2) * d(0, 0);
                        diagonal[p + len] *= r1 * d(1, 1);
                        diagonal[p + len + 1] *= r2 * d(1, 1);
                    }
                }
            }
        }
    }
    return out;
}

// The qubit list is the target followed by the controls, and the diagonal's entries follow that
// order.
QCircuit uc_decomposition(const QubitVector& controls, Qubit target,
                          const std::vector<Eigen::MatrixXcd>& matrices, bool up_to_diagonal) {
    QCircuit circuit;
    QubitVector qubits{target};
    qubits.insert(qubits.end(), controls.begin(), controls.end());

    int k = 0;
    if (!is_power_of_two(matrices.size(), k)) throw std::runtime_error("need power of 2");
    if (controls.size() != static_cast<std::size_t>(k))
        throw std::runtime_error("not correspond  ctrl qubits size");
    check_distinct_qubits(controls, target, "Tavro3::uc_decomposition");
    for (const auto& m : matrices) {
        // Every matrix must be 2x2 and unitary within 1e-6.
        if (m.rows() != 2 || m.cols() != 2 || !m.isUnitary(1e-6))
            TAVRO3_REPORT(227, "Tavro3::uc_decomposition", "uc_circuit not valid matrix!");
    }
    // With no controls, the single matrix becomes one U4 and there is no diagonal.
    if (k == 0) {
        circuit.append(U4(target, Eigen::Matrix2cd(matrices[0])));
        return circuit;
    }

    const UcGateSequence sequence = uc_gate_sequence(matrices);
    const std::size_t n = sequence.gates.size();
    const Eigen::Matrix2cd h = hadamard_matrix();
    const Eigen::Matrix2cd d = half_phase_matrix(kPi / 2);
    for (std::size_t i = 0; i < n; ++i) {
        const Eigen::Matrix2cd& g = sequence.gates[i];
        Eigen::Matrix2cd m;
        // The first gate takes H on the left, the last takes d·H on the right, and the ones
        // between take both.
        if (i == 0)
            m = h * g;
        else if (i + 1 == n)
            m = g * d * h;
        else
            m = h * g * d * h;
        circuit.append(U4(target, m));
        // The control is indexed by the trailing zeros of i+1. For k = 2, the three CNOTs use
        // controls 0, 1, 0.
        if (i + 1 < n) circuit.append(CNOT(controls[trailing_zeros(i + 1)], target));
    }
    // With up_to_diagonal set, the circuit matches the target only up to this diagonal.
    if (!up_to_diagonal) circuit.append(diagonal_decomposition(qubits, sequence.diagonal));
    return circuit;
}

QCircuit diagonal_decomposition(const QubitVector& qubits,
                                const std::vector<std::complex<double>>& diagonal) {
    QCircuit circuit;
    int k = 0;
    // The entry count must also match the qubit list, which names one qubit per level.
    if (!is_power_of_two(diagonal.size(), k) || qubits.size() != static_cast<std::size_t>(k))
        throw std::runtime_error("diag size must be 2^k");
    std::vector<double> phi(diagonal.size());
    for (std::size_t j = 0; j < diagonal.size(); ++j) {
        const cd v = diagonal[j];
        // Written so that a NaN entry fails as well.
        if (!(std::abs(std::hypot(v.real(), v.imag()) - 1.0) <= 1e-10))
            TAVRO3_REPORT(169, "Tavro3::diagonal_decomposition", "val error");
        phi[j] = std::atan2(v.imag(), v.real());
    }
    // Each level pairs the entries that differ in the lowest remaining qubit:
    // (phi0, phi1) = common phase (phi0 + phi1)/2 times RZ(phi1 - phi0).
    for (std::size_t n = diagonal.size(); n >= 2; n /= 2) {
        std::vector<double> angles;
        angles.reserve(n / 2);
        for (std::size_t i = 0; i < n; i += 2) {
            angles.push_back(phi[i + 1] - phi[i]);
            // phi[i/2] is written only after phi[i] and phi[i+1] are read, and later reads use
            // higher indices.
            phi[i / 2] = (phi[i] + phi[i + 1]) * 0.5;
        }
        // g counts the levels done. For k = 2, n = 4 gives g = 0, target qubits[0] and controls
        // qubits[1..]; n = 2 gives g = 1 with no controls.
        const int g = k - static_cast<int>(std::log2(static_cast<double>(n)));
        const QubitVector controls(qubits.begin() + g + 1, qubits.end());
        circuit.append(ucrz_decomposition(controls, qubits[g], std::move(angles)));
    }
    return circuit;
}

}  // namespace Tavro3
