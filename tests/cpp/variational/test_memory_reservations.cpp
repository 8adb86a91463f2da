// Under an address-space limit, the states of a call that its check lets
// through (an exact evaluation's, a gradient's two) are reserved for it at
// once: whatever else in the process maps afterwards, the call's states find
// their room, and a call whose states cannot be reserved is refused by its
// check, never left to fail halfway. Each case runs in a child process, on
// one thread, with states of 20 qubits (16 MiB).
#include <gtest/gtest.h>
#include <omp.h>
#include <sys/mman.h>

#include <cstdint>
#include <exception>
#include <functional>
#include <new>
#include <stdexcept>
#include <string>
#include <vector>

#include "Core/Noise/NoiseModel.h"
#include "Core/QuantumCircuit/QProg.h"
#include "Core/QuantumMachine/CallClaims.h"
#include "Hamiltonian/PauliOperator.h"
#include "Variational/Expectation.h"
#include "Variational/ExpectationMemory.h"
#include "Variational/ThreadStartMemory.h"
#include "Variational/VariationalGateFactories.h"
#include "Variational/VariationalQuantumCircuit.h"
#include "support/AddressSpaceLimit.h"
#include "support/InChild.h"
#include "support/RefusalFigure.h"

namespace {

using namespace Tavro3;

constexpr double kMiB = 1024.0 * 1024;
constexpr double kState = 16.0 * kMiB;

// Takes all the room but `left` bytes, as the user's own code would.
void take_room_but(double left) {
    const double room = double(threading::address_space_room().value_or(0));
    ASSERT_GT(room, left);
    void* taken = mmap(nullptr, std::size_t(room - left), PROT_NONE,
                       MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    ASSERT_NE(taken, MAP_FAILED);
}

// A call, the check its entry makes before it (as the Python entries do),
// and the number of states it reserves.
struct Call {
    const char* label;
    int states;
    std::function<void()> check;
    std::function<double()> run;
};

// An exact evaluation and a gradient on 20 qubits.
struct Calls {
    QProg program;
    PauliOperator op;
    VariationalQuantumCircuit vqc;
    double value = 0.3;

    Calls() : op({{"Z0", 1.0}, {"X19", 0.5}}) {
        program.append(H(0));
        program.append(H(19));
        vqc.set_Param(std::vector<std::size_t>{1});
        vqc << RX(0, vqc.Param(std::vector<std::size_t>{0})) << H(19);
    }

    std::vector<Call> all() {
        return {
            {"exact evaluation", 1,
             [this] { check_expectation_memory(program, op, 1, NoiseModel(), 0, 0); },
             [this] { return expectation_with_backend(program, op, 1, NoiseModel(), 1, "CPU"); }},
            {"gradient", 2, [this] { vqc.check_gradient_memory(op, 1, false, 1); },
             [this] { return vqc.get_gradients(&value, op).gradients().at(0); }},
        };
    }
};

// Once a call's check has let it through, the user's code takes all the room
// but what the call needs beside its states: the states, reserved, are still
// the call's, and it runs. Unreserved, its second check (the run's own)
// refused it; reserved as one block twice a state's length, the states found
// no room and the run failed with bad_alloc.
TEST(Reservations, TheStatesOfACallLetThroughStayItsOwn) {
    if (support::kAddressSanitizer) GTEST_SKIP() << "address-space limits under AddressSanitizer";
    Calls calls;
    for (const Call& call : calls.all()) {
        SCOPED_TRACE(call.label);
        support::in_child([&] {
            omp_set_num_threads(1);
            const double expected = call.run();
            const double figure = support::figure_of(call.run);
            ASSERT_GT(figure, call.states * kState);
            ASSERT_TRUE(support::limit_room(std::uint64_t(2.0 * figure)));
            threading::CallClaim scope;
            call.check();
            take_room_but(figure - call.states * kState + kMiB);
            try {
                EXPECT_NEAR(call.run(), expected, 1e-12);
            } catch (const std::exception& e) {
                ADD_FAILURE() << e.what();
            } catch (...) {
                ADD_FAILURE() << "failed with an exception of another kind";
            }
        });
    }
}

// The user's code takes the room after a call's check has read it, before
// the check reserves the call's states: the call is refused by its check,
// with the check's message. Counted as reserved, it went on and failed with
// bad_alloc on its first state.
bool g_armed = false;
void take_the_room_once() {
    if (!g_armed) return;
    g_armed = false;
    take_room_but(kMiB);
}

TEST(Reservations, ACallWhoseStatesCannotBeReservedIsRefusedUpFront) {
    if (support::kAddressSanitizer) GTEST_SKIP() << "address-space limits under AddressSanitizer";
    Calls calls;
    for (const Call& call : calls.all()) {
        SCOPED_TRACE(call.label);
        support::in_child([&] {
            omp_set_num_threads(1);
            const double figure = support::figure_of(call.run);
            ASSERT_TRUE(support::limit_room(std::uint64_t(2.0 * figure)));
            internal::set_room_read_observer_for_testing(&take_the_room_once);
            g_armed = true;
            try {
                call.run();
                ADD_FAILURE() << "ran";
            } catch (const std::runtime_error& e) {
                EXPECT_NE(std::string(e.what()).find(" : needs "), std::string::npos) << e.what();
            } catch (const std::bad_alloc&) {
                ADD_FAILURE() << "failed with bad_alloc after its check";
            }
            EXPECT_FALSE(g_armed);
        });
    }
}

}  // namespace
