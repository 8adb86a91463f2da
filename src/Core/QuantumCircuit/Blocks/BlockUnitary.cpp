// The unitary of a block of one- and two-qubit gates, computed column by column
// by simulating the block on each basis state of its qubits.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <complex>
#include <cstddef>
#include <stdexcept>
#include <unordered_map>
#include <vector>

#include "Core/QuantumCircuit/QProg.h"
#include "Core/QuantumMachine/TeamLoop.h"
#include "Core/QuantumMachine/ThreadPolicy.h"

namespace Tavro3 {

namespace {

using cd = std::complex<double>;

// A gate ready to be applied to a small state: its matrix is fetched up front,
// so that applying it cannot fail (it runs inside a parallel region).
struct PreparedGate {
    enum Kind { OneQubit, Cnot, TwoQubit } kind;
    std::size_t first;   // one qubit: its position; CNOT: control; two qubits: lower position
    std::size_t second;  // CNOT: flipped qubit; two qubits: higher position
    MatrixXcd matrix;    // expanded form; empty for CNOT
};

std::vector<PreparedGate> prepare_gates(const std::vector<QGate>& gates,
                                        const std::unordered_map<std::uint64_t, std::int32_t>& positions) {
    std::vector<PreparedGate> prepared;
    prepared.reserve(gates.size());
    for (const auto& gate : gates) {
        const QubitVector qs = gate.qubits();
        if (qs.size() != 1 && qs.size() != 2) {
            throw std::runtime_error("get_circuit_state not support circuits with more than two qubits");
        }
        std::vector<std::size_t> pos;
        for (Qubit q : qs) {
            const auto it = positions.find(q);
            if (it == positions.end()) {
                throw std::runtime_error("get_circuit_state: gate qubit " + std::to_string(q) +
                                         " is not a qubit of the block");
            }
            pos.push_back(static_cast<std::size_t>(it->second));
        }
        if (qs.size() == 1) {
            prepared.push_back({PreparedGate::OneQubit, pos[0], 0, gate.matrix(true)});
        } else if (pos[0] == pos[1]) {
            throw std::runtime_error("get_circuit_state: a gate names qubit " + std::to_string(qs[0]) +
                                     " twice");
        } else if (gate.gate_type() == GateType::CNOT) {
            // The first listed qubit is the control; the dagger of a CNOT is itself.
            prepared.push_back({PreparedGate::Cnot, pos[0], pos[1], MatrixXcd()});
        } else {
            // Bit 0 of the expanded matrix is the lower-numbered qubit, which
            // has the lower position.
            prepared.push_back({PreparedGate::TwoQubit, std::min(pos[0], pos[1]),
                                std::max(pos[0], pos[1]), gate.matrix(true)});
        }
    }
    return prepared;
}

// Applies the prepared gates to `state` (dim amplitudes); `scratch` holds dim
// amplitudes of working space. Allocates nothing and throws nothing.
void apply_prepared(cd* state, cd* scratch, std::size_t dim,
                    const std::vector<PreparedGate>& gates) noexcept {
    for (const auto& g : gates) {
        if (g.kind == PreparedGate::Cnot) {
            const std::size_t c = std::size_t(1) << g.first;
            const std::size_t t = std::size_t(1) << g.second;
            for (std::size_t i = 0; i < dim; ++i) {
                if ((i & c) && !(i & t)) std::swap(state[i], state[i | t]);
            }
            continue;
        }
        std::copy(state, state + dim, scratch);
        const MatrixXcd& m = g.matrix;
        if (g.kind == PreparedGate::OneQubit) {
            const std::size_t b = std::size_t(1) << g.first;
            for (std::size_t i = 0; i < dim; ++i) {
                const std::size_t r = (i & b) ? 1 : 0;
                state[i] = m(r, 0) * scratch[i & ~b] + m(r, 1) * scratch[i | b];
            }
        } else {
            const std::size_t bl = std::size_t(1) << g.first;
            const std::size_t bh = std::size_t(1) << g.second;
            for (std::size_t i = 0; i < dim; ++i) {
                const std::size_t r = ((i & bl) ? 1 : 0) + ((i & bh) ? 2 : 0);
                const std::size_t base = i & ~(bl | bh);
                cd sum = 0.0;
                for (std::size_t c = 0; c < 4; ++c) {
                    const std::size_t src = base | ((c & 1) ? bl : 0) | ((c & 2) ? bh : 0);
                    sum += m(r, c) * scratch[src];
                }
                state[i] = sum;
            }
        }
    }
}

}  // namespace

void get_circuit_state(std::vector<std::complex<double>>& state, const std::vector<QGate>& gates,
                       const QubitVector& qubits,
                       const std::unordered_map<std::uint64_t, std::int32_t>& positions) {
    if (static_cast<double>(state.size()) != std::pow(2.0, static_cast<double>(qubits.size()))) {
        throw std::runtime_error("init_state.size() != std::pow(2, qubits.size())");
    }
    const auto prepared = prepare_gates(gates, positions);
    std::vector<cd> scratch(state.size());
    apply_prepared(state.data(), scratch.data(), state.size(), prepared);
}

QGate QProg::block_to_gate(const std::vector<QGate>& gates, QubitVector& qubits) const {
    const std::size_t k = qubits.size();
    if (k == 0 || k > 30) {
        throw std::runtime_error("QProg::block_to_gate needs a block of 1 to 30 qubits");
    }
    const std::size_t dim = std::size_t(1) << k;
    std::sort(qubits.begin(), qubits.end());
    std::unordered_map<std::uint64_t, std::int32_t> positions;
    for (std::size_t p = 0; p < k; ++p) positions[qubits[p]] = static_cast<std::int32_t>(p);

    // Every matrix is computed here, on the calling thread: an exception must
    // not escape the parallel region below.
    const auto prepared = prepare_gates(gates, positions);
    MatrixXcd block = MatrixXcd::Zero(dim, dim);
    MatrixXcd scratch(dim, dim);
    // Each column is a state of dim amplitudes: dim * dim in all.
    threading::team_loop(std::int64_t(dim), threading::loop_threads(dim * dim), [&](std::int64_t j) {
        cd* column = block.col(j).data();
        column[j] = 1.0;
        apply_prepared(column, scratch.col(j).data(), dim, prepared);
    });

    if (k == 1) {
        // U4 does not test unitarity; a projector would silently become another matrix.
        if (!block.isUnitary(1e-6)) {
            throw std::invalid_argument("Non-unitary matrix for QOracle-gate.");
        }
        return U4(qubits[0], Eigen::Matrix2cd(block));
    }
    return Oracle(qubits, block);
}

}  // namespace Tavro3
