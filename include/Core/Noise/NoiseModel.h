#pragma once
// Which gates carry errors, which errors they carry, and how measurement
// outcomes are misreported.
//
// The gate-type maps decide whether a gate carries errors at all (an empty
// qubit list meaning every qubit); the entry lists supply the errors. The
// add_* operations fill both consistently.
#include <cstdint>
#include <map>
#include <vector>

#include "Core/Noise/QuantumError.h"
#include "Core/QuantumCircuit/GateType.h"

namespace Tavro3 {

struct SingleQubitErrorEntry {
    GateType gate_type;
    std::int32_t qubit;  // -1: any qubit
    std::vector<QuantumError> errors;
};

struct TwoQubitErrorEntry {
    GateType gate_type;
    std::int32_t qubit0;  // both -1: any pair; otherwise the pair in either order
    std::int32_t qubit1;
    std::vector<QuantumError> errors;
};

// One-qubit gate kinds: I, X, Y, Z, X1, Y1, Z1, H, T, S, P, RX, RY, RZ, RPHI, U1 .. U4.
bool is_single_qubit_gate_type(GateType type);
// Gate kinds that act on two qubits and so can carry a two-qubit error:
// P00 .. ORACLE. Every other kind either has no qubit pair (P0, P1, unnamed
// numbers), more than two qubits (TOFFOLI), or is never given errors
// (BARRIER, Measure, ECHO, IDLE).
bool is_two_qubit_gate_type(GateType type);

class NoiseModel {
public:
    std::map<GateType, std::vector<std::uint64_t>> single_qubit_gate_qubits;
    std::map<GateType, std::vector<std::uint64_t>> two_qubit_gate_qubits;
    // Readout rows by qubit; key -1 serves every qubit without an entry of its own.
    std::map<std::int32_t, std::vector<std::vector<double>>> readout_errors;
    bool flag = false;  // kept and copied with the model; nothing reads it
    std::vector<SingleQubitErrorEntry> single_qubit_errors;
    std::vector<TwoQubitErrorEntry> two_qubit_errors;

    // Every change below is whole or not at all: a refused argument or a
    // failed allocation leaves the model as it was.
    NoiseModel() = default;
    NoiseModel(const NoiseModel&) = default;
    NoiseModel(NoiseModel&&) = default;
    NoiseModel& operator=(const NoiseModel& other);
    NoiseModel& operator=(NoiseModel&&) = default;
    ~NoiseModel() = default;

    // Any gate error or readout error present.
    bool is_enabled() const;
    // Whether a gate of `type` on `qubits` carries errors. A two-qubit gate on
    // a pair for which no pair entry (nor an every-pair entry) exists carries
    // none, even when both of its qubits belong to other pairs of that type.
    bool has_gate_error(GateType type, std::vector<std::uint64_t> qubits) const;
    // The errors of the first matching entry; throws "get_quantum_error" when none matches.
    std::vector<QuantumError> get_quantum_error(GateType type,
                                                const std::vector<std::uint64_t>& qubits) const;

    // Gate `type` on `qubit` (-1: every qubit) carries `error`. Refuses
    // (invalid argument) a type that is not a one-qubit type and an error that
    // cannot apply to one qubit: a Pauli error not on 1 qubit, a Kraus error
    // not of 2 x 2 matrices or whose sum of K^dagger K is not the identity
    // within 1e-9.
    void add_single_qubit_error(GateType type, const QuantumError& error, std::int32_t qubit = -1);
    // Gate `type` on the pair (q0, q1) in either order (both negative: every
    // pair) carries `error`; errors given for (q1, q0) join those of (q0, q1)
    // and all of them apply. Refuses (invalid argument) a type that is not a
    // two-qubit gate (P00 .. ORACLE), half a pair (one qubit negative), a pair
    // of equal qubits, and an error that cannot apply to two qubits: a Pauli
    // error on neither 1 nor 2 qubits, a Kraus error not of complete 4 x 4
    // matrices.
    void add_two_qubit_error(GateType type, const QuantumError& error, std::int32_t q0 = -1,
                             std::int32_t q1 = -1);
    // Measurements of `qubit` (-1: every qubit without rows of its own) report
    // outcome b as 0 or 1 with the weights of rows[b]. Refuses (invalid
    // argument) anything but 2 rows of 2 non-negative weights summing to 1.
    void set_readout_error(const std::vector<std::vector<double>>& rows, std::int32_t qubit = -1);

private:
    // The first two-qubit entry of `type` for the pair (q0, q1) in either
    // order, or for every pair; null when there is none.
    const TwoQubitErrorEntry* find_two_qubit_entry(GateType type, std::uint64_t q0,
                                                   std::uint64_t q1) const;
};

}  // namespace Tavro3
