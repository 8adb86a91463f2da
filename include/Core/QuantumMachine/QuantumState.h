#pragma once
// The simulator over a state type: applies every gate, Kraus channel and
// measurement that the program walker visits to the state, keeps classical-bit
// values and outcome counts in a QResult, and samples shots from a final state.
// Instantiated for the CPU state vector and for the GPU state; one source
// serves both.
#include <complex>
#include <cstddef>
#include <vector>

#include "Core/QuantumCircuit/QProgProcessor.h"
#include "Core/QuantumMachine/QResult.h"

namespace Tavro3 {

template <class State>
class QuantumState : public QProgProcessor {
public:
    QuantumState() = default;
    ~QuantumState() = default;

    void process_gate(const QGate& gate) override;
    // Chooses one Kraus operator K_i with probability <psi|K_i^dagger K_i|psi>
    // and applies K_i / sqrt(p_i).
    void process_karus(const KrausOp& kraus) override;
    void process_measure(const QMeasure& measure) override;
    std::vector<bool> get_cbit_vals(const std::vector<std::size_t>& cbits) override;

    // After a single run: draws `shots` outcomes of the recorded measurements
    // from the final state and records them; exactly `shots` are recorded.
    void sample_shots(std::size_t shots);

    QResult& get_result() { return result; }
    const QResult& get_result() const { return result; }

    // At most this many recorded measurements are sampled: outcome strings of
    // 64 classical bits or more could not be read back as outcome numbers.
    static constexpr std::size_t kMaxSampledMeasurements = 63;

protected:
    QResult result;
    State state;
};

}  // namespace Tavro3
