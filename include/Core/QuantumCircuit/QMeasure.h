#pragma once
// Measurement of one qubit in the computational basis into one classical bit,
// with a readout matrix that models a faulty readout.
#include <cstdint>
#include <string>
#include <vector>

#include "Core/QuantumCircuit/QuantumGate/QGate.h"

namespace Tavro3 {

// Reference to a classical bit: the register it belongs to (the system keeps a
// single classical register, 0) and the bit's index, which is all that readers use.
struct ClassicalBitRef {
    std::uint64_t creg = 0;
    std::uint64_t index = 0;

    ClassicalBitRef() = default;
    explicit ClassicalBitRef(std::uint64_t bit_index) : index(bit_index) {}
};

// Row r holds the weights of reporting 0 and reporting 1 when the true outcome is r.
using ReadoutMatrix = std::vector<std::vector<double>>;

class QMeasure : public Operation {
public:
    QMeasure(std::uint64_t qubit, const ClassicalBitRef& cbit);
    QMeasure(const QMeasure&) = default;
    QMeasure(QMeasure&&) noexcept = default;
    // Whole or not at all: a failed copy leaves this measurement as it was.
    QMeasure& operator=(const QMeasure& other);
    QMeasure& operator=(QMeasure&&) noexcept = default;
    ~QMeasure() override;

    std::string name() const { return m_name; }
    std::uint64_t qubit() const { return m_qubit; }
    ClassicalBitRef cbit() const { return m_cbit; }
    // The measured qubit alone.
    std::vector<std::uint64_t> qubits() const { return {m_qubit}; }
    const ReadoutMatrix& readout_matrix() const { return m_readout; }

    // Replaces the readout matrix by a copy of `matrix`. Only 2 rows of 2
    // finite, non-negative weights with a positive sum are accepted, since a
    // measurement draws the reported value from the row of the true outcome;
    // anything else throws std::invalid_argument and leaves the matrix as it was.
    void set_readout_matrix(const ReadoutMatrix& matrix);

private:
    std::uint64_t m_qubit = 0;
    ClassicalBitRef m_cbit;
    ReadoutMatrix m_readout{{1.0, 0.0}, {0.0, 1.0}};
};

}  // namespace Tavro3
