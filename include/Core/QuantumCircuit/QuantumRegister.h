#pragma once
// A named, sized list of qubits. Circuits and programs keep one as the cache of
// the qubits they use: the up-to-date flag and the scanned-node count belong to
// that use.
#include <cstdint>
#include <string>
#include <vector>

#include "Core/QuantumCircuit/ErrorReport.h"

namespace Tavro3 {

// Takes the next number for an unnamed register and advances the process-wide
// register counter, in one atomic step.
std::uint64_t next_register_number();

namespace detail {
// The register's size check reports as a site of this header; the line number
// and function name are written out at the call.
[[noreturn]] inline void report_from_register_header(int line, const char* function,
                                                     const std::string& message) {
    report_error(__FILE__, line, function, message);
}
}  // namespace detail

class QuantumRegister {
public:
    // size must be 0 or more; a non-empty qubit list must hold exactly size
    // qubits. An empty name draws "QuantumRegister<k>" from the register
    // counter; an empty qubit list becomes 0, 1, ..., size - 1.
    QuantumRegister(std::int32_t size, std::string name, std::vector<std::uint64_t> qubits);
    QuantumRegister(const QuantumRegister&) = default;
    QuantumRegister(QuantumRegister&&) noexcept = default;
    // Whole or not at all: a failed copy leaves this register as it was.
    QuantumRegister& operator=(const QuantumRegister& other);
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
