// Weyl decomposition: reconstruction, the Weyl chamber, the coordinates of the
// standard gates and the special forms.
#include <cmath>
#include <complex>
#include <functional>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "DecompositionSupport.h"
#include "Transpiler/Decomposition/TwoQubitWeylDecomposition.h"
#include "support/ExpectThrow.h"

namespace {

using decomp_test::cd;
using decomp_test::Mat;
using decomp_test::interaction;
using decomp_test::record_product;
using Tavro3::TwoQubitWeylDecomposition;

// pi/4: the chamber's upper bound on a, and the value of a for CZ, both CNOTs, iSWAP and SWAP
// below.
constexpr double kPi4 = 0.7853981633974483;
const cd kI(0.0, 1.0);

// Checks pi/4 >= a >= b >= |c|. Because |c| >= 0, this also forces a and b to be non-negative,
// while c may have either sign.
void expect_in_chamber(const TwoQubitWeylDecomposition& w) {
    EXPECT_LE(w.a, kPi4);
    EXPECT_LE(w.b, w.a);
    EXPECT_LE(std::abs(w.c), w.b);
}

// ASSERT inside a helper returns only from the helper, so a wrongly shaped factor skips the checks
// on the rest of the factors but the calling test continues.
void expect_unitary_factors(const TwoQubitWeylDecomposition& w) {
    for (const Mat* k : {&w.k1_left, &w.k1_right, &w.k2_left, &w.k2_right}) {
        ASSERT_EQ(k->rows(), 2);
        ASSERT_EQ(k->cols(), 2);
        // The factors come from eigenvectors of a randomly combined pair, so
        // their rounding varies from run to run around 1e-13.
        EXPECT_LT(ref::max_abs_diff(k->adjoint() * *k, ref::identity(2)), 1e-12);
    }
}

TEST(WeylDecomposition, RandomUnitariesAreReproducedInsideTheChamber) {
    for (std::uint64_t seed = 0; seed < 300; ++seed) {
        const Mat u = ref::random_unitary(4, 1000 + seed);
        const TwoQubitWeylDecomposition w(u);
        expect_in_chamber(w);
        expect_unitary_factors(w);
        // The seed in the message lets a failing unitary be regenerated on its own.
        EXPECT_LT(ref::max_abs_diff(record_product(w), u), 1e-12) << "seed " << seed;
    }
}

// Swaps basis states 2 and 3: flips bit 0 when bit 1 is set.
Mat cnot_high_control() {
    Mat m = Mat::Zero(4, 4);
    m(0, 0) = m(1, 1) = m(2, 3) = m(3, 2) = 1.0;
    return m;
}
// Swaps basis states 1 and 3: flips bit 1 when bit 0 is set.
Mat cnot_low_control() {
    Mat m = Mat::Zero(4, 4);
    m(0, 0) = m(2, 2) = m(1, 3) = m(3, 1) = 1.0;
    return m;
}
// Exchanges |01> and |10> and fixes |00> and |11>.
Mat swap_gate() {
    Mat m = Mat::Zero(4, 4);
    m(0, 0) = m(1, 2) = m(2, 1) = m(3, 3) = 1.0;
    return m;
}
// Like SWAP, but with i on the two exchanged entries.
Mat iswap_gate() {
    Mat m = swap_gate();
    m(1, 2) = m(2, 1) = kI;
    return m;
}
// Phase -1 only on |11>.
Mat cz_gate() { return Eigen::Vector4cd(1, 1, 1, -1).asDiagonal(); }

// Uses seeds seed and seed + 1, so locals(n) and locals(n + 1) would share a factor. The odd seeds
// used here (3, 7, 9, 11, 13, ...) avoid that overlap.
Mat locals(std::uint64_t seed) {
    return ref::kron(ref::random_unitary(2, seed), ref::random_unitary(2, seed + 1));
}

// Coordinates are exact up to the sign of c on the face a = pi/4 (compared as |c| there).
TEST(WeylDecomposition, StandardGatesLandOnTheirCoordinates) {
    const struct {
        const char* name;
        Mat u;
        double a, b, c;
    } cases[] = {
        {"identity", ref::identity(4), 0, 0, 0},
        {"product", locals(3), 0, 0, 0},
        {"CZ", cz_gate(), kPi4, 0, 0},
        {"CNOT high control", cnot_high_control(), kPi4, 0, 0},
        {"CNOT low control", cnot_low_control(), kPi4, 0, 0},
        {"SWAP", swap_gate(), kPi4, kPi4, kPi4},
        {"iSWAP", iswap_gate(), kPi4, kPi4, 0},
        {"flipped partial swap", locals(7) * interaction(0.3, 0.3, -0.3) * locals(9), 0.3, 0.3, -0.3},
        {"general", interaction(0.5, 0.2, 0.1), 0.5, 0.2, 0.1},
        {"dressed general", locals(11) * interaction(0.5, 0.2, -0.1) * locals(13), 0.5, 0.2, -0.1},
    };
    for (const auto& k : cases) {
        // Each case is repeated because the factors come from a randomly combined pair, so a
        // single run could miss a path that only some draws take.
        for (int rep = 0; rep < 10; ++rep) {
            const TwoQubitWeylDecomposition w(k.u);
            EXPECT_NEAR(w.a, k.a, 1e-12) << k.name;
            EXPECT_NEAR(w.b, k.b, 1e-12) << k.name;
            // CZ, both CNOTs, SWAP and iSWAP all have a = pi/4, so only the identity, product,
            // partial swap and general cases check the sign of c.
            if (std::abs(k.a - kPi4) < 1e-12)
                EXPECT_NEAR(std::abs(w.c), std::abs(k.c), 1e-12) << k.name;
            else
                EXPECT_NEAR(w.c, k.c, 1e-12) << k.name;
            expect_unitary_factors(w);
            EXPECT_LT(ref::max_abs_diff(record_product(w), k.u), 1e-12) << k.name;
        }
    }
}

// The comparisons use exact equality: a product input must give coordinates of exactly 0 and
// second factors that are exactly the identity, not merely close to them.
TEST(WeylDecomposition, IdentityFormLeavesIdentitySecondFactors) {
    for (const Mat& u : {ref::identity(4), locals(21)}) {
        const TwoQubitWeylDecomposition w(u);
        EXPECT_EQ(w.a, 0.0);
        EXPECT_EQ(w.b, 0.0);
        EXPECT_EQ(w.c, 0.0);
        EXPECT_EQ(w.k2_left, Mat(ref::identity(2)));
        EXPECT_EQ(w.k2_right, Mat(ref::identity(2)));
    }
}

TEST(WeylDecomposition, InputsNearAFamilyAreSnappedWithinTheFidelityBound) {
    const double e = 1e-5;
    // Each point lies 1e-5 from a family exercised below, for example {0.4, e, -e} near the
    // controlled family (a, 0, 0) and {0.3 + e, 0.3, 0.3 - e} near partial swap. The test does not
    // check which form is chosen, only the chamber and the fidelity.
    const double points[][3] = {
        {e, 0, 0},          {kPi4 - e, kPi4, kPi4 - e}, {0.3 + e, 0.3, 0.3 - e}, {0.3, 0.3 - e, -0.3},
        {0.4, e, -e},       {kPi4, kPi4 - e, 0.2},      {0.5, 0.5 - e, 0.1},     {0.6, 0.2 + e, 0.2},
        {0.6, 0.2, -0.2 + e},
    };
    for (const auto& p : points) {
        const Mat u = locals(31) * interaction(p[0], p[1], p[2]) * locals(33);
        for (int rep = 0; rep < 5; ++rep) {
            const TwoQubitWeylDecomposition w(u);
            expect_in_chamber(w);
            EXPECT_GE(decomp_test::average_gate_fidelity(record_product(w), u), 1 - 1e-9)
                << p[0] << " " << p[1] << " " << p[2];
        }
    }
}

TEST(WeylDecomposition, RefusesMatricesThatAreNot4x4) {
    TwoQubitWeylDecomposition w;
    EXPECT_EQ(w.k1_left.size(), 0);
    EXPECT_FALSE(w.flipped);
    // The 4x3 matrix has four rows, so the check must look at both dimensions.
    for (const Mat& m : {Mat(ref::identity(2)), Mat(ref::identity(8)), Mat(Mat::Zero(4, 3))})
        expect_throw_text<std::invalid_argument>([&] { w.compute(m); }, "Expected a 4x4 matrix for target.");
}

TEST(WeylDecomposition, FidelityTestAndPartialSwapCoordinate) {
    TwoQubitWeylDecomposition w(interaction(0.5, 0.2, 0.1));
    EXPECT_TRUE(w.within_fidelity(w.a, w.b, w.c));
    // These two shifts bracket the acceptance threshold for this record: a shift of 1e-5 in a is
    // accepted and a shift of 1e-4 is not.
    EXPECT_TRUE(w.within_fidelity(w.a + 1e-5, w.b, w.c));
    EXPECT_FALSE(w.within_fidelity(w.a + 1e-4, w.b, w.c));
    EXPECT_DOUBLE_EQ(TwoQubitWeylDecomposition::partial_swap_coordinate(0.3, 0.3, 0.3), 0.3);
    // m = 0.2; (x-m)(y-m)(z-m) = 0.1 * 0 * ... = 0 for y = m.
    EXPECT_DOUBLE_EQ(TwoQubitWeylDecomposition::partial_swap_coordinate(0.3, 0.2, 0.1), 0.2);
    // m = 0.3; (0.2)(-0.1)(-0.1) * ((0.0)^2 (0.3)^2 + 0.3^2 + 6) / 18.
    EXPECT_NEAR(TwoQubitWeylDecomposition::partial_swap_coordinate(0.5, 0.2, 0.2),
                0.3 + 0.002 * (0.09 + 6.0) / 18.0, 1e-15);
}

// A record on a family's exact coordinates with random factors and phase.
TwoQubitWeylDecomposition record_at(double a, double b, double c, std::mt19937_64& rng) {
    // The record is filled directly, without compute, so each form starts exactly on its family's
    // coordinates with arbitrary unitary factors and a phase in [-3, 3).
    TwoQubitWeylDecomposition w;
    w.a = a;
    w.b = b;
    w.c = c;
    w.global_phase = std::uniform_real_distribution<double>(-3, 3)(rng);
    w.k1_left = ref::random_unitary(2, rng());
    w.k1_right = ref::random_unitary(2, rng());
    w.k2_left = ref::random_unitary(2, rng());
    w.k2_right = ref::random_unitary(2, rng());
    return w;
}

TEST(WeylSpecializations, EachFormKeepsTheProductOnItsFamily) {
    using Form = void (TwoQubitWeylDecomposition::*)();
    const struct {
        const char* name;
        Form form;
        double a, b, c;
    } cases[] = {
        {"identity", &TwoQubitWeylDecomposition::specialize_identity, 0, 0, 0},
        {"swap", &TwoQubitWeylDecomposition::specialize_swap, kPi4, kPi4, kPi4},
        {"swap flipped", &TwoQubitWeylDecomposition::specialize_swap, kPi4, kPi4, -kPi4},
        {"partial swap", &TwoQubitWeylDecomposition::specialize_partial_swap, 0.3, 0.3, 0.3},
        {"partial swap flipped", &TwoQubitWeylDecomposition::specialize_partial_swap_flipped, 0.3, 0.3, -0.3},
        {"controlled", &TwoQubitWeylDecomposition::specialize_controlled, 0.4, 0, 0},
        {"mirror controlled", &TwoQubitWeylDecomposition::specialize_mirror_controlled, kPi4, kPi4, -0.2},
        {"a = b", &TwoQubitWeylDecomposition::specialize_aab, 0.5, 0.5, 0.1},
        {"b = c", &TwoQubitWeylDecomposition::specialize_abb, 0.6, 0.3, 0.3},
        {"c = -b", &TwoQubitWeylDecomposition::specialize_ab_minus_b, 0.6, 0.3, -0.3},
    };
    std::mt19937_64 rng(17);
    for (const auto& k : cases) {
        for (int rep = 0; rep < 20; ++rep) {
            TwoQubitWeylDecomposition w = record_at(k.a, k.b, k.c, rng);
            const Mat before = record_product(w);
            (w.*k.form)();
            // Compared with the product before the form, not with a target unitary: a form may
            // move factors and phase but must not change what they multiply to.
            EXPECT_LT(ref::max_abs_diff(record_product(w), before), 1e-13) << k.name;
            expect_unitary_factors(w);
        }
    }
}

TEST(WeylSpecializations, CoordinatesAndFlagsAfterEachForm) {
    std::mt19937_64 rng(23);
    TwoQubitWeylDecomposition w = record_at(0.6, 0.3, -0.1, rng);
    w.specialize_ab_minus_b();  // b from the old b and c
    // 0.2 is the mean of b = 0.3 and -c = 0.1, and c becomes its negation.
    EXPECT_DOUBLE_EQ(w.b, 0.2);
    EXPECT_DOUBLE_EQ(w.c, -0.2);
    // a is compared exactly: this form must leave it untouched.
    EXPECT_EQ(w.a, 0.6);

    w = record_at(0.5, 0.3, 0.1, rng);
    w.specialize_partial_swap_flipped();
    // Exact equalities: the flipped partial swap form copies a into b and -a into c.
    EXPECT_EQ(w.c, -w.a);
    EXPECT_EQ(w.b, w.a);

    // SWAP: c exactly 0 takes the flipped branch and adds pi/2; c above 0 does not.
    for (double c : {0.0, 1e-9}) {
        // c = 1e-9 is the smallest positive c tried, so it shows that only an exact 0 takes the
        // flipped branch.
        w = record_at(kPi4, kPi4, c, rng);
        const double phase = w.global_phase;
        w.specialize_swap();
        EXPECT_EQ(w.flipped, c == 0.0);
        // 2 * kPi4 is the pi/2 added to the phase on the flipped branch.
        EXPECT_DOUBLE_EQ(w.global_phase, c == 0.0 ? phase + 2 * kPi4 : phase);
        EXPECT_EQ(w.a, kPi4);
        EXPECT_EQ(w.b, kPi4);
        EXPECT_EQ(w.c, kPi4);
        EXPECT_EQ(w.k2_left, Mat(ref::identity(2)));
        EXPECT_EQ(w.k2_right, Mat(ref::identity(2)));
    }
}

}  // namespace
