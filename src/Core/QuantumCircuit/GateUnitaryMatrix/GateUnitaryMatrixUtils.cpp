/*
 * Builds the unitary matrices of controlled gates. There are two fixed 4x4 embeddings of a 2x2
 * gate, one with the control on the high bit and one with it on the low bit. There is also a dense
 * 2^n matrix that puts a small unitary on the basis states where every control is 1.
 * get_multi_controlled_unitary checks the qubit count, the matrix shape and duplicate qubits, then
 * writes one pattern character per qubit. expand_bit_pattern turns that pattern into the basis
 * indices of the target subspace, and U's entries are scattered there over an identity.
 */
#include "Core/QuantumCircuit/GateUnitaryMatrix/GateUnitaryMatrixUtils.h"

#include <algorithm>
#include <cstdint>
#include <string>

#include <fmt/format.h>

#include "Core/QuantumCircuit/ErrorReport.h"

namespace Tavro3 {
namespace GateUnitaryMatrixUtils {
namespace {

constexpr const char* kMultiControlled =
    "Tavro3::GateUnitaryMatrixUtils::get_multi_controlled_unitary";

// A dense 2^n x 2^n matrix needs 4^n elements, which must stay addressable.
constexpr std::size_t kMaxDenseQubits = 31;

// Fills each '0' position of the pattern with '0' and then '1', depth first, so every filled
// string is pushed once. Example: zeros {1} in "10" yields "10" then "11". current is not restored
// afterwards.
void expand_from(std::string& current, const std::vector<std::size_t>& zeros, std::size_t level,
                 std::vector<std::string>& out) {
    if (level == zeros.size()) {
        out.push_back(current);
        return;
    }
    // Written on every visit, because an earlier branch left '1' at this position.
    current[zeros[level]] = '0';
    expand_from(current, zeros, level + 1, out);
    current[zeros[level]] = '1';
    expand_from(current, zeros, level + 1, out);
}

}  // namespace

// The control is the high bit: states 0 and 1 stay unchanged, and u acts on states 2 and 3.
Eigen::Matrix4cd get_controlled_unitary(const Eigen::Matrix2cd& u) {
    Eigen::Matrix4cd m = Eigen::Matrix4cd::Zero();
    m(0, 0) = 1;
    m(1, 1) = 1;
    m.bottomRightCorner<2, 2>() = u;
    return m;
}

// The control is the low bit: u acts on states 1 (01) and 3 (11), while states 0 and 2 stay
// unchanged.
Eigen::Matrix4cd get_controlled_unitary_low_control(const Eigen::Matrix2cd& u) {
    Eigen::Matrix4cd m = Eigen::Matrix4cd::Zero();
    m(0, 0) = 1;
    m(2, 2) = 1;
    m(1, 1) = u(0, 0);
    m(3, 1) = u(1, 0);
    m(1, 3) = u(0, 1);
    m(3, 3) = u(1, 1);
    return m;
}

std::vector<std::string> expand_bit_pattern(const std::string& pattern) {
    std::vector<std::size_t> zeros;
    for (std::size_t i = 0; i < pattern.size(); ++i)
        if (pattern[i] == '0') zeros.push_back(i);
    std::vector<std::string> out;
    // The reservation is capped at 2^20 so that a pattern with many zeros does not reserve a huge
    // block at once. The vector still grows past the cap.
    out.reserve(std::size_t(1) << std::min<std::size_t>(zeros.size(), 20));
    std::string current = pattern;
    expand_from(current, zeros, 0, out);
    return out;
}

MatrixXcd get_multi_controlled_unitary(const MatrixXcd& u, const QubitVector& controls,
                                       const QubitVector& targets) {
    QubitVector all(controls);
    all.insert(all.end(), targets.begin(), targets.end());
    const std::size_t n = all.size();
    // The dimension 2^n is a 64-bit count; 4^n elements must stay addressable.
    if (n > kMaxDenseQubits)
        report_error(__FILE__, __LINE__, kMultiControlled,
                     fmt::format("too many qubits for a dense gate matrix : {}", n));
    if (u.cols() != u.rows()) TAVRO3_REPORT(71, kMultiControlled, "matrix U not square");
    if (n == 0) report_error(__FILE__, __LINE__, kMultiControlled, "the gate names no qubit");

    std::sort(all.begin(), all.end());
    const auto repeat = std::adjacent_find(all.begin(), all.end());
    if (repeat != all.end())
        report_error(__FILE__, __LINE__, kMultiControlled,
                     fmt::format("the gate names qubit {} more than once", *repeat));
    // U may be smaller than 2^targets. In that case only its rows and columns are scattered, and
    // the rest keeps the identity.
    const auto target_dim = static_cast<Eigen::Index>(std::uint64_t(1) << targets.size());
    if (u.rows() > target_dim)
        report_error(__FILE__, __LINE__, kMultiControlled,
                     fmt::format("matrix U of size {} is larger than its {} target qubits allow",
                                 u.rows(), targets.size()));

    // Bit pattern: one character per qubit, the largest qubit first; '1' marks a control.
    std::string pattern;
    // Sorted positions, not qubit numbers, set the bits. Example: controls {0} and targets {2}
    // give "01", which expands to "01" and "11", so U acts on states 1 and 3 of the 4.
    for (auto it = all.rbegin(); it != all.rend(); ++it)
        pattern += std::find(targets.begin(), targets.end(), *it) != targets.end() ? '0' : '1';
    std::vector<std::uint64_t> index;
    for (const std::string& bits : expand_bit_pattern(pattern))
        index.push_back(std::stoull(bits, nullptr, 2));
    // Ascending order maps row i of U to the i-th smallest subspace index.
    std::sort(index.begin(), index.end());

    const auto dim = static_cast<Eigen::Index>(std::uint64_t(1) << n);
    MatrixXcd result = MatrixXcd::Identity(dim, dim);
    // result(index[i], index[j]) = u(i, j); entries outside the subspace keep the identity.
    for (Eigen::Index j = 0; j < u.cols(); ++j)
        for (Eigen::Index i = 0; i < u.rows(); ++i)
            result(static_cast<Eigen::Index>(index[i]), static_cast<Eigen::Index>(index[j])) =
                u(i, j);
    return result;
}

}  // namespace GateUnitaryMatrixUtils
}  // namespace Tavro3
