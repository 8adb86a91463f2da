#pragma once
// The ordered gate list of an ansatz: fixed and variational gates over one
// Parameter. It writes concrete circuits (forward or inverted), prints the
// ansatz and expands its derivative into derivative terms.
#include <cstddef>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <unordered_set>
#include <vector>

#include "Core/QuantumCircuit/QCircuit.h"
#include "Core/QuantumCircuit/QuantumGate/QGate.h"
#include "Variational/Parameter.h"
#include "Variational/VariationalQuantumGate.h"

namespace Tavro3 {

struct DerivativeTerm;

class OrmelTemplate {
public:
    OrmelTemplate() = default;

    // A gate with a parameter list must share the template's Parameter (a
    // template without one takes the gate's and is locked to it). Whole or
    // not at all: a refused gate or a failed allocation changes nothing.
    void append(VariationalQuantumGate gate);
    void append(const QGate& gate);
    // Each gate of the expanded circuit, as a fixed gate, in order: all of
    // them, or none when a stop (Cancelled) or a failure comes on the way.
    void append(const QCircuit& circuit);
    // A copy of each gate of `other` (the gates present before the call when
    // `other` is this template).
    void append_all(const OrmelTemplate& other);
    // Runs `append_gates`, which appends about `count` gates to this template
    // (room for them is made first); when it throws, the template is put back
    // as it was before the call and the exception passes on, so that a long
    // append stopped half way leaves nothing behind.
    void append_all_or_none(std::size_t count, const std::function<void()>& append_gates);

    // Refused on a locked template; takes `parameter` and locks.
    void set_parameter(std::shared_ptr<Parameter> parameter);
    // Drops the Parameter and the gates, clears both flags; the placeholder
    // set and the used qubits keep their contents.
    void reset();

    std::size_t size() const { return m_gates.size(); }
    bool has_variational() const { return m_has_variational; }
    // Used qubits, ascending, each once.
    std::vector<Qubit> qubits() const;
    std::string to_string() const;

    // Empties `circuit`, then writes the template into it.
    void generate_circuit(QCircuit& circuit, bool reversed);
    // Writes the template after the circuit's present contents. `reversed`
    // writes the inverse: gates from last to first, each dagger flag toggled.
    void extend_circuit(QCircuit& circuit, bool reversed);

    // Appends every product of one derivative term of each variational gate,
    // with the fixed gates kept in place.
    void gradient_terms(std::vector<DerivativeTerm>& terms) const;

    const std::vector<VariationalQuantumGate>& gates() const { return m_gates; }
    std::vector<VariationalQuantumGate>& gates() { return m_gates; }
    std::shared_ptr<Parameter> parameter() const { return m_parameter; }
    const std::set<std::size_t>& placeholders() const { return m_placeholders; }

private:
    std::vector<VariationalQuantumGate> m_gates;
    std::shared_ptr<Parameter> m_parameter;
    bool m_locked = false;
    bool m_has_variational = false;
    std::set<std::size_t> m_placeholders;
    std::unordered_set<Qubit> m_used_qubits;

    // Room for `count` more gates, at least doubling the capacity, so that
    // many small appends stay linear and a long one moves no gate while it
    // runs (a reallocation of millions of gates would delay a stop).
    void make_room(std::size_t count);
};

}  // namespace Tavro3
