// The backend "GPU" of an expectation value when the reservation table finds
// no space in /dev/shm: the GPU path fails with the shared-memory error naming
// /dev/shm, the backend writes its fallback notice and returns the CPU's value,
// which equals the dense reference, and the process ends normally. The devices
// are the host runtime's; /dev/shm's refusal is injected, and as root a small
// full /dev/shm of the child's own is used as well.
#include <gtest/gtest.h>

#ifdef TAVRO3_GPU_CUDA

#include <cmath>
#include <cstdio>
#include <string>

#include "Core/QuantumCircuit/QProg.h"
#include "GPUQVM/DeviceRuntime.h"
#include "GpuTestSupport.h"
#include "Hamiltonian/Hamiltonian.h"
#include "InjectedCalls.h"
#include "TableProcesses.h"
#include "Variational/Expectation.h"
#include "Variational/VariationalGateFactories.h"
#include "variational/VariationalTestSupport.h"

using namespace gputest;

namespace {

const std::string kNotice = "GPU not supported by software package or machine; falling back to CPU.";

Tavro3::QCircuit circuit() {
    Tavro3::QCircuit c;
    c.append(Tavro3::RY(0, 0.7));
    c.append(Tavro3::CNOT(0, 1));
    c.append(Tavro3::H(2));
    c.append(Tavro3::RZ(2, -1.1).control(1));
    c.append(Tavro3::RX(1, 0.4));
    return c;
}

const Tavro3::Hamiltonian& hamiltonian() {
    static const Tavro3::Hamiltonian h({{"Z0 Z1", 0.5}, {"X2", -1.25}, {"Y1 X2", 0.3}, {"", 0.75}});
    return h;
}

// What this process writes to stderr while `body` runs.
std::string stderr_of(const std::function<void()>& body) {
    std::fflush(stderr);
    FILE* capture = std::tmpfile();
    const int saved = dup(2);
    if (!capture || saved < 0 || dup2(fileno(capture), 2) < 0) return "<no capture>";
    body();
    std::fflush(stderr);
    dup2(saved, 2);
    close(saved);
    std::string text;
    std::rewind(capture);
    for (int ch; (ch = std::fgetc(capture)) != EOF;) text += char(ch);
    std::fclose(capture);
    return text;
}

using TableFallback = TableFixture;

TEST_F(TableFallback, NoSpaceInDevShmFallsBackToTheCpuValue) {
    const double want = vtest::expectation(vtest::circuit_state(3, circuit()),
                                           vtest::pauli_operator_matrix(3, hamiltonian().pauli_operator()));
    struct Case {
        std::string what;
        std::function<bool()> arm;  // in the child; false: the case cannot run here
        bool space;                 // whether the table has space
    };
    const std::vector<Case> cases = {
        {"space (the GPU path itself)", [] { return true; }, true},
        {"posix_fallocate fails with ENOSPC", [] {
             injected::fallocate_error = ENOSPC;
             return true;
         }, false},
        {"a /dev/shm of one page, already full", mount_full_dev_shm, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        gpu_table::unlink_table();
        // Exit 0: as expected; 8: the case cannot run here; else a fault
        // described on stderr.
        Child child([&](Child&) {
            if (!c.arm()) return 8;
            const std::uint64_t r = DeviceQPU::kDefaultReserve;
            FakeDeviceRuntime rt({{r + 64 * 16, 1u << 30}, {r + 64 * 16, 1u << 30}});
            set_device_runtime_override(&rt);
            const Tavro3::QProg prog(circuit());
            // The GPU path's own error, then the backend's answer to it.
            std::string cause = "<no error>";
            try {
                Tavro3::expectation_on_gpu(prog, hamiltonian().pauli_operator(), 1, Tavro3::NoiseModel(), 1);
            } catch (const std::exception& e) {
                cause = e.what();
            }
            double got = NAN;
            const std::string err = stderr_of([&] {
                got = Tavro3::expectation_with_backend(prog, hamiltonian(), 1, Tavro3::NoiseModel(), 1, "GPU");
            });
            const bool cause_ok = c.space ? cause == "<no error>"
                                          : cause.rfind("shared memory error:", 0) == 0 &&
                                                cause.find("/dev/shm") != std::string::npos;
            const bool notice_ok = (err.find(kNotice) != std::string::npos) != c.space;
            const bool value_ok = std::abs(got - want) < 1e-10;
            if (cause_ok && notice_ok && value_ok) return 0;
            std::fprintf(stderr, "child: GPU path \"%s\"; stderr \"%s\"; value %.17g, not %.17g\n", cause.c_str(),
                         err.c_str(), got, want);
            return 6;
        });
        const int status = child.wait_exit(kHangMs);
        if (exited_with(status, 8)) continue;
        EXPECT_TRUE(exited_with(status, 0)) << (status == -1 ? "hung" : WIFSIGNALED(status) ? "killed by a signal" : "failed");
    }
}

}  // namespace

#endif  // TAVRO3_GPU_CUDA
