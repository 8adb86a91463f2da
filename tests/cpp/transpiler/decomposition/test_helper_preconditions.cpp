// Decomposition helpers refuse inputs they cannot decompose instead of reading
// out of bounds, shifting out of range, or returning an empty circuit that
// stands for the identity.
#include <cmath>
#include <functional>
#include <limits>
#include <stdexcept>
#include <string>

#include <gtest/gtest.h>

#include "Transpiler/Decomposition/CosineSineDecomposition.h"
#include "Transpiler/Decomposition/MultiControlledDecomposition.h"
#include "Utils/UniformlyControlledGates.h"
#include "Variational/VariationalGateFactories.h"

namespace {

using namespace Tavro3;
using Eigen::MatrixXcd;

// The outputs are discarded; each case needs only whether the call throws.
void csd(const MatrixXcd& u) {
    MatrixXcd l0, l1, r0, r1;
    std::vector<double> theta;
    cosine_sine_decomposition(u, l0, l1, theta, r0, r1);
}

TEST(DecompositionPreconditions, RefusedInputs) {
    // A quiet NaN placed in otherwise valid inputs reaches the checks for finite values.
    const double nan = std::numeric_limits<double>::quiet_NaN();
    MatrixXcd nan4 = MatrixXcd::Identity(4, 4);
    nan4(1, 2) = nan;
    const MatrixXcd id2 = MatrixXcd::Identity(2, 2);
    // Each case pairs a named call, run in a closure, with a fragment that its message must
    // contain.
    struct Case {
        const char* name;
        std::function<void()> call;
        const char* text;  // a fragment of the message
    };
    const std::vector<Case> cases = {
        {"csd 0x0", [] { csd(MatrixXcd(0, 0)); }, "even dimension"},
        {"csd 3x3", [] { csd(MatrixXcd::Identity(3, 3)); }, "even dimension"},
        {"csd 4x2", [] { csd(MatrixXcd::Identity(4, 2)); }, "square"},
        {"csd NaN", [&] { csd(nan4); }, "finite"},
        {"gray -1", [] { gray_code_sequence(-1); }, "not -1"},
        {"gray 40", [] { gray_code_sequence(40); }, "not 40"},
        {"gray 64", [] { gray_code_sequence(64); }, "not 64"},
        {"diagonal NaN", [&] { diagonal_decomposition({0}, {1.0, {nan, 0.0}}); }, "val error"},
        {"diagonal NaN first", [&] { diagonal_decomposition({0, 1}, {{nan, nan}, 1.0, 1.0, 1.0}); }, "val error"},
        {"multi-controlled unitary NaN", [&] { decompose_multi_controlled_unitary(RX(0, nan), {1, 2}, 0); }, "finite"},
        {"multi-controlled unitary NaN, no controls", [&] { decompose_multi_controlled_unitary(U1(0, nan), {}, 0); }, "finite"},
        {"multi-controlled unitary target in controls", [] { decompose_multi_controlled_unitary(H(0), {1, 0}, 0); }, "also a control"},
        {"multi-controlled X target in controls", [] { decompose_multi_controlled_x(X(2), {2, 1}, 2); }, "also a control"},
        {"multi-controlled X control twice", [] { decompose_multi_controlled_x(X(3), {1, 2, 1, 0, 4}, 3); }, "listed twice"},
        {"uc target in controls", [&] { uc_decomposition({1, 0}, 0, {id2, id2, id2, id2}, false); }, "also a control"},
        {"uc control twice", [&] { uc_decomposition({1, 1}, 0, {id2, id2, id2, id2}, true); }, "listed twice"},
    };
    // A call that returns counts as a failure. For any std::exception, the message is searched for
    // the fragment.
    for (const Case& c : cases) {
        try {
            c.call();
            ADD_FAILURE() << c.name << ": accepted";
        } catch (const std::exception& e) {
            EXPECT_NE(std::string(e.what()).find(c.text), std::string::npos) << c.name << ": " << e.what();
        }
    }
    // The bounds themselves are taken.
    EXPECT_EQ(gray_code_sequence(0), (std::vector<std::int32_t>{0}));
    EXPECT_EQ(gray_code_sequence(3), (std::vector<std::int32_t>{0, 1, 3, 2, 6, 7, 5, 4}));
}

}  // namespace
