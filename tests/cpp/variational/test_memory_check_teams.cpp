// The memory checks run on the thread that makes a request, which in Python
// is not the thread that then computes it. They bound the pass's scratch by
// the largest team without noting a team for the checking thread: a noted
// team counts as another caller's for 20 ms, and the team that computes the
// request would share the CPUs with it.
#include <gtest/gtest.h>

#include <future>
#include <thread>
#include <vector>

#include "Core/QuantumCircuit/QProg.h"
#include "Core/QuantumMachine/ThreadPolicy.h"
#include "Hamiltonian/PauliOperator.h"
#include "Variational/ExpectationMemory.h"
#include "Variational/VariationalGateFactories.h"
#include "Variational/VariationalQuantumCircuit.h"

using namespace Tavro3;

TEST(MemoryChecks, NoteNoTeamForTheCheckingThread) {
    constexpr Qubit kTop = 15;
    VariationalQuantumCircuit vqc;
    vqc.set_Param(std::vector<std::size_t>{1});
    vqc << RX(0, vqc.Param(std::vector<std::size_t>{0})) << RX(kTop, vqc.Param(std::vector<std::size_t>{0}));
    QProg program;
    program.append(H(0));
    program.append(H(kTop));
    const PauliOperator op({{"Z0 X15", 1.0}, {"Y3", 0.5}});

    auto& teams = threading::detail::caller_teams();
    std::promise<long long> checked;
    std::promise<void> read;
    std::thread checker([&] {
        teams.slot_of_this_thread();  // a slot of its own, as any caller has
        vqc.check_gradient_memory(op, 1, true, 1);
        check_expectation_memory(program, op, 0, false, 1, 1);
        checked.set_value(threading::detail::steady_ms());
        read.get_future().wait();  // the slot is given back when the thread ends
    });
    const long long at = checked.get_future().get();
    const threading::detail::OtherCallers others = teams.others(teams.slot_of_this_thread(), at);
    read.set_value();
    checker.join();
    EXPECT_EQ(others.callers, 0);
    EXPECT_EQ(others.threads, 0);
}
