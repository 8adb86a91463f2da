#pragma once
// The noise-insertion walker: walks a program and writes a new one in which
// every gate that the model lists is followed by its error nodes (a drawn
// circuit of Pauli gates, or a Kraus node), and every measurement carries the
// readout rows of its qubit.
#include <optional>
#include <vector>

#include "Core/Noise/NoiseModel.h"
#include "Core/QuantumCircuit/QProgProcessor.h"

namespace Tavro3 {

class NoiseCircuit : public QProgProcessor {
public:
    NoiseCircuit() = default;
    ~NoiseCircuit() = default;

    // The calling thread's walker, built on its first use.
    static NoiseCircuit& instance();

    // Refuses a program that the noisy copy cannot take: one holding a
    // conditional or loop part, nested at any depth too ("Noisy run of a
    // program with conditional or loop parts is not supported: ..."). A
    // noisy run calls it before anything else is made.
    static void check_program(const QProg& source);

    // Builds the noisy copy of `source` under `model`. The reference stays
    // valid until the next build on this walker, or its release.
    QProg& build_noisy_prog(const QProg& source, const NoiseModel& model);

    // Frees the last noisy copy and the model it was built under, so that a
    // run's noisy programs are held while it runs, not until the thread's
    // next noisy run: a later memory check finds their room again.
    void release();

    void process_gate(const QGate& gate) override;
    void process_measure(const QMeasure& measure) override;

private:
    std::optional<QProg> m_prog;  // empty until a build, and once released
    NoiseModel m_model;
};

// Releases the calling thread's noisy program as the scope ends, however it
// ends (every shot run, cancelled or failed), when `noisy` is set: a run that
// builds noisy programs holds them while it runs, and no longer.
class NoisyProgramRelease {
public:
    explicit NoisyProgramRelease(bool noisy) : m_noisy(noisy) {}
    ~NoisyProgramRelease();
    NoisyProgramRelease(const NoisyProgramRelease&) = delete;
    NoisyProgramRelease& operator=(const NoisyProgramRelease&) = delete;

private:
    bool m_noisy;
};

}  // namespace Tavro3
