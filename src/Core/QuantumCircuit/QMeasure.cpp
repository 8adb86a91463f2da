/*
 * Measures one qubit into a classical bit reference. set_readout_matrix accepts a readout matrix
 * only when it has 2 rows of 2 finite, non-negative weights, each row with a positive sum.
 */
#include "Core/QuantumCircuit/QMeasure.h"

#include <cmath>
#include <stdexcept>
#include <utility>

namespace Tavro3 {

QMeasure::QMeasure(std::uint64_t qubit, const ClassicalBitRef& cbit)
    : Operation(), m_qubit(qubit), m_cbit(cbit) {}

QMeasure& QMeasure::operator=(const QMeasure& other) {
    if (this != &other) *this = QMeasure(other);
    return *this;
}

QMeasure::~QMeasure() = default;

void QMeasure::set_readout_matrix(const ReadoutMatrix& matrix) {
    // Passing its own matrix returns early, before any check or copy.
    if (&matrix == &m_readout) return;
    bool valid = matrix.size() == 2;
    // Example: {0.9, 0.1}, {0.2, 0.8} passes, while a row {0, 0} fails because its sum is zero.
    for (std::size_t r = 0; valid && r < matrix.size(); ++r) {
        const auto& row = matrix[r];
        valid = row.size() == 2 && std::isfinite(row[0]) && std::isfinite(row[1]) &&
                row[0] >= 0.0 && row[1] >= 0.0 && row[0] + row[1] > 0.0;
    }
    if (!valid) {
        throw std::invalid_argument(
            "QMeasure::set_readout_matrix needs 2 rows of 2 finite, non-negative weights "
            "with a positive sum");
    }
    // Copied whole first: assigning row by row could fail after the first.
    ReadoutMatrix copy(matrix);
    // Swapping cannot fail, so a throwing copy leaves the old matrix in place.
    m_readout.swap(copy);
}

}  // namespace Tavro3
