#pragma once
// Programs with conditional or loop parts, for the entries that refuse them
// (expectations and noisy runs): a branch taken and one never taken, a loop
// never run and one run once, parts nested in a plain sub-program, in a
// branch and 10,000 plain levels deep, and a conditional program as the root.
#include <string>
#include <utility>
#include <vector>

#include "Core/QuantumCircuit/QMeasure.h"
#include "Core/QuantumCircuit/QProg.h"
#include "Core/QuantumCircuit/QuantumGate/QGate.h"

namespace support {

inline const std::string kNoisyRunRefusal =
    "Noisy run of a program with conditional or loop parts is not supported: the noise model is "
    "applied to programs without them.";

struct ControlFlowProgram {
    std::string name;
    Tavro3::QProg prog;
};

inline Tavro3::QProg program_of_gate(Tavro3::GateType type, Tavro3::QubitVector targets,
                                     std::vector<double> params = {}) {
    Tavro3::QProg p;
    p.append(Tavro3::gate_implementation().implement(type, targets, {}, params));
    return p;
}

// `inner` inside `levels` plain programs.
inline Tavro3::QProg nested_plain(Tavro3::QProg inner, std::size_t levels) {
    for (std::size_t k = 0; k < levels; ++k) {
        Tavro3::QProg outer;
        outer.append(std::move(inner));
        inner = std::move(outer);
    }
    return inner;
}

// RY(0, 0.8), then the part. Bit 5 is never written, so it reads 0; bit 2 is
// written 1 (from qubit 2) before it is read. `wide`: H on qubit 45 too, a
// state of 46 qubits that no memory holds, so that anything weighed or made
// before a refusal is refused for its size instead.
inline std::vector<ControlFlowProgram> control_flow_programs(bool wide) {
    using Tavro3::BranchExp;
    using Tavro3::ClassicalBitRef;
    using Tavro3::GateType;
    using Tavro3::QMeasure;
    using Tavro3::QProg;
    const Tavro3::Qubit q = 0, bit_qubit = 2;
    const auto start = [&] {
        QProg p = program_of_gate(GateType::RY, {q}, {0.8});
        if (wide) p.append(program_of_gate(GateType::H, {45}));
        return p;
    };
    const auto flip = [&] { return program_of_gate(GateType::X, {q}); };
    // X on the bit's qubit, measured into bit 2 (which then reads 1).
    const auto set_bit = [&](QProg& p) {
        p.append(program_of_gate(GateType::X, {bit_qubit}));
        p.append(QMeasure(bit_qubit, ClassicalBitRef(2)));
    };
    std::vector<ControlFlowProgram> out;
    {
        QProg p = start();
        set_bit(p);
        p.append(QProg::make_conditional({BranchExp{{2}, false}}, {flip()}));
        out.push_back({"a QIf whose branch is taken", std::move(p)});
    }
    {
        QProg p = start();
        p.append(QProg::make_conditional({BranchExp{{5}, false}, BranchExp{{}, true}}, {flip(), QProg()}));
        out.push_back({"a QIf whose branch is never taken", std::move(p)});
    }
    {
        QProg p = start();
        p.append(QProg::make_loop({5}, flip()));
        out.push_back({"a QWhile never run", std::move(p)});
    }
    {
        // The body sets bit 2 to 0 again: one pass.
        QProg body;
        set_bit(body);
        QProg p = start();
        set_bit(p);
        p.append(QProg::make_loop({2}, std::move(body)));
        out.push_back({"a QWhile run once", std::move(p)});
    }
    {
        QProg p = start();
        p.append(nested_plain(QProg::make_conditional({BranchExp{{5}, false}}, {flip()}), 2));
        out.push_back({"a QIf inside a plain sub-program", std::move(p)});
    }
    {
        QProg p = start();
        p.append(QProg::make_conditional({BranchExp{{}, true}}, {QProg::make_loop({5}, flip())}));
        out.push_back({"a QWhile inside a branch taken", std::move(p)});
    }
    {
        QProg p = start();
        p.append(nested_plain(QProg::make_loop({5}, flip()), 10000));
        out.push_back({"a QWhile 10,000 plain levels deep", std::move(p)});
    }
    {
        // The program itself a conditional, its one branch always taken.
        QProg branch = start();
        branch.append(flip());
        out.push_back({"a conditional program as the root",
                       QProg::make_conditional({BranchExp{{}, true}}, {std::move(branch)})});
    }
    return out;
}

}  // namespace support
