#include "Core/QuantumCircuit/QuantumRegister.h"

#include <algorithm>
#include <atomic>

namespace Tavro3 {

std::uint64_t next_register_number() {
    static std::atomic<std::uint64_t> counter{0};
    return counter.fetch_add(1, std::memory_order_relaxed);
}

void QuantumRegister::add_qubit(std::uint64_t q) {
    if (std::find(m_qubits.begin(), m_qubits.end(), q) != m_qubits.end()) return;
    m_qubits.push_back(q);
    m_size = std::max(m_size, q + 1);
}

void QuantumRegister::reset() {
    m_qubits.clear();
    m_size = 0;
    m_scanned_nodes = 0;
    m_up_to_date = false;
}

}  // namespace Tavro3
