// Decompositions made as a program loads, by an initialiser of a source
// linked before the library's own (a test source is): the i-Pauli
// constants that the Weyl chamber's folds multiply by, and the shared
// decomposer, are ready then, whatever the order in which the sources are
// linked.
#include <cstdint>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "DecompositionSupport.h"
#include "Transpiler/Decomposition/TwoQubitBasisDecomposer.h"

namespace {

using decomp_test::Mat;

struct MadeAtLoad {
    Mat u;
    Mat weyl_product;
    Tavro3::QCircuit circuit;
};

// Random unitaries: between them they take every fold into the chamber.
const std::vector<MadeAtLoad> g_made_at_load = [] {
    std::vector<MadeAtLoad> made;
    for (std::uint64_t seed = 0; seed < 40; ++seed) {
        const Mat u = ref::random_unitary(4, 9100 + seed);
        made.push_back({u, decomp_test::record_product(Tavro3::TwoQubitWeylDecomposition(u)),
                        Tavro3::shared_basis_decomposer().decompose(u, {0, 1})});
    }
    return made;
}();

}  // namespace

TEST(DecompositionsAtLoad, ReproduceTheirMatrices) {
    ASSERT_FALSE(g_made_at_load.empty());
    for (std::size_t k = 0; k < g_made_at_load.size(); ++k) {
        const MadeAtLoad& m = g_made_at_load[k];
        EXPECT_LT(ref::max_abs_diff(m.weyl_product, m.u), 1e-12) << "unitary " << k;
        EXPECT_LT(decomp_test::distance_up_to_phase(decomp_test::circuit_unitary(m.circuit, {0, 1}), m.u),
                  1e-9)
            << "unitary " << k;
    }
}
