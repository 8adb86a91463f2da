// The backward sweep's passes on their own: the overlap <lambda| P A> and the
// undo on both states, in the scalar and the vectorised form, against the
// dense reference and against each other.
#include <gtest/gtest.h>
#include <omp.h>

#include <cmath>
#include <string>
#include <vector>

#include "Core/QuantumMachine/CPUQVM/Kernels/KernelChoice.h"
#include "Variational/AdjointSweepKernels.h"
#include "support/DenseReference.h"
#include "support/SerialLimit.h"

using namespace Tavro3;
using adjoint_kernels::Amplitudes;
using adjoint_kernels::Matrix2;
using kernels::KernelForms;
using ref::cd;
using ref::Mat;
using ref::Vec;

namespace {

// Copies the reference vector's amplitudes into the kernels' storage, so each pass works on its
// own copy and the reference vectors a and l stay as they are for later cases.
Amplitudes amplitudes_of(const Vec& v) { return Amplitudes(v.data(), v.data() + v.size()); }

// Takes the largest absolute difference over every amplitude of got, walking got's length, so want
// must hold at least as many entries.
double max_diff(const Amplitudes& got, const Vec& want) {
    double worst = 0;
    for (std::size_t j = 0; j < got.size(); ++j)
        worst = std::max(worst, std::abs(got[j] - want[Eigen::Index(j)]));
    return worst;
}

// Goes through an Eigen::MatrixXcd, the form handed to Matrix2::from.
Matrix2 matrix2_of(const Mat& u) {
    Eigen::MatrixXcd m = u;
    return Matrix2::from(m);
}

// Runs the sweep with the given kernel forms for one scope; three threads and
// the tests' serial limit, so that states from 11 qubits split into uneven
// ranges across threads.
class SweepForms {
public:
    // Saves the caller's OpenMP thread count before changing it, so the destructor can put it
    // back.
    explicit SweepForms(KernelForms forms) : saved_threads_(omp_get_max_threads()) {
        kernels::internal::set_kernel_forms(forms);
        omp_set_num_threads(3);
    }
    // Puts back the Fast form rather than whatever form was set before the scope, and the saved
    // thread count, so code after the scope runs with those.
    ~SweepForms() {
        kernels::internal::set_kernel_forms(KernelForms::Fast);
        omp_set_num_threads(saved_threads_);
    }

private:
    int saved_threads_;
    // Lives as long as the scope, so the tests' serial limit holds for every kernel call made
    // inside it.
    test_support::SerialLimit limit_;
};

// The scalar form always; the vectorised one where the processor has it.
std::vector<KernelForms> forms_here() {
    // Scalar always comes first in the list; the tests record the scalar overlap before the
    // vectorised run is compared with it.
    if (cpu_has_avx2_fma()) return {KernelForms::Scalar, KernelForms::Fast};
    return {KernelForms::Scalar};
}

const char* form_name(KernelForms f) { return f == KernelForms::Fast ? "vectorised" : "scalar"; }

// One-qubit undo matrices of every shape the passes tell apart: rotations
// (RX-like, real, diagonal), a rotation by pi (anti-diagonal), the identity,
// a Hadamard and a general unitary.
std::vector<std::pair<std::string, Mat>> undo_matrices() {
    return {
        {"RX(0.7)^+", ref::pauli_rotation(ref::pauli_x(), 0.7).adjoint()},
        {"RY(-1.3)^+", ref::pauli_rotation(ref::pauli_y(), -1.3).adjoint()},
        {"RZ(2.1)^+", ref::pauli_rotation(ref::pauli_z(), 2.1).adjoint()},
        {"RX(pi)^+", ref::pauli_rotation(ref::pauli_x(), M_PI).adjoint()},
        {"I", ref::identity(2)},
        {"H", ref::hadamard()},
        {"general", ref::random_unitary(2, 11)},
    };
}

}  // namespace

TEST(AdjointSweep, RotationPassGivesOverlapAndUndoesBothStates) {
    const std::vector<std::pair<GateType, Mat>> letters = {
        {GateType::X, ref::pauli_x()}, {GateType::Y, ref::pauli_y()}, {GateType::Z, ref::pauli_z()}};
    // The seed advances once per state, so each size gets its own pair of states and every run of
    // the test draws the same ones.
    std::uint64_t seed = 100;
    for (std::size_t n : {1, 2, 3, 4, 11}) {
        const Vec a = ref::random_state(n, seed++);
        const Vec l = ref::random_state(n, seed++) * 1.7;  // lambda = H psi is not normalised
        // For n = 1 the picks are 0, 1, 0, 0, and qubit 1 is skipped below; for n = 11 they are 0,
        // 1, 5 and 10.
        for (std::uint64_t q : {std::uint64_t(0), std::uint64_t(1), std::uint64_t(n / 2),
                                std::uint64_t(n - 1)}) {
            if (q >= n) continue;
            for (const auto& [letter, pauli] : letters) {
                // The expected overlap is <l|P a> on the states before any undo; Eigen's dot
                // conjugates its first argument, giving the bra side.
                const cd want = l.dot(ref::apply_on_qubits(n, {q}, pauli, a));
                for (const auto& [name, u] : undo_matrices()) {
                    const Vec a_after = ref::apply_on_qubits(n, {q}, u, a);
                    const Vec l_after = ref::apply_on_qubits(n, {q}, u, l);
                    // With carry false the lambda state must come back unchanged while a is still
                    // undone; with carry true both states are undone.
                    for (bool carry : {true, false}) {
                        cd scalar_overlap;
                        for (KernelForms forms : forms_here()) {
                            SCOPED_TRACE("n " + std::to_string(n) + " qubit " + std::to_string(q) +
                                         " letter " + std::to_string(int(letter)) + " undo " +
                                         name + " carry " + std::to_string(carry) + " " +
                                         form_name(forms));
                            // Fresh copies for each form, since the pass overwrites both states in
                            // place.
                            Amplitudes sa = amplitudes_of(a), sl = amplitudes_of(l);
                            cd got;
                            {
                                // The inner block ends before the checks, so the forms and thread
                                // count are restored even when an expectation fails.
                                SweepForms scope(forms);
                                got = adjoint_kernels::undo_rotation_with_overlap(
                                    sa, sl, unsigned(q), letter, matrix2_of(u), carry);
                            }
                            EXPECT_LT(std::abs(got - want), 1e-12);
                            EXPECT_LT(max_diff(sa, a_after), 1e-12);
                            EXPECT_LT(max_diff(sl, carry ? l_after : l), 1e-12);
                            // Only a vectorised run is compared with the scalar one, and that
                            // comparison needs Scalar to have run first in this loop.
                            if (forms == KernelForms::Scalar) scalar_overlap = got;
                            else EXPECT_LT(std::abs(got - scalar_overlap), 1e-12);
                        }
                    }
                }
            }
        }
    }
}

TEST(AdjointSweep, OneQubitGateUndoneOnBothStates) {
    std::uint64_t seed = 200;
    for (std::size_t n : {1, 2, 3, 11}) {
        const Vec a = ref::random_state(n, seed++), l = ref::random_state(n, seed++);
        for (std::uint64_t q : {std::uint64_t(0), std::uint64_t(1), std::uint64_t(n - 1)}) {
            if (q >= n) continue;
            for (const auto& [name, u] : undo_matrices()) {
                const Vec a_after = ref::apply_on_qubits(n, {q}, u, a);
                const Vec l_after = ref::apply_on_qubits(n, {q}, u, l);
                for (KernelForms forms : forms_here()) {
                    SCOPED_TRACE("n " + std::to_string(n) + " qubit " + std::to_string(q) +
                                 " undo " + name + " " + form_name(forms));
                    // For kOneQubit only the first qubit and the undo matrix are filled in; second
                    // is left unset.
                    adjoint_kernels::BothUndo g;
                    g.kind = adjoint_kernels::BothUndo::kOneQubit;
                    g.first = unsigned(q);
                    g.undo = matrix2_of(u);
                    Amplitudes sa = amplitudes_of(a), sl = amplitudes_of(l);
                    {
                        SweepForms scope(forms);
                        adjoint_kernels::apply_both(g, sa, sl);
                    }
                    EXPECT_LT(max_diff(sa, a_after), 1e-12);
                    EXPECT_LT(max_diff(sl, l_after), 1e-12);
                }
            }
        }
    }
}

TEST(AdjointSweep, CnotUndoneOnBothStatesForEveryQubitOrder) {
    // Control and target on qubit 0, 1, in the middle and on the top qubit,
    // either way round; 12 qubits split the pairs unevenly over three threads.
    std::uint64_t seed = 300;
    for (std::size_t n : {2, 3, 6, 12}) {
        const Vec a = ref::random_state(n, seed++), l = ref::random_state(n, seed++);
        const unsigned top = unsigned(n - 1), mid = unsigned(n / 2);
        for (const auto& [c, t] : std::vector<std::pair<unsigned, unsigned>>{
                 {0, 1}, {1, 0}, {0, top}, {top, 0}, {1, top}, {top, 1}, {mid, 1}, {1, mid}}) {
            // For n = 2 both top and mid are 1, so pairs such as {1, top} have control equal to
            // target and are skipped, while {0, top} repeats {0, 1}.
            if (c == t) continue;
            const Vec a_after = ref::apply_controlled_on_qubits(n, {t}, {c}, ref::pauli_x(), a);
            const Vec l_after = ref::apply_controlled_on_qubits(n, {t}, {c}, ref::pauli_x(), l);
            for (KernelForms forms : forms_here()) {
                SCOPED_TRACE("n " + std::to_string(n) + " control " + std::to_string(c) +
                             " target " + std::to_string(t) + " " + form_name(forms));
                adjoint_kernels::BothUndo g;
                g.kind = adjoint_kernels::BothUndo::kCnot;
                g.first = c;
                g.second = t;
                Amplitudes sa = amplitudes_of(a), sl = amplitudes_of(l);
                {
                    SweepForms scope(forms);
                    adjoint_kernels::apply_both(g, sa, sl);
                }
                // The test demands exact equality because a CNOT only swaps amplitudes, so any
                // arithmetic in the pass would show as a nonzero difference.
                EXPECT_EQ(max_diff(sa, a_after), 0.0);
                EXPECT_EQ(max_diff(sl, l_after), 0.0);
            }
        }
    }
}
