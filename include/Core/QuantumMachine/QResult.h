#pragma once
// What a simulation run leaves behind: final state, classical-bit values and,
// for runs with shots, how often each classical-bit string occurred.
#include <complex>
#include <cstddef>
#include <map>
#include <string>
#include <unordered_map>
#include <vector>

#include "Core/QuantumMachine/LargeBlocks.h"

namespace Tavro3 {

class QResult {
public:
    std::size_t shots = 0;                            // shots recorded
    std::vector<std::size_t> qubits;                  // qubits of the last run, 0 .. n-1
    LargeVector<std::complex<double>> final_state;    // state at the end of the last run/shot
    // Classical bits of the last run or shot: each bit written, and in a run
    // shot by shot every bit its measurements write (0 when the shot left it).
    std::map<std::size_t, bool> cbit_values;
    std::unordered_map<std::string, std::size_t> counts;  // outcome string -> shots

    QResult() = default;

    // shots = 0, cbit_values and counts emptied; qubits and final_state stay.
    void clear();

    // Before the shots of a run simulated shot by shot: cbit_values holds
    // exactly the listed bits, each reading 0, so that every outcome string of
    // the run covers the same bits.
    void hold_cbits(const std::vector<std::size_t>& cbits);

    // The start of a shot: every bit held reads 0 again, as in a run of one
    // shot, so that no shot reads what an earlier one wrote.
    void zero_cbits();

    // Sets (inserting when absent) the value of one classical bit.
    void set_cbit_val(std::size_t cbit, bool value);

    // Counts one shot under the outcome string of the current cbit_values
    // (highest classical-bit index first). Serialised by one process-wide mutex.
    void record_shot();

    // Outcome probabilities: from `counts` whenever it is not empty (the qubit
    // list is then ignored), otherwise from `final_state` over the listed qubits
    // (bit j of a result index is qubit qubits[j]; an empty list means all).
    std::vector<double> get_prob_list(const std::vector<std::size_t>& qubits) const;

    // The same list in the storage of the large buffers (LargeBlocks.h): the
    // list grows with the state, and under an address-space limit a block the
    // C library's allocator served could stay in its heap once freed, taking
    // room that the next memory check would no longer find.
    LargeVector<double> large_prob_list(const std::vector<std::size_t>& qubits) const;
};

// The low `width` bits of `value` as '0'/'1', most significant first.
std::string to_binary_string(std::size_t value, std::size_t width);

// Transpose of a flat square matrix; d = integer part of sqrt(length).
std::vector<std::complex<double>> matrix_transpose(const std::vector<std::complex<double>>& matrix);

}  // namespace Tavro3
