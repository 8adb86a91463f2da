// The expanded matrix of every gate kind (QGate::matrix(true)) against what the
// CPU simulator does to every basis state, with shuffled target lists, controls
// and the dagger flag: both must read the gate's qubits the same way.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "Core/QuantumCircuit/QCircuit.h"
#include "Core/QuantumMachine/CPUQVM/CPUQVM.h"
#include "SimTestSupport.h"

namespace {

using namespace simtest;
using Tavro3::CPUQVM;
using Tavro3::QCircuit;

// One gate kind to check: the type passed to gate(), how many targets it takes, and the parameters
// it is built with.
struct KindCase {
    GateType type;
    std::size_t targets;
    std::vector<double> params;
};

// ORACLE is listed four times, on 1 to 4 targets; its unitary is not stored here but drawn afresh
// for each trial in the test.
std::vector<KindCase> every_kind() {
    std::vector<KindCase> kinds;
    for (GateType t : {GateType::P0, GateType::P1, GateType::I, GateType::X, GateType::Y,
                       GateType::Z, GateType::X1, GateType::Y1, GateType::Z1, GateType::H,
                       GateType::T, GateType::S})
        kinds.push_back({t, 1, {}});
    for (GateType t : {GateType::P, GateType::RX, GateType::RY, GateType::RZ, GateType::U1})
        kinds.push_back({t, 1, {0.73}});
    kinds.push_back({GateType::RPHI, 1, {0.9, -0.4}});
    kinds.push_back({GateType::U2, 1, {0.3, 1.2}});
    kinds.push_back({GateType::U3, 1, {0.8, -0.5, 2.2}});
    kinds.push_back({GateType::U4, 1, {0.4, 1.3, -0.7, 2.9}});
    for (GateType t : {GateType::P00, GateType::P11, GateType::CNOT, GateType::CZ, GateType::MS,
                       GateType::ISWAP, GateType::SQISWAP, GateType::SWAP})
        kinds.push_back({t, 2, {}});
    for (GateType t : {GateType::CP, GateType::RYY, GateType::RXX, GateType::RZZ, GateType::RZX})
        kinds.push_back({t, 2, {1.1}});
    kinds.push_back({GateType::CU, 2, {0.4, 1.3, -0.7, 2.9}});
    kinds.push_back({GateType::TOFFOLI, 3, {}});
    for (std::size_t k = 1; k <= 4; ++k) kinds.push_back({GateType::ORACLE, k, {}});
    return kinds;
}

TEST(MatrixVersusSimulator, EveryKindEveryBasisStateShuffledTargets) {
    constexpr std::size_t n = 5;
    const std::size_t dim = std::size_t(1) << n;
    // A fixed seed keeps the shuffles the same from run to run, and `seed` gives each oracle gate
    // its own random unitary.
    std::mt19937_64 rng(2024);
    std::uint64_t seed = 1;
    for (const KindCase& kind : every_kind()) {
        for (int trial = 0; trial < 6; ++trial) {
            QubitVector qubits(n);
            for (std::size_t q = 0; q < n; ++q) qubits[q] = q;
            // The shuffled order splits into disjoint groups: the first `kind.targets` qubits
            // become the targets, the next `ncontrols` the controls. Targets therefore arrive in
            // any order, not sorted.
            std::shuffle(qubits.begin(), qubits.end(), rng);
            const QubitVector targets(qubits.begin(), qubits.begin() + kind.targets);
            // trial % 3 cycles 0, 1, 2, 0, 1, 2, capped by the free qubits. For example, a
            // 4-target ORACLE leaves 5 - 4 = 1 free qubit, so trial 2 gets min(2, 1) = 1 control.
            const std::size_t ncontrols =  // 0, 1 or 2 controls, as many as there is room for
                std::min<std::size_t>(std::size_t(trial) % 3, n - kind.targets);
            const QubitVector controls(qubits.begin() + kind.targets,
                                       qubits.begin() + kind.targets + ncontrols);
            QGate g = kind.type == GateType::ORACLE
                          ? Tavro3::Oracle(targets, ref::random_unitary(
                                                        std::size_t(1) << kind.targets, seed++))
                          : gate(kind.type, targets, kind.params);
            if (!controls.empty()) g = g.control(controls);
            // Odd trials are daggered. With the control cycle, the six trials cover every pair of
            // (0, 1 or 2 controls) and (dagger or not) exactly once.
            if (trial % 2 == 1) g = g.dagger();
            SCOPED_TRACE(Tavro3::gate_name_of(kind.type) + " targets " +
                         testing::PrintToString(targets) + " controls " +
                         testing::PrintToString(controls) + " dagger " +
                         std::to_string(g.is_dagger()));

            // Bit j of matrix(true) stands for the j-th smallest of the gate's qubits.
            QubitVector all = g.qubits();
            std::sort(all.begin(), all.end());
            const Mat expected = ref::embed(n, all, g.matrix(true));

            QCircuit circuit;
            circuit.append(g);
            // Running basis state c through the gate yields column c of its operator, so the loop
            // compares all dim columns, one per run.
            for (std::size_t c = 0; c < dim; ++c) {
                std::vector<cd> basis(dim, cd(0, 0));
                basis[c] = 1.0;
                // A fresh simulator for each basis state, so no state carries over from the
                // previous column.
                CPUQVM<double> qvm;
                qvm.init_state(basis);
                const auto& out = qvm.run_circuit(circuit);
                double worst = 0.0;
                for (std::size_t r = 0; r < dim; ++r)
                    worst = std::max(worst, std::abs(out[r] - expected(Eigen::Index(r),
                                                                       Eigen::Index(c))));
                // The assert stops the test at the first column that differs, and its trace names
                // the gate setup.
                ASSERT_LT(worst, 1e-12) << "basis state " << c;
            }
        }
    }
}

}  // namespace
