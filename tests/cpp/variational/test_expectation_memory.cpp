// The memory check of expectation evaluations counts the qubits of nested
// programs and, with noise, the second state vector: under an address-space
// limit each of these evaluations is refused up front with the check's
// message, never left to fail (or to run) past the limit. Each runs in a
// child process.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdint>
#include <exception>
#include <stdexcept>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include "Core/Noise/NoiseModel.h"
#include "Core/Noise/QuantumError.h"
#include "Core/QuantumCircuit/QProg.h"
#include "Hamiltonian/Hamiltonian.h"
#include "Variational/Expectation.h"
#include "Variational/VariationalGateFactories.h"
#include "support/InChild.h"

using namespace Tavro3;

namespace {

constexpr std::uint64_t kMiB = std::uint64_t(1) << 20;

// Caps the address space at what the process holds now plus `room`.
void leave_room(std::uint64_t room) {
    std::ifstream statm("/proc/self/statm");
    std::uint64_t pages = 0;
    statm >> pages;
    const std::uint64_t cap = pages * std::uint64_t(sysconf(_SC_PAGE_SIZE)) + room;
    rlimit limit{};
    limit.rlim_cur = limit.rlim_max = rlim_t(cap);
    ASSERT_EQ(setrlimit(RLIMIT_AS, &limit), 0);
}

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
            leave_room(c.room);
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
