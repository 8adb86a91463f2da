// Results of a simulation run: classical bits, outcome counts and outcome
// probabilities from either the counts or the final state.
#include "Core/QuantumMachine/QResult.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <mutex>
#include <stdexcept>

#include "Core/QuantumCircuit/ErrorReport.h"
#include "Core/QuantumMachine/ProcessLocks.h"

namespace Tavro3 {

namespace {

std::mutex& record_mutex() {
    static std::mutex m;
    return m;
}

// Held while a shot is recorded, on any thread: held across a fork
// (ProcessLocks.h), and the child gets it free.
[[maybe_unused]] const bool g_lock_registered =
    (process_locks::register_mutex(process_locks::Rank::kShotRecord, record_mutex()), true);

// Outcome lists from counts are limited to 2^30 entries.
constexpr std::size_t kMaxOutcomeBits = 30;

// An outcome string read as an unsigned base-2 number, first character most
// significant, with the texts of the standard conversion's failures.
std::uint64_t outcome_index(const std::string& s) {
    if (s.empty()) throw std::invalid_argument("invalid stoull argument");
    if (s.size() > 64) throw std::out_of_range("stoull argument out of range");
    std::uint64_t v = 0;
    for (char ch : s) {
        if (ch != '0' && ch != '1') throw std::invalid_argument("invalid stoull argument");
        v = (v << 1) | std::uint64_t(ch == '1');
    }
    return v;
}

// The outcome probabilities of `result` (QResult::get_prob_list) in a
// vector of type `Probabilities`.
template <class Probabilities>
Probabilities probabilities_of(const QResult& result, const std::vector<std::size_t>& qubits) {
    const auto& counts = result.counts;
    if (!counts.empty()) {
        // Size the list so that every outcome fits, whatever the string lengths.
        std::size_t bits = 0;
        for (const auto& entry : counts) {
            outcome_index(entry.first);
            bits = std::max(bits, entry.first.size());
        }
        if (bits > kMaxOutcomeBits)
            throw std::length_error("QResult::get_prob_list: outcome strings longer than 30 bits.");
        Probabilities probs(std::size_t(1) << bits, 0.0);
        for (const auto& entry : counts)
            probs[outcome_index(entry.first)] =
                static_cast<double>(entry.second) / static_cast<double>(result.shots);
        return probs;
    }

    const auto& final_state = result.final_state;
    const std::size_t size = final_state.size();
    const std::size_t n =
        size == 0 ? 0 : static_cast<std::size_t>(std::log2(static_cast<double>(size)));
    for (std::size_t q : qubits)
        if (q >= n) TAVRO3_REPORT(88, "Tavro3::QResult::get_prob_list", "qubits_list arg error.");
    std::vector<std::size_t> list = qubits;
    if (list.empty())
        for (std::size_t q = 0; q < n; ++q) list.push_back(q);
    const std::size_t k = list.size();
    if (k >= 64) TAVRO3_REPORT(88, "Tavro3::QResult::get_prob_list", "qubits_list arg error.");

    Probabilities probs(std::size_t(1) << k, 0.0);
    const bool ascending = std::is_sorted(list.begin(), list.end());
    for (std::size_t i = 0; i < size; ++i) {
        std::size_t index = 0;
        for (std::size_t j = 0; j < k; ++j) {
            const std::size_t rest = i >> list[j];
            if (ascending && rest == 0) break;  // no higher listed qubit can be 1
            index |= (rest & 1) << j;
        }
        probs[index] += std::norm(final_state[i]);
    }
    return probs;
}

}  // namespace

void QResult::clear() {
    shots = 0;
    cbit_values.clear();
    counts.clear();
}

void QResult::hold_cbits(const std::vector<std::size_t>& cbits) {
    cbit_values.clear();
    for (std::size_t cbit : cbits) cbit_values.emplace_hint(cbit_values.end(), cbit, false);
}

void QResult::zero_cbits() {
    for (auto& entry : cbit_values) entry.second = false;
}

void QResult::set_cbit_val(std::size_t cbit, bool value) { cbit_values[cbit] = value; }

void QResult::record_shot() {
    std::lock_guard<std::mutex> lock(record_mutex());
    ++shots;
    std::string outcome;
    outcome.reserve(cbit_values.size());
    for (auto it = cbit_values.rbegin(); it != cbit_values.rend(); ++it)
        outcome.push_back(it->second ? '1' : '0');
    ++counts[outcome];
}

std::vector<double> QResult::get_prob_list(const std::vector<std::size_t>& qubits) const {
    return probabilities_of<std::vector<double>>(*this, qubits);
}

LargeVector<double> QResult::large_prob_list(const std::vector<std::size_t>& qubits) const {
    return probabilities_of<LargeVector<double>>(*this, qubits);
}

std::string to_binary_string(std::size_t value, std::size_t width) {
    std::string s(width, '0');
    for (std::size_t b = 0; b < width && b < 64; ++b)
        if ((std::uint64_t(value) >> b) & 1) s[width - 1 - b] = '1';
    return s;
}

std::vector<std::complex<double>> matrix_transpose(const std::vector<std::complex<double>>& matrix) {
    const auto d = static_cast<std::size_t>(std::sqrt(static_cast<double>(matrix.size())));
    std::vector<std::complex<double>> t(matrix.size());
    for (std::size_t r = 0; r < d; ++r)
        for (std::size_t c = 0; c < d; ++c) t[r * d + c] = matrix[c * d + r];
    return t;
}

}  // namespace Tavro3
