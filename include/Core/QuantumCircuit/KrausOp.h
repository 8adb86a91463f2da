#pragma once
// A Kraus channel as a program node: the qubits it acts on and its Kraus
// matrices, each a flat column-major list of d x d complex values, d = 2^k for
// k qubits (element (r, c) at index c * d + r). A plain value: copies share
// nothing with their source.
#include <complex>
#include <cstdint>
#include <vector>

namespace Tavro3 {

using KrausMatrix = std::vector<std::complex<double>>;

class KrausOp {
public:
    KrausOp() = default;
    KrausOp(std::vector<std::uint64_t> qubits, std::vector<KrausMatrix> matrices);
    KrausOp(const KrausOp&) = default;
    KrausOp(KrausOp&&) noexcept = default;
    // Whole or not at all: a failed copy leaves this node as it was.
    KrausOp& operator=(const KrausOp& other);
    KrausOp& operator=(KrausOp&&) noexcept = default;
    ~KrausOp() = default;

    // A copy of the qubit list, in its stored order.
    std::vector<std::uint64_t> qubits() const;
    const std::vector<KrausMatrix>& kraus_matrices() const { return m_matrices; }

private:
    std::vector<std::uint64_t> m_qubits;
    std::vector<KrausMatrix> m_matrices;
};

}  // namespace Tavro3
