/*
 * Builds registers that hold qubit indices and a size, naming unnamed ones from a process-wide
 * counter. add_qubit grows both, and reset empties them and marks the register out of date.
 */
#include "Core/QuantumCircuit/QuantumRegister.h"

#include <algorithm>
#include <atomic>
#include <utility>

namespace Tavro3 {

// fetch_add gives each caller a distinct number on any thread, starting at 0.
std::uint64_t next_register_number() {
    static std::atomic<std::uint64_t> counter{0};
    return counter.fetch_add(1, std::memory_order_relaxed);
}

QuantumRegister::QuantumRegister(std::int32_t size, std::string name, std::vector<std::uint64_t> qubits) {
    // A non-negative size with no list makes qubits 0 .. size-1; a given list must hold exactly
    // size entries.
    if (size < 0 || (!qubits.empty() &&
                     static_cast<std::int64_t>(qubits.size()) != static_cast<std::int64_t>(size))) {
        detail::report_from_register_header(110, "Tavro3::QuantumRegister::QuantumRegister",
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

QuantumRegister& QuantumRegister::operator=(const QuantumRegister& other) {
    if (this != &other) *this = QuantumRegister(other);
    return *this;
}

void QuantumRegister::add_qubit(std::uint64_t q) {
    if (std::find(m_qubits.begin(), m_qubits.end(), q) != m_qubits.end()) return;
    m_qubits.push_back(q);
    // A repeat changes nothing; otherwise size stays one above the highest index, so adding 7 to
    // size 3 gives 8.
    m_size = std::max(m_size, q + 1);
}

void QuantumRegister::reset() {
    m_qubits.clear();
    m_size = 0;
    m_scanned_nodes = 0;
    m_up_to_date = false;
}

}  // namespace Tavro3
