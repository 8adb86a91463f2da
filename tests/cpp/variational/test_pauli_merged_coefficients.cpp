// Texts that name the same Pauli term ("Z0", " Z0", "I1 Z0") add up when the
// operator is applied or measured: their summed coefficient is checked as a
// given one is.
#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <limits>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include "Hamiltonian/Hamiltonian.h"
#include "Hamiltonian/PauliOperator.h"
#include "Variational/PauliApply.h"

using Tavro3::Hamiltonian;
using Tavro3::PauliOperator;
using cd = std::complex<double>;
using Terms = std::map<std::string, cd>;

namespace {

std::string refusal(const Terms& terms) {
    try {
        PauliOperator op(terms);
    } catch (const std::invalid_argument& e) {
        return e.what();
    }
    return "<accepted>";
}

}  // namespace

TEST(PauliMergedCoefficients, OverflowingSumsAreRefusedAsInfiniteOnesAre) {
    const double big = 1e308, inf = std::numeric_limits<double>::infinity();
    const std::string direct = refusal({{"Z0", inf}});
    ASSERT_NE(direct, "<accepted>");
    struct Case {
        const char* name;
        Terms terms;
        const char* term;  // the term the message names
    };
    const std::vector<Case> cases = {
        {"Z0 twice", {{"Z0", big}, {"Z0 ", big}}, "\"Z0\""},
        {"identity with I letter", {{"", big}, {"I3", big}}, "\"\""},
        {"identity letters dropped", {{"I1 Z0", -big}, {" Z0", -big}}, "\"Z0\""},
        {"imaginary parts", {{"X2 Y1", cd(0, big)}, {"Y1 X2", cd(1, big)}}, "\"Y1 X2\""},
        {"three texts past the largest",
         {{"  Z0", 1.7e308}, {" Z0", -big}, {"Z0", 1.7e308}},
         "\"Z0\""},
    };
    for (const Case& c : cases) {
        const std::string text = refusal(c.terms);
        // The same message as a coefficient given infinite, up to the term
        // and a note on the sum.
        EXPECT_EQ(text.rfind("PauliOperator: the coefficient of the term ", 0), 0u) << c.name << ": " << text;
        EXPECT_NE(text.find(c.term), std::string::npos) << c.name << ": " << text;
        EXPECT_NE(text.find("is not finite"), std::string::npos) << c.name << ": " << text;
        EXPECT_NE(text.find("coefficients must be finite numbers."), std::string::npos) << c.name;
        try {
            Hamiltonian h(c.terms);
            ADD_FAILURE() << c.name << ": the Hamiltonian accepted it";
        } catch (const std::invalid_argument& e) {
            EXPECT_EQ(std::string(e.what()), text) << c.name;
        }
    }
}

TEST(PauliMergedCoefficients, FiniteSumsAndDistinctTermsAreKept) {
    const double big = 1e308;
    // Sums that stay finite, and large coefficients of different terms.
    const PauliOperator cancel({{"Z0", big}, {"Z0 ", -big}});
    EXPECT_EQ(cancel.size(), 2u);
    const PauliOperator distinct({{"Z0", big}, {"Z1", big}, {"X0", big}, {"", big}});
    EXPECT_EQ(distinct.size(), 4u);
    // Terms are kept as given: nothing merges them in the operator.
    const PauliOperator op({{"Z0", 0.25}, {" Z0", 0.5}, {"I4 Z0", 0.25}});
    ASSERT_EQ(op.size(), 3u);
    const std::vector<cd> one = {cd(0, 0), cd(1, 0)};  // |1>: <Z0> = -1
    EXPECT_DOUBLE_EQ(Tavro3::pauli_operator_expectation(one, op, 1), -1.0);
}

TEST(PauliMergedCoefficients, ExactSumDecidesWhateverTheOrderOfTheTexts) {
    // Texts are kept in key order ("  Z0", " Z0", "Z0"): in the first
    // operator the running sum passes the largest double before the last
    // text brings it back; the exact sum is finite in both.
    const double big = 1.7e308;
    const std::vector<cd> zero = {cd(1, 0), cd(0, 0)};  // |0>: <Z0> = 1
    for (const Terms& terms : {Terms{{"  Z0", big}, {" Z0", big}, {"Z0", -big}},
                               Terms{{"  Z0", big}, {" Z0", -big}, {"Z0", big}}}) {
        const PauliOperator op(terms);
        EXPECT_EQ(Tavro3::pauli_operator_expectation(zero, op, 1), big);
        std::vector<cd> out;
        Tavro3::apply_pauli_operator(zero, op, out);
        EXPECT_EQ(out, (std::vector<cd>{cd(big, 0), cd(0, 0)}));
    }
    // The same for imaginary parts: i * 1.7e308 * Z0, summed from three texts.
    EXPECT_EQ(refusal({{"  Z0", cd(0, big)}, {" Z0", cd(0, big)}, {"Z0", cd(0, -big)}}),
              "<accepted>");
}
