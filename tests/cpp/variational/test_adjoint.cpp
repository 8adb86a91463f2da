// Adjoint gradients against central finite differences of the expectation, the
// parameter-shift rule and closed forms.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "Hamiltonian/Hamiltonian.h"
#include "Variational/VariationalGateFactories.h"
#include "Variational/VariationalQuantumCircuit.h"
#include "VariationalTestSupport.h"
#include "support/SerialLimit.h"

using namespace Tavro3;
using OMCParamSystem::ParamExpression;
using Idx = std::vector<std::size_t>;

namespace {

// The expectation of `op` (real parts of its coefficients) on the circuit the
// ansatz makes for `values`, from the dense reference.
double dense_expectation(VariationalQuantumCircuit& vqc, std::size_t n,
                         const std::vector<double>& values, const PauliOperator& op) {
    // The ansatz is bound to the values and its first produced circuit is simulated by the dense
    // reference, so the expectation and gradients under test are checked against code that shares
    // nothing with the adjoint sweep.
    OrmelResultOld r = vqc(values.data(), vqc.get_Param_dims());
    const vtest::Vec psi = vtest::circuit_state(n, r.circuits().at(0));
    return vtest::operator_expectation(n, psi, op);
}

// x is taken by value because each coordinate is shifted in place.
std::vector<double> central_differences(const std::function<double(const std::vector<double>&)>& f,
                                        std::vector<double> x, double h = 1e-5) {
    std::vector<double> g(x.size());
    for (std::size_t i = 0; i < x.size(); ++i) {
        const double x0 = x[i];
        x[i] = x0 + h;
        const double up = f(x);
        x[i] = x0 - h;
        const double down = f(x);
        // Restoring the coordinate keeps every later coordinate differentiated at the original
        // point rather than at a shifted one.
        x[i] = x0;
        // The truncation error is of order h^2, about 1e-10 for h = 1e-5, and rounding adds
        // roughly 1e-16 / 1e-5 = 1e-11 per unit of |f|, both well inside the 1e-7 tolerance the
        // callers use.
        g[i] = (up - down) / (2 * h);
    }
    return g;
}

// A random ansatz on n qubits over a [2, 3] Parameter: fixed gates before,
// between and after; RX/RY/RZ (some daggered) and controlled rotations of
// types 48 to 50; single elements, 2*a+b and a*b+0.3, elements shared by
// several gates.
void build_random_ansatz(VariationalQuantumCircuit& vqc, std::size_t n, std::uint64_t seed) {
    // A given seed always yields the same ansatz, so a failure can be reproduced from the traced n
    // and seed.
    std::mt19937_64 rng(seed);
    auto pick = [&](std::size_t k) { return static_cast<std::size_t>(rng() % k); };
    // e holds the six element expressions in the order (0,0), (0,1), (0,2), (1,0), (1,1), (1,2).
    vqc.set_Param(Idx{2, 3});
    std::vector<ParamExpression> e;
    for (std::size_t i = 0; i < 2; ++i)
        for (std::size_t j = 0; j < 3; ++j) e.push_back(vqc.Param(Idx{i, j}));

    // CNOT(0, 1) and T(2) need at least three qubits, which is why the tests start at n = 3.
    for (Qubit q = 0; q < n; ++q) vqc << H(q);
    vqc << CNOT(0, 1) << T(2);
    for (int k = 0; k < 14; ++k) {
        const Qubit q = pick(n);
        Qubit c = pick(n);
        // The control must differ from the target; for example, n = 3, q = 2 and c = 2 gives c =
        // 0.
        if (c == q) c = (q + 1) % n;
        ParamExpression angle;
        // Each pick(6) draws independently, so one element can appear twice in an angle, as in
        // e[1] + e[1], and its gradient must then sum both contributions.
        switch (pick(4)) {
            case 0: angle = e[pick(6)]; break;
            case 1: angle = 2.0 * e[pick(6)] + e[pick(6)]; break;
            case 2: angle = e[pick(6)] * e[pick(6)] + 0.3; break;
            default: angle = e[pick(6)] + e[pick(6)]; break;
        }
        // The dagger flag is drawn on every pass but used only by cases 3 and 4, so the later
        // draws do not depend on which gate was chosen.
        const bool dagger = pick(4) == 0;
        switch (pick(8)) {
            case 0: vqc << RX(q, angle); break;
            case 1: vqc << RY(q, angle); break;
            case 2: vqc << RZ(q, angle); break;
            case 3: {
                // The gate is built with a placeholder angle of 0.0; the variational gate supplies
                // the angle from the expression, and the type tag selects which rotation is
                // differentiated.
                QGate g = RY(q, 0.0);
                if (dagger) g.dagger_in_place();
                vqc << VariationalQuantumGate(g, {angle}, GateType::RY);
                break;
            }
            case 4: {
                QGate g = RX(q, 0.0).control(c);
                if (dagger) g.dagger_in_place();
                vqc << VariationalQuantumGate(g, {angle}, CONTROLLED_RX);
                break;
            }
            case 5: vqc << VariationalQuantumGate(RY(q, 0.0).control(c), {angle}, CONTROLLED_RY); break;
            case 6: vqc << VariationalQuantumGate(RZ(q, 0.0).control(c), {angle}, CONTROLLED_RZ); break;
            // This adds a fixed gate, a CNOT from c to q or an H on q, so the variational gates
            // are interleaved with gates that have no parameters.
            default: vqc << (pick(2) ? CNOT(c, q) : H(q)); break;
        }
    }
    // The fixed gates after the last rotation must also be undone by the backward sweep.
    for (Qubit q = 0; q + 1 < n; ++q) vqc << CNOT(q, q + 1);
    vqc << RX(n - 1, 0.4) << H(0);
}

PauliOperator random_operator(std::size_t n, std::uint64_t seed) {
    std::mt19937_64 rng(seed);
    std::uniform_real_distribution<double> u(-1, 1);
    PauliOperator op;
    // An empty letter set is the identity, which adds 0.25 to every expectation and nothing to any
    // gradient.
    op.add_term(PauliTerm({}, {0.25, 0}));
    for (int t = 0; t < 4; ++t) {
        PauliTerm::Letters letters;
        for (Qubit q = 0; q < n; ++q)
            if (rng() % 2) letters[q] = static_cast<PauliLetter>(rng() % 4);
        op.add_term(PauliTerm(letters, {u(rng), 0}));
    }
    return op;
}

std::vector<double> random_values(std::size_t count, std::uint64_t seed) {
    std::mt19937_64 rng(seed);
    std::uniform_real_distribution<double> u(-M_PI, M_PI);
    std::vector<double> v(count);
    for (auto& x : v) x = u(rng);
    return v;
}

// A failed size check returns from this helper only, and the calling test goes on to its next
// check.
void expect_close(const std::vector<double>& got, const std::vector<double>& want, double tol) {
    ASSERT_EQ(got.size(), want.size());
    for (std::size_t i = 0; i < got.size(); ++i) EXPECT_NEAR(got[i], want[i], tol) << "element " << i;
}

}  // namespace

TEST(Adjoint, SingleRotationClosedForm) {
    VariationalQuantumCircuit vqc;
    vqc.set_Param(Idx{1});
    vqc << RX(0, vqc.Param(Idx{0}));
    Hamiltonian z({{"Z0", 1.0}});
    for (double theta : {0.0, 0.3, 1.7, -2.5}) {
        auto r = vqc.get_gradients_and_expectation(&theta, z);
        EXPECT_NEAR(r.expectation_val(), std::cos(theta), 1e-12);
        EXPECT_NEAR(r.gradients().at(0), -std::sin(theta), 1e-12);
    }
}

TEST(Adjoint, RandomAnsatzeMatchFiniteDifferencesOnEveryRequest) {
    for (std::size_t n = 3; n <= 6; ++n) {
        for (std::uint64_t seed = 1; seed <= 3; ++seed) {
            SCOPED_TRACE("n=" + std::to_string(n) + " seed=" + std::to_string(seed));
            VariationalQuantumCircuit vqc;
            // Each (n, seed) pair gets its own ansatz; for example, n = 4 and seed = 2 give 204.
            build_random_ansatz(vqc, n, seed * 100 + n);
            const PauliOperator op = random_operator(n, seed);
            // f reuses the same vqc that computes the adjoint gradients, so both are evaluated on
            // the same template.
            auto f = [&](const std::vector<double>& x) { return dense_expectation(vqc, n, x, op); };

            // First request, then a repeat with new values.
            for (std::uint64_t vs : {seed, seed + 50}) {
                const std::vector<double> x = random_values(6, vs);
                auto r = vqc.get_gradients_and_expectation(x.data(), op);
                EXPECT_NEAR(r.expectation_val(), f(x), 1e-10);
                expect_close(r.gradients(), central_differences(f, x), 1e-7);
                // get_gradients must give the same gradients as get_gradients_and_expectation for
                // the same values, up to 1e-12.
                auto g = vqc.get_gradients(x.data(), op);
                expect_close(g.gradients(), r.gradients(), 1e-12);
            }

            // Every group of a batched request.
            std::vector<double> groups;
            // Three groups of six values are laid end to end, so group k occupies positions 6k to
            // 6k+5.
            for (std::uint64_t k = 0; k < 3; ++k) {
                const auto x = random_values(6, 1000 + seed * 7 + k);
                groups.insert(groups.end(), x.begin(), x.end());
            }
            // The last argument is the group count, and one result is expected per group.
            auto batch = vqc.get_gradients_and_expectation(groups.data(), op, 3);
            auto batch_g = vqc.get_gradients(groups.data(), op, 3);
            ASSERT_EQ(batch.size(), 3u);
            ASSERT_EQ(batch_g.size(), 3u);
            for (std::size_t k = 0; k < 3; ++k) {
                const std::vector<double> x(groups.begin() + 6 * k, groups.begin() + 6 * (k + 1));
                EXPECT_NEAR(batch.at(k).expectation_val(), f(x), 1e-10);
                expect_close(batch.at(k).gradients(), central_differences(f, x), 1e-7);
                expect_close(batch_g.at(k).gradients(), batch.at(k).gradients(), 1e-12);
            }
        }
    }
}

// For RX, RY and RZ the shift rule (E(x+pi/2) - E(x-pi/2)) / 2 is exact, so the tolerance is not
// limited by a step size; each element drives exactly one gate with coefficient 1, so the rule
// applies to it directly.
TEST(Adjoint, SingleQubitRotationsAgreeWithTheParameterShiftRule) {
    const std::size_t n = 3;
    VariationalQuantumCircuit vqc;
    vqc.set_Param(Idx{5});
    vqc << H(0) << RX(0, vqc.Param(Idx{0})) << CNOT(0, 1) << RY(1, vqc.Param(Idx{1}))
        << RZ(2, vqc.Param(Idx{2})) << H(2) << CNOT(1, 2) << RY(2, vqc.Param(Idx{3}))
        << RX(1, vqc.Param(Idx{4})) << CNOT(2, 0);
    Hamiltonian h({{"Z0 X1", 0.7}, {"Y2", -0.4}, {"Z1 Z2", 0.2}});
    const std::vector<double> x = random_values(5, 9);
    // n = 3 is used only by the dense reference, which needs the qubit count.
    auto r = vqc.get_gradients(x.data(), h);
    for (std::size_t i = 0; i < x.size(); ++i) {
        auto xp = x, xm = x;
        xp[i] += M_PI / 2;
        xm[i] -= M_PI / 2;
        const double shift = (dense_expectation(vqc, n, xp, h.pauli_operator()) -
                              dense_expectation(vqc, n, xm, h.pauli_operator())) / 2;
        EXPECT_NEAR(r.gradients()[i], shift, 1e-10) << "element " << i;
    }
}

TEST(Adjoint, LinearAndProductExpressionsOnOneGate) {
    VariationalQuantumCircuit vqc;
    vqc.set_Param(Idx{2});
    auto a = vqc.Param(Idx{0}), b = vqc.Param(Idx{1});
    vqc << RX(0, 2.0 * a + b) << RY(1, a * b + 0.3);
    Hamiltonian h({{"Z0", 1.0}, {"Z1", 1.0}});
    const double x[2] = {0.4, -0.9};
    auto r = vqc.get_gradients(x, h);
    // <Z0> = cos(2a + b), <Z1> = cos(ab + 0.3).
    const double s0 = std::sin(2 * x[0] + x[1]), s1 = std::sin(x[0] * x[1] + 0.3);
    // With a = 0.4 and b = -0.9, s0 = sin(-0.1) = -0.0998 and s1 = sin(-0.06) = -0.0600, so the
    // expected values are about 0.1457 here and 0.1238 below; the product term contributes b*s1 to
    // the gradient of a and a*s1 to the gradient of b.
    EXPECT_NEAR(r.gradients()[0], -2 * s0 - x[1] * s1, 1e-12);
    EXPECT_NEAR(r.gradients()[1], -s0 - x[0] * s1, 1e-12);
}

// The gradient is that of the returned expectation, which keeps only the real
// parts of complex coefficients.
TEST(Adjoint, ComplexCoefficientsDifferentiateTheReturnedExpectation) {
    // The imaginary parts 0.8 and -1.2 are dropped by both the dense reference and the system's
    // expectation, so f is first matched against the reference and then differentiated.
    VariationalQuantumCircuit vqc;
    vqc.set_Param(Idx{2});
    vqc << H(0) << RY(0, vqc.Param(Idx{0})) << CNOT(0, 1) << RX(1, vqc.Param(Idx{1}));
    PauliOperator op;
    op.add_term(PauliTerm({{0, PauliLetter::X}}, {0.5, 0.8}));
    op.add_term(PauliTerm({{0, PauliLetter::Z}, {1, PauliLetter::Y}}, {-0.3, -1.2}));
    auto f = [&](const std::vector<double>& x) {
        return vqc.get_gradients_and_expectation(x.data(), op).expectation_val();
    };
    const std::vector<double> x = {0.7, -0.2};
    EXPECT_NEAR(f(x), dense_expectation(vqc, 2, x, op), 1e-12);
    expect_close(vqc.get_gradients(x.data(), op).gradients(), central_differences(f, x), 1e-8);
}

TEST(Adjoint, GradientsAreAddressedByTheParameterMultiIndex) {
    VariationalQuantumCircuit vqc;
    vqc.set_Param(Idx{2, 2});
    vqc << RX(0, vqc.Param(Idx{1, 0}));
    Hamiltonian z({{"Z0", 1.0}});
    // Only flat position 2 is nonzero, and the test expects it to be read as element {1,0}.
    const double x[4] = {0, 0, 0.5, 0};
    auto r = vqc.get_gradients(x, z);
    EXPECT_NEAR(r.at(std::vector<std::size_t>{1, 0}), -std::sin(0.5), 1e-12);
    // The unused element {0,1} must have a gradient of exactly zero, not merely a small one.
    EXPECT_EQ(r.at(std::vector<std::size_t>{0, 1}), 0.0);
    EXPECT_EQ(r.shape().dims(), (std::vector<std::size_t>{2, 2}));
}

// The Hamiltonian is 0.5 Z0 + 0.25 I: on |00> that gives 0.5 + 0.25 = 0.75, and after X(0) it
// gives -0.5 + 0.25 = -0.25, since H(1) does not touch Z0.
TEST(Adjoint, TemplatesWithoutVariationalGates) {
    Hamiltonian h({{"Z0", 0.5}, {"", 0.25}});
    const double x[2] = {1.0, 2.0};
    {
        VariationalQuantumCircuit empty;
        empty.set_Param(Idx{2});
        auto r = empty.get_gradients_and_expectation(x, h);
        EXPECT_NEAR(r.expectation_val(), 0.75, 1e-12);
        EXPECT_EQ(r.gradients(), (std::vector<double>{0.0, 0.0}));
    }
    VariationalQuantumCircuit fixed;
    fixed.set_Param(Idx{2});
    fixed << X(0) << H(1);
    auto r = fixed.get_gradients_and_expectation(x, h);
    EXPECT_NEAR(r.expectation_val(), -0.25, 1e-12);
    EXPECT_EQ(r.gradients(), (std::vector<double>{0.0, 0.0}));
}

// 10 qubits (1024 amplitudes), serial limit lowered: the reductions run on
// several threads; checked against differences of the returned expectation.
TEST(Adjoint, LargerStatesMatchFiniteDifferences) {
    // The limit object is held for the whole test, so every call below runs with the lowered
    // serial limit.
    const test_support::SerialLimit limit;
    for (std::size_t n : {10u}) {
        SCOPED_TRACE("n=" + std::to_string(n));
        VariationalQuantumCircuit vqc;
        // Elements 0 to n-1 drive the RY layer and elements n to 2n-1 drive the RZ layer.
        vqc.set_Param(Idx{2 * n});
        for (Qubit q = 0; q < n; ++q) vqc << RY(q, vqc.Param(Idx{q}));
        for (Qubit q = 0; q + 1 < n; ++q) vqc << CNOT(q, q + 1);
        for (Qubit q = 0; q < n; ++q) vqc << RZ(q, vqc.Param(Idx{n + q})) << H(q);
        Hamiltonian h({{"Z0 Z1", 1.0}, {"X2 Y5", 0.5}, {"Z9", -0.7}});
        auto f = [&](const std::vector<double>& x) {
            return vqc.get_gradients_and_expectation(x.data(), h).expectation_val();
        };
        const auto x = random_values(2 * n, 77);
        auto r = vqc.get_gradients(x.data(), h);
        expect_close(r.gradients(), central_differences(f, x), 1e-7);
    }
}

// 10 qubits, several threads: daggered rotations about every axis, fixed
// one-qubit gates with complex and diagonal matrices, CNOTs in both directions
// and gates undone through the simulator (SWAP, a controlled Z) between them,
// with a rotation as the last gate and as the first; against differences of
// the returned expectation.
TEST(Adjoint, DaggeredRotationsAndMixedFixedGatesOnLargerStates) {
    const test_support::SerialLimit limit;
    const std::size_t n = 10;
    VariationalQuantumCircuit vqc;
    vqc.set_Param(Idx{6});
    // A fixed rotation is daggered and wrapped with one element as its angle, and the type tag
    // selects the derivative.
    auto daggered = [&](QGate g, std::size_t element, GateType type) {
        g.dagger_in_place();
        return VariationalQuantumGate(g, {ParamExpression(vqc.Param(Idx{element}))}, type);
    };
    // Element 0 also appears in RZ(6, 2*e4 + e0), so its gradient sums the contributions of a
    // first gate and a middle one.
    vqc << RX(3, vqc.Param(Idx{0}));
    for (Qubit q = 0; q < n; ++q) vqc << RY(q, 0.3 + 0.17 * q) << H(q);
    vqc << daggered(RX(0, 0.0), 1, GateType::RX) << T(0) << CNOT(4, 1) << SWAP(2, 7)
        << daggered(RZ(9, 0.0), 2, GateType::RZ) << P(5, 0.7) << Z(6).control(2) << Y(9)
        << daggered(RY(5, 0.0), 3, GateType::RY) << CNOT(0, 9) << T(8).dagger()
        << RZ(6, 2.0 * vqc.Param(Idx{4}) + vqc.Param(Idx{0})) << CNOT(9, 3) << H(6)
        << RY(0, vqc.Param(Idx{5}) * vqc.Param(Idx{1}));
    Hamiltonian h({{"Z0 Z1", 1.0}, {"X2 Y5", 0.5}, {"Z9 X6", -0.7}, {"Y0 X3 Z8", 0.3}});
    auto f = [&](const std::vector<double>& x) {
        return vqc.get_gradients_and_expectation(x.data(), h).expectation_val();
    };
    const auto x = random_values(6, 91);
    auto r = vqc.get_gradients_and_expectation(x.data(), h);
    // f and r come from the same entry point, so equal values show that a repeated request with
    // the same inputs reproduces its expectation.
    EXPECT_NEAR(r.expectation_val(), f(x), 1e-12);
    expect_close(r.gradients(), central_differences(f, x), 1e-7);
}

TEST(Adjoint, UnsupportedVariationalGateIsReported) {
    VariationalQuantumCircuit vqc;
    vqc.set_Param(Idx{1});
    // CP is a gate type with no gradient rule, and the exact error text is checked.
    const QGate cp(GateType::CP, {0, 1}, {0.0});
    vqc << VariationalQuantumGate(cp, {vqc.Param(Idx{0})}, GateType::CP);
    Hamiltonian z({{"Z0", 1.0}});
    const double x = 0.1;
    try {
        vqc.get_gradients(&x, z);
        FAIL() << "no error";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "Cannot implement gradient for GateType:CP");
    }
}

// A single request binds (zeroing the results) before it splits the template;
// a batched request splits once before binding any group.
TEST(Adjoint, RequestsBindAndSplitInOrder) {
    VariationalQuantumCircuit vqc;
    vqc.set_Param(Idx{1});
    const auto a = vqc.Param(Idx{0});
    vqc << RX(0, a);
    Hamiltonian z({{"Z0", 1.0}});
    const double x = 0.4;
    vqc.get_gradients_and_expectation(&x, z);
    // After a successful request the stored gradient is -sin(0.4), about -0.389, so the zeroing
    // checked later is observable.
    ASSERT_NE(vqc.parameter()->gradients().at(0), 0.0);

    // A first angle that is a number cannot be split into a segment.
    vqc << VariationalQuantumGate(RY(0, 0.0), {0.5, a}, GateType::RY);
    const double y = 1.3;
    EXPECT_THROW(vqc.get_gradients_and_expectation(&y, z), std::bad_variant_access);
    // Binding zeroes the stored results before the split fails, so the gradient and expectation
    // are left at zero.
    EXPECT_EQ(vqc.parameter()->gradients(), std::vector<double>{0.0});
    EXPECT_EQ(vqc.parameter()->expectation(), 0.0);
    try {
        // Null data fails at binding with a runtime_error, which a single request reaches before
        // it splits.
        vqc.get_gradients(nullptr, z);
        FAIL() << "no error";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "NdArray: No data to bind");
    }
    // With zero groups there is nothing to bind, yet the split still throws, which shows it runs
    // before any group is bound.
    EXPECT_THROW(vqc.get_gradients(&y, z, 0), std::bad_variant_access);
}
