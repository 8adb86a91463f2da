// Expectation values: exact against the dense reference, sampled under noise,
// and the backend choice with its notices.
#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <stdexcept>
#include <string>

#include "Core/QuantumCircuit/QMeasure.h"
#include "Core/QuantumCircuit/QProg.h"
#include "Hamiltonian/Hamiltonian.h"
#include "Variational/Expectation.h"
#include "Variational/VariationalGateFactories.h"
#include "VariationalTestSupport.h"

using namespace Tavro3;

namespace {

QCircuit random_circuit(std::size_t n, std::uint64_t seed) {
    std::mt19937_64 rng(seed);
    std::uniform_real_distribution<double> u(-M_PI, M_PI);
    QCircuit c;
    for (int k = 0; k < 20; ++k) {
        const Qubit q = rng() % n;
        const Qubit r = (q + 1 + rng() % (n - 1)) % n;
        switch (rng() % 6) {
            case 0: c.append(RX(q, u(rng))); break;
            case 1: c.append(RY(q, u(rng))); break;
            case 2: c.append(RZ(q, u(rng)).control(r)); break;
            case 3: c.append(H(q)); break;
            case 4: c.append(CNOT(q, r)); break;
            default: c.append(T(q).dagger()); break;
        }
    }
    return c;
}

NoiseModel readout_only(std::vector<std::vector<double>> rows) {
    NoiseModel m;
    m.set_readout_error(rows);
    return m;
}

const NoiseModel kIdentityReadout = readout_only({{1.0, 0.0}, {0.0, 1.0}});

}  // namespace

TEST(Expectation, ExactMatchesTheDenseReference) {
    for (std::size_t n : {2u, 4u, 5u}) {
        const QCircuit c = random_circuit(n, 3 * n);
        Hamiltonian h({{"Z0 X1", 0.7}, {"Y0 Y1", -0.3}, {"X0", 0.25}, {"", 1.5}});
        const double want =
            vtest::expectation(vtest::circuit_state(n, c), vtest::pauli_operator_matrix(n, h.pauli_operator()));
        for (std::size_t threads : {0u, 1u, 3u, 1000u})
            EXPECT_NEAR(expectation_with_backend(QProg(c), h, 1, NoiseModel(), threads, "CPU"), want,
                        1e-10);
    }
}

TEST(Expectation, EmptyOperatorAndTerminalMeasurementsWithoutNoise) {
    QCircuit c;
    c.append(H(0));
    c.append(CNOT(0, 1));
    QProg measured(c);
    measured.append(QMeasure(0, ClassicalBitRef(0)));
    Hamiltonian zz({{"Z0 Z1", 1.0}, {"X0 X1", 0.5}});
    EXPECT_NEAR(expectation_with_backend(measured, zz, 1, NoiseModel(), 1, "CPU"), 1.5, 1e-12);
    EXPECT_EQ(expectation_with_backend(QProg(c), PauliOperator(), 1, NoiseModel(), 1, "CPU"), 0.0);
}

TEST(Expectation, GpuFallsBackToTheCpuValueAfterItsNotice) {
    QCircuit c = random_circuit(3, 11);
    Hamiltonian h({{"Z0 X2", 0.9}});
    const double cpu = expectation_with_backend(QProg(c), h, 1, NoiseModel(), 2, "CPU");
    testing::internal::CaptureStderr();
    const double gpu = expectation_with_backend(QProg(c), h, 1, NoiseModel(), 2, "GPU");
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(gpu, cpu);
    EXPECT_NE(err.find("GPU not supported by software package or machine; falling back to CPU.\n"),
              std::string::npos);

    for (const char* name : {"cpu", "", "TPU"}) {
        testing::internal::CaptureStderr();
        const double v = expectation_with_backend(QProg(c), h, 1, NoiseModel(), 2, name);
        EXPECT_EQ(testing::internal::GetCapturedStderr(),
                  "The backend is invalid. It should be 'CPU' or 'GPU',falling back to CPU.\n");
        EXPECT_EQ(v, cpu);
    }
}

// Eigenstates measured without readout faults give exact values.
TEST(Expectation, SampledEigenstatesAreExact) {
    QCircuit c;
    c.append(X(0));                // |1>: Z = -1
    c.append(H(1));                // |+>: X = +1
    c.append(H(2));
    c.append(QGate(GateType::S, {2}, {}));  // |+i>: Y = +1
    Hamiltonian h({{"Z0", 1.0}, {"X1", 2.0}, {"Y2", 4.0}, {"Z0 X1 Y2", 8.0}, {"", 0.5}});
    testing::internal::CaptureStderr();
    const double v = expectation_with_backend(QProg(c), h, 50, kIdentityReadout, 1, "CPU");
    EXPECT_NE(testing::internal::GetCapturedStderr().find(
                  "Warning: There is no measure nodes for excuting expectation with noise model. "
                  "Here, append all measure operations for all qubits\n"),
              std::string::npos);
    EXPECT_DOUBLE_EQ(v, -1.0 + 2.0 + 4.0 - 8.0 + 0.5);
}

TEST(Expectation, SampledReadoutFlipIsExact) {
    QCircuit c;
    c.append(X(0));
    c.append(H(1));
    c.append(H(1));
    Hamiltonian h({{"Z0", 1.0}, {"Z1", 1.0}, {"Z0 Z1", 1.0}});
    testing::internal::CaptureStderr();
    const double v =
        expectation_with_backend(QProg(c), h, 20, readout_only({{0.0, 1.0}, {1.0, 0.0}}), 1, "CPU");
    testing::internal::GetCapturedStderr();
    // Reported outcomes are the opposite of the true ones: Z0 -> +1, Z1 -> -1.
    EXPECT_DOUBLE_EQ(v, 1.0 - 1.0 - 1.0);
}

// Qubits 0 and 2 used: the measurement of qubit 2 lands in the second of the
// two classical bits written, which is where its parity is read.
TEST(Expectation, SampledParityFollowsTheClassicalBitsWhenQubitsHaveGaps) {
    QCircuit c;
    c.append(Z(0));
    c.append(X(2));
    Hamiltonian h({{"Z2", 1.0}, {"Z0", 10.0}, {"Z0 Z2", 100.0}});
    testing::internal::CaptureStderr();
    const double v = expectation_with_backend(QProg(c), h, 10, kIdentityReadout, 1, "CPU");
    testing::internal::GetCapturedStderr();
    EXPECT_DOUBLE_EQ(v, -1.0 + 10.0 - 100.0);

    // Own measurements into other classical bits are read where they land.
    QProg own(c);
    own.append(QMeasure(2, ClassicalBitRef(0)));
    own.append(QMeasure(0, ClassicalBitRef(5)));
    testing::internal::CaptureStderr();
    const double w = expectation_with_backend(own, h, 10, kIdentityReadout, 1, "CPU");
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");  // no measurements added
    EXPECT_DOUBLE_EQ(w, -1.0 + 10.0 - 100.0);
    EXPECT_EQ(own.nodes().size(), 3u);  // the caller's program is unchanged
}

// A qubit that nothing touches is |0>: a term with X or Y on it has expectation
// 0 and Z there contributes a factor 1, on both paths. Far qubits must cost
// nothing: a state up to qubit 40 or 60 could not even be allocated.
TEST(Expectation, LettersOnUntouchedQubitsAgreeOnBothPaths) {
    QCircuit c;
    c.append(H(0));
    c.append(RY(2, 0.7));
    const QProg prog(c);
    const double z2 = std::cos(0.7);
    const std::vector<std::pair<Hamiltonian, double>> cases = {
        {Hamiltonian({{"X5", 1.0}, {"Z7", 2.0}, {"Y9", 4.0}}), 2.0},
        {Hamiltonian({{"Z2 X1", 1.0}, {"Z2 Z1", 3.0}, {"Z1", 0.5}}), 3.0 * z2 + 0.5},
        {Hamiltonian({{"X40", 1.0}, {"Y50 Z2", 2.0}, {"Z60 Z2", 4.0}, {"X24", 8.0}}), 4.0 * z2},
    };
    for (const auto& [h, want] : cases) {
        EXPECT_NEAR(expectation_with_backend(prog, h, 1, NoiseModel(), 1, "CPU"), want, 1e-12);
        testing::internal::CaptureStderr();
        // Z2 is sampled; the rest is exact, so the value lies within 5 sigma.
        const std::size_t shots = 4000;
        const double v = expectation_with_backend(prog, h, shots, kIdentityReadout, 1, "CPU");
        testing::internal::GetCapturedStderr();
        EXPECT_NEAR(v, want, 5 * 4.0 * std::sqrt((1 - z2 * z2) / shots));
    }
}

// A program whose own measurements leave out a qubit that a term names: the
// qubit is still read (into a classical bit above the others) and the value
// is that of the state, as on the exact path.
TEST(Expectation, SampledTermsReadQubitsTheMeasurementsLeaveOut) {
    QCircuit c;
    c.append(X(0));
    c.append(X(1));
    c.append(H(2));
    QProg own(c);
    own.append(QMeasure(0, ClassicalBitRef(3)));
    Hamiltonian h({{"Z1", 1.0}, {"Z0 Z1", 10.0}, {"X2 Z1", 100.0}, {"Z0", 1000.0}});
    const double want = -1.0 + 10.0 - 100.0 - 1000.0;
    EXPECT_NEAR(expectation_with_backend(own, h, 1, NoiseModel(), 1, "CPU"), want, 1e-12);
    testing::internal::CaptureStderr();
    EXPECT_DOUBLE_EQ(expectation_with_backend(own, h, 20, kIdentityReadout, 1, "CPU"), want);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(own.nodes().size(), 2u);  // the caller's program is unchanged
}

// <Z> of RY(theta)|0> read through an asymmetric readout error: the reported
// 0 has probability p = 0.9 cos^2 + 0.2 sin^2; the estimate 2 p_hat - 1 has
// standard deviation 2 sqrt(p (1 - p) / shots).
TEST(Expectation, SampledValueLiesWithinFiveSigma) {
    const double theta = 1.1;
    const std::size_t shots = 4000;
    QCircuit c;
    c.append(RY(0, theta));
    const double c2 = std::pow(std::cos(theta / 2), 2);
    const double p = 0.9 * c2 + 0.2 * (1 - c2);
    const double sigma = 2 * std::sqrt(p * (1 - p) / shots);
    QProg prog(c);
    prog.append(QMeasure(0, ClassicalBitRef(0)));
    Hamiltonian z({{"Z0", 1.0}});
    const double v =
        expectation_with_backend(prog, z, shots, readout_only({{0.9, 0.1}, {0.2, 0.8}}), 1, "CPU");
    EXPECT_NEAR(v, 2 * p - 1, 5 * sigma);
}

TEST(Expectation, SampledRefusals) {
    QCircuit c;
    c.append(H(0));
    Hamiltonian z({{"Z0", 1.0}});
    QProg prog(c);
    prog.append(QMeasure(0, ClassicalBitRef(0)));
    try {
        expectation_with_backend(prog, z, 0, kIdentityReadout, 1, "CPU");
        FAIL() << "shots 0 accepted";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "expectation with noise model : shots should be greater than 0.");
    }
    // A letter from qubit 64 on, an identity too, is refused by the sampled
    // method as the exact one refuses it.
    const auto refusal = [&prog](const PauliOperator& op, const NoiseModel& model) {
        try {
            expectation_with_backend(prog, op, 10, model, 1, "CPU");
        } catch (const std::invalid_argument& e) {
            return std::string(e.what());
        }
        return std::string("<accepted>");
    };
    for (const PauliTerm::Letters& letters :
         {PauliTerm::Letters{{64, PauliLetter::Z}},
          PauliTerm::Letters{{0, PauliLetter::Z}, {64, PauliLetter::I}}}) {
        PauliOperator far;
        far.add_term(PauliTerm(letters, {1.0, 0.0}));
        const std::string text = far.terms().begin()->second.text();
        EXPECT_EQ(refusal(far, NoiseModel()), "Pauli term: qubit index 64 is not below 64") << text;
        EXPECT_EQ(refusal(far, kIdentityReadout), "Pauli term: qubit index 64 is not below 64")
            << text;
    }
}

// Only the real part of a coefficient enters, exactly and sampled; an operator
// without terms gives 0 with both methods, the sampled one still announcing
// and adding its measurements, on a copy of the caller's program.
TEST(Expectation, RealPartsOfCoefficientsAndEmptyOperators) {
    QCircuit c;
    c.append(X(0));  // Z0 = -1
    c.append(H(1));  // X1 = +1
    const QProg prog(c);
    PauliOperator op;
    op.add_term(PauliTerm({{0, PauliLetter::Z}}, {0.5, 3.0}));
    op.add_term(PauliTerm({{1, PauliLetter::X}}, {-2.0, -7.0}));
    op.add_term(PauliTerm({}, {0.25, 1.0}));
    const double want = -0.5 - 2.0 + 0.25;
    EXPECT_NEAR(expectation_with_backend(prog, op, 1, NoiseModel(), 1, "CPU"), want, 1e-12);
    testing::internal::CaptureStderr();
    EXPECT_DOUBLE_EQ(expectation_with_backend(prog, op, 5, kIdentityReadout, 1, "CPU"), want);
    testing::internal::GetCapturedStderr();

    EXPECT_EQ(expectation_with_backend(prog, PauliOperator(), 1, NoiseModel(), 1, "CPU"), 0.0);
    testing::internal::CaptureStderr();
    EXPECT_EQ(expectation_with_backend(prog, PauliOperator(), 5, kIdentityReadout, 1, "CPU"), 0.0);
    EXPECT_NE(testing::internal::GetCapturedStderr().find(
                  "Warning: There is no measure nodes for excuting expectation with noise model."),
              std::string::npos);
    EXPECT_EQ(prog.nodes().size(), 1u);
}
