// The memory check of expectation evaluations counts the qubits of nested
// programs and, with noise, the second state vector: under an address-space
// limit each of these evaluations is refused up front with the check's
// message, never left to fail (or to run) past the limit, and the spares of
// the large buffers are room for the check. Each runs in a child process.
#include <gtest/gtest.h>
#ifdef __GLIBC__
#include <malloc.h>
#endif
#include <omp.h>
#include <sys/resource.h>

#include <cstdint>
#include <cstdlib>
#include <exception>
#include <functional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "Core/Noise/NoiseModel.h"
#include "Core/Noise/QuantumError.h"
#include "Core/QuantumCircuit/QProg.h"
#include "Core/QuantumMachine/CPUQVM/CPUQVM.h"
#include "Core/QuantumMachine/LargeBlocks.h"
#include "Core/QuantumMachine/ThreadPolicy.h"
#include "Hamiltonian/Hamiltonian.h"
#include "Variational/Expectation.h"
#include "Variational/ExpectationMemory.h"
#include "Variational/VariationalGateFactories.h"
#include "Variational/VariationalQuantumCircuit.h"
#include "support/AddressSpaceLimit.h"
#include "support/InChild.h"
#include "support/RefusalFigure.h"

using namespace Tavro3;

namespace {

constexpr std::uint64_t kMiB = std::uint64_t(1) << 20;

// Its only gate on qubit `top` lies in a program nested two levels down.
QProg nested_wide(Qubit top) {
    QProg inner;
    inner.append(H(top));
    QProg middle;
    middle.append(std::move(inner));
    QProg outer;
    outer.append(H(0));
    outer.append(std::move(middle));
    return outer;
}

QProg wide(Qubit top) {
    QProg p;
    p.append(H(0));
    p.append(H(top));
    return p;
}

NoiseModel flip_after_h() {
    NoiseModel m;
    m.add_single_qubit_error(GateType::H, QuantumError(1, {{"X", 0.5}, {"I", 0.5}}));
    return m;
}

}  // namespace

TEST(ExpectationMemory, RefusedUpFrontUnderALimit) {
    if (support::kAddressSanitizer) GTEST_SKIP() << "address-space caps do not hold under AddressSanitizer";
    struct Case {
        const char* label;
        QProg (*program)();
        bool noisy;
        std::uint64_t room;
    };
    // A state of 25 qubits holds 512 MiB; the noisy evaluation of 24 qubits
    // holds two states of 256 MiB from its second shot on, the exact one a
    // single state.
    const std::vector<Case> cases = {
        {"nested programs' qubits", [] { return nested_wide(24); }, false, 256 * kMiB},
        {"two states with noise", [] { return wide(23); }, true, 384 * kMiB},
    };
    const Hamiltonian h({{"Z0", 1.0}});
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        support::in_child([&] {
            const QProg program = c.program();
            const NoiseModel model = c.noisy ? flip_after_h() : NoiseModel();
            ASSERT_TRUE(support::limit_room(c.room));
            try {
                const double value = expectation_with_backend(program, h, 2, model, 1, "CPU");
                ADD_FAILURE() << "ran to " << value;
            } catch (const std::runtime_error& e) {
                EXPECT_EQ(std::string(e.what()).rfind("expectation : needs ", 0), 0u) << e.what();
            } catch (const std::exception& e) {
                ADD_FAILURE() << "failed past the limit: " << e.what();
            }
        });
    }
}

namespace {

// The least address-space room, to a KiB, at which `check` passes: found by
// halving, the soft limit set afresh for every try (never above the hard
// limit the process started with, which a shell's `ulimit -v` sets) and put
// back at the end.
template <class Check>
std::uint64_t least_room(Check&& check) {
    constexpr std::uint64_t kKiB = 1024;
    rlimit start{};
    if (getrlimit(RLIMIT_AS, &start) != 0) return 0;
    std::uint64_t refused = 0, passed = std::uint64_t(1) << 30;
    while (passed - refused > kKiB) {
        const std::uint64_t room = refused + (passed - refused) / 2;
        if (!support::limit_room(room)) return 0;
        bool ok = true;
        try {
            check();
        } catch (const std::runtime_error&) {
            ok = false;
        }
        (ok ? passed : refused) = room;
    }
    setrlimit(RLIMIT_AS, &start);
    return passed;
}

}  // namespace

// The pass that reads the operator off the state gives every thread of its
// team two scratch tiles of 1024 amplitudes (32 KiB): the checks count them for
// the largest team the caller can have, not for one thread. The team's threads
// run before the rooms are found, so that no thread start is counted.
TEST(ExpectationMemory, TheOperatorPassScratchIsCountedForTheLargestTeam) {
    if (support::kAddressSanitizer) GTEST_SKIP() << "address-space caps do not hold under AddressSanitizer";
    if (threading::largest_team() < 2) GTEST_SKIP() << "one CPU: the largest team is one thread";
    support::in_child([] {
        const int team = threading::largest_team();
        threading::detail::enrol_team(team);
        const PauliOperator op({{"Z0 X1", 1.0}, {"Y2", 0.5}});
        const QProg program = wide(22);
        VariationalQuantumCircuit vqc;
        vqc.set_Param(std::vector<std::size_t>{1});
        vqc << RX(0, vqc.Param(std::vector<std::size_t>{0})) << H(21);
        const std::vector<std::pair<const char*, std::function<void()>>> checks = {
            {"expectation", [&] { check_expectation_memory(program, op, 0, false, 0, 0); }},
            {"gradient", [&] { vqc.check_gradient_memory(op, 1, true, 0); }},
        };
        for (const auto& [label, check] : checks) {
            SCOPED_TRACE(label);
            omp_set_num_threads(1);
            const std::uint64_t alone = least_room(check);
            omp_set_num_threads(team);
            const std::uint64_t teamed = least_room(check);
            ASSERT_GT(alone, 64 * kMiB);  // checked at all
            EXPECT_GE(double(teamed) - double(alone), (team - 1) * 30.0 * 1024) << alone << " " << teamed;
        }
    });
}

using support::figure_of;

// Under a limit, the state a call freed is kept as a spare while the room is
// ample, and counted as room: a later call that fits only once the spare is
// handed back runs, its own check handing the spare back before it weighs
// the call again.
TEST(ExpectationMemory, TheCheckHandsBackTheSparesBeforeItRefuses) {
    if (support::kAddressSanitizer) GTEST_SKIP() << "address-space caps do not hold under AddressSanitizer";
    support::in_child([] {
        const PauliOperator op({{"Z0", 1.0}});
        const QProg program = wide(19);  // a state of 16 MiB
        const auto run = [&] { expectation_with_backend(program, op, 1, NoiseModel(), 1, "CPU"); };
        const double figure = figure_of(run);
        ASSERT_GT(figure, 16.0 * kMiB);
        ASSERT_TRUE(support::limit_room(std::uint64_t(1) << 30));
        run();
        const double spares = double(spare_block_bytes());
        ASSERT_GE(spares, 16.0 * kMiB);
        ASSERT_LT(spares, 1.02 * figure);
        ASSERT_TRUE(support::limit_room(std::uint64_t(1.02 * figure - spares)));
        try {
            run();
        } catch (const std::exception& e) {
            ADD_FAILURE() << "with " << spares << " bytes of spares: " << e.what();
        }
    });
}

// Sampled shots draw from the outcome probabilities of the measured qubits
// (8 MiB for 20), taken from the large blocks: a list from the C library's
// heap stayed mapped once freed (the allocator's threshold for mapping a
// block of its own rises to the size of the first such block freed), so
// that the next call's check found that much less room. Measured shots and
// an evaluation, again and again in a room of 1.02 times the evaluation's
// figure, with the allocator's thresholds left as they are. On one thread,
// so that no thread started by the shots' run takes room.
TEST(ExpectationMemory, SampledShotsLeaveNoProbabilitiesInTheRoomOfTheNextCall) {
    if (support::kAddressSanitizer) GTEST_SKIP() << "address-space caps do not hold under AddressSanitizer";
    support::in_child([] {
        omp_set_num_threads(1);
        QProg measured;
        for (Qubit q = 0; q < 20; ++q) measured.append(H(q));
        for (Qubit q = 0; q < 20; ++q) measured.append(QMeasure(q, ClassicalBitRef(q)));
        const PauliOperator op({{"Z0", 1.0}});
        const QProg program = wide(20);  // a state of 32 MiB
        const auto evaluate = [&] { expectation_with_backend(program, op, 1, NoiseModel(), 1, "CPU"); };
        const double figure = figure_of(evaluate);
        ASSERT_GT(figure, 32.0 * kMiB);
        for (int round = 0; round < 4; ++round) {
            ASSERT_TRUE(support::limit_room(std::uint64_t(1.02 * figure)));
            {
                CPUQVM<double> qvm;
                qvm.run(measured, 100, NoiseModel());
                ASSERT_EQ(qvm.get_result().shots, 100u);
            }
            try {
                evaluate();
            } catch (const std::exception& e) {
                ADD_FAILURE() << "round " << round << ", a room of " << 1.02 * figure << " bytes: " << e.what();
            }
        }
    });
}

// A noisy evaluation's programs are freed when it returns: the walker that
// builds the noisy program of each shot kept the last one (a node list of
// about 20,000 nodes here, and what its gates and error circuits hold) until
// the thread's next noisy run, out of the room of every check in between.
TEST(ExpectationMemory, ANoisyEvaluationLeavesNoProgramBehind) {
    if (support::kAddressSanitizer) GTEST_SKIP() << "address-space caps do not hold under AddressSanitizer";
#ifndef __GLIBC__
    GTEST_SKIP() << "reads the C library allocator's statistics";
#else
    support::in_child([] {
        QProg program;
        for (int k = 0; k < 10000; ++k) program.append(H(Qubit(k % 4)));
        const Hamiltonian h({{"Z0", 1.0}});
        // The address space in use less the free blocks of the C library's
        // heap, which the run's small blocks leave there.
        const auto held = [] {
            hand_back_spare_blocks();
            malloc_trim(0);
            return double(support::address_space_in_use()) - double(mallinfo2().fordblks);
        };
        ASSERT_TRUE(support::limit_room(std::uint64_t(1) << 30));
        // What a first noisy run builds once and keeps (the walker itself)
        // is built by a run of a short program first.
        expectation_with_backend(wide(3), h, 1, flip_after_h(), 1, "CPU");
        const double before = held();
        expectation_with_backend(program, h, 1, flip_after_h(), 1, "CPU");
        EXPECT_LT(held() - before, double(kMiB));
    });
#endif
}
