// Gradients of a circuit large enough for the simulator's transpile-and-fuse
// step (18 qubits, more than 1000 gates) against central finite differences of
// the expectation.
#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <vector>

#include "Core/QuantumMachine/CPUQVM/ProgramFusion.h"
#include "Hamiltonian/PauliOperator.h"
#include "Variational/Expectation.h"
#include "Variational/VariationalGateFactories.h"
#include "Variational/VariationalQuantumCircuit.h"

using namespace Tavro3;
using OMCParamSystem::ParamExpression;
using Idx = std::vector<std::size_t>;

// The circuit has 30 brick-like layers of about 43 gates each (about 1300 gates in all);
// variational gates appear only at layers 2, 8, 14, 20 and 26, plus two at the end, over four
// elements.
TEST(AdjointLarge, FusedCircuitGradientsMatchFiniteDifferences) {
    const std::size_t n = 18;
    VariationalQuantumCircuit vqc;
    vqc.set_Param(Idx{4});
    std::vector<ParamExpression> e;
    for (std::size_t i = 0; i < 4; ++i) e.push_back(vqc.Param(Idx{i}));

    // A fixed seed keeps the fixed angles and the chosen qubits the same on every run.
    std::mt19937_64 rng(17);
    std::uniform_real_distribution<double> angle(-3.0, 3.0);
    for (int layer = 0; layer < 30; ++layer) {
        for (Qubit q = 0; q < n; ++q) vqc << RY(q, angle(rng));
        for (Qubit q = layer % 2; q + 1 < n; q += 2) vqc << CNOT(q, q + 1);
        for (Qubit q = 1 - layer % 2; q + 1 < n; q += 2) vqc << RZ(q + 1, angle(rng)) << CNOT(q + 1, q);
        if (layer % 6 == 2) {
            const Qubit q = rng() % n;
            // RX alternates between e2 and e0, and the scaled RY alternates between e3 and e1,
            // across layers 2, 8, 14, 20 and 26.
            vqc << RX(q, e[layer % 4]) << RY((q + 5) % n, e[(layer + 1) % 4] * 2.0 + 0.1);
        }
    }
    vqc << RZ(3, e[3]) << RX(11, e[0] + e[1]);

    PauliOperator op;
    op.add_term(PauliTerm({{0, PauliLetter::Z}, {5, PauliLetter::Z}}, {0.7, 0}));
    op.add_term(PauliTerm({{3, PauliLetter::X}}, {0.4, 0}));
    op.add_term(PauliTerm({{2, PauliLetter::Z}, {11, PauliLetter::Y}, {17, PauliLetter::X}}, {-0.3, 0}));

    const std::vector<double> x = {0.3, -1.1, 2.0, 0.45};
    const auto circuit_at = [&](const std::vector<double>& values) {
        return vqc(values.data(), vqc.get_Param_dims()).circuits().at(0);
    };
    {
        QCircuit c = circuit_at(x);
        // The check confirms that this circuit takes the fusion path, which is the path the test
        // exists to cover.
        ASSERT_TRUE(circuit_wants_fusion(c));
    }
    const auto f = [&](const std::vector<double>& values) {
        return expectation_on_cpu(QProg(circuit_at(values)), op, 1, NoiseModel(), 4);
    };

    auto r = vqc.get_gradients_and_expectation(x.data(), op);
    EXPECT_NEAR(r.expectation_val(), f(x), 1e-10);
    // The step is larger here than in the other tests, which keeps rounding from the large
    // simulation small relative to the difference.
    const double h = 1e-4;
    for (std::size_t i = 0; i < x.size(); ++i) {
        auto up = x, down = x;
        up[i] += h;
        down[i] -= h;
        EXPECT_NEAR(r.gradients().at(i), (f(up) - f(down)) / (2 * h), 1e-7) << "element " << i;
    }
}
