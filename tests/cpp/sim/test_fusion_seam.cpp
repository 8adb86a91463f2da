// When the CPU simulator transpiles and fuses a program or circuit.
#include <gtest/gtest.h>

#include "Core/QuantumCircuit/KrausOp.h"
#include "Core/QuantumMachine/CPUQVM/ProgramFusion.h"
#include "SimTestSupport.h"

using namespace Tavro3;
using simtest::gate;
using simtest::measure;

namespace {

// CNOTs and rotations over qubits 0 .. n-1.
QProg ladder(std::uint64_t n) {
    QProg p;
    // For n qubits the loop appends n-1 RY and CNOT pairs, and the last CNOT reaches qubit n-1;
    // ladder(11) gives 20 gates over qubits 0 to 10.
    for (std::uint64_t q = 0; q + 1 < n; ++q) {
        p.append(gate(GateType::RY, {q}, {0.3}));
        p.append(gate(GateType::CNOT, {q, q + 1}));
    }
    return p;
}

}  // namespace

TEST(FusionSeam, ProgramsThatWouldBeRewritten) {
    EXPECT_TRUE(program_fusion_available());
    NoiseModel none, readout, gate_errors;
    readout.set_readout_error({{0.9, 0.1}, {0.1, 0.9}});
    // Every RY gets a Pauli X error with probability 1, so the case table can check that gate
    // errors rule the step out while readout errors alone do not.
    gate_errors.add_single_qubit_error(GateType::RY, QuantumError(1, PauliErrorOps{{"X", 1.0}}));

    // The program is taken by value, so each case appends to its own copy of the ladder.
    const auto with = [](QProg p, const ProgNode& node) {
        p.append(node);
        return p;
    };
    QProg per_shot = ladder(11);
    // An always-true conditional with an empty branch sets the shot-by-shot flag, which the table
    // expects to block fusion.
    per_shot.append(QProg::make_conditional({{{}, true}}, {QProg()}));
    struct Case {
        const char* name;
        QProg prog;
        const NoiseModel* model;
        bool wanted;
    };
    // The pairs 11/10 qubits and four/five controls mark where fusion starts and stops being
    // wanted.
    const std::vector<Case> cases = {
        {"11 qubits", ladder(11), &none, true},
        {"10 qubits", ladder(10), &none, false},
        {"with terminal measurements", with(ladder(11), measure(3, 0)), &none, true},
        {"readout errors only", with(ladder(11), measure(3, 0)), &readout, true},
        {"gate errors", ladder(11), &gate_errors, false},
        {"P0 gate", with(ladder(11), gate(GateType::P0, {2})), &none, false},
        {"five controls", with(ladder(11), gate(GateType::X, {0}, {}, {1, 2, 3, 4, 5})), &none, false},
        {"four controls", with(ladder(11), gate(GateType::X, {0}, {}, {1, 2, 3, 4})), &none, true},
        {"three-qubit gate", with(ladder(11), gate(GateType::TOFFOLI, {0, 1, 2})), &none, true},
        {"shot by shot", per_shot, &none, false},
        {"gate after measurement",
         with(with(ladder(11), measure(3, 0)), gate(GateType::X, {3})), &none, false},
        {"Kraus node", with(ladder(11), KrausOp({0}, {{1, 0, 0, 1}})), &none, false},
    };
    for (const Case& c : cases) {
        QProg p = c.prog;
        EXPECT_EQ(program_wants_fusion(p, p.qubit_count(), *c.model), c.wanted) << c.name;
    }
}

TEST(FusionSeam, CircuitsThatWouldBeRewritten) {
    const auto circuit = [](std::uint64_t qubits, std::size_t gates) {
        QCircuit c;
        // Gate i is H on qubit i % qubits, so the circuit spans exactly that many qubits once
        // gates >= qubits.
        for (std::size_t i = 0; i < gates; ++i) c.append(gate(GateType::H, {i % qubits}));
        return c;
    };
    // At 18 qubits more than 1000 gates are needed: 1001 is accepted, 1000 is not, and 17 qubits
    // are refused even with 5000.
    EXPECT_FALSE(circuit_wants_fusion(circuit(17, 5000)));
    EXPECT_TRUE(circuit_wants_fusion(circuit(18, 1001)));
    EXPECT_FALSE(circuit_wants_fusion(circuit(18, 1000)));
    QCircuit wide = circuit(18, 1001);
    wide.append(gate(GateType::TOFFOLI, {0, 1, 2}));
    EXPECT_TRUE(circuit_wants_fusion(wide));
}
