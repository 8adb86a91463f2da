// Dense multi-qubit kernels: the vectorised, scalar and block paths against each
// other and against the dense reference, for 3 to 7 unsorted targets.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "Core/QuantumMachine/CPUQVM/StateIndex.h"
#include "Core/QuantumMachine/CPUQVM/Kernels/DenseAvxKernels.h"
#include "StateTestSupport.h"

using namespace state_test;

namespace {

// One input for the dense kernels: the state has n qubits, and a matrix of side 2^k acts on the
// targets, where k = targets.size() runs from 3 to 7 here.
struct DenseCase {
    std::size_t n;
    Qubits targets;  // as the caller lists them, unsorted
};

// Target sets holding qubits 0 and 1, exactly one of them, and neither (the
// three vectorised layouts; with neither, three or four targets and the lowest
// at qubit 8 or above, batches go two at a time), a state of exactly k qubits,
// and both sides of the 512-group cut-off (n - k = 9 and 10).
std::vector<DenseCase> dense_cases() {
    // For example {9, {4, 2, 3}} holds neither qubit 0 nor 1. {11, {9, 8, 10}} has three targets,
    // the lowest at 8. {12, {11, 0, 6}} leaves 12 - 3 = 9 free qubits, so 512 groups. {13, {12, 1,
    // 6}} leaves 10 free qubits, so 1024 groups. {3, {2, 0, 1}} is a state with no free qubit at
    // all.
    return {
        {3, {2, 0, 1}},          {9, {2, 0, 1}},          {9, {5, 1, 3}},
        {9, {4, 0, 2}},          {9, {4, 2, 3}},          {12, {11, 0, 6}},
        {13, {12, 1, 6}},        {13, {3, 12, 7}},        {4, {3, 0, 2, 1}},
        {9, {6, 1, 3, 2}},       {9, {0, 5, 2, 7}},       {9, {7, 4, 2, 5}},
        {14, {13, 0, 1, 7}},     {5, {4, 3, 2, 1, 0}},    {9, {1, 7, 3, 5, 2}},
        {9, {6, 0, 4, 2, 3}},    {9, {2, 8, 6, 4, 3}},    {15, {14, 2, 9, 5, 11}},
        {9, {5, 0, 3, 1, 7, 2}}, {9, {2, 7, 6, 4, 3, 5}}, {9, {6, 0, 3, 1, 7, 2, 4}},
        {9, {2, 7, 6, 4, 3, 5, 8}}, {11, {9, 8, 10}},          {13, {12, 8, 10, 9}},
        {14, {13, 9, 8, 11, 12}},
    };
}

// Label for SCOPED_TRACE with the targets in the caller's order, e.g. "n 9 targets 5 1 3".
std::string describe(const DenseCase& c) {
    std::string s = "n " + std::to_string(c.n) + " targets";
    for (std::size_t t : c.targets) s += " " + std::to_string(t);
    return s;
}

// The reference gets the targets sorted, so bit j of its operator stands for the j-th smallest
// target. Every path is expected to read the matrix that way, whatever order the caller listed the
// targets in.
ref::Vec reference(const DenseCase& c, const Qubits& controls, const ref::Mat& u,
                   const ref::Vec& psi) {
    Qubits sorted = c.targets;
    std::sort(sorted.begin(), sorted.end());
    return ref::apply_controlled_on_qubits(c.n, ref_qubits(sorted), ref_qubits(controls), u, psi);
}

// Public goes through the State entry points, which choose a kernel themselves. Scalar calls the
// per-k methods. Avx calls the vectorised templates directly. Block calls the general block gate.
enum class Path { Public, Scalar, Avx, Block };

// Applies U (or its dagger) on one path; false when the path does not exist
// for this target count or processor.
bool apply_on_path(Path path, State& s, const DenseCase& c, const Qubits& controls,
                   const ref::Mat& u, bool dagger) {
    // Each path gets its own copies of the targets, controls and matrix. Whatever one path does to
    // its arguments then cannot reach the next path's run of the same case.
    Qubits targets = c.targets;
    Qubits ctl = controls;
    Flat m = row_major(u);
    const std::size_t k = targets.size();
    switch (path) {
        case Path::Public:
            // Only a non-empty control list selects the controlled entry point.
            if (ctl.empty())
                s.apply_multi_gate(targets, m, dagger);
            else
                s.apply_controlled_multi_gate(targets, ctl, m, dagger);
            return true;
        case Path::Scalar:
            if (k == 3) s.apply_three_qubit_gate(targets, m, dagger, ctl);
            if (k == 4) s.apply_four_qubit_gate(targets, m, dagger, ctl);
            if (k == 5) s.apply_five_qubit_gate(targets, m, dagger, ctl);
            // The scalar methods exist only for 3, 4 and 5 targets. With 6 or 7 targets nothing is
            // called and false makes the caller skip the path.
            return k >= 3 && k <= 5;
        case Path::Avx:
            // apply_dense_gate_avx takes neither controls nor a dagger flag. Controlled cases and
            // processors without AVX2 and FMA are therefore skipped, and matrix_dagger turns m
            // into U† beforehand when dagger is set.
            if (k < 3 || k > 5 || !ctl.empty() || !Tavro3::cpu_has_avx2_fma()) return false;
            Tavro3::matrix_dagger(m, dagger);
            if (k == 3) Tavro3::apply_dense_gate_avx<3>(s.get_state(), targets, m, c.n);
            if (k == 4) Tavro3::apply_dense_gate_avx<4>(s.get_state(), targets, m, c.n);
            if (k == 5) Tavro3::apply_dense_gate_avx<5>(s.get_state(), targets, m, c.n);
            return true;
        case Path::Block:
            // The block path is tried for every target count and with controls.
            s.apply_block_gate(targets, ctl, m, dagger);
            return true;
    }
    // Not reached for the four enumerators; it gives the function a return on every path.
    return false;
}

}  // namespace

// Each case draws a fresh unitary of side 2^k and a fresh state. The seed advances twice per case,
// so no two cases share a matrix or a state.
TEST(DenseKernels, EveryPathMatchesReferenceWithAndWithoutControlsAndDagger) {
    std::uint64_t seed = 1;
    for (const DenseCase& c : dense_cases()) {
        const ref::Mat u = ref::random_unitary(std::size_t(1) << c.targets.size(), seed++);
        const ref::Vec psi = ref::random_state(c.n, seed++);
        // Control sets: none, plus the lowest qubit that is not a target, if any. The loop stops
        // once one is found. For {3, {2, 0, 1}} every qubit is a target, so only the empty set is
        // tried.
        std::vector<Qubits> control_sets = {{}};
        for (std::size_t q = 0; q < c.n && control_sets.size() < 2; ++q)
            if (std::find(c.targets.begin(), c.targets.end(), q) == c.targets.end())
                control_sets.push_back({q});
        for (const Qubits& controls : control_sets) {
            for (bool dagger : {false, true}) {
                // A dagger run must equal the reference applying U† to the same start state.
                const ref::Vec want =
                    reference(c, controls, dagger ? ref::Mat(u.adjoint()) : u, psi);
                for (Path path : {Path::Public, Path::Scalar, Path::Avx, Path::Block}) {
                    SCOPED_TRACE(describe(c) + " controls " + std::to_string(controls.size()) +
                                 " dagger " + std::to_string(dagger) + " path " +
                                 std::to_string(int(path)));
                    State s;
                    s.init_state(c.n, to_flat(psi));
                    // A path that does not exist for this case is skipped rather than counted as a
                    // failure.
                    if (!apply_on_path(path, s, c, controls, u, dagger)) continue;
                    EXPECT_LT(max_diff(s.get_state(), want), 1e-12);
                }
            }
        }
    }
}

// Where cpu_has_avx2_fma reports support, detect_avx2_fma must agree. Without support the test is
// skipped.
TEST(DenseKernels, VectorisedKernelsAreAvailableOnThisProcessorOrSkipped) {
    if (!Tavro3::cpu_has_avx2_fma()) GTEST_SKIP() << "no AVX2/FMA: vectorised paths untested";
    EXPECT_TRUE(Tavro3::detect_avx2_fma());
}

namespace {

// Selects which of the three one-batch templates one_batch calls.
enum class Batch { X1, X2, X4 };

// Dispatches on kind to the template for K targets, passing the matrix's raw row-major data, the
// sorted targets, the base index and the amplitude array.
template <std::size_t K>
void one_batch(Batch kind, const Flat& m, const Qubits& sorted, std::size_t base, cd* amp) {
    if (kind == Batch::X1) Tavro3::avx_dense_kernel_x1<K>(m.data(), sorted, base, amp);
    if (kind == Batch::X2) Tavro3::avx_dense_kernel_x2<K>(m.data(), sorted, base, amp);
    if (kind == Batch::X4) Tavro3::avx_dense_kernel_x4<K>(m.data(), sorted, base, amp);
}

}  // namespace

TEST(DenseKernels, OneBatchKernelsTransformExactlyTheirGroups) {
    // The batch whose groups have the top (non-target) qubit set: those
    // amplitudes take the matrix product, every other amplitude stays.
    if (!Tavro3::cpu_has_avx2_fma()) GTEST_SKIP() << "no AVX2/FMA: vectorised paths untested";
    struct BatchCase {
        std::size_t k;
        Batch kind;
        Qubits targets;  // sorted; the state has one qubit above the highest target
    };
    const std::vector<BatchCase> cases = {
        {3, Batch::X1, {0, 1, 2}},    {3, Batch::X2, {1, 2, 3}},       {3, Batch::X2, {0, 2, 3}},
        {3, Batch::X4, {2, 3, 4}},    {4, Batch::X1, {0, 1, 2, 3}},    {4, Batch::X2, {0, 2, 3, 4}},
        {4, Batch::X4, {2, 3, 4, 5}}, {5, Batch::X1, {0, 1, 2, 3, 4}}, {5, Batch::X2, {1, 2, 3, 4, 5}},
        {5, Batch::X4, {2, 3, 4, 5, 6}},
    };
    std::uint64_t seed = 900;
    for (const BatchCase& c : cases) {
        // n puts exactly one non-target qubit above the highest target. For example, targets {2,
        // 3, 4} give n = 6, top = 5 and base = 32.
        const std::size_t n = c.targets.back() + 2, top = n - 1;
        const ref::Mat u = ref::random_unitary(std::size_t(1) << c.k, seed++);
        const ref::Vec psi = ref::random_state(n, seed++);
        // full is the gate applied to every group. The test expects only the groups of one batch
        // to change, so want takes full only where the top qubit is set and keeps psi elsewhere.
        const ref::Vec full = ref::apply_on_qubits(n, ref_qubits(c.targets), u, psi);
        Flat amps = to_flat(psi);
        const Flat m = row_major(u);
        // base has only the top qubit set. This is the index the batch's groups are offset by.
        const std::size_t base = std::size_t(1) << top;
        if (c.k == 3) one_batch<3>(c.kind, m, c.targets, base, amps.data());
        if (c.k == 4) one_batch<4>(c.kind, m, c.targets, base, amps.data());
        if (c.k == 5) one_batch<5>(c.kind, m, c.targets, base, amps.data());
        ref::Vec want = psi;
        for (std::size_t i = 0; i < amps.size(); ++i)
            if ((i >> top) & 1) want[Eigen::Index(i)] = full[Eigen::Index(i)];
        EXPECT_LT(max_diff(amps, want), 1e-12)
            << "k " << c.k << " kernel " << int(c.kind) << " n " << n;
    }
}

// U followed by U† must return the start state to within 1e-12. The same seeds are used for every
// case.
TEST(DenseKernels, UnitaryThenDaggerRestoresState) {
    for (const DenseCase& c : {DenseCase{9, {5, 0, 3}}, DenseCase{9, {8, 2, 6, 4}},
                               DenseCase{9, {1, 7, 3, 5, 2}}, DenseCase{9, {5, 0, 3, 1, 7, 2}}}) {
        const ref::Mat u = ref::random_unitary(std::size_t(1) << c.targets.size(), 77);
        const Flat psi = to_flat(ref::random_state(c.n, 78));
        State s;
        s.init_state(c.n, psi);
        Qubits t1 = c.targets, t2 = c.targets;
        // Each call gets its own targets and matrix copies, so the second call does not depend on
        // what the first did to its arguments.
        Flat m1 = row_major(u), m2 = row_major(u);
        s.apply_multi_gate(t1, m1, false);
        s.apply_multi_gate(t2, m2, true);
        EXPECT_LT(max_diff(s.get_state(), to_vec(psi)), 1e-12) << describe(c);
    }
}

// The check is exact. A path must move each amplitude of a group unchanged, with no rounding.
TEST(DenseKernels, PermutationExchangesOnlyFirstAndLastMember) {
    // Every member is read before any is written: a swap of members 0 and
    // dim - 1 moves exactly those two amplitudes in every group.
    for (const DenseCase& c : {DenseCase{6, {1, 0, 2}}, DenseCase{6, {3, 1, 4, 5}},
                               DenseCase{7, {6, 2, 3, 5, 4}}, DenseCase{7, {0, 2, 4, 6, 1, 5}}}) {
        const std::size_t k = c.targets.size(), dim = std::size_t(1) << k;
        // A permutation matrix that swaps basis rows 0 and dim - 1. For k = 3 these are rows 0 and
        // 7; every other row is left as in the identity.
        ref::Mat perm = ref::identity(dim);
        perm(0, 0) = perm(dim - 1, dim - 1) = 0;
        perm(0, dim - 1) = perm(dim - 1, 0) = 1;
        const ref::Vec psi = ref::random_state(c.n, 5);
        for (Path path : {Path::Public, Path::Scalar, Path::Avx, Path::Block}) {
            State s;
            s.init_state(c.n, to_flat(psi));
            if (!apply_on_path(path, s, c, {}, perm, false)) continue;
            // mask has one bit set per target qubit, whatever their order. For targets {1, 0, 2}
            // it is 0b111.
            std::uint64_t mask = 0;
            for (std::size_t t : c.targets) mask |= std::uint64_t(1) << t;
            for (std::size_t i = 0; i < s.get_state().size(); ++i) {
                const std::uint64_t member = i & mask;
                // Amplitudes whose target bits are all clear or all set take the value from the
                // index with every target bit flipped; all others keep their own. With mask 7,
                // index 8 (member 0) must hold psi[15], and index 9 keeps psi[9].
                const std::size_t from = (member == 0 || member == mask) ? (i ^ mask) : i;
                ASSERT_EQ(s.get_state()[i], psi[Eigen::Index(from)])
                    << describe(c) << " path " << int(path) << " index " << i;
            }
        }
    }
}

// The multi-gate also accepts one- and two-qubit matrices that are not unitary, and applies them
// as a plain matrix product.
TEST(DenseKernels, SmallKrausMatricesThroughTheMultiGate) {
    // One qubit: a 2x2 product on that qubit; two qubits (5, 2): qubit 2 is bit 0.
    const ref::Vec psi = ref::random_state(6, 41);
    const ref::Mat k1 = ref::m2(0.6, 0.1, cd(0, 0.2), 0.3);  // not unitary
    State s;
    s.init_state(6, to_flat(psi));
    Qubits t1{4};
    Flat m1 = row_major(k1);
    s.apply_multi_gate(t1, m1, false);
    EXPECT_LT(max_diff(s.get_state(), ref::embed(6, {4}, k1) * psi), 1e-12);

    // Scaling by 0.5 makes the 4x4 matrix non-unitary as well.
    const ref::Mat k2 = ref::random_unitary(4, 42) * 0.5;
    // The state is re-initialised to the same psi, so both checks start from the same amplitudes.
    s.init_state(6, to_flat(psi));
    Qubits t2{5, 2};
    Flat m2 = row_major(k2);
    s.apply_multi_gate(t2, m2, false);
    EXPECT_LT(max_diff(s.get_state(), ref::embed(6, {2, 5}, k2) * psi), 1e-12);
}

// The larger states above rely on this agreement, to 1e-13.
TEST(DenseKernels, DirectReferenceAgreesWithFullOperator) {
    // The reference's direct application, used for the larger states above,
    // against its own full operator.
    const ref::Vec psi = ref::random_state(5, 3);
    const ref::Mat u = ref::random_unitary(8, 4);
    const ref::Vec a = ref::apply_controlled_on_qubits(5, {3, 0, 4}, {1}, u, psi);
    const ref::Vec b = ref::embed_controlled(5, {3, 0, 4}, {1}, u) * psi;
    EXPECT_LT((a - b).cwiseAbs().maxCoeff(), 1e-13);
}

TEST(DenseKernels, InsertZeroBits) {
    // Zero bits are inserted at the listed positions of the result, from lowest to highest. 5 =
    // 0b101 gets a zero at bit 1, giving 0b1001, then at bit 3, giving 0b10001 = 17.
    EXPECT_EQ(Tavro3::insert_zero_bits(5, {1, 3}), 17u);
    EXPECT_EQ(Tavro3::insert_zero_bits(0b111, {0}), 0b1110u);
    // A position above every set bit leaves the value unchanged.
    EXPECT_EQ(Tavro3::insert_zero_bits(1, {63}), 1u);
    // Shifting bit 62 up to bit 63 still fits in std::size_t.
    EXPECT_EQ(Tavro3::insert_zero_bits(std::size_t(1) << 62, {0}), std::size_t(1) << 63);
}

// Every refused call must throw std::runtime_error and leave the amplitudes exactly as before, so
// validation has to finish before any amplitude is written.
TEST(DenseKernels, InvalidTargetsControlsAndMatricesAreRefusedUnchanged) {
    State s = random_state(6, 8);
    const Flat before = flat(s.get_state());
    const Flat m8 = row_major(ref::random_unitary(8, 1));
    auto refused = [&](Qubits targets, Qubits controls, Flat m) {
        EXPECT_THROW(controls.empty() ? s.apply_multi_gate(targets, m, true)
                                      : s.apply_controlled_multi_gate(targets, controls, m, true),
                     std::runtime_error);
        EXPECT_EQ(flat(s.get_state()), before);
    };
    refused({0, 1, 1}, {}, m8);            // repeated target
    refused({0, 1, 6}, {}, m8);            // target not below n
    refused({0, 1, 2}, {2}, m8);           // control among the targets
    refused({0, 1, 2}, {7}, m8);           // control not below n
    // 60 entries are not the 64 of an 8x8 matrix.
    refused({0, 1, 2}, {}, Flat(60));      // wrong matrix size
    // Four targets need a matrix of 256 entries.
    refused({0, 1, 2, 3}, {5}, m8);        // 4 targets, 3-qubit matrix
    // With no target the one-entry matrix has the matching size 2^0 squared, so only the empty
    // target list is refused.
    refused({}, {}, Flat{1});              // no target
    // Seven targets with a matching 2^14-entry matrix: only the repeated 3 is wrong.
    refused({0, 1, 2, 3, 4, 5, 3}, {}, Flat(1 << 14));
}

// Three uncontrolled targets with the dagger set take the vectorised route. There a 60-entry
// matrix must be refused with exactly this message.
TEST(DenseKernels, VectorisedRouteWithDaggerRefusesANonSquareMatrixByItsText) {
    if (!Tavro3::cpu_has_avx2_fma()) GTEST_SKIP() << "no AVX2/FMA: the vectorised route is not taken";
    State s = random_state(5, 9);
    const Flat before = flat(s.get_state());
    Qubits targets{0, 3, 1};
    Flat m(60, cd(1));
    try {
        s.apply_multi_gate(targets, m, true);
        ADD_FAILURE() << "no exception";
    } catch (const std::runtime_error& e) {
        EXPECT_EQ(std::string(e.what()), "Matrix size is not a perfect square.");
    }
    // Neither the matrix nor the state may be changed by the refused call.
    EXPECT_EQ(m, Flat(60, cd(1)));
    EXPECT_EQ(flat(s.get_state()), before);
}

