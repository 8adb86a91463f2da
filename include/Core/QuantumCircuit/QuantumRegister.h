#pragma once
// A named, sized list of qubits. Circuits and programs keep one as the cache of
// the qubits they use: the up-to-date flag and the scanned-node count belong to
// that use.
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "Core/QuantumCircuit/ErrorReport.h"

namespace Tavro3 {

// Takes the next number for an unnamed register and advances the process-wide
// register counter, in one atomic step.
std::uint64_t next_register_number();

class QuantumRegister {
public:
    // size must be 0 or more; a non-empty qubit list must hold exactly size
    // qubits. An empty name draws "QuantumRegister<k>" from the register
    // counter; an empty qubit list becomes 0, 1, ..., size - 1.
    // Defined here because its failure report names this header.
    QuantumRegister(std::int32_t size, std::string name, std::vector<std::uint64_t> qubits) {
        if (size < 0 || (!qubits.empty() &&
                         static_cast<std::int64_t>(qubits.size()) != static_cast<std::int64_t>(size))) {
            TAVRO3_REPORT(110, "Tavro3::QuantumRegister::QuantumRegister",
                          "error number of qubits provided.");
        }
        m_name = std::move(name);
        m_size = static_cast<std::uint64_t>(size);
        if (m_name.empty()) m_name = "QuantumRegister" + std::to_string(next_register_number());
        if (qubits.empty()) {
            m_qubits.reserve(m_size);
            for (std::uint64_t q = 0; q < m_size; ++q) m_qubits.push_back(q);
        } else {
            m_qubits = std::move(qubits);
        }
    }
    QuantumRegister(const QuantumRegister&) = default;
    QuantumRegister(QuantumRegister&&) noexcept = default;
    QuantumRegister& operator=(const QuantumRegister&) = default;
    QuantumRegister& operator=(QuantumRegister&&) noexcept = default;
    ~QuantumRegister() = default;

    const std::string& name() const { return m_name; }
    std::uint64_t size() const { return m_size; }
    const std::vector<std::uint64_t>& qubits() const { return m_qubits; }
    bool is_up_to_date() const { return m_up_to_date; }
    std::uint64_t scanned_nodes() const { return m_scanned_nodes; }

    // Cache maintenance by the owning circuit or program.
    // Appends q unless listed already; raises the size to q + 1 when needed.
    void add_qubit(std::uint64_t q);
    void set_up_to_date(bool flag) { m_up_to_date = flag; }
    void set_scanned_nodes(std::uint64_t count) { m_scanned_nodes = count; }
    // Empties the qubit list and sets size and scanned-node count to 0; the
    // name stays and the cache is marked out of date.
    void reset();

private:
    std::string m_name;
    std::uint64_t m_size = 0;
    std::vector<std::uint64_t> m_qubits;
    bool m_up_to_date = false;
    std::uint64_t m_scanned_nodes = 0;
};

}  // namespace Tavro3
