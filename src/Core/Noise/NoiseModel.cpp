// Noise model queries and the operations that fill a model.
#include "Core/Noise/NoiseModel.h"

#include <algorithm>
#include <cmath>
#include <complex>
#include <optional>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <utility>

namespace Tavro3 {

namespace {

bool contains(const std::vector<std::uint64_t>& list, std::uint64_t q) {
    return std::find(list.begin(), list.end(), q) != list.end();
}

// The list of a gate-type map entry once `qubits` are added, made beside the
// map (an empty list already means every qubit; all qubits negative make it
// so); nothing when the entry is there and needs no change.
std::optional<std::vector<std::uint64_t>> qubit_list_with(
    const std::map<GateType, std::vector<std::uint64_t>>& map, GateType type,
    const std::vector<std::int32_t>& qubits) {
    const bool every = std::all_of(qubits.begin(), qubits.end(), [](std::int32_t q) { return q < 0; });
    const auto it = map.find(type);
    if (it != map.end() &&
        (it->second.empty() ||
         (!every && std::all_of(qubits.begin(), qubits.end(),
                                [&](std::int32_t q) { return contains(it->second, std::uint64_t(q)); }))))
        return std::nullopt;
    std::vector<std::uint64_t> list;
    if (every) return list;
    if (it != map.end()) {
        list.reserve(it->second.size() + qubits.size());
        list = it->second;
    }
    for (std::int32_t q : qubits)
        if (!contains(list, std::uint64_t(q))) list.push_back(std::uint64_t(q));
    return list;
}

// Room for one more element, growing the capacity geometrically.
template <class T>
void make_room_for_one(std::vector<T>& list) {
    if (list.size() == list.capacity()) list.reserve(std::max<std::size_t>(4, 2 * list.size()));
}

static_assert(std::is_nothrow_move_constructible_v<QuantumError>,
              "an error moves into room made for it without allocating");

// Adds `error` to the first entry that `matches`, or to a new entry that
// `make` returns, and sets the gate-type map's list for `type`. Whole or not
// at all: the copy of the error, the room for it and the new entry are made
// first; then the map's list is set, which either completes or changes
// nothing; last the error moves into its room, which cannot fail.
template <class Entry, class Match, class Make>
void add_error_entry(std::map<GateType, std::vector<std::uint64_t>>& map, GateType type,
                     std::optional<std::vector<std::uint64_t>> list, std::vector<Entry>& entries,
                     const QuantumError& error, Match matches, Make make) {
    QuantumError copy(error);
    const auto found = std::find_if(entries.begin(), entries.end(), matches);
    std::optional<Entry> fresh;
    if (found != entries.end()) {
        make_room_for_one(found->errors);
    } else {
        make_room_for_one(entries);
        fresh.emplace(make());
        fresh->errors.reserve(1);
    }
    if (list) map.insert_or_assign(type, std::move(*list));
    if (!fresh) {
        found->errors.push_back(std::move(copy));
        return;
    }
    fresh->errors.push_back(std::move(copy));
    entries.push_back(std::move(*fresh));
}

// "1 qubit", "2 qubits".
std::string counted(std::uint64_t n, const char* what) {
    return std::to_string(n) + " " + what + (n == 1 ? "" : "s");
}

// Largest deviation of sum_i K_i^dagger K_i from the identity that still
// counts as a complete Kraus set.
constexpr double kKrausCompleteness = 1e-9;

// The error must be insertable on a gate of `gate_qubits` qubits: a Pauli
// error acts on 1 qubit (on a two-qubit gate, on each qubit alike) or on as
// many qubits as the gate has, with labels of that length; a Kraus error acts
// on the gate's qubits with complete sets of 2^k x 2^k matrices.
void check_error_fits(const char* caller, const QuantumError& error, std::uint64_t gate_qubits) {
    const std::string where = std::string(caller) + ": ";
    const std::uint64_t n = error.qubit_num;
    if (error.error_type == QuantumError::kPauliLabels) {
        if (n != 1 && n != gate_qubits)
            throw std::invalid_argument(where + "a Pauli error on " + counted(n, "qubit") +
                                        " cannot apply to a " +
                                        std::to_string(gate_qubits) + "-qubit gate.");
        if (error.error_ops.empty())
            throw std::invalid_argument(where + "the Pauli error has no label.");
        for (const auto& [label, weight] : error.error_ops) {
            if (label.size() != n)
                throw std::invalid_argument(where + "the label '" + label + "' does not have " +
                                            counted(n, "letter") + ".");
            if (!std::isfinite(weight) || weight < 0.0)
                throw std::invalid_argument(where + "the weight of '" + label +
                                            "' is not finite and non-negative.");
        }
        return;
    }
    if (n != gate_qubits)
        throw std::invalid_argument(where + "a Kraus error on " + counted(n, "qubit") +
                                    " cannot apply to a " + std::to_string(gate_qubits) +
                                    "-qubit gate.");
    if (error.kraus_matrices.empty())
        throw std::invalid_argument(where + "the Kraus error has no matrix.");
    const std::size_t d = std::size_t(1) << n;
    std::vector<std::complex<double>> sum(d * d);  // sum of K^dagger K, column-major
    for (const KrausMatrix& k : error.kraus_matrices) {
        if (k.size() != d * d)
            throw std::invalid_argument(where + "each Kraus matrix must hold " +
                                        std::to_string(d) + " x " + std::to_string(d) +
                                        " entries.");
        for (std::size_t c = 0; c < d; ++c)
            for (std::size_t r = 0; r < d; ++r)
                for (std::size_t i = 0; i < d; ++i)
                    sum[c * d + r] += std::conj(k[r * d + i]) * k[c * d + i];
    }
    for (std::size_t c = 0; c < d; ++c)
        for (std::size_t r = 0; r < d; ++r) {
            const double deviation = std::abs(sum[c * d + r] - (r == c ? 1.0 : 0.0));
            if (!(deviation <= kKrausCompleteness))
                throw std::invalid_argument(
                    where + "the Kraus matrices are not complete: the sum of K^dagger K is not "
                            "the identity.");
        }
}

}  // namespace

bool is_single_qubit_gate_type(GateType type) {
    return (type >= GateType::I && type <= GateType::S) ||
           (type >= GateType::P && type <= GateType::U4);
}

bool is_two_qubit_gate_type(GateType type) {
    return type >= GateType::P00 && type <= GateType::ORACLE;
}

NoiseModel& NoiseModel::operator=(const NoiseModel& other) {
    if (this != &other) *this = NoiseModel(other);
    return *this;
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
    if (it->second.empty()) return true;
    // The flat list holds the qubits of every pair given for this type, so a
    // pair made of qubits from two different pairs is in it too: the pair
    // itself must have an entry.
    return contains(it->second, qubits[0]) && contains(it->second, qubits[1]) &&
           find_two_qubit_entry(type, qubits[0], qubits[1]) != nullptr;
}

const TwoQubitErrorEntry* NoiseModel::find_two_qubit_entry(GateType type, std::uint64_t q0,
                                                           std::uint64_t q1) const {
    const auto same = [](std::int32_t q, std::uint64_t qubit) {
        return std::uint64_t(std::int64_t(q)) == qubit;
    };
    for (const TwoQubitErrorEntry& e : two_qubit_errors) {
        if (e.gate_type != type) continue;
        if ((e.qubit0 == -1 && e.qubit1 == -1) || (same(e.qubit0, q0) && same(e.qubit1, q1)) ||
            (same(e.qubit0, q1) && same(e.qubit1, q0)))
            return &e;
    }
    return nullptr;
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
        if (const TwoQubitErrorEntry* e = find_two_qubit_entry(type, qubits[0], qubits[1]))
            return e->errors;
    }
    throw std::runtime_error("get_quantum_error");
}

void NoiseModel::add_single_qubit_error(GateType type, const QuantumError& error, std::int32_t qubit) {
    if (!is_single_qubit_gate_type(type))
        throw std::invalid_argument("add_single_qubit_error: not a one-qubit gate type.");
    check_error_fits("add_single_qubit_error", error, 1);
    if (qubit < 0) qubit = -1;
    add_error_entry(
        single_qubit_gate_qubits, type, qubit_list_with(single_qubit_gate_qubits, type, {qubit}),
        single_qubit_errors, error,
        [&](const SingleQubitErrorEntry& e) { return e.gate_type == type && e.qubit == qubit; },
        [&] { return SingleQubitErrorEntry{type, qubit, {}}; });
}

void NoiseModel::add_two_qubit_error(GateType type, const QuantumError& error, std::int32_t q0,
                                     std::int32_t q1) {
    if (is_single_qubit_gate_type(type))
        throw std::invalid_argument("add_two_qubit_error: a one-qubit gate type.");
    if (!is_two_qubit_gate_type(type))
        throw std::invalid_argument("add_two_qubit_error: not a two-qubit gate type.");
    // Half a pair would otherwise read as every pair: the error would reach
    // every gate of the type instead of the one pair meant.
    if ((q0 < 0) != (q1 < 0))
        throw std::invalid_argument(
            "add_two_qubit_error: give both qubits of the pair, or neither for every pair; got " +
            std::to_string(q0) + " and " + std::to_string(q1) + ".");
    if (q0 >= 0 && q0 == q1)
        throw std::invalid_argument("add_two_qubit_error: the two qubits must differ, both are " +
                                    std::to_string(q0) + ".");
    check_error_fits("add_two_qubit_error", error, 2);
    if (q0 < 0) q0 = q1 = -1;
    // Either order names the same pair, and the lookup takes the first entry
    // that matches in either order: errors for (1, 0) join the entry of (0, 1)
    // so that all of them are applied. Each error acts on the gate's qubits
    // whatever order its pair was given in, so joining changes none of them.
    add_error_entry(
        two_qubit_gate_qubits, type, qubit_list_with(two_qubit_gate_qubits, type, {q0, q1}),
        two_qubit_errors, error,
        [&](const TwoQubitErrorEntry& e) {
            return e.gate_type == type && ((e.qubit0 == q0 && e.qubit1 == q1) ||
                                           (e.qubit0 == q1 && e.qubit1 == q0));
        },
        [&] { return TwoQubitErrorEntry{type, q0, q1, {}}; });
}

void NoiseModel::set_readout_error(const std::vector<std::vector<double>>& rows, std::int32_t qubit) {
    // Two rows (true outcome 0 and 1) of two weights (reported 0 and 1), each
    // row a probability distribution.
    const char* kShape = "set_readout_error: the readout matrix must be 2 x 2 with rows of "
                         "non-negative weights summing to 1.";
    if (rows.size() != 2) throw std::invalid_argument(kShape);
    for (const auto& row : rows) {
        if (row.size() != 2) throw std::invalid_argument(kShape);
        for (double w : row)
            if (!std::isfinite(w) || w < 0.0) throw std::invalid_argument(kShape);
        if (!(std::abs(row[0] + row[1] - 1.0) <= 1e-9)) throw std::invalid_argument(kShape);
    }
    // Copied whole first, then put in place in one step that either
    // completes or changes nothing.
    std::vector<std::vector<double>> copy(rows);
    readout_errors.insert_or_assign(qubit < 0 ? -1 : qubit, std::move(copy));
}

}  // namespace Tavro3
