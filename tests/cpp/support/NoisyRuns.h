#pragma once
// Checks shared by the CPU and GPU simulators' noisy runs, each given the
// simulator's run as `run(prog, shots, model)`, returning the run's counts:
// - a gate that lists a control twice gets the errors of the gate listing it
//   once (the same draws, so the same counts from the same seed), or the same
//   refusal;
// - a gate whose controls are listed out of order keeps their order for its
//   errors: they are found by its leading qubits as listed, and a refusal
//   names the controls as listed;
// - a noisy run, whole, stopped midway or failed midway, leaves neither its
//   noisy program nor its copy of the model held once it has ended.
#include <gtest/gtest.h>
#ifdef __GLIBC__
#include <malloc.h>
#endif

#include <cmath>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <unordered_map>
#include <vector>

#include "Core/Noise/NoiseModel.h"
#include "Core/Noise/QuantumError.h"
#include "Core/QuantumCircuit/Cancellation.h"
#include "Core/QuantumCircuit/QProg.h"
#include "Core/QuantumMachine/RandomEngine.h"
#include "support/DenseReference.h"
#include "support/InChild.h"
#include "support/StopAtAsk.h"

namespace support {

using Counts = std::unordered_map<std::string, std::size_t>;
using NoisyRun = std::function<Counts(const Tavro3::QProg&, std::size_t, const Tavro3::NoiseModel&)>;

inline Tavro3::QGate controlled(Tavro3::GateType type, Tavro3::QubitVector targets,
                                Tavro3::QubitVector controls, std::vector<double> params = {}) {
    return Tavro3::gate_implementation().implement(type, targets, {}, params).control(controls);
}

// The counts of a run, or its refusal's text.
inline std::string outcome_of(const std::function<Counts()>& run) {
    try {
        const Counts counts = run();
        const std::map<std::string, std::size_t> sorted(counts.begin(), counts.end());
        std::string text;
        for (const auto& [bits, count] : sorted) text += bits + ":" + std::to_string(count) + " ";
        return text;
    } catch (const std::exception& e) {
        return std::string("refused: ") + e.what();
    }
}

// Qubits 0 and 1 set (by Y, a kind without errors), a gate, every qubit
// measured: the errors on the gate's own kind are drawn at random, and the
// gate listing its control twice must draw as the gate listing it once.
inline void expect_a_control_listed_twice_counts_once(const NoisyRun& run) {
    using Tavro3::GateType;
    using Tavro3::QuantumError;
    const auto pauli = [](std::uint64_t n, Tavro3::PauliErrorOps ops) { return QuantumError(n, ops); };
    const double r = std::sqrt(0.5);
    struct Case {
        const char* name;
        Tavro3::QGate twice, once;
        std::function<void(Tavro3::NoiseModel&)> add;
        const char* refusal;  // null: runs
    };
    const std::vector<Case> cases = {
        {"X, a Pauli error on each qubit", controlled(GateType::X, {2}, {1, 1}),
         controlled(GateType::X, {2}, {1}),
         [&](Tavro3::NoiseModel& m) {
             m.add_single_qubit_error(GateType::X, pauli(1, {{"X", 0.5}, {"I", 0.5}}));
         },
         nullptr},
        {"RY, an error for its first qubit", controlled(GateType::RY, {2}, {1, 1, 1}, {0.7}),
         controlled(GateType::RY, {2}, {1}, {0.7}),
         [&](Tavro3::NoiseModel& m) {
             m.add_single_qubit_error(GateType::RY, pauli(1, {{"Z", 0.3}, {"Y", 0.3}, {"I", 0.4}}), 1);
         },
         nullptr},
        {"H, a Kraus error of one qubit", controlled(GateType::H, {2}, {1, 1}),
         controlled(GateType::H, {2}, {1}),
         [&](Tavro3::NoiseModel& m) {
             m.add_single_qubit_error(
                 GateType::H, QuantumError(1, std::vector<Tavro3::KrausMatrix>{{r, 0, 0, r}, {0, r, r, 0}}));
         },
         "noise on H with controls 1 (target 2): the gate acts on 2 qubits, its controls included,"},
        {"SWAP, a Pauli error of two qubits", controlled(GateType::SWAP, {1, 2}, {0, 0, 0}),
         controlled(GateType::SWAP, {1, 2}, {0}),
         [&](Tavro3::NoiseModel& m) { m.add_two_qubit_error(GateType::SWAP, pauli(2, {{"XX", 1.0}})); },
         "noise on SWAP with controls 0 (targets 1, 2): the gate acts on 3 qubits, its controls included,"},
    };
    for (const Case& c : cases) {
        Tavro3::NoiseModel model;
        c.add(model);
        std::string got[2];
        for (int form = 0; form < 2; ++form) {
            Tavro3::QProg prog;
            prog.append(Tavro3::gate_implementation().implement(GateType::Y, {0}, {}, {}));
            prog.append(Tavro3::gate_implementation().implement(GateType::Y, {1}, {}, {}));
            prog.append(form == 0 ? c.twice : c.once);
            for (std::uint64_t q = 0; q < 3; ++q) prog.append(Tavro3::QMeasure(q, Tavro3::ClassicalBitRef(q)));
            Tavro3::internal::seed_thread_random_engines_for_testing(61);
            got[form] = outcome_of([&] { return run(prog, 300, model); });
        }
        EXPECT_EQ(got[0], got[1]) << c.name;
        if (c.refusal != nullptr) {
            EXPECT_EQ(got[1].rfind(std::string("refused: ") + c.refusal, 0), 0u) << c.name << ": " << got[1];
        } else {
            EXPECT_EQ(got[1].rfind("refused", 0), std::string::npos) << c.name << ": " << got[1];
        }
    }
}

// Qubits 0, 1, 2 and 4 set (by Y, a kind without errors), a gate with two or
// three controls listed out of order, every qubit measured. The model's
// entry is for a qubit (or pair) that leads the listed order, or for one that
// leads it once sorted. Any error on these gates is refused, since it cannot
// cover all of their qubits, so a gate either runs without one, every shot
// reading the dense reference's basis state, or is refused by name.
inline void expect_controls_listed_out_of_order_keep_their_order(const NoisyRun& run) {
    using Tavro3::GateType;
    using Tavro3::QuantumError;
    constexpr std::size_t n = 5;
    const QuantumError flip1(1, Tavro3::PauliErrorOps{{"X", 1.0}});
    const QuantumError flip2(2, Tavro3::PauliErrorOps{{"XX", 1.0}});
    const ref::Mat swap = ref::bit_permutation(2, {1, 0});
    struct Case {
        const char* name;
        Tavro3::QGate gate;
        ref::Mat unitary;  // on the gate's targets
        std::function<void(Tavro3::NoiseModel&)> add;
        const char* refusal;  // null: runs without an error
    };
    const Tavro3::QGate x = controlled(GateType::X, {0}, {2, 1});
    const Tavro3::QGate swap_gate = controlled(GateType::SWAP, {0, 3}, {4, 1, 2});
    const std::vector<Case> cases = {
        {"X, an error for the second control", x, ref::pauli_x(),
         [&](Tavro3::NoiseModel& m) { m.add_single_qubit_error(GateType::X, flip1, 1); }, nullptr},
        {"X, an error for the first control", x, ref::pauli_x(),
         [&](Tavro3::NoiseModel& m) { m.add_single_qubit_error(GateType::X, flip1, 2); },
         "noise on X with controls 2, 1 (target 0): the gate acts on 3 qubits, its controls included,"},
        {"SWAP, an error for the second and third controls", swap_gate, swap,
         [&](Tavro3::NoiseModel& m) { m.add_two_qubit_error(GateType::SWAP, flip2, 1, 2); }, nullptr},
        {"SWAP, an error for the first two controls", swap_gate, swap,
         [&](Tavro3::NoiseModel& m) { m.add_two_qubit_error(GateType::SWAP, flip2, 1, 4); },
         "noise on SWAP with controls 4, 1, 2 (targets 0, 3): the gate acts on 5 qubits, its controls "
         "included,"},
    };
    for (const Case& c : cases) {
        Tavro3::NoiseModel model;
        c.add(model);
        Tavro3::QProg prog;
        ref::Vec psi = ref::Vec::Zero(1 << n);
        psi[0] = 1;
        for (std::uint64_t q : {0, 1, 2, 4}) {
            prog.append(Tavro3::gate_implementation().implement(GateType::Y, {q}, {}, {}));
            psi = ref::apply_on_qubits(n, {q}, ref::pauli_y(), psi);
        }
        prog.append(c.gate);
        psi = ref::apply_controlled_on_qubits(n, c.gate.target_qubits(), c.gate.control_qubits(),
                                              c.unitary, psi);
        for (std::uint64_t q = 0; q < n; ++q) prog.append(Tavro3::QMeasure(q, Tavro3::ClassicalBitRef(q)));
        const std::string got = outcome_of([&] { return run(prog, 20, model); });
        if (c.refusal != nullptr) {
            EXPECT_EQ(got.rfind(std::string("refused: ") + c.refusal, 0), 0u) << c.name << ": " << got;
            continue;
        }
        Eigen::Index state = 0;
        psi.cwiseAbs().maxCoeff(&state);
        std::string bits(n, '0');  // the highest classical bit first
        for (std::size_t q = 0; q < n; ++q)
            if ((state >> q) & 1) bits[n - 1 - q] = '1';
        EXPECT_EQ(got, bits + ":20 ") << c.name;
    }
}

// Heap bytes in use (the main arena, where the calling thread's small
// blocks come from), after handing free pages back.
inline double heap_in_use() {
#ifdef __GLIBC__
    malloc_trim(0);
    return double(mallinfo2().uordblks);
#else
    return 0.0;
#endif
}

// Every CNOT followed by a two-qubit channel of `matrices` Kraus matrices
// (scaled identities; 8,192 of them hold about 2.5 MiB in the model, and as
// much again in each error node of a noisy program); a one-qubit Kraus error
// on H, which a controlled H cannot take.
inline Tavro3::NoiseModel channel_model(std::size_t matrices) {
    const double scale = 1.0 / std::sqrt(double(matrices));
    Tavro3::KrausMatrix k(16, 0.0);
    for (int d = 0; d < 4; ++d) k[std::size_t(5 * d)] = scale;
    Tavro3::NoiseModel model;
    model.add_two_qubit_error(Tavro3::GateType::CNOT,
                              Tavro3::QuantumError(2, std::vector<Tavro3::KrausMatrix>(matrices, k)));
    model.add_single_qubit_error(Tavro3::GateType::H,
                                 Tavro3::QuantumError(1, std::vector<Tavro3::KrausMatrix>{{1, 0, 0, 1}}));
    return model;
}

// A run that ends whole, one stopped in its second shot, and one that fails
// as its program is built (a controlled H after the CNOT's channel) each
// leave less than 1 MiB more heap in use than before the run: neither the
// noisy program nor the model copy stays with the thread's walker. Before
// each, a whole run under a small model leaves the walker as a run that
// releases only on a whole run would leave it.
inline void expect_noisy_runs_hold_nothing_after(const NoisyRun& run) {
    if (kAddressSanitizer) GTEST_SKIP() << "reads the C library allocator's statistics";
#ifndef __GLIBC__
    GTEST_SKIP() << "reads the C library allocator's statistics";
#endif
    using test_support::StopAtAsk;
    using Tavro3::GateType;
    const auto make = [](GateType type, Tavro3::QubitVector targets) {
        return Tavro3::gate_implementation().implement(type, targets, {}, {});
    };
    Tavro3::QProg whole;
    whole.append(make(GateType::X, {0}));
    whole.append(make(GateType::CNOT, {0, 1}));
    whole.append(Tavro3::QMeasure(1, Tavro3::ClassicalBitRef(0)));
    Tavro3::QProg failing;
    failing.append(make(GateType::CNOT, {0, 1}));
    failing.append(controlled(GateType::H, {2}, {0}));
    failing.append(Tavro3::QMeasure(1, Tavro3::ClassicalBitRef(0)));

    // Every check_cancelled() asks the check (each ask outlasts the poll
    // interval): a run of one shot asks `one_shot` times, so a run of two
    // stops at its next ask, in its second shot.
    int one_shot = 0;
    {
        StopAtAsk::arm(1 << 30);
        Tavro3::CancellationScope scope(&StopAtAsk::check);
        run(whole, 1, channel_model(8192));
        one_shot = StopAtAsk::asks;
    }
    struct Case {
        const char* name;
        std::function<void()> call;
    };
    const std::vector<Case> cases = {
        {"whole", [&] { EXPECT_EQ(run(whole, 2, channel_model(8192)).at("1"), 2u); }},
        {"stopped in its second shot",
         [&] {
             StopAtAsk::arm(one_shot + 1);
             Tavro3::CancellationScope scope(&StopAtAsk::check);
             EXPECT_THROW(run(whole, 2, channel_model(8192)), Tavro3::Cancelled);
         }},
        {"failed while its program is built",
         [&] { EXPECT_THROW(run(failing, 2, channel_model(8192)), std::invalid_argument); }},
    };
    for (const Case& c : cases) {
        run(whole, 1, channel_model(1));
        const double before = heap_in_use();
        c.call();
        EXPECT_LT(heap_in_use() - before, double(1 << 20)) << c.name;
    }
}

}  // namespace support
