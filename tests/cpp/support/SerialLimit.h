#pragma once
// Lowers the library's serial limit for one scope, so that states of a few
// qubits run the parallel paths that larger states take.
#include <cstddef>

#include "Core/QuantumMachine/ThreadPolicy.h"

namespace test_support {

// 512 iterations: 10 qubits run a one-qubit loop serially, 11 in parallel.
constexpr std::size_t kTestSerialIterations = 512;

class SerialLimit {
public:
    explicit SerialLimit(std::size_t iterations = kTestSerialIterations)
        : saved_(Tavro3::threading::g_serial_iterations.load()) {
        Tavro3::threading::internal::set_serial_iterations_for_testing(iterations);
    }
    ~SerialLimit() { Tavro3::threading::internal::set_serial_iterations_for_testing(saved_); }
    SerialLimit(const SerialLimit&) = delete;
    SerialLimit& operator=(const SerialLimit&) = delete;

private:
    std::size_t saved_;
};

}  // namespace test_support
