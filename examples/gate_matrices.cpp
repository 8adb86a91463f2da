// Builds a few gates and prints their matrices: the bare form (the gate kind on
// its targets, as listed) and the expanded form (over controls and targets in
// ascending qubit order, dagger applied).
#include <cstdio>
#include <string>

#include <fmt/format.h>
#include <fmt/ranges.h>  // fmt::join

#include "Core/QuantumCircuit/QuantumGate/QGate.h"

namespace {

std::string describe(const Tavro3::QubitVector& qubits) {
    return fmt::format("[{}]", fmt::join(qubits, ", "));
}

void print_matrix(const Tavro3::MatrixXcd& m) {
    for (Eigen::Index r = 0; r < m.rows(); ++r) {
        std::string line = "   ";
        for (Eigen::Index c = 0; c < m.cols(); ++c)
            line += fmt::format(" {:+.4f}{:+.4f}i", m(r, c).real() + 0.0,
                                m(r, c).imag() + 0.0);
        std::puts(line.c_str());
    }
}

void show(const std::string& title, const Tavro3::QGate& gate) {
    std::puts(fmt::format("{}: {} targets {} controls {}{}", title, gate.name(),
                          describe(gate.target_qubits()), describe(gate.control_qubits()),
                          gate.is_dagger() ? " (dagger)" : "")
                  .c_str());
    std::puts("  bare:");
    print_matrix(gate.matrix(false));
    std::puts("  expanded:");
    print_matrix(gate.matrix(true));
    std::puts("");
}

}  // namespace

int main() {
    using namespace Tavro3;
    show("Hadamard", H(0));
    show("CNOT, control 0, target 1", CNOT(0, 1));
    show("CNOT, control 1, target 0", CNOT(1, 0));
    show("RX(0.3)", RX(0, 0.3));
    show("Controlled H", H(1).control(QubitVector{0}));
    show("Daggered T", T(0).dagger());
    show("Daggered RX(0.3) controlled by qubit 2", RX(0, 0.3).dagger().control(QubitVector{2}));
    return 0;
}
