// Noise model queries and the operations that fill a model.
#include "Core/Noise/NoiseModel.h"

#include <algorithm>
#include <stdexcept>

namespace Tavro3 {

namespace {

bool contains(const std::vector<std::uint64_t>& list, std::uint64_t q) {
    return std::find(list.begin(), list.end(), q) != list.end();
}

// Adds qubits to a gate-type map entry, where an empty list already means every qubit.
void add_to_qubit_map(std::map<GateType, std::vector<std::uint64_t>>& map, GateType type,
                      const std::vector<std::int32_t>& qubits) {
    const bool every = std::all_of(qubits.begin(), qubits.end(), [](std::int32_t q) { return q < 0; });
    auto it = map.find(type);
    if (every) {
        map[type].clear();
        return;
    }
    if (it != map.end() && it->second.empty()) return;
    std::vector<std::uint64_t>& list = map[type];
    for (std::int32_t q : qubits)
        if (!contains(list, std::uint64_t(q))) list.push_back(std::uint64_t(q));
}

}  // namespace

bool is_single_qubit_gate_type(GateType type) {
    return (type >= GateType::I && type <= GateType::S) ||
           (type >= GateType::P && type <= GateType::U4);
}

bool NoiseModel::is_enabled() const {
    return !single_qubit_errors.empty() || !two_qubit_errors.empty() || !readout_errors.empty();
}

bool NoiseModel::has_gate_error(GateType type, std::vector<std::uint64_t> qubits) const {
    if (is_single_qubit_gate_type(type)) {
        auto it = single_qubit_gate_qubits.find(type);
        if (it == single_qubit_gate_qubits.end()) return false;
        return it->second.empty() || (!qubits.empty() && contains(it->second, qubits[0]));
    }
    // A gate with fewer than two qubits never matches a two-qubit error.
    auto it = two_qubit_gate_qubits.find(type);
    if (it == two_qubit_gate_qubits.end() || qubits.size() < 2) return false;
    return it->second.empty() || (contains(it->second, qubits[0]) && contains(it->second, qubits[1]));
}

std::vector<QuantumError> NoiseModel::get_quantum_error(GateType type,
                                                        const std::vector<std::uint64_t>& qubits) const {
    if (is_single_qubit_gate_type(type)) {
        for (const SingleQubitErrorEntry& e : single_qubit_errors) {
            if (e.gate_type != type) continue;
            if (e.qubit == -1 ||
                (!qubits.empty() && std::uint64_t(std::int64_t(e.qubit)) == qubits[0]))
                return e.errors;
        }
    } else if (qubits.size() >= 2) {
        const auto same = [](std::int32_t q, std::uint64_t qubit) {
            return std::uint64_t(std::int64_t(q)) == qubit;
        };
        for (const TwoQubitErrorEntry& e : two_qubit_errors) {
            if (e.gate_type != type) continue;
            if ((e.qubit0 == -1 && e.qubit1 == -1) ||
                (same(e.qubit0, qubits[0]) && same(e.qubit1, qubits[1])) ||
                (same(e.qubit0, qubits[1]) && same(e.qubit1, qubits[0])))
                return e.errors;
        }
    }
    throw std::runtime_error("get_quantum_error");
}

void NoiseModel::add_single_qubit_error(GateType type, const QuantumError& error, std::int32_t qubit) {
    if (!is_single_qubit_gate_type(type))
        throw std::invalid_argument("add_single_qubit_error: not a one-qubit gate type.");
    if (qubit < 0) qubit = -1;
    add_to_qubit_map(single_qubit_gate_qubits, type, {qubit});
    for (SingleQubitErrorEntry& e : single_qubit_errors) {
        if (e.gate_type == type && e.qubit == qubit) {
            e.errors.push_back(error);
            return;
        }
    }
    single_qubit_errors.push_back({type, qubit, {error}});
}

void NoiseModel::add_two_qubit_error(GateType type, const QuantumError& error, std::int32_t q0,
                                     std::int32_t q1) {
    if (is_single_qubit_gate_type(type))
        throw std::invalid_argument("add_two_qubit_error: a one-qubit gate type.");
    if (q0 < 0 || q1 < 0) q0 = q1 = -1;
    add_to_qubit_map(two_qubit_gate_qubits, type, {q0, q1});
    for (TwoQubitErrorEntry& e : two_qubit_errors) {
        if (e.gate_type == type && e.qubit0 == q0 && e.qubit1 == q1) {
            e.errors.push_back(error);
            return;
        }
    }
    two_qubit_errors.push_back({type, q0, q1, {error}});
}

void NoiseModel::set_readout_error(const std::vector<std::vector<double>>& rows, std::int32_t qubit) {
    readout_errors[qubit < 0 ? -1 : qubit] = rows;
}

}  // namespace Tavro3
