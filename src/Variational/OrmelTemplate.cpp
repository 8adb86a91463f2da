// The circuit template of an ansatz.
#include "Variational/OrmelTemplate.h"

#include <algorithm>
#include <cstddef>
#include <stdexcept>
#include <type_traits>
#include <utility>

#include "Core/QuantumCircuit/Cancellation.h"
#include "Variational/DerivativeTerm.h"

namespace Tavro3 {

// With a no-throw move, the push_back at the end of append moves into room already reserved and
// cannot fail.
static_assert(std::is_nothrow_move_constructible_v<VariationalQuantumGate>,
              "a gate moves into the room made for it without allocating");

void OrmelTemplate::append(VariationalQuantumGate gate) {
    const bool variational = gate.is_variational();
    // A variational gate bound to another parameter is refused before anything changes.
    if (variational && m_parameter && gate.parameter() != m_parameter)
        throw std::runtime_error("OrmelTemplate::append : parameters should be same. ");
    // Whole or not at all: the room for the gate, and the qubits and
    // placeholders new to the template (as nodes of sets of their own, with
    // room in the qubit set's buckets), are made first; what follows moves
    // them in and cannot fail.
    make_room(1);
    std::unordered_set<Qubit> new_qubits;
    for (Qubit q : gate.qubits())
        if (m_used_qubits.count(q) == 0) new_qubits.insert(q);
    // Reserving first means the merge below moves the nodes in without rehashing.
    if (!new_qubits.empty()) m_used_qubits.reserve(m_used_qubits.size() + new_qubits.size());
    std::set<std::size_t> new_placeholders;
    for (std::size_t p : gate.placeholders())
        if (m_placeholders.count(p) == 0) new_placeholders.insert(p);
    if (variational) {
        // The first variational gate fixes and locks the parameter, so set_parameter then throws
        // until reset.
        if (!m_parameter) {
            m_parameter = gate.parameter();
            m_locked = true;
        }
        m_has_variational = true;
    }
    m_used_qubits.merge(new_qubits);
    m_placeholders.merge(new_placeholders);
    m_gates.push_back(std::move(gate));
}

void OrmelTemplate::append(const QGate& gate) { append(VariationalQuantumGate(gate)); }

void OrmelTemplate::append(const QCircuit& circuit) {
    // The gates are appended all or none: a cancellation or parameter clash part-way leaves the
    // template as it was.
    const std::vector<QGate> gates = circuit.expanded_gates();
    append_all_or_none(gates.size(), [&] {
        for (const QGate& gate : gates) {
            check_cancelled();
            append(gate);
        }
    });
}

void OrmelTemplate::append_all(const OrmelTemplate& other) {
    if (&other == this) {
        // Appending to the list being walked could reallocate it under the loop, so a self-append
        // first copies the gates; the template then holds its gates twice.
        const std::vector<VariationalQuantumGate> gates = m_gates;
        for (const auto& gate : gates) {
            check_cancelled();
            append(gate);
        }
        return;
    }
    for (const auto& gate : other.m_gates) {
        check_cancelled();
        append(gate);
    }
}

// Every field the appends can change is copied first; on any exception the gate list is cut back
// to its old size, the fields are restored and the exception is rethrown.
void OrmelTemplate::append_all_or_none(std::size_t count,
                                       const std::function<void()>& append_gates) {
    const std::size_t size = m_gates.size();
    std::shared_ptr<Parameter> parameter = m_parameter;
    const bool locked = m_locked;
    const bool has_variational = m_has_variational;
    std::set<std::size_t> placeholders = m_placeholders;
    std::unordered_set<Qubit> used = m_used_qubits;
    make_room(count);
    try {
        append_gates();
    } catch (...) {
        m_gates.erase(m_gates.begin() + static_cast<std::ptrdiff_t>(size), m_gates.end());
        m_parameter = std::move(parameter);
        m_locked = locked;
        m_has_variational = has_variational;
        m_placeholders = std::move(placeholders);
        m_used_qubits = std::move(used);
        throw;
    }
}

void OrmelTemplate::make_room(std::size_t count) {
    const std::size_t size = m_gates.size();
    // Grows only when the spare room is short, to at least twice the size: size 10, capacity 12
    // and count 5 reserve 20.
    if (m_gates.capacity() - size < count) m_gates.reserve(std::max(size + count, 2 * size));
}

void OrmelTemplate::set_parameter(std::shared_ptr<Parameter> parameter) {
    // Locked by an earlier set_parameter or by the first variational gate appended.
    if (m_locked)
        throw std::runtime_error(
            "OrmelTemplate : set_parameter , locked , please use reset() to unlock for reset "
            "parameter");
    m_parameter = std::move(parameter);
    m_locked = true;
}

// Clearing the lock is what lets set_parameter be called again.
void OrmelTemplate::reset() {
    m_parameter.reset();
    m_locked = false;
    m_has_variational = false;
    m_gates.clear();
}

std::vector<Qubit> OrmelTemplate::qubits() const {
    std::vector<Qubit> qubits(m_used_qubits.begin(), m_used_qubits.end());
    // The set has no order, so the copy is sorted to give ascending qubits.
    std::sort(qubits.begin(), qubits.end());
    return qubits;
}

std::string OrmelTemplate::to_string() const {
    std::string text;
    for (const auto& gate : m_gates) {
        check_cancelled();
        text += gate.to_string(8);
    }
    return text;
}

void OrmelTemplate::generate_circuit(QCircuit& circuit, bool reversed) {
    circuit.clear();
    extend_circuit(circuit, reversed);
}

void OrmelTemplate::extend_circuit(QCircuit& circuit, bool reversed) {
    if (!reversed) {
        for (auto& gate : m_gates) {
            check_cancelled();
            circuit.append(gate.feed());
        }
        return;
    }
    // Walking back to front and daggering each gate gives the adjoint of the forward circuit.
    for (auto it = m_gates.rbegin(); it != m_gates.rend(); ++it) {
        check_cancelled();
        QGate fed = it->feed();
        fed.dagger_in_place();
        circuit.append(std::move(fed));
    }
}

// Fixed gates are grouped into runs between variational gates, and the result is the expansion of
// the product of the factor lists. Gates F1, V (2 terms), F2, F3, W (3 terms) give the lists [F1],
// [V's 2], [F2 F3] and [W's 3], hence 1*2*1*3 = 6 terms. Nothing is produced when there is no
// variational gate or when any list is empty.
void OrmelTemplate::gradient_terms(std::vector<DerivativeTerm>& terms) const {
    if (!m_has_variational) return;

    // One factor list per variational gate (its derivative terms) and per run
    // of fixed gates (the run itself, coefficient 1).
    std::vector<std::vector<DerivativeTerm>> factors;
    OrmelTemplate pending;
    for (const auto& gate : m_gates) {
        if (gate.is_variational()) {
            if (pending.size() > 0) {
                factors.push_back({DerivativeTerm{{1.0, 0.0}, pending}});
                // The run has been copied into its term, so pending starts an empty run.
                pending.reset();
            }
            std::vector<DerivativeTerm> own;
            gate.gradient_terms(own);
            factors.push_back(std::move(own));
        } else {
            pending.append(gate);
        }
    }
    if (pending.size() > 0) factors.push_back({DerivativeTerm{{1.0, 0.0}, pending}});
    if (factors.empty() ||
        std::any_of(factors.begin(), factors.end(), [](const auto& f) { return f.empty(); }))
        return;

    // Every choice of one term per factor list, the first list varying slowest.
    std::vector<DerivativeTerm> out;
    std::vector<std::size_t> choice(factors.size(), 0);
    for (;;) {
        // Each product starts from coefficient {1.0, 0.0} and an empty template, then takes one
        // term from every list in order.
        DerivativeTerm product{{1.0, 0.0}, {}};
        for (std::size_t k = 0; k < factors.size(); ++k) {
            const DerivativeTerm& t = factors[k][choice[k]];
            product.circuit.append_all(t.circuit);
            product.coefficient *= t.coefficient;
        }
        out.push_back(std::move(product));
        bool done = true;
        // Advances the choices like an odometer, last list fastest with carries leftward: sizes
        // {2,3} visit (0,0),(0,1),(0,2),(1,0),(1,1),(1,2); a carry out of the first list ends the
        // loop.
        for (std::size_t k = factors.size(); k-- > 0;) {
            if (++choice[k] < factors[k].size()) {
                done = false;
                break;
            }
            choice[k] = 0;
        }
        if (done) break;
    }
    // Terms are built in a local list first, so the caller's vector gains entries only after every
    // product has been made.
    for (auto& t : out) terms.push_back(std::move(t));
}

}  // namespace Tavro3
